#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "result.hpp"

// Paths as text and paths by their text: the one conversion between UTF-8 and a path, the
// texts a path is shown and matched by, and the lexical rules over components. Nothing here
// touches the file system but `current_folder`, which the platform halves answer.
namespace kelvaro {

// --- text ⇄ path ----------------------------------------------------------------------------

// A path as text for messages and names: its bytes, invalid UTF-8 replaced by U+FFFD (on
// Windows its UTF-16, a lone surrogate replaced), control characters escaped as by
// `visible_text`. Separators are shown as the path holds them. Only for printing: names on
// disk keep their bytes.
std::string display(const std::filesystem::path& path);
// A path as text for names and matching: like `display`, but control characters stay as they
// are, so that the text names the same entry.
std::string path_text(const std::filesystem::path& path);

// The one conversion from text to paths: `text` is UTF-8 (on Windows decoded to UTF-16, where
// `std::filesystem::path(std::string)` would take it byte by byte). Use it, never the path's
// own constructor, for every name that may hold more than ASCII.
std::filesystem::path path_from_utf8(std::string_view text);
// `path` as UTF-8 text without loss, so that `path_from_utf8` gives it back: its bytes on
// POSIX; on Windows its UTF-16 converted, a lone surrogate kept in a form `is_valid_utf8`
// refuses (where `path.string()` would throw).
std::string path_to_utf8(const std::filesystem::path& path);

// True when `text` is an absolute path by the platform's rule: on POSIX it begins with "/";
// on Windows it has a drive or share prefix and a root ("C:\x", "\\srv\share\x").
bool is_absolute_path(std::string_view text);

// `path` as UTF-8 text (as `path_to_utf8`) with "/" between its components on every system.
std::string path_to_generic_utf8(const std::filesystem::path& path);

// `path` as text without the leading components of `base` when it lies under `base` (compared
// component by component, no normalising); the whole path when it lies elsewhere.
std::string display_under(const std::filesystem::path& path, const std::filesystem::path& base);

// A path's native text (bytes on POSIX, UTF-16 on Windows). Planning holds names and links by
// the ten thousand, and a path object splits its text into components, each allocated, that
// most of them never need; a caller that does builds the path from the text.
using PathText = std::filesystem::path::string_type;

// The native text `path_from_utf8(text)` holds, without building the path: for names compared
// or joined by the thousand, where splitting each into components would be wasted.
std::filesystem::path::string_type native_text_from_utf8(std::string_view text);

// --- lexical paths (never touch the file system) -------------------------------------------

// Drops "." components; a ".." removes the component before it (kept when there is none).
std::filesystem::path normalize_path(const std::filesystem::path& path);
// A link's stored `target` resolved against the folder of `link`, normalised.
std::filesystem::path resolve_link_target(const std::filesystem::path& link,
                                          const std::filesystem::path& target);

// The components of `path` without the empty one a trailing separator leaves, so "a/b/" and
// "a/b" give the same list.
std::vector<std::filesystem::path> path_components(const std::filesystem::path& path);
// True when `a` and `b` have the same `path_components`.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `parts` begins with every component of `prefix`.
bool starts_with_components(const std::vector<std::filesystem::path>& parts,
                            const std::vector<std::filesystem::path>& prefix);

// The text to store in a link placed in `from_dir` so that it reaches `to`, computed on the
// normalised paths without touching the file system; "." for the folder itself. When exactly
// one of them is absolute, the normalised `to`.
std::filesystem::path relative_path(const std::filesystem::path& from_dir,
                                    const std::filesystem::path& to);
// `relative_path` from the normalised folder `from`, given also as its `path_components` (a
// caller that relates many paths to one folder splits it once), to the normalised `to`.
std::filesystem::path relative_path_between(const std::filesystem::path& from,
                                            const std::vector<std::filesystem::path>& from_parts,
                                            const std::filesystem::path& to);

// --- paths anchored at the current folder ---------------------------------------------------

// The current folder of the process: the one system call of this module, which each platform
// half implements.
Result<std::filesystem::path, std::error_code> current_folder();

// `path` made absolute against the current folder (left as it is when the current folder
// cannot be read), then normalised. A relative Commons or home must pass through this before
// it is compared with a resolved link target or used to compute one.
std::filesystem::path absolute_normal_path(const std::filesystem::path& path);

// True when normalised `path`, compared component by component, begins with every component
// of normalised `dir` (`dir` itself included). Both are anchored first when relative.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace kelvaro
