/*
 * Builds the program's messages and writes them through a `Reporter`. `report_warning` and
 * `report_error` raise the count before the write, so a `Reporter` with a null stream still
 * counts. `write_piece` sends each line in a single write on `out` or `err`. The message builders
 * show paths with `display`; `cannot_write` and `unless_owner_error` replace the text with
 * `cannot_set_owner` when the error is an owner error. `command_argument` makes a path pasteable
 * as one shell argument.
 */
#include "report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "context.hpp"
#include "fsutil.hpp"
#include "paths.hpp"
#include "utf8.hpp"

namespace kelvaro {

namespace {

// One write call per line, so that a line is never split between writes.
void write_piece(std::ostream* stream, std::string_view prefix, std::string_view text) {
  // A null stream skips only the write, so callers may run silent yet still read the counts.
  if (stream == nullptr) {
    return;
  }
  // Kept from line to line: a report prints thousands.
  thread_local std::string line;
  // Clearing keeps the buffer's capacity, so after the longest line so far no further allocation
  // is needed; being thread_local, each thread has its own buffer.
  line.clear();
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  write_text(*stream, line);
}

}  // namespace

std::string cannot_read(const std::filesystem::path& path, const std::error_code& error) {
  return fmt::format("cannot read {}: {}", display(path), error.message());
}

std::string cannot_write(const std::filesystem::path& path, const std::error_code& error) {
  return unless_owner_error(path, error,
                            fmt::format("cannot write {}: {}", display(path), error.message()));
}

std::string cannot_set_owner(const std::filesystem::path& path, const std::error_code& error) {
  return fmt::format("cannot set the owner of {}: {}", display(path), error.message());
}

std::string unless_owner_error(const std::filesystem::path& path, const std::error_code& error,
                               std::string text) {
  return is_owner_error(error) ? cannot_set_owner(path, error) : std::move(text);
}

std::string not_an_object(const std::filesystem::path& path, std::string_view key) {
  return fmt::format("{}: `{}` is not an object — left untouched", display(path), key);
}

void print_line(Reporter& r, std::string_view text) {
  write_piece(r.out, "", text);
}

void report_warning(Reporter& r, std::string_view text) {
  ++r.warnings;
  write_piece(r.err, "warning: ", text);
}

void report_error(Reporter& r, std::string_view text) {
  ++r.errors;
  write_piece(r.err, "error: ", text);
}

bool require_commons(const RunContext& ctx, Reporter& reporter) {
  if (is_folder(ctx.commons)) {
    return true;
  }
  report_error(reporter, fmt::format("no Commons at {} — run `kelvaro init` to create one",
                                     display(ctx.commons)));
  return false;
}

std::string command_argument(const std::filesystem::path& path) {
  // A backslash separates names on Windows; a POSIX shell takes it as an escape.
  constexpr bool backslash_separates = std::filesystem::path::preferred_separator == '\\';
  const std::string text = display(path);
  // Bytes of 0x80 and above pass as plain, so UTF-8 names are left unquoted.
  auto plain = [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._-+,:=@%").find(c) != std::string_view::npos ||
           (backslash_separates && c == '\\');
  };
  // An empty path is never returned bare, since an empty word disappears in a shell; it falls
  // through and becomes "".
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) {
    return text;
  }
  // Where the backslash separates names it is left out of this set, so a Windows path with spaces
  // needs only double quotes.
  const std::string_view expands = backslash_separates ? "\"$`!" : "\"$`!\\";
  if (text.find_first_of(expands) == std::string::npos) {
    return fmt::format("\"{}\"", text);
  }
  std::string quoted = "'";
  for (char c : text) {
    // Each quote closes the single quotes, adds an escaped quote and reopens them: it's becomes
    // 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

void report_errors(Reporter& r, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    report_error(r, text);
  }
}

void warn_readable_secrets(Reporter& r, const WriteOutcome& outcome) {
  if (outcome.mode) {
    report_warning(r, fmt::format("{} has mode {:o} — it now holds resolved secrets and can be "
                                  "read by others",
                                  display(outcome.path), *outcome.mode));
  }
}

}  // namespace kelvaro
