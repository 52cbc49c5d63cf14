/*
 * Turns arbitrary bytes into valid UTF-8 by measuring the character at the front, then copying it
 * whole or writing its first byte as hex, until nothing is left. The label form makes a second
 * pass over that result, so the backslash of a hex escape is itself doubled.
 */
#include "core/text_format.h"

#include <cstdio>

namespace {

// The length of the well-formed UTF-8 character at the start of bytes, or 0.
size_t CharacterLength(std::string_view bytes) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // bytes must not be empty; the loop in Valid ensures it.
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong below
    if (lead == 0xed) high = 0x9f;  // the surrogates above
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong below
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    // A stray continuation byte, c0 and c1 (overlong only), or f5 and above.
    return 0;
  }
  // The size is tested first, so that at(1) stays inside a cut character: e2 alone gives 0.
  if (bytes.size() < length || at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  }
  return length;
}

void Hex(std::string& out, unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02x", byte);
  out += text;
}

std::string Valid(std::string_view bytes, bool controls) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t length = CharacterLength(bytes);
    const auto byte = static_cast<unsigned char>(bytes[0]);
    if (length == 0 || (controls && (byte < 0x20 || byte == 0x7f))) {
      Hex(out, byte);
      // Only one byte is given up, so c3 41 becomes \xc3 and then A.
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace

std::string Utf8Text(std::string_view bytes) { return Valid(bytes, false); }

std::string PrintableText(std::string_view bytes) { return Valid(bytes, true); }

std::string LabelValue(std::string_view bytes) {
  std::string out;
  // Going byte by byte is enough: the bytes of a multi-byte character are all 0x80 or above, so
  // none matches here.
  for (const char c : Utf8Text(bytes)) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}
