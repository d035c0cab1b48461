#include "fsutil.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <new>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "context.hpp"
#include "fsutil_internal.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "utf8.hpp"
#include "winpath.hpp"

namespace kelvaro {

namespace {

namespace fs = std::filesystem;

// Deletes the temporary file of `write_atomic` unless the rename took it away.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!renamed_) {
      (void)remove_file(path_);
    }
  }

  const fs::path& path() const { return path_; }
  void set_renamed() { renamed_ = true; }

 private:
  fs::path path_;
  bool renamed_ = false;
};

// Where `write_atomic` writes: the target of a link at `path`, else `path` itself; `absent`
// is set when nothing is there yet, so that a new file is not looked up again.
fs::path write_destination(const fs::path& path, bool& absent) {
  const auto kind = path_kind(path, false);
  absent = !kind && kind.error() == std::errc::no_such_file_or_directory;
  if (!kind || *kind != PathKind::link) {
    return path;
  }
  auto canonical = canonical_path(path);
  if (canonical) {
    return *canonical;
  }
  // A dangling link: write where it points, so that it resolves afterwards.
  auto stored = read_link_text(path);
  if (!stored) {
    return path;
  }
  return resolve_link_target(path, *stored);
}

class FileKindCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kelvaro.file-kind"; }
  std::string message(int code) const override {
    switch (code) {
      case changed_code:
        return "changed while it was read";
      case memory_code:
        return "not enough memory";
      default:
        return "not a regular file";
    }
  }

  static constexpr int not_regular_code = 1;
  static constexpr int changed_code = 2;
  static constexpr int memory_code = 3;
};

const FileKindCategory& file_kind_category() {
  static const FileKindCategory category;
  return category;
}

// System errors met while giving a created entry its owner: the same numbers and texts, kept
// apart so that the message can say what failed. The numbers are errno values wherever they
// arise, so they read as such on every system (Windows' own codes would give other texts).
class OwnerCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kelvaro.owner"; }
  std::string message(int code) const override { return std::generic_category().message(code); }
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::generic_category().default_error_condition(code);
  }
};

const OwnerCategory& owner_category() {
  static const OwnerCategory category;
  return category;
}

}  // namespace

std::error_code not_a_regular_file() {
  return {FileKindCategory::not_regular_code, file_kind_category()};
}

std::error_code changed_while_read() {
  return {FileKindCategory::changed_code, file_kind_category()};
}

std::error_code not_enough_memory() {
  return {FileKindCategory::memory_code, file_kind_category()};
}

std::error_code owner_error(int code) {
  return {code, owner_category()};
}

bool is_owner_error(const std::error_code& error) {
  return error.category() == owner_category();
}

std::optional<FileOwner> owner_to_give(FileOwner process, FileOwner folder, bool group_inherited) {
  if (process.user != 0) {
    return std::nullopt;
  }
  const std::uint32_t group = group_inherited ? folder.group : process.group;
  if (process.user == folder.user && group == folder.group) {
    return std::nullopt;
  }
  return folder;
}

Result<EnvSnapshot> environment_from_entries(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  EnvSnapshot env;
  for (const auto& [name, value] : entries) {
    if (!is_valid_utf8(name)) {
      return unexpected(fmt::format("the name of environment variable {} is not valid UTF-8",
                                    to_valid_utf8(name)));
    }
    if (!is_valid_utf8(value)) {
      return unexpected(
          fmt::format("the value of environment variable {} is not valid UTF-8", name));
    }
    // The first of two entries with one name is the one getenv would return.
    env.emplace(name, value);
  }
  return env;
}

Result<FileText, std::error_code> read_text_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    return unexpected(bytes.error());
  }
  if (!is_valid_utf8(*bytes)) {
    return unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return std::move(*bytes);
}

namespace {

// The journal of the run in scope; a process-long one when no run set any, so that a caller
// outside a run (a test writing a file itself) records, is cleared and flushed as a run is.
RunJournal* journal_in_scope = nullptr;

RunJournal& journal_now() {
  static RunJournal outside_any_run;
  return journal_in_scope != nullptr ? *journal_in_scope : outside_any_run;
}

// Records `folder` for `flush_written_folders` in `into`, once.
void note_to_flush(RunJournal& into, const fs::path& folder) {
  std::vector<fs::path>& folders = into.folders_to_flush;
  if (std::none_of(folders.begin(), folders.end(),
                   [&](const fs::path& f) { return f.native() == folder.native(); })) {
    folders.push_back(folder);
  }
}

// Bytes already held whole, handed over as one piece.
ByteSource whole_text(std::string_view bytes) {
  return [bytes](const std::function<bool(std::string_view)>& put) {
    put(bytes);
    return true;
  };
}

}  // namespace

