#include "app/heartbeat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kReadChunk = 4096;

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
constexpr size_t kLongestByteOrderMark = 4;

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

// True when more bytes could still turn head into the start of a mark.
bool MayGrowIntoByteOrderMark(std::string_view head) {
  if (head.size() >= kLongestByteOrderMark) return false;
  for (const ByteOrderMark& mark : kByteOrderMarks) {
    if (mark.bytes.size() > head.size() && mark.bytes.substr(0, head.size()) == head) return true;
  }
  return false;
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

time_t HeartbeatTime(const char* path) {
  struct stat status;
  if (stat(path, &status) != 0) return 0;
  return std::max(status.st_mtime, status.st_ctime);
}

HeartbeatCommand ParseFirstLine(std::string_view head) {
  bool decided = false;
  return ParseFirstLine(head, decided);
}

HeartbeatCommand ParseFirstLine(std::string_view head, bool& decided) {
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
  decided = at + encoding.unitSize <= head.size() && !MayGrowIntoByteOrderMark(head);
  const std::string_view first(line, length);
  if (command && first == kDie) return HeartbeatCommand::Die;
  if (command && first == kRestart) return HeartbeatCommand::Restart;
  return HeartbeatCommand::None;
}

HeartbeatCommand ReadHeartbeatCommand(const char* path) {
  // Non-blocking, so that a FIFO without a writer or a terminal cannot hold
  // the loop; bounded, so that a huge file or an endless device costs no more
  // than its head; in chunks, so that reading stops once the first line has
  // decided the command.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return HeartbeatCommand::None;
  static char head[kHeartbeatHeadMax];
  size_t length = 0;
  HeartbeatCommand command = HeartbeatCommand::None;
  bool decided = false;
  while (!decided && length < sizeof head) {
    const ssize_t got = read(fd, head + length, std::min(kReadChunk, sizeof head - length));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
    command = ParseFirstLine(std::string_view(head, length), decided);
  }
  close(fd);
  return command;
}

void TruncateHeartbeat(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}
