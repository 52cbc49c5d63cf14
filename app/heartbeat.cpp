#include "app/heartbeat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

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

std::optional<FileStamp> StampOf(const char* path) {
  struct stat status;
  if (stat(path, &status) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.size = status.st_size;
  stamp.modified = status.st_mtim;
  stamp.changed = status.st_ctim;
  return stamp;
}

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

HeartbeatCommand ReadHeartbeatCommand(const char* path) {
  // Non-blocking, so that a FIFO without a writer or a terminal cannot hold
  // the loop; one small read, so that a huge file or an endless device costs
  // no more than its head.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return HeartbeatCommand::None;
  char head[kHeartbeatHeadMax];
  ssize_t got;
  do {
    got = read(fd, head, sizeof head);
  } while (got < 0 && errno == EINTR);
  close(fd);
  return got > 0 ? ParseFirstLine(std::string_view(head, static_cast<size_t>(got)))
                 : HeartbeatCommand::None;
}

bool TruncateHeartbeat(const char* path) {
  // The watchdog may run as root beside a program whose user owns the
  // heartbeat's directory: that user must not be able to point the emptying
  // at another file, nor make the open itself act on a device.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  struct stat status;
  if (lstat(path, &status) != 0) {
    if (errno != ENOENT) return false;
    // O_EXCL does not follow a link either: a dangling one stays dangling.
    const int fd = open(path, kFlags | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return false;
    close(fd);
    return true;
  }
  if (!S_ISREG(status.st_mode)) return false;
  const int fd = open(path, kFlags);
  if (fd < 0) return false;
  struct stat opened;
  // The file may have been replaced between the look and the open.
  const bool emptied = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ftruncate(fd, 0) == 0;
  close(fd);
  return emptied;
}