RunJournalScope::RunJournalScope(RunJournal& journal)
    : journal_(journal), enclosing_(journal_in_scope) {
  journal_in_scope = &journal_;
}

RunJournalScope::~RunJournalScope() {
  journal_in_scope = enclosing_;
  // Renames this run made but did not flush stay owed to the journal around it.
  for (const fs::path& folder : journal_.folders_to_flush) {
    note_to_flush(journal_now(), folder);
  }
  journal_.folders_to_flush.clear();
}

const std::vector<fs::path>& folders_to_flush() {
  return journal_now().folders_to_flush;
}

std::error_code finish_standard_output(std::ostream& out) {
  errno = 0;
  out.flush();
  if (!out.fail()) {
    return {};
  }
  const int error = errno;
  if (standard_output_reader_gone(error)) {
    return {};
  }
  return {error != 0 ? error : EIO, std::generic_category()};
}

void flush_written_folders() {
  for (const fs::path& folder : journal_now().folders_to_flush) {
    sync_folder(folder);
  }
  journal_now().folders_to_flush.clear();
}

Result<void, std::error_code> write_new_file(const fs::path& path, std::string_view bytes,
                                             std::optional<std::uint32_t> mode) {
  return write_new_file_from(
      path, whole_text(bytes),
      NewFileBits{.bits = mode.value_or(shared_file_mode), .exact = mode.has_value()});
}

Result<WriteOutcome, std::error_code> write_atomic(const fs::path& path, std::string_view bytes,
                                                   std::optional<std::uint32_t> new_file_mode) {
  return write_atomic_from(path, whole_text(bytes), new_file_mode);
}

namespace {

std::optional<std::uint64_t> digits_after(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix)) {
    return std::nullopt;
  }
  const std::string_view digits = entry.substr(prefix.size());
  std::uint64_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return pid;
}

// Removes `folder/entry` when it is a leftover of a dead run for the file `name`; true when it
// was one, whether or not its removal succeeded.
bool remove_if_dead(const fs::path& folder, const fs::path& entry, std::string_view name) {
  const auto pid = leftover_process(path_text(entry), name);
  if (!pid || (*pid != process_id() && process_running(*pid))) {
    return false;
  }
  (void)remove_tree(folder / entry);
  return true;
}

void remove_dead_leftovers_of(const fs::path& folder, std::string_view name) {
  // A folder is listed once per run, at its first write: only a dead run makes such names, and
  // a run may write hundreds of files into one folder.
  auto [found, first] = journal_now().leftovers_by_folder.try_emplace(folder.native());
  std::vector<fs::path>& leftovers = found->second;
  if (first) {
    auto names = list_folder_names(folder);
    if (!names) {
      return;  // not there yet, as a first write's folder mostly is
    }
    for (fs::path& entry : *names) {
      if (path_text(entry).find(".kelvaro-") != std::string::npos) {
        leftovers.push_back(std::move(entry));
      }
    }
  }
  std::erase_if(leftovers,
                [&](const fs::path& entry) { return remove_if_dead(folder, entry, name); });
}

// The bits the temporary file of a write to `destination` is created with: those of the file
// it replaces, else the new-file mode.
NewFileBits temporary_bits(const fs::path& destination, bool absent,
                           std::optional<std::uint32_t> new_file_mode) {
  if (!absent) {
    if (auto kept = permission_bits(destination)) {
      return NewFileBits{.bits = *kept, .exact = true};
    }
  }
  return NewFileBits{.bits = new_file_mode.value_or(private_file_mode), .exact = false};
}

// Creates the temporary file `temp` holding what `source` hands over; the folder is made only
// when the first attempt fails and it is not there.
Result<void, std::error_code> write_temporary(const fs::path& temp, const fs::path& folder,
                                              const ByteSource& source, NewFileBits bits,
                                              bool& folder_made) {
  auto written = write_new_file_from(temp, source, bits);
  if (!written && written.error() == std::errc::file_exists) {
    // A leftover under this very name that the listing did not show: a dead run's, since
    // this run removes its own.
    (void)remove_file(temp);
    written = write_new_file_from(temp, source, bits);
  }
  if (!written && !folder_made && !is_folder(folder)) {
    // The folder nearly always exists: it is looked at, created and the file tried again
    // only when a write fails, and then a folder that cannot be made fails as that.
    folder_made = true;
    auto created = create_folders(folder);
    if (!created) {
      return created;
    }
    written = write_new_file_from(temp, source, bits);
  }
  return written;
}

}  // namespace

