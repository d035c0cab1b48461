/*
 * Works on UTF-8 held as raw bytes. utf8_sequence judges one sequence by narrowing the range of
 * its second byte according to the lead byte. The validity check, the code point count and the
 * U+FFFD replacement all step through text by the lengths it returns. decode_utf8 and append_utf8
 * convert between bytes and code points by their own rules, which let surrogates through. Trimming
 * matches whole entries of the white_space table at either end, and visible_text escapes control
 * bytes before text is printed.
 */
#include "utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ios>
#include <ostream>

namespace kelvaro {

namespace {

// Unicode White_Space, as UTF-8 byte sequences, so that trimming needs no decoding and never
// misreads bytes that are not UTF-8.
constexpr std::array<std::string_view, 25> white_space = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

}  // namespace

Utf8Sequence utf8_sequence(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    return {.valid = true, .length = 1};
  }
  // The lead byte fixes how many continuation bytes follow and the range the first of them may
  // take; later ones always lie in 0x80..0xBF. Narrowing only that first byte is what refuses
  // overlongs, surrogates and values past U+10FFFF.
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;  // U+D800..U+DFFF are surrogates
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {.valid = false, .length = 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) {
      // Example: "\xE2\x82" at the end of the text passes k = 1, then i + 2 reaches the size, so
      // the result is invalid with length 2, the prefix that was valid.
      return {.valid = false, .length = k};
    }
    unsigned char b = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80;
    unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      // Example: "\xE0\x80\x80" fails at k = 1 with length 1; each 0x80 then fails alone as a lead
      // byte, giving three replacements in all.
      return {.valid = false, .length = k};
    }
  }
  return {.valid = true, .length = need + 1};
}

bool is_valid_utf8(std::string_view text) {
  return first_invalid_utf8(text) == std::string_view::npos;
}

std::size_t first_invalid_utf8(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size();) {
    // Settings files are mostly ASCII: 32 and then eight bytes at a time while none has its
    // high bit set.
    while (i + 32 <= text.size()) {
      std::uint64_t words[4] = {};
      std::memcpy(words, text.data() + i, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) != 0) {
        break;
      }
      i += 32;
    }
    while (i + 8 <= text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) {
        break;
      }
      i += 8;
    }
    if (i >= text.size()) {
      break;
    }
    // The fast loops stop on a word that has any high bit, so the byte at i may still be ASCII;
    // utf8_sequence then gives length 1, and the outer loop tries the fast path again from the
    // next byte.
    auto [valid, length] = utf8_sequence(text, i);
    if (!valid) {
      return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  // Stepping by each sequence's length counts an ill-formed run as one code point, just as
  // to_valid_utf8 writes one replacement for it.
  for (std::size_t at = 0; at < text.size(); at += utf8_sequence(text, at).length) {
    ++count;
  }
  return count;
}

std::string to_valid_utf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [valid, length] = utf8_sequence(text, i);
    if (valid) {
      result.append(text.substr(i, length));
    } else {
      // U+FFFD, one for each ill-formed run, since length covers that run's whole valid prefix.
      result.append("\xEF\xBF\xBD");
    }
    i += length;
  }
  return result;
}

Utf8CodePoint decode_utf8(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // Unlike utf8_sequence, the second byte is not narrowed here: overlongs are caught by the min
  // check after decoding, and surrogates pass.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    min = 0x10000;
  } else {
    return {std::nullopt, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size() || (byte(i + k) & 0xC0) != 0x80) {
      return {std::nullopt, k};
    }
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  // Example: "\xF4\x90\x80\x80" decodes to 0x110000, above the limit, and is refused with all four
  // bytes taken; "\xE0\x80\x80" decodes to 0, below its min of 0x800.
  if (cp < min || cp > 0x10FFFF) {
    return {std::nullopt, need + 1};
  }
  return {cp, need + 1};
}

void append_utf8(std::string& out, char32_t cp) {
  auto byte = [&](char32_t b) { out.push_back(static_cast<char>(static_cast<unsigned char>(b))); };
  // Example: U+00E9 takes the two-byte branch: 0xC0 | 0x03 gives 0xC3, then 0x80 | 0x29 gives
  // 0xA9.
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | (cp >> 6));
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | (cp >> 12));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    byte(0xF0 | (cp >> 18));
    byte(0x80 | ((cp >> 12) & 0x3F));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  }
}

std::string_view trim_space_end(std::string_view text) {
  bool trimmed = true;
  // Each pass removes one trailing character and then restarts the table scan, so a mixed run of
  // entries is removed whole. A partial sequence at the end matches no entry and stops trimming.
  while (trimmed) {
    trimmed = false;
    for (std::string_view space : white_space) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

std::size_t white_space_length(std::string_view text) {
  for (std::string_view space : white_space) {
    if (text.starts_with(space)) {
      return space.size();
    }
  }
  return 0;
}

std::string_view trim_space_start(std::string_view text) {
  while (std::size_t length = white_space_length(text)) {
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim_space(std::string_view text) {
  return trim_space_start(trim_space_end(text));
}

std::string visible_text(std::string_view text) {
  // Names are printed by the ten thousand and almost never hold a control character.
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // 0xC2 leads every C1 control (U+0080..U+009F), so text without it and without C0 or DEL needs
    // no escaping and is returned as a copy.
    return byte < 0x20 || byte == 0x7F || byte == 0xC2;
  });
  if (plain) {
    return std::string(text);
  }
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      result += fmt::format("\\x{:02x}", byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      result += fmt::format("\\u00{:02x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      result += text[i];
    }
  }
  return result;
}

void write_text(std::ostream& stream, std::string_view text) {
  try {
    // Catching here keeps the exception from leaving write_text; the stream's error state stays
    // set.
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (const std::ios_base::failure&) {
    // A stream set to throw on failure: the text is lost, as with any failed write.
  }
}

}  // namespace kelvaro
