#include "core/first_line.h"

#include <cstdint>

namespace {

struct Encoding {
  size_t unitSize;  // bytes per code unit
  bool bigEndian;
};

struct ByteOrderMark {
  std::string_view bytes;
  Encoding encoding;
};

// UTF-32 little endian comes before UTF-16: both begin with FF FE.
constexpr ByteOrderMark kByteOrderMarks[] = {
    {{"\xFF\xFE\0\0", 4}, {4, false}}, {{"\0\0\xFE\xFF", 4}, {4, true}},
    {{"\xFF\xFE", 2}, {2, false}},     {{"\xFE\xFF", 2}, {2, true}},
    {{"\xEF\xBB\xBF", 3}, {1, false}},
};

// The encoding that head's byte-order mark names, and the mark's size.
Encoding DetectEncoding(std::string_view head, size_t& markSize) {
  for (const ByteOrderMark& mark : kByteOrderMarks) {
    if (head.substr(0, mark.bytes.size()) == mark.bytes) {
      markSize = mark.bytes.size();
      return mark.encoding;
    }
  }
  markSize = 0;
  return {1, false};
}

uint32_t CodeUnit(const unsigned char* at, const Encoding& encoding) {
  uint32_t unit = 0;
  for (size_t i = 0; i < encoding.unitSize; ++i) {
    const size_t byte = encoding.bigEndian ? i : encoding.unitSize - 1 - i;
    unit = (unit << 8) | at[byte];
  }
  return unit;
}

}  // namespace

HeartbeatCommand ParseFirstLine(std::string_view head) {
  constexpr std::string_view kDie = "die";
  constexpr std::string_view kRestart = "restart";
  size_t at = 0;
  const Encoding encoding = DetectEncoding(head, at);
  const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());

  // Both words are ASCII, so a line that holds any other code unit, or more
  // units than the longer word, is no command; nothing further is decoded.
  char line[kRestart.size()];
  size_t length = 0;
  bool command = true;
  for (; at + encoding.unitSize <= head.size(); at += encoding.unitSize) {
    const uint32_t unit = CodeUnit(bytes + at, encoding);
    if (unit == '\n' || unit == '\r') break;
    if (unit > 0x7F || length == sizeof line) {
      command = false;
      break;
    }
    line[length++] = static_cast<char>(unit);
  }
  const std::string_view first(line, length);
  if (command && first == kDie) return HeartbeatCommand::Die;
  if (command && first == kRestart) return HeartbeatCommand::Restart;
  return HeartbeatCommand::None;
}