std::optional<std::uint64_t> leftover_process(std::string_view entry, std::string_view name) {
  if (entry.size() > name.size() + 1 && entry[0] == '.' && entry.substr(1).starts_with(name)) {
    if (auto pid = digits_after(entry.substr(1 + name.size()), ".kelvaro-")) {
      return pid;
    }
  }
  return digits_after(entry, ".kelvaro-");
}

void remove_dead_leftovers(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path_text(path.filename());
  auto names = list_folder_names(folder);
  if (!names) {
    return;
  }
  for (const fs::path& entry : *names) {
    remove_if_dead(folder, entry, name);
  }
}

namespace {

Result<WriteOutcome, std::error_code> write_through_temporary(
    const fs::path& path, const ByteSource& source, std::optional<std::uint32_t> new_file_mode) {
  bool absent = false;
  const fs::path destination = write_destination(path, absent);
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  bool folder_made = false;

  const std::string name =
      destination.has_filename() ? path_text(destination.filename()) : "kelvaro";
  const std::string pid = std::to_string(process_id());
  // A name near the file-name limit leaves no room for the decoration; the short name still
  // lies in the same folder, so the one rename stays.
  const std::string temp_names[] = {fmt::format(".{}.kelvaro-{}", name, pid),
                                    fmt::format(".kelvaro-{}", pid)};
  remove_dead_leftovers_of(folder, name);

  // A replaced file keeps its permission bits: agents' configuration files hold secrets
  // (API keys in MCP server entries) that must not become readable by everyone, not even
  // through the temporary file while it is written.
  const NewFileBits bits = temporary_bits(destination, absent, new_file_mode);

  for (const std::string& temp_name : temp_names) {
    fs::path temp_path = destination.has_filename() ? destination : destination / "";
    temp_path.replace_filename(temp_name);
    TempFileGuard guard(temp_path);
    auto written = write_temporary(guard.path(), folder, source, bits, folder_made);
    if (!written) {
      if (written.error() == std::errc::filename_too_long && &temp_name == &temp_names[0]) {
        continue;
      }
      return unexpected(written.error());
    }
    // A run as root in a user's home must not leave the user's files owned by root: a replaced
    // file (whose bits were kept) keeps its owner, a new one takes its folder's.
    if (bits.exact) {
      copy_owner(destination, guard.path());
    } else if (auto given = give_folder_owner(guard.path()); !given) {
      return unexpected(given.error());
    }
    auto renamed = rename_path(guard.path(), destination);
    if (!renamed) {
      return unexpected(renamed.error());
    }
    guard.set_renamed();
    // One flush of the folder after its last rename makes all of them durable: a run that
    // writes hundreds of files into one folder flushes it once, not once per file.
    note_to_flush(journal_now(), folder);
    return WriteOutcome{.path = destination, .mode = std::nullopt};
  }
  return unexpected(std::make_error_code(std::errc::filename_too_long));
}

}  // namespace

Result<WriteOutcome, std::error_code> write_atomic_from(
    const fs::path& path, const ByteSource& source, std::optional<std::uint32_t> new_file_mode) {
  // A text too large for the memory left, met while it is printed piece by piece, fails this
  // write alone: the guard takes the temporary file away and the destination stays as it was.
  try {
    return write_through_temporary(path, source, new_file_mode);
  } catch (const std::bad_alloc&) {
    return unexpected(not_enough_memory());
  }
}

Result<std::vector<fs::path>, std::error_code> list_folder(const fs::path& dir,
                                                           MissingFolder missing) {
  auto names = list_folder_names(dir);
  if (!names) {
    if (missing == MissingFolder::empty && names.error() == std::errc::no_such_file_or_directory) {
      return std::vector<fs::path>{};
    }
    return unexpected(names.error());
  }
  for (fs::path& name : *names) {
    name = dir / name;
  }
  return names;
}

Result<void, std::error_code> create_parent_folders(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) {
    return {};
  }
  return create_folders(parent);
}

bool is_link(const fs::path& path) {
  auto kind = path_kind(path, false);
  return kind && *kind == PathKind::link;
}

