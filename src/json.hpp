#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

// The JSON engine: JSON text read into values (or only one member of it), values printed
// pretty, whole or piece by piece, and the operations on values the program shares; nothing
// of files or of which tool owns one. A .cpp that works with `Json` values includes
// <nlohmann/json.hpp> itself; this header keeps to the forward declarations.
namespace kelvaro {

// The one JSON type of the program: objects keep their keys in insertion order. Never assign
// one to `nlohmann::json`, which sorts the keys.
using Json = nlohmann::ordered_json;

// A place in a text, both counted from 1, in bytes.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;

  bool operator==(const TextPosition&) const = default;
};

// The line and column of the byte at `offset` in `text`: `offset` is clamped to the text's
// length, the line is 1 plus the line feeds before it, the column the bytes since the line
// began plus 1.
TextPosition position_at(std::string_view text, std::size_t offset);

// A JSON syntax error: the byte offset where it was found and the parser's words for it.
struct JsonError {
  std::size_t offset = 0;
  std::string reason{};

  bool operator==(const JsonError&) const = default;
};

// Parses `text` as one JSON document, any top level, object members in file order (a repeated
// key keeps its first place and takes the later value). Refuses a byte-order mark (offset 0),
// nesting deeper than 128 levels, and anything else the JSON grammar does not allow, blank
// text included. `text` must be valid UTF-8 (the parser refuses it otherwise).
Result<Json, JsonError> parse_json(std::string_view text);

// "{reason} at line {}, column {}" for `error` found in `text`.
std::string describe(const JsonError& error, std::string_view text);

// Why a look for one top-level member gives no answer: the text is not a JSON object document
// (a syntax error, a byte-order mark, nesting too deep, another top level); `parse_json` then
// says which.
enum class MemberReadError { not_an_object_document };

// The member `key` of the top-level object of the JSON document `text`, built alone while the
// rest is only checked, so a large file costs little more than a scan: the member's value, or
// an empty optional when the object has no such member.
Result<std::optional<Json>, MemberReadError> read_json_member(std::string_view text,
                                                              std::string_view key);

// A member's new value made from its old one (nullopt when there is none); an error stops the
// edit.
using MemberEdit = std::function<Result<Json>(std::optional<Json> old)>;

// How `stream_json_with_member` ended: the whole text handed to `put`; or a text the scan
// cannot vouch for, or an object in it repeating a key (whatever was handed over is to be
// thrown away).
enum class StreamedJson { printed, unreadable };

// Hands `text` to `put` in pieces, printed as `dump_json` prints its parsed value with the
// top-level member `key` set to what `edit` makes of its old value (nullopt when there is
// none; the member keeps its place, or goes last), without building the document. `edit` is
// called once; its error is the result's, in a text that is otherwise printable. Stops handing
// over when `put` returns false.
Result<StreamedJson> stream_json_with_member(std::string_view text, std::string_view key,
                                             const MemberEdit& edit,
                                             const std::function<bool(std::string_view)>& put);

// `value` printed pretty: two-space indent, one member or element per line, "key": value,
// `{}` and `[]` when empty, no final line end. Fails with the JSON library's message when a
// string in `value` is not valid UTF-8.
Result<std::string> dump_json(const Json& value);

// Writes `value` as `dump_json` prints it and "\n" on `out` in one write; "{}" when it cannot
// be printed.
void print_json(std::ostream& out, const Json& value);

// Appends `text` to `out` as a quoted JSON string, as `dump_json` prints it once each invalid
// UTF-8 sequence is replaced by U+FFFD (`to_valid_utf8`): `\"`, `\\`, `\b`, `\f`, `\n`, `\r`
// and `\t`, the other control characters as `\u00xx`, all else (U+007F, non-ASCII) as it is.
void append_json_string(std::string& out, std::string_view text);

namespace json_scan {
class CopyingPrinter;
}  // namespace json_scan

// Prints a JSON document value by value as `dump_json` prints it: a large document is neither
// built as a JSON value first nor held whole. Each `key` is followed by the member's value; a
// container's values go between its `open_*` and `close_*`; `finish` hands over the rest.
class JsonPrinter {
 public:
  // Where the text goes: pieces of some 64 KiB as they fill, and the rest at `finish`.
  using Sink = std::function<void(std::string_view piece)>;

  // Without a sink, the text stays in `text()`.
  explicit JsonPrinter(Sink sink = nullptr);
  ~JsonPrinter();

  void open_object();
  void close_object();
  void open_array();
  void close_array();
  void key(std::string_view name);
  void string(std::string_view value);
  void boolean(bool value);
  void number(std::uint64_t value);
  // A value already printed as `dump_json` prints it at this place: a scalar, or a container
  // whose lines after the first carry this place's indent.
  void raw(std::string_view printed);
  void finish();
  // The text printed and not yet handed to the sink.
  const std::string& text() const;
  // The spaces a line of a value at this place begins with.
  std::size_t indent_width() const;

 private:
  // The printer itself, which the scan also prints through in its copy mode.
  std::unique_ptr<json_scan::CopyingPrinter> printer_;
};

// The members of a JSON object as the vector an ordered object keeps them in, so that they
// can be indexed and appended to without a search. `object` must be an object.
using JsonMembers = std::vector<std::pair<const std::string, Json>>;
JsonMembers& members_of(Json& object);
const JsonMembers& members_of(const Json& object);

// Names mapped to JSON values, in name order, held behind a pointer so that a record in a
// header can carry them where the JSON library is not included. Compared as the values'
// `operator==` compares them.
class JsonMap {
 public:
  JsonMap();
  JsonMap(const JsonMap& other);
  JsonMap(JsonMap&& other) noexcept;
  JsonMap& operator=(const JsonMap& other);
  JsonMap& operator=(JsonMap&& other) noexcept;
  ~JsonMap();

  bool empty() const;
  std::size_t size() const;
  // The value of `name`, inserted as null when it is not there yet.
  Json& operator[](const std::string& name);
  // The value of `name`, which must be there.
  const Json& at(const std::string& name) const;
  // The value of `name`, or null when it is not there.
  const Json* find(const std::string& name) const;
  // The names, in order.
  std::vector<std::string> names() const;

  bool operator==(const JsonMap& other) const;

 private:
  std::unique_ptr<std::map<std::string, Json>> map_;  // null while empty
};

// Takes the member `key` out of the object `object` and returns its value (nullopt when there
// is none). The last member fills the vacated place, so exactly one other member moves.
std::optional<Json> swap_remove_member(Json& object, std::string_view key);

// Takes the member `key` out of the object `object`; the other members keep their order.
void erase_member(Json& object, std::string_view key);

// JSON equality as the program means it: members compared whatever their order, an integer
// never equal to a float (1 != 1.0), unsigned integers above the signed range compared exactly.
bool json_equal(const Json& a, const Json& b);

}  // namespace kelvaro
