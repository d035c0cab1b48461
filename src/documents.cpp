/*
 * Reads, checks and writes the JSON and TOML files the program edits. JSON reads go through
 * read_json_with, which treats a missing file as an empty object and hands the text to
 * parse_json_document or parse_json_object; not_valid_json words every parse failure, naming a
 * comment or a trailing comma when one sits at the failing offset. write_json_with_member first
 * streams an edit of one member into an atomic write, and falls back to write_json_whole, which
 * parses, edits and prints the whole document, when the stream calls the text unreadable. TomlFile
 * keeps the byte-order mark and the line-ending style so that print_toml_file restores them, and
 * save_toml_file writes nothing when the printed text equals what was read.
 */
#include "documents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "fsutil.hpp"
#include "json.hpp"
#include "paths.hpp"
#include "report.hpp"
#include "utf8.hpp"

namespace kelvaro {

namespace fs = std::filesystem;

namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// True when the byte at `offset` opens a `//` or `/* */` comment.
bool opens_comment(std::string_view text, std::size_t offset) {
  // The size check makes sure two bytes exist, so a lone '/' as the last byte is not taken for a
  // comment.
  return offset + 1 < text.size() && text[offset] == '/' &&
         (text[offset + 1] == '/' || text[offset + 1] == '*');
}

// True when the byte at `offset` closes an object or array right after a comma.
bool closes_after_comma(std::string_view text, std::size_t offset) {
  if (offset >= text.size() || (text[offset] != '}' && text[offset] != ']')) {
    return false;
  }
  const std::string_view before = text.substr(0, offset);
  // Only JSON spaces are skipped going back: for "[1, ]" at offset 4 the scan passes the space and
  // stops on ',', so the result is true.
  const auto last = std::find_if_not(before.rbegin(), before.rend(), is_json_space);
  return last != before.rend() && *last == ',';
}

// Most of the agents' own readers accept comments and trailing commas, so a file the agent
// reads well fails here mostly for one of them: naming it spares the user the search.
std::string not_valid_json(std::string_view text, std::string_view name, std::size_t offset) {
  const TextPosition pos = position_at(text, offset);
  if (opens_comment(text, offset)) {
    return fmt::format(
        "{} is not valid JSON (a comment at line {}, column {}; kelvaro edits strict JSON only) "
        "— left untouched",
        name, pos.line, pos.column);
  }
  if (closes_after_comma(text, offset)) {
    return fmt::format(
        "{} is not valid JSON (a trailing comma before line {}, column {}; kelvaro edits strict "
        "JSON only) — left untouched",
        name, pos.line, pos.column);
  }
  return fmt::format("{} is not valid JSON (line {}, column {}) — left untouched", name, pos.line,
                     pos.column);
}

// The JSON in the file at `path`, parsed by `parse`; a missing file is an empty object.
Result<Json> read_json_with(const fs::path& path,
                            Result<Json> (*parse)(std::string_view, std::string_view)) {
  auto text = read_text_if_present(path);
  if (!text) {
    return unexpected(cannot_read(path, text.error()));
  }
  // An empty optional means the file is absent, which reads as `{}` rather than as an error.
  if (!text->has_value()) {
    return Json::object();
  }
  return parse(**text, display(path));
}

// `write_json_with_member` by parsing, editing and printing the whole document: the way for
// every text the scan cannot vouch for, and the one that words their messages.
Result<WriteOutcome> write_json_whole(const fs::path& path, std::string_view text,
                                      std::string_view key, const MemberEdit& edit,
                                      std::optional<std::uint32_t> new_file_mode) {
  auto root = parse_json_document(text, display(path));
  if (!root) {
    return unexpected(std::move(root).error());
  }
  // A document that is the literal `null` is treated like an empty file, so the member can still
  // be added.
  if (root->is_null()) {
    *root = Json::object();
  }
  if (!root->is_object()) {
    return unexpected(
        fmt::format("{} does not hold a JSON object — left untouched", display(path)));
  }
  const std::string key_text(key);
  const auto found = root->find(key_text);
  // `edit` gets the current value, or nullopt when the key is absent; its error stops the edit
  // before anything is written.
  auto value = edit(found == root->end() ? std::nullopt : std::optional<Json>(*found));
  if (!value) {
    return unexpected(std::move(value).error());
  }
  (*root)[key_text] = std::move(*value);
  return write_json_file(path, *root, new_file_mode);
}

}  // namespace