std::error_code explain_link_error(const std::error_code& error) {
  if (error.category() == std::system_category()) {
    return link_creation_error(error.value());
  }
  return error;
}

bool is_folder(const fs::path& path) {
  auto kind = path_kind(path, true);
  return kind && *kind == PathKind::folder;
}

bool is_regular_file(const fs::path& path) {
  auto kind = path_kind(path, true);
  return kind && *kind == PathKind::file;
}

bool path_exists(const fs::path& path) {
  return path_kind(path, true).has_value();
}

// The handle's own bookkeeping; closing the native handle is each platform's `close`.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    native_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  close();
}

std::intptr_t FileHandle::release() noexcept {
  return std::exchange(native_, kClosed);
}

namespace {

// Names that `copy_tree` and `set_aside` may use beside `to`, in the order they are tried: a
// hidden name the Commons scan never takes for an entry, and a short one for a name near the
// file-name limit.
std::vector<fs::path> hidden_siblings(const fs::path& to) {
  const std::string pid = std::to_string(process_id());
  return {to.parent_path() / path_from_utf8("." + path_to_utf8(to.filename()) + ".kelvaro-" + pid),
          to.parent_path() / path_from_utf8(".kelvaro-" + pid)};
}

// Copies `from` into the new path `to`, which nothing else knows about yet.
Result<void, std::error_code> copy_into(const fs::path& from, const fs::path& to) {
  auto kind = path_kind(from, true);
  if (!kind) {
    return unexpected(kind.error());
  }
  if (*kind == PathKind::file) {
    return kelvaro::copy_file(from, to);
  }
  // A pipe or a device would block or never end; only files and folders are material.
  if (*kind != PathKind::folder) {
    return unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  auto entries = list_folder(from, MissingFolder::error);
  if (!entries) {
    return unexpected(entries.error());
  }
  auto created = create_folders(to);
  if (!created) {
    return created;
  }
  for (const fs::path& entry : *entries) {
    auto copied = copy_into(entry, to / entry.filename());
    if (!copied) {
      return copied;
    }
  }
  sync_folder(to);
  return {};
}

}  // namespace

Result<fs::path, std::error_code> set_aside(const fs::path& path) {
  // A copy that a dead adopt set aside under these names would block the rename for good.
  remove_dead_leftovers(path);
  const std::vector<fs::path> names = hidden_siblings(path);
  for (const fs::path& name : names) {
    auto renamed = rename_new_path(path, name);
    if (renamed) {
      sync_folder(path.parent_path());
      return name;
    }
    if (renamed.error() != std::errc::filename_too_long || name == names.back()) {
      return unexpected(renamed.error());
    }
  }
  return unexpected(std::make_error_code(std::errc::filename_too_long));
}

Result<void, std::error_code> copy_tree(const fs::path& from, const fs::path& to) {
  // The copy is assembled under a hidden name and appears under its own name only once it is
  // whole and on disk. A half copy that a dead run left under those names goes first: in the
  // Commons, often a git working copy, it would stay for good and block this copy.
  remove_dead_leftovers(to);
  const std::vector<fs::path> names = hidden_siblings(to);
  for (const fs::path& staging : names) {
    if (path_kind(staging, false)) {
      return unexpected(std::make_error_code(std::errc::file_exists));
    }
    auto copied = copy_into(from, staging);
    if (copied) {
      copied = rename_new_path(staging, to);
    }
    if (!copied) {
      (void)remove_tree(staging);
      if (copied.error() == std::errc::filename_too_long && staging != names.back()) {
        continue;
      }
      return copied;
    }
    sync_folder(to.parent_path());
    return {};
  }
  return unexpected(std::make_error_code(std::errc::filename_too_long));
}

Result<std::optional<fs::path>, std::error_code> move_path(const fs::path& from,
                                                           const fs::path& to) {
  auto renamed = rename_new_path(from, to);
  if (renamed) {
    sync_folder(to.parent_path());
    sync_folder(from.parent_path());
    return std::optional<fs::path>();
  }
  // Only a rename that could not happen at all falls back to copying; a name already taken
  // must not be copied over either.
  if (renamed.error() == std::errc::file_exists) {
    return unexpected(renamed.error());
  }
  auto copied = copy_tree(from, to);
  if (!copied) {
    return unexpected(copied.error());
  }
  auto aside = set_aside(from);
  if (!aside) {
    (void)remove_tree(to);
    return unexpected(aside.error());
  }
  return std::optional<fs::path>(std::move(*aside));
}

}  // namespace kelvaro
