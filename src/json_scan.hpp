#pragma once

// A reader of JSON text that builds nothing, for large settings files: it finds one member of
// the top-level object, or prints the document as `dump_json` prints its parsed value, at
// close to the speed of reading the bytes. It vouches only for text it reads exactly as the
// JSON library's parser does; for anything else (not JSON, another top level, a byte-order
// mark, nesting deeper than the parser allows, a number the parser might find out of range)
// it says so, and the caller asks the parser. Internal to the JSON engine.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace kelvaro::json_scan {

// The printer behind `JsonPrinter`, with the copy mode the scan prints through. Its sink takes
// pieces of some 64 KiB as they fill, a copied text as it comes (see `copy`), and the rest at
// `finish`.
class CopyingPrinter {
 public:
  explicit CopyingPrinter(JsonPrinter::Sink sink = nullptr) : sink_(std::move(sink)) {}

  // What the `JsonPrinter` calls of these names do.
  void open_object() { open('{'); }
  void close_object() { close('}'); }
  void open_array() { open('['); }
  void close_array() { close(']'); }
  void key(std::string_view name);
  void string(std::string_view value);
  void boolean(bool value);
  void number(std::uint64_t value);
  std::size_t indent_width() const { return 2 * empty_.size(); }
  void raw(std::string_view printed);
  const std::string& text() const { return out_; }
  void finish();

  // A printer copying a text that is already printed as it would print it need not print it
  // again: where `gap_is` finds the text between two pieces to be what it would put there, it
  // can `pass` the piece (its place moves on, nothing is printed) and `copy` the stretch of
  // source text that the passed pieces make up, in order with what it prints.
  enum class Piece { open, close, key, value };
  // True when `gap` is what goes before a piece of this kind here: ": " after a key, a comma
  // (but before a container's first value), a line break and the indent inside a container
  // (for a close only when it is not empty), nothing at the top.
  bool gap_is(Piece piece, std::string_view gap) const {
    const Gap expected = gap_before(piece);
    if (expected.colon) {
      return gap == ": ";
    }
    const std::size_t size =
        (expected.comma ? 1U : 0U) + (expected.line ? 1U + expected.indent : 0U);
    if (gap.size() != size) {
      return false;
    }
    if (expected.comma) {
      if (gap.front() != ',') {
        return false;
      }
      gap.remove_prefix(1);
    }
    if (expected.line) {
      if (gap.front() != '\n') {
        return false;
      }
      gap.remove_prefix(1);
    }
    return std::all_of(gap.begin(), gap.end(), [](char c) { return c == ' '; });
  }
  void pass(Piece piece) { advance(piece); }
  void copy(std::string_view printed);

 private:
  // What goes before the next piece: a colon and space, or a comma, a line break and `indent`
  // spaces.
  struct Gap {
    bool colon = false;
    bool comma = false;
    bool line = false;
    std::size_t indent = 0;
  };
  // A member's value follows its key on the same line; any other value inside a container
  // starts a line of its own, after a comma unless it is the first; a container that holds
  // something closes on a line of its own.
  Gap gap_before(Piece piece) const {
    if (piece == Piece::close) {
      return Gap{.line = !empty_.back(), .indent = 2 * (empty_.size() - 1)};
    }
    if (after_key_) {
      return Gap{.colon = true};
    }
    if (empty_.empty()) {
      return Gap{};
    }
    return Gap{.comma = !empty_.back(), .line = true, .indent = indent_width()};
  }
  // Moves the place past a piece of this kind.
  void advance(Piece piece) {
    if (piece == Piece::close) {
      empty_.pop_back();
      return;
    }
    if (after_key_) {
      after_key_ = false;
    } else if (!empty_.empty()) {
      empty_.back() = false;
    }
    if (piece == Piece::open) {
      empty_.push_back(true);
    } else if (piece == Piece::key) {
      after_key_ = true;
    }
  }
  void begin(Piece piece);
  void open(char bracket);
  void close(char bracket);

  JsonPrinter::Sink sink_;
  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing in it yet
  bool after_key_ = false;
};

// Where the value of the member `key` of the top-level object lies in the text; the later one
// when the key repeats, as the parser keeps the later value.
struct MemberSpan {
  bool found = false;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The value span of the member `key` of the object document `text`; nullopt when the scan
// cannot vouch for the text.
std::optional<MemberSpan> find_member(std::string_view text, std::string_view key);

}  // namespace kelvaro::json_scan

namespace kelvaro {

// `text` printed as `dump_json` prints its parsed value with the top-level member `key` set to
// `value` (in its place, or appended), without building the document. nullopt where that
// cannot stand in for parsing, editing and printing: whenever `read_json_member` finds it
// unreadable, and when an object of `text` repeats a key. For tests and the fuzz target, which
// hold it against the parser.
std::optional<std::string> print_json_with_member(std::string_view text, std::string_view key,
                                                  const Json& value);

}  // namespace kelvaro