std::string toml_position_text(std::string_view text, std::size_t offset) {
  const TextPosition pos = position_at(text, offset);
  return fmt::format("invalid TOML (line {}, column {})", pos.line, pos.column);
}

bool is_blank_text(std::string_view text) {
  return trim_space(text).empty();
}

Result<std::optional<FileText>, std::error_code> read_text_if_present(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) {
    // As for the file system library, a path through something that is not a folder names
    // no file either.
    if (text.error() == std::errc::no_such_file_or_directory ||
        text.error() == std::errc::not_a_directory) {
      return std::optional<FileText>();
    }
    return unexpected(text.error());
  }
  return std::optional<FileText>(std::move(*text));
}

Result<Json> parse_json_document(std::string_view text, std::string_view name) {
  if (is_blank_text(text)) {
    return Json::object();
  }
  auto parsed = parse_json(text);
  if (!parsed) {
    return unexpected(not_valid_json(text, name, parsed.error().offset));
  }
  return std::move(*parsed);
}

Result<Json> parse_json_object(std::string_view text, std::string_view name) {
  // Blank text and text opening with a byte-order mark skip the first-byte check, since the mark's
  // bytes are not JSON space and the scan would stop on them; otherwise "  42" fails at offset 2
  // with not_valid_json.
  if (!is_blank_text(text) && text.substr(0, 3) != "\xEF\xBB\xBF") {
    const auto first = static_cast<std::size_t>(
        std::find_if_not(text.begin(), text.end(), is_json_space) - text.begin());
    if (first < text.size() && text[first] != '{') {
      return unexpected(not_valid_json(text, name, first));
    }
  }
  return parse_json_document(text, name);
}

std::string without_jsonc_extras(std::string_view text) {
  std::string out(text);
  std::optional<std::size_t> comma;  // the last comma that no value has followed yet
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    // A string is skipped whole, a backslash skipping the byte after it, so a "//" or "," inside a
    // string is left as it is and an escaped quote does not end it; an unclosed string runs to the
    // end.
    if (c == '"') {
      comma.reset();
      for (++i; i < out.size() && out[i] != '"'; ++i) {
        if (out[i] == '\\') {
          ++i;
        }
      }
    } else if (opens_comment(out, i)) {
      const bool line = out[i + 1] == '/';
      const std::size_t end = line ? out.find('\n', i) : out.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? out.size() : line ? end : end + 2;
      for (; i < stop; ++i) {
        if (out[i] != '\n') {
          out[i] = ' ';
        }
      }
      // Steps back one so that the loop's increment lands on the byte at `stop` rather than past
      // it.
      --i;
    } else if (c == ',') {
      // The comma stays pending across spaces and blanked comments; in "[1,]" the ']' turns it
      // into a space, giving "[1 ]".
      comma = i;
    } else if (c == '}' || c == ']') {
      if (comma) {
        out[*comma] = ' ';
      }
      comma.reset();
    } else if (!is_json_space(c)) {
      comma.reset();
    }
  }
  return out;
}

Result<Json> read_json_document(const fs::path& path) {
  return read_json_with(path, parse_json_document);
}

Result<Json> read_json_object(const fs::path& path) {
  return read_json_with(path, parse_json_object);
}

