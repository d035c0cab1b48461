/*
 * Converts paths to and from UTF-8 text, and works on paths lexically through their components.
 * normalize_path drops "." and folds ".." without consulting the filesystem. path_components
 * underlies the prefix test in lies_within and the walk in relative_path_between. Only
 * absolute_normal_path looks outside the path itself, by asking for the current folder.
 */
#include "paths.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "utf8.hpp"
#include "winpath.hpp"

namespace kelvaro {

namespace {

namespace fs = std::filesystem;

// Paths hold bytes on POSIX and UTF-16 on Windows; templates, so that only the branch of
// the platform at hand is compiled.
template <typename Char>
std::basic_string<Char> native_from_utf8(std::string_view text) {
  if constexpr (std::is_same_v<Char, char>) {
    return std::string(text);
  } else {
    std::u16string wide = utf8_to_utf16(text);
    return std::basic_string<Char>(wide.begin(), wide.end());
  }
}

template <typename Char>
std::string utf8_from_native(const std::basic_string<Char>& native) {
  if constexpr (std::is_same_v<Char, char>) {
    return native;
  } else {
    return utf16_to_utf8(std::u16string(native.begin(), native.end()));
  }
}

template <typename Char>
std::string shown_utf8(const std::basic_string<Char>& native) {
  if constexpr (std::is_same_v<Char, char>) {
    // Nearly every name is ASCII, which is valid UTF-8 as it stands.
    if (std::all_of(native.begin(), native.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      return native;
    }
    return to_valid_utf8(native);
  } else {
    return utf16_to_valid_utf8(std::u16string(native.begin(), native.end()));
  }
}

template <typename Char>
bool is_absolute_native(std::string_view text) {
  if constexpr (std::is_same_v<Char, char>) {
    return text.starts_with('/');
  } else {
    return is_absolute_windows_path(text);
  }
}

}  // namespace

std::string display(const fs::path& path) {
  return visible_text(path_text(path));
}

// Text for showing the path goes through shown_utf8, while path_to_utf8 converts the name without
// that step.
std::string path_text(const fs::path& path) {
  return shown_utf8(path.native());
}

fs::path path_from_utf8(std::string_view text) {
  return fs::path(native_from_utf8<fs::path::value_type>(text));
}

std::string path_to_utf8(const fs::path& path) {
  return utf8_from_native(path.native());
}

bool is_absolute_path(std::string_view text) {
  return is_absolute_native<fs::path::value_type>(text);
}

std::string path_to_generic_utf8(const fs::path& path) {
  std::string text = path_to_utf8(path);
  // Only where the preferred separator is not '/' are backslashes turned into '/', so "a\b"
  // becomes "a/b". On POSIX, a backslash inside a name stays.
  if (fs::path::preferred_separator != '/') {
    std::replace(text.begin(), text.end(), '\\', '/');
  }
  return text;
}

fs::path::string_type native_text_from_utf8(std::string_view text) {
  return native_from_utf8<fs::path::value_type>(text);
}

// Strips `base`'s components from the front of `path`, skipping the empty one left by a trailing
// separator. For path /home/u/x/y and base /home/u/, the result is "x/y". If `base` is not a
// prefix, the whole path is shown.
std::string display_under(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) {
      continue;
    }
    if (p == path.end() || *p != *b) {
      return display(path);
    }
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    rest /= *p;
  }
  return display(rest);
}

// For example, "a/./b/../c" becomes "a/c", "/../x" becomes "/x", "../a" stays "../a", "a/b/"
// becomes "a/b", and "a/.." becomes an empty path.
fs::path normalize_path(const fs::path& path) {
  using Native = fs::path::string_type;
  static const Native dot(1, '.');
  static const Native dot_dot(2, '.');
  const bool anchored = path.has_root_name() || path.has_root_directory();
  // The kept components are the path's own, joined once at the end: appending them to a path
  // one by one would split the growing path again for each.
  std::vector<const Native*> parts;
  for (const fs::path& part : path) {
    const Native& name = part.native();
    // Root parts skipped here are added back once, at the front, from root_name and
    // root_directory.
    if (name.empty() || name == dot || part.has_root_name() || part.has_root_directory()) {
      continue;  // "a/./b", the empty part after a trailing separator, and the root
    }
    if (name == dot_dot) {
      // A ".." cancels only a real name, so in "../../a" both leading ".." stay.
      if (!parts.empty() && *parts.back() != dot_dot) {
        parts.pop_back();
      } else if (!anchored) {
        parts.push_back(&name);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(&name);
  }
  Native text = path.root_name().native();
  text += path.root_directory().native();
  // Reserves one separator per part, one more than is needed.
  std::size_t size = text.size();
  for (const Native* part : parts) {
    size += part->size() + 1;
  }
  text.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      text += fs::path::preferred_separator;
    }
    text += *parts[i];
  }
  return fs::path(std::move(text));
}

// A relative target resolves against the link's folder: link /a/b/l with target ../c gives /a/c.
fs::path resolve_link_target(const fs::path& link, const fs::path& target) {
  if (target.is_absolute()) {
    return normalize_path(target);
  }
  return normalize_path(link.parent_path() / target);
}

// Empty components are dropped, so "a/b/" and "a/b" have the same components.
std::vector<fs::path> path_components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (!part.empty()) {
      parts.push_back(part);
    }
  }
  return parts;
}

bool same_components(const fs::path& a, const fs::path& b) {
  return path_components(a) == path_components(b);
}

// The comparison is whole component against whole component, so /a/bc does not start with /a/b.
bool starts_with_components(const std::vector<fs::path>& parts,
                            const std::vector<fs::path>& prefix) {
  return parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

fs::path absolute_normal_path(const fs::path& path) {
  if (path.is_absolute()) {
    return normalize_path(path);
  }
  // Without a current folder, the relative path is normalised as it stands and then compared as
  // relative.
  auto cwd = current_folder();
  if (!cwd) {
    return normalize_path(path);
  }
  return normalize_path(*cwd / path);
}

bool lies_within(const fs::path& path, const fs::path& dir) {
  return starts_with_components(path_components(absolute_normal_path(path)),
                                path_components(absolute_normal_path(dir)));
}

fs::path relative_path(const fs::path& from_dir, const fs::path& to) {
  const fs::path from = normalize_path(from_dir);
  return relative_path_between(from, path_components(from), normalize_path(to));
}

// Counts the shared leading components, adds one ".." for each remaining part of `from`, then
// appends the rest of `to`. From /a/b/c to /a/d this gives "../../d", and equal paths give ".".
// Taking `from_parts` separately lets a caller split one folder once and reuse it for many
// targets.
fs::path relative_path_between(const fs::path& from, const std::vector<fs::path>& from_parts,
                               const fs::path& to) {
  // Paths that differ in being absolute or in root name have no relative form, so `to` comes back
  // unchanged.
  if (from.is_absolute() != to.is_absolute() || from.root_name() != to.root_name()) {
    return to;
  }
  const std::vector<fs::path> to_parts = path_components(to);
  std::size_t common = 0;
  while (common < from_parts.size() && common < to_parts.size() &&
         from_parts[common] == to_parts[common]) {
    ++common;
  }
  fs::path result;
  for (std::size_t i = common; i < from_parts.size(); ++i) {
    result /= "..";
  }
  for (std::size_t i = common; i < to_parts.size(); ++i) {
    result /= to_parts[i];
  }
  if (result.empty()) {
    return ".";
  }
  return result;
}

}  // namespace kelvaro
