#include "app/heartbeat.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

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

// The most symbolic links followed on one path, as many as the kernel follows.
constexpr int kLinksMax = 40;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) close(m_fd);
  }
  Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// A file looked at, not opened: an O_PATH descriptor, which reaches neither
// the file's contents nor a device's driver, and the status of what it holds.
struct Entry {
  Descriptor fd;
  struct stat status {};
};

std::optional<Entry> Look(int dir, const char* name, int flags) {
  Entry entry{Descriptor(openat(dir, name, O_PATH | O_CLOEXEC | flags))};
  if (entry.fd.get() < 0 || fstat(entry.fd.get(), &entry.status) != 0) return std::nullopt;
  return entry;
}

// Opens the very file that entry holds, so that what was checked is what is
// opened, whatever has since been renamed or linked. The way goes through
// /proc/self/fd; where that is missing, nothing is opened.
Descriptor Reopen(const Entry& entry, int access) {
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", entry.fd.get());
  return Descriptor(open(path, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// Whatever an unprivileged user's directory or link leads to could have been
// put there by that user, so it is trusted only when it is that user's too.
bool SafeStep(uid_t from, uid_t to) { return from == 0 || from == to; }

// A directory reached safely, and the owner who vouches for what is met next
// in it: the directory's, or that of the link whose target is resolved there.
struct Place {
  Entry dir;
  uid_t owner;
};

std::optional<Place> Start(const char* where) {
  std::optional<Entry> dir = Look(AT_FDCWD, where, O_DIRECTORY);
  if (!dir) return std::nullopt;
  const uid_t owner = dir->status.st_uid;
  return Place{std::move(*dir), owner};
}

// Takes the first component off rest; "" when none is left.
std::string TakeComponent(std::string& rest) {
  const size_t begin = rest.find_first_not_of('/');
  if (begin == std::string::npos) {
    rest.clear();
    return "";
  }
  const size_t end = std::min(rest.find('/', begin), rest.size());
  std::string name = rest.substr(begin, end - begin);
  rest.erase(0, end);
  return name;
}

bool HasComponent(const std::string& rest) { return rest.find_first_not_of('/') != rest.npos; }

// Puts the target of link, met in at, before rest. A relative target goes on
// in at, vouched for by the link's owner; an absolute one from "/", which
// only a link of root's (or of the owner of "/") may lead to.
bool Follow(Place& at, const Entry& link, std::string& rest) {
  char target[PATH_MAX];
  const ssize_t size = readlinkat(link.fd.get(), "", target, sizeof target);
  if (size <= 0 || static_cast<size_t>(size) == sizeof target) return false;
  rest = std::string(target, static_cast<size_t>(size)) + "/" + rest;
  if (target[0] != '/') {
    at.owner = link.status.st_uid;
    return true;
  }
  std::optional<Place> root = Start("/");
  if (!root || !SafeStep(link.status.st_uid, root->owner)) return false;
  at = std::move(*root);
  return true;
}

// Resolves path but its last component, which is left in name, one component
// at a time from "/" or the working directory, following links on the way
// where each step is safe. Gives the directory that holds the last component.
std::optional<Place> ReachParent(const char* path, std::string& name) {
  std::string rest = path;
  std::optional<Place> at = Start(path[0] == '/' ? "/" : ".");
  int links = 0;
  while (at) {
    name = TakeComponent(rest);
    if (!HasComponent(rest)) return at;
    if (name == ".") continue;
    std::optional<Entry> next = Look(at->dir.fd.get(), name.c_str(), O_NOFOLLOW);
    if (!next || !SafeStep(at->owner, next->status.st_uid)) return std::nullopt;
    if (S_ISLNK(next->status.st_mode)) {
      if (++links > kLinksMax || !Follow(*at, *next, rest)) return std::nullopt;
    } else if (S_ISDIR(next->status.st_mode)) {
      const uid_t owner = next->status.st_uid;
      at = Place{std::move(*next), owner};
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A new file would belong to the watchdog's user, so it is made only where
// that passes the same rule. O_EXCL never follows a link: a dangling one
// stays dangling.
bool Create(const Place& parent, const char* name) {
  if (!SafeStep(parent.owner, geteuid())) return false;
  const Descriptor fd(
      openat(parent.dir.fd.get(), name,
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  return fd.get() >= 0;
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

HeartbeatHead ReadHeartbeatHead(const char* path) {
  HeartbeatHead head;
  const std::optional<Entry> file = Look(AT_FDCWD, path, 0);
  if (!file || !(S_ISREG(file->status.st_mode) || S_ISFIFO(file->status.st_mode))) return head;
  // Non-blocking, so that a FIFO without a writer cannot hold the loop; one
  // small read, so that a huge file costs no more than its head.
  const Descriptor fd = Reopen(*file, O_RDONLY);
  if (fd.get() < 0) return head;
  ssize_t got;
  do {
    got = read(fd.get(), head.bytes, sizeof head.bytes);
  } while (got < 0 && errno == EINTR);
  head.size = got > 0 ? static_cast<size_t>(got) : 0;
  return head;
}

HeartbeatCommand ReadHeartbeatCommand(const char* path) {
  return ParseFirstLine(ReadHeartbeatHead(path).view());
}

bool TruncateHeartbeat(const char* path) {
  const size_t length = strlen(path);
  if (length == 0 || path[length - 1] == '/') return false;
  std::string name;
  const std::optional<Place> parent = ReachParent(path, name);
  if (!parent) return false;
  const std::optional<Entry> file = Look(parent->dir.fd.get(), name.c_str(), O_NOFOLLOW);
  if (!file) return errno == ENOENT && Create(*parent, name.c_str());
  // A second link may be another user's file, named here by the program's
  // user where the kernel lets anyone link to what they cannot write.
  if (!SafeStep(parent->owner, file->status.st_uid) || !S_ISREG(file->status.st_mode) ||
      file->status.st_nlink > 1) {
    return false;
  }
  const Descriptor writable = Reopen(*file, O_WRONLY);
  return writable.get() >= 0 && ftruncate(writable.get(), 0) == 0;
}
