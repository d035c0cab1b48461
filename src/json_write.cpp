/*
 * Prints JSON values as two-space indented text, either whole through the library's dump or piece
 * by piece through a streaming printer. `CopyingPrinter` works out the gap before each piece from
 * a stack of per-container "nothing yet" flags and an after-key flag, appends the gap and the
 * piece to a buffer, and hands the buffer to its sink when it has reached 64 KiB at the start of a
 * non-close piece, or at `finish`. `JsonPrinter` forwards every call to a `CopyingPrinter` it
 * owns. `print_json_with_member` collects a streamed member edit into one string.
 */
#include <array>
#include <charconv>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "json.hpp"
#include "json_sax.hpp"
#include "json_scan.hpp"
#include "paths.hpp"
#include "utf8.hpp"

namespace kelvaro {

std::optional<std::string> print_json_with_member(std::string_view text, std::string_view key,
                                                  const Json& value) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  // The edit ignores whatever the member held, or its absence, and always yields `value`, so the
  // member is replaced or appended alike.
  const MemberEdit edit = [&](std::optional<Json>) -> Result<Json> { return value; };
  const auto streamed = stream_json_with_member(text, key, edit, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  // A failed stream and any outcome other than `printed` both give nullopt, so only fully printed
  // text is returned.
  if (!streamed || *streamed != StreamedJson::printed) {
    return std::nullopt;
  }
  return out;
}

namespace {

// How much of a `JsonPrinter`'s text waits before it goes to the sink.
constexpr std::size_t json_piece = std::size_t{64} * 1024;

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr std::string_view hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t at = 0;
  // Runs of bytes the table marks plain go out in one append; the loop stops at each byte that
  // needs handling.
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() &&
           json_sax::plain_string_bytes[static_cast<unsigned char>(text[end])]) {
      ++end;
    }
    out.append(text.substr(at, end - at));
    if (end == text.size()) {
      break;
    }
    at = end;
    const auto byte = static_cast<unsigned char>(text[at]);
    // A non-ASCII byte starts a UTF-8 sequence: a valid one is copied whole, an invalid one
    // becomes the three fixed bytes and is skipped by the reported length.
    if (byte >= 0x80) {
      const Utf8Sequence sequence = utf8_sequence(text, at);
      out.append(sequence.valid ? text.substr(at, sequence.length) : "\xEF\xBF\xBD");
      at += sequence.length;
      continue;
    }
    out.push_back('\\');
    switch (byte) {
      case '"':
      case '\\':
        out.push_back(static_cast<char>(byte));
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\r':
        out.push_back('r');
        break;
      case '\t':
        out.push_back('t');
        break;
      default:
        out.append("u00");
        out.push_back(hex[byte >> 4U]);
        out.push_back(hex[byte & 0xFU]);
        break;
    }
    ++at;
  }
  out.push_back('"');
}

void json_scan::CopyingPrinter::key(std::string_view name) {
  begin(Piece::key);
  append_json_string(out_, name);
}

void json_scan::CopyingPrinter::string(std::string_view value) {
  begin(Piece::value);
  append_json_string(out_, value);
}

void json_scan::CopyingPrinter::boolean(bool value) {
  begin(Piece::value);
  out_.append(value ? "true" : "false");
}

void json_scan::CopyingPrinter::number(std::uint64_t value) {
  begin(Piece::value);
  std::array<char, 20> digits{};  // the most a 64-bit number takes
  const auto printed = std::to_chars(digits.begin(), digits.end(), value);
  out_.append(digits.begin(), printed.ptr);
}

void json_scan::CopyingPrinter::raw(std::string_view printed) {
  begin(Piece::value);
  out_.append(printed);
}

// Without a sink the text stays in the buffer for `text()`; with one, the remainder goes out and
// the buffer is emptied.
void json_scan::CopyingPrinter::finish() {
  if (sink_) {
    sink_(out_);
    out_.clear();
  }
}

void json_scan::CopyingPrinter::copy(std::string_view printed) {
  // With 60 KiB buffered and a 10 KiB stretch, 70 KiB reaches the limit, so the 60 KiB is flushed
  // first, keeping order, and the stretch is handed over unbuffered.
  if (!sink_ || out_.size() + printed.size() < json_piece) {
    out_.append(printed);
    return;
  }
  // A long stretch goes to the sink as it stands rather than through the buffer.
  if (!out_.empty()) {
    sink_(out_);
    out_.clear();
  }
  sink_(printed);
}

// The start of a piece is a point to hand the text so far to the sink.
void json_scan::CopyingPrinter::begin(Piece piece) {
  // A close never flushes, so each flush comes before an open, key or value.
  if (sink_ && piece != Piece::close && out_.size() >= json_piece) {
    sink_(out_);
    out_.clear();
  }
  // The gap must be read before `advance` changes the flags: the first value of an array gets a
  // line and indent without a comma, and `advance` then marks the array non-empty so the next
  // value gets its comma.
  const Gap gap = gap_before(piece);
  advance(piece);
  if (gap.colon) {
    out_.append(": ");
  }
  if (gap.comma) {
    out_.push_back(',');
  }
  if (gap.line) {
    out_.push_back('\n');
    out_.append(gap.indent, ' ');
  }
}

void json_scan::CopyingPrinter::open(char bracket) {
  begin(Piece::open);
  out_.push_back(bracket);
}

void json_scan::CopyingPrinter::close(char bracket) {
  begin(Piece::close);
  out_.push_back(bracket);
}

JsonPrinter::JsonPrinter(Sink sink)
    : printer_(std::make_unique<json_scan::CopyingPrinter>(std::move(sink))) {}

// Defaulted here, where `CopyingPrinter` is complete, as `std::unique_ptr` needs to delete it.
JsonPrinter::~JsonPrinter() = default;

void JsonPrinter::open_object() {
  printer_->open_object();
}

void JsonPrinter::close_object() {
  printer_->close_object();
}

void JsonPrinter::open_array() {
  printer_->open_array();
}

void JsonPrinter::close_array() {
  printer_->close_array();
}

void JsonPrinter::key(std::string_view name) {
  printer_->key(name);
}

void JsonPrinter::string(std::string_view value) {
  printer_->string(value);
}

void JsonPrinter::boolean(bool value) {
  printer_->boolean(value);
}

void JsonPrinter::number(std::uint64_t value) {
  printer_->number(value);
}

void JsonPrinter::raw(std::string_view printed) {
  printer_->raw(printed);
}

void JsonPrinter::finish() {
  printer_->finish();
}

const std::string& JsonPrinter::text() const {
  return printer_->text();
}

std::size_t JsonPrinter::indent_width() const {
  return printer_->indent_width();
}

Result<std::string> dump_json(const Json& value) {
  try {
    // Two-space indent, non-ASCII left as UTF-8, and invalid UTF-8 thrown as an exception that
    // becomes the error result.
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

void print_json(std::ostream& out, const Json& value) {
  auto rendered = dump_json(value);
  // A value that cannot be printed comes out as an empty object; a line break always ends the
  // output.
  std::string text = rendered ? std::move(*rendered) : std::string("{}");
  text.push_back('\n');
  write_text(out, text);
}

}  // namespace kelvaro