Result<WriteOutcome> write_json_with_member(const fs::path& path, std::string_view text,
                                            std::string_view key, const MemberEdit& edit,
                                            std::optional<std::uint32_t> new_file_mode) {
  // Starts as `printed` so that, should the writer never call the callback, the result of the
  // write alone decides the outcome.
  Result<StreamedJson> streamed = StreamedJson::printed;
  auto written = write_atomic_from(
      path,
      [&](const std::function<bool(std::string_view)>& put) {
        streamed = stream_json_with_member(text, key, edit, put);
        // Returning false stops the atomic write whenever the stream failed or did not print the
        // whole document.
        return streamed && *streamed == StreamedJson::printed;
      },
      new_file_mode);
  // A stream error is returned before any write error, since it explains why the write was
  // stopped.
  if (!streamed) {
    return unexpected(std::move(streamed).error());
  }
  if (*streamed == StreamedJson::unreadable) {
    // Text the stream could not follow is parsed whole, which either edits it or words the precise
    // JSON error.
    return write_json_whole(path, text, key, edit, new_file_mode);
  }
  if (!written) {
    return unexpected(cannot_write(path, written.error()));
  }
  return std::move(*written);
}

Result<WriteOutcome, std::error_code> write_json(const fs::path& path, const Json& value) {
  auto text = dump_json(value);
  if (!text) {
    // The dump's error text is dropped, since this function returns only an error code.
    return unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return write_atomic(path, *text);
}

Result<WriteOutcome> write_json_file(const fs::path& path, const Json& value,
                                     std::optional<std::uint32_t> new_file_mode) {
  auto text = dump_json(value);
  if (!text) {
    return unexpected(fmt::format("cannot serialise {}: {}", display(path), text.error()));
  }
  auto written = write_atomic(path, *text, new_file_mode);
  if (!written) {
    return unexpected(cannot_write(path, written.error()));
  }
  return std::move(*written);
}

Result<TomlFile, TomlFileError> parse_toml_file(std::string text, TomlFileUse use) {
  TomlFile file;
  file.bom = text.starts_with("\xEF\xBB\xBF");
  // One CR LF anywhere is enough, so a file with mixed line ends is printed entirely with CR LF.
  file.crlf = text.find("\r\n") != std::string::npos;
  file.text = std::move(text);
  const std::string_view body = std::string_view(file.text).substr(file.bom ? 3 : 0);
  // For editing, blank text after the mark yields a default document without parsing; an absent
  // file arrives here as "".
  if (use == TomlFileUse::edit && is_blank_text(body)) {
    return file;
  }
  // Given the whole text, the parser skips the byte-order mark itself and its offsets count it.
  const std::string_view parsed = use == TomlFileUse::edit ? body : std::string_view(file.text);
  auto doc = toml::parse(parsed);
  if (!doc) {
    // The position is computed against the same view that was parsed, so edit use counts from
    // after the mark and read use counts it.
    return unexpected(TomlFileError{.invalid = toml_position_text(parsed, doc.error().offset)});
  }
  file.doc = std::move(*doc);
  return file;
}

Result<TomlFile, TomlFileError> read_toml_file(const fs::path& path, TomlFileUse use) {
  // For reading, a missing file is an error from read_text_file; for editing it becomes empty text
  // through read_text_if_present.
  if (use == TomlFileUse::read) {
    auto text = read_text_file(path);
    if (!text) {
      return unexpected(TomlFileError{.read = text.error()});
    }
    return parse_toml_file(std::move(*text).take_string(), use);
  }
  auto text = read_text_if_present(path);
  if (!text) {
    return unexpected(TomlFileError{.read = text.error()});
  }
  return parse_toml_file(*text ? std::move(**text).take_string() : std::string(), use);
}

std::string print_toml_file(const TomlFile& file) {
  std::string printed = toml::print(file.doc);
  if (file.crlf) {
    // A CR that ended up before a CR LF would double it: take every CR LF back first.
    printed = toml::with_crlf(toml::with_lf(printed));
  }
  if (file.bom) {
    printed.insert(0, "\xEF\xBB\xBF");
  }
  return printed;
}

Result<std::optional<WriteOutcome>, std::error_code> save_toml_file(const fs::path& path,
                                                                    const TomlFile& file) {
  const std::string printed = print_toml_file(file);
  // An unchanged print costs no write, and the empty optional tells the caller that nothing was
  // written.
  if (printed == file.text) {
    return std::optional<WriteOutcome>();
  }
  auto written = write_atomic(path, printed);
  if (!written) {
    return unexpected(written.error());
  }
  return std::optional<WriteOutcome>(std::move(*written));
}

}  // namespace kelvaro
