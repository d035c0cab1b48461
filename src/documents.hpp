#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "file_types.hpp"
#include "json.hpp"
#include "result.hpp"
#include "toml.hpp"

// Shared operations on other tools' documents: JSON files read and written whole or one member
// at a time, TOML files read for editing and written back, and the bridge between TOML items
// and JSON values. A .cpp that works with `Json` values includes <nlohmann/json.hpp> itself;
// this header keeps to the forward declarations.
namespace kelvaro {

// "invalid TOML (line {}, column {})" for the byte at `offset` in `text`.
std::string toml_position_text(std::string_view text, std::size_t offset);

// True when `text` is empty or holds only Unicode White_Space characters (U+0085, U+00A0,
// U+3000 and the rest, besides the ASCII ones).
bool is_blank_text(std::string_view text);

// Writes to `path`, through `write_atomic` with `new_file_mode`, the JSON document `text` (a
// blank one an empty object) with its top-level member `key` set to what `edit` makes of its
// old value (nullopt when there is none; the member keeps its place, or goes last), printed as
// `dump_json` prints it. A large file is printed while it is read and handed to the disk in
// pieces, so that it is never held twice; a text the scan cannot vouch for is parsed whole.
// `edit` must be pure (the same answer for the same old value, and nothing else changed): a
// scan that declines late, after the edit, hands the text to the whole parse, which calls it
// again.
// Fails with the messages of `parse_json_document` (named by the path), "{} does not hold a
// JSON object — left untouched", the edit's error, or those of `write_json_file`.
Result<WriteOutcome> write_json_with_member(const std::filesystem::path& path,
                                            std::string_view text, std::string_view key,
                                            const MemberEdit& edit,
                                            std::optional<std::uint32_t> new_file_mode);

// `parse_json` for another tool's file: a blank `text` is an empty object, and an error is
// "{name} is not valid JSON (line {}, column {}) — left untouched" (a byte-order mark at 1, 1).
Result<Json> parse_json_document(std::string_view text, std::string_view name);

// As `parse_json_document`, but the top level must be an object: any other value fails with
// the same message at its first byte.
Result<Json> parse_json_object(std::string_view text, std::string_view name);

// `text` with what JSON with comments adds to JSON (`//` and `/* */` comments, a comma before
// `}` or `]`) turned into spaces, line ends kept: the JSON its readers take it for, each byte
// at its place.
std::string without_jsonc_extras(std::string_view text);

// The whole file at `path` as UTF-8 text, or nullopt when there is no file (also when a
// component of the path is not a folder). Fails with the system error; text that is not
// valid UTF-8 is `std::errc::illegal_byte_sequence`.
Result<std::optional<FileText>, std::error_code> read_text_if_present(
    const std::filesystem::path& path);

// Reads the JSON document in the file at `path`, any top level. A missing or blank file is an
// empty object. Fails with "cannot read {}: {}" when the file cannot be read or is not valid
// UTF-8, else with the messages of `parse_json_document` (named by the path).
Result<Json> read_json_document(const std::filesystem::path& path);

// As `read_json_document`, but the top level must be an object (`parse_json_object`).
Result<Json> read_json_object(const std::filesystem::path& path);

// Writes `value` as `dump_json` prints it to `path` through `write_atomic`. Fails with the
// write's system error, or `std::errc::illegal_byte_sequence` when `value` cannot be printed
// (nothing is written then).
Result<WriteOutcome, std::error_code> write_json(const std::filesystem::path& path,
                                                 const Json& value);

// `write_json` with its failures as the messages every writer of another tool's JSON file
// prints: "cannot serialise {}: {}" (path, the JSON library's text) and "cannot write {}: {}"
// (path, the system error text).
Result<WriteOutcome> write_json_file(const std::filesystem::path& path, const Json& value,
                                     std::optional<std::uint32_t> new_file_mode = std::nullopt);

// --- TOML and JSON ---------------------------------------------------------------------

// The JSON form of a table (with a header, implicit or made by dotted keys): an object with
// one member per entry, in order.
Json toml_table_to_json(const toml::Table& table);

// The JSON form of the item of `entry`: a value line as its value (strings, integers and
// booleans as they are; a float as a number, NaN and the infinities as null; a date-time as its
// normal text; an array element by element; an inline table as an object, dotted inner keys
// nested), a table as `toml_table_to_json`, an array of tables as an array of objects.
Json toml_item_to_json(const toml::Entry& entry);

// A TOML value for `value`: booleans, strings, integers in the signed 64-bit range, floats,
// and arrays whose elements all convert. nullopt for null, an object, an unsigned integer
// above the signed range, or an array holding any of these.
std::optional<toml::Value> json_to_toml_value(const Json& value);

// A new table (each object member becoming a sub-table with its own header) for the JSON
// object `object`, members in order, null members left out. Fails with "`{key}` has a value
// TOML cannot hold" naming the innermost member that does not convert.
Result<toml::Table> json_object_to_toml(const Json& object);

// --- TOML files ------------------------------------------------------------------------

// A TOML file as read for editing: the document of its body (the text without a leading
// byte-order mark), and what printing must restore. `text` is the file as it was read, so
// that an edit that changes nothing writes nothing.
struct TomlFile {
  toml::Document doc{};
  std::string text{};  // every byte read; empty for a missing file
  bool bom = false;    // the text began with EF BB BF
  bool crlf = false;   // the text holds CR LF somewhere

  bool operator==(const TomlFile&) const = default;
};

// What a TOML file is read for. `edit`: kelvaro adds or replaces entries and writes the file
// back, so a missing file, and a body of Unicode white space only, is an empty document, and
// error positions are counted on the body. `read`: kelvaro only takes what the file says, as
// written: a missing file is a read error, the text is parsed as it stands (white space the
// TOML grammar refuses is an error), and error positions count a byte-order mark on line 1.
enum class TomlFileUse { edit, read };

// Why a TOML file could not be taken: either the system error of reading it (for the caller's
// "cannot read {}: {}"), or, when it was read, the position text "invalid TOML (line {},
// column {})", which each caller wraps in its own message.
struct TomlFileError {
  std::error_code read{};
  std::string invalid{};

  bool operator==(const TomlFileError&) const = default;
};

// Parses `text` as a TOML file (see `TomlFile`) taken for `use`. Fails with the position text
// only (`read` stays clear).
Result<TomlFile, TomlFileError> parse_toml_file(std::string text,
                                                TomlFileUse use = TomlFileUse::edit);

// Reads and parses the TOML file at `path` taken for `use`. Text that is not valid UTF-8 fails
// as a read error (`std::errc::illegal_byte_sequence`).
Result<TomlFile, TomlFileError> read_toml_file(const std::filesystem::path& path,
                                               TomlFileUse use = TomlFileUse::edit);

// The document printed back as the file should hold it: every line end CR LF (exactly one CR
// before each LF) when the text read had any, and the byte-order mark restored when it had one.
std::string print_toml_file(const TomlFile& file);

// Writes `print_toml_file(file)` to `path` through `write_atomic` when it differs from the text
// that was read; nullopt when it does not (nothing is written then).
Result<std::optional<WriteOutcome>, std::error_code> save_toml_file(
    const std::filesystem::path& path, const TomlFile& file);

}  // namespace kelvaro
