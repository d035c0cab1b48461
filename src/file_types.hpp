#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The records the file system hands out and takes: a file's text as read, what a write did, a
// file's identity and owner, an open file. Apart from fsutil.hpp, so that a header whose
// interface names one of them need not include the whole door; fsutil implements them.
namespace kelvaro {

// Gives back memory that the platform half took from the system for a large file's bytes;
// `size` is what was taken.
struct PageRelease {
  std::size_t size = 0;
  void operator()(char* pages) const noexcept;
};

// Memory of a large file's bytes, owned.
using FilePages = std::unique_ptr<char, PageRelease>;

// The bytes of a file as read: a view of them and what holds them (a string for a small file,
// memory of its own for a large one). Move-only, so that a settings file of many megabytes is
// handed on and never copied by accident.
class FileText {
 public:
  FileText() = default;
  explicit FileText(std::string bytes) : small_(std::move(bytes)) {}
  // The first `size` bytes of `pages`.
  FileText(FilePages pages, std::size_t size) : pages_(std::move(pages)), size_(size) {}
  FileText(FileText&&) noexcept = default;
  FileText& operator=(FileText&&) noexcept = default;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText() = default;

  std::string_view view() const {
    return pages_ ? std::string_view(pages_.get(), size_) : std::string_view(small_);
  }
  // Implicit: a file's text is read wherever a view of text is.
  operator std::string_view() const { return view(); }
  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }

  // The bytes as a string of their own: a small file's are moved out, a large one's copied, so
  // that only callers that edit a small text (an instructions file, a TOML file) ask for it.
  std::string take_string() && { return pages_ ? std::string(view()) : std::move(small_); }

  friend bool operator==(const FileText& a, const FileText& b) { return a.view() == b.view(); }
  friend bool operator==(const FileText& a, std::string_view b) { return a.view() == b; }

 private:
  std::string small_;
  FilePages pages_;
  std::size_t size_ = 0;
};

// The result of `write_atomic`: the path actually written and a permission mode (never set).
struct WriteOutcome {
  std::filesystem::path path;
  std::optional<std::uint32_t> mode;

  bool operator==(const WriteOutcome&) const = default;
};

// The owner and group of a file or folder, as the system numbers them.
struct FileOwner {
  std::uint32_t user = 0;
  std::uint32_t group = 0;

  bool operator==(const FileOwner&) const = default;
};

// Which file or folder a path leads to, links followed: its device (on Windows the volume's
// serial number) and its file number. Two paths lead to one place when their identities are
// equal, as `same_file` tells; kept, one read per path, where many paths are compared.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;

  auto operator<=>(const FileIdentity&) const = default;
};

// An open file, closed when dropped. Move-only.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(std::intptr_t native) : native_(native) {}
  FileHandle(FileHandle&& other) noexcept : native_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  bool is_open() const { return native_ != kClosed; }

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t release() noexcept;
  void close() noexcept;

  std::intptr_t native_ = kClosed;
};

}  // namespace kelvaro
