#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "linux/empty_file.h"
#include "linux/linux_system.h"
#include "linux/safe_path.h"

namespace {

// The status of the file at path, links followed, when the path is longer
// than the kernel takes whole (PATH_MAX): resolved a part at a time, each
// part from the directory that the one before reached, which is how the
// kernel itself goes on from one component to the next. Never inlined, so
// that its buffer is on the stack only for such a path.
[[gnu::noinline]] bool StatByParts(const char* path, size_t length, struct stat& status) {
  Descriptor dir;
  char part[PATH_MAX];
  while (length >= PATH_MAX) {
    const char* end = static_cast<const char*>(memrchr(path, '/', PATH_MAX - 1));
    if (end == nullptr) return false;
    const size_t size = end == path ? 1 : static_cast<size_t>(end - path);
    memcpy(part, path, size);
    part[size] = '\0';
    Descriptor next(
        openat(dir.get() < 0 ? AT_FDCWD : dir.get(), part, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (next.get() < 0) return false;
    dir = std::move(next);
    while (*end == '/') ++end;  // a part never starts at "/"
    length -= static_cast<size_t>(end - path);
    path = end;
  }
  return fstatat(dir.get(), path, &status, 0) == 0;
}

// The status of the file at path, links followed, as the kernel resolves it.
bool KernelStat(const char* path, struct stat& status) {
  const size_t length = strlen(path);
  if (length < PATH_MAX) return stat(path, &status) == 0;
  return StatByParts(path, length, status);
}

}  // namespace

const Entry* LinuxSystem::FindHeartbeat(const char* path) {
  if (m_heartbeat && m_heartbeatPath == path) {
    struct stat now;
    // The held descriptor keeps the inode from passing to another file, so
    // the same device and inode are the same file.
    if (KernelStat(path, now) && now.st_dev == m_heartbeat->status.st_dev &&
        now.st_ino == m_heartbeat->status.st_ino && now.st_uid == m_heartbeat->status.st_uid) {
      // A reader opened under other access rights is not kept past a change.
      if (now.st_mode != m_heartbeat->status.st_mode) m_heartbeatReader = Descriptor();
      m_heartbeat->status = now;
      return &*m_heartbeat;
    }
  }
  DropHeartbeat();
  m_heartbeatPath = path;
  bool refused = false;
  std::optional<Reached> reached = Reach(path, true, &refused);
  Note(Condition::HeartbeatRefused, refused ? kReasonOtherUsersStep : 0);
  // A missing file is the program's to make; anything else is not.
  Note(Condition::HeartbeatUnreadable, reached || refused || errno == ENOENT ? 0 : errno);
  if (!reached || !reached->entry) return nullptr;
  m_heartbeat = std::move(reached->entry);
  Note(Condition::HeartbeatUncreatable, 0);
  return &*m_heartbeat;
}

void LinuxSystem::DropHeartbeat() {
  m_heartbeat.reset();
  m_heartbeatReader = Descriptor();
}

std::optional<FileStamp> LinuxSystem::HeartbeatStamp(const char* path) {
  const Entry* file = FindHeartbeat(path);
  m_heartbeatConfirmed = file != nullptr;
  if (file == nullptr) return std::nullopt;
  FileStamp stamp;
  stamp.device = file->status.st_dev;
  stamp.inode = file->status.st_ino;
  stamp.size = file->status.st_size;
  stamp.modified = file->status.st_mtim;
  stamp.changed = file->status.st_ctim;
  return stamp;
}

HeartbeatHead LinuxSystem::ReadHeartbeatHead(const char* path) {
  HeartbeatHead head;
  const Entry* file = m_heartbeatConfirmed && m_heartbeat && m_heartbeatPath == path
                          ? &*m_heartbeat
                          : FindHeartbeat(path);
  // A second name may be another user's FIFO, linked where that user may
  // write but the walk trusts whatever it finds (a sticky directory of root's).
  if (file == nullptr) return head;
  if (!(S_ISREG(file->status.st_mode) || S_ISFIFO(file->status.st_mode)) ||
      file->status.st_nlink > 1) {
    Note(Condition::HeartbeatRefused, kReasonNotOneRegularFile);
    return head;
  }
  Note(Condition::HeartbeatRefused, 0);
  // Non-blocking, so that a FIFO without a writer cannot hold the loop; one
  // small read, so that a huge file costs no more than its head.
  ssize_t got;
  if (S_ISREG(file->status.st_mode)) {
    if (m_heartbeatReader.get() < 0) m_heartbeatReader = Reopen(*file, O_RDONLY);
    if (m_heartbeatReader.get() < 0) {
      Note(Condition::HeartbeatUnreadable, errno);
      return head;
    }
    do {
      got = pread(m_heartbeatReader.get(), head.bytes, sizeof head.bytes, 0);
    } while (got < 0 && errno == EINTR);
  } else {
    const Descriptor fd = Reopen(*file, O_RDONLY);
    if (fd.get() < 0) {
      Note(Condition::HeartbeatUnreadable, errno);
      return head;
    }
    do {
      got = read(fd.get(), head.bytes, sizeof head.bytes);
    } while (got < 0 && errno == EINTR);
  }
  // A FIFO without a writer's bytes is no fault of the file.
  Note(Condition::HeartbeatUnreadable, got < 0 && errno != EAGAIN ? errno : 0);
  head.size = got > 0 ? static_cast<size_t>(got) : 0;
  return head;
}

bool LinuxSystem::EmptyHeartbeat(const char* path) {
  m_heartbeatConfirmed = false;
  const Emptying done = EmptyFile(path, true);
  const int error = errno;
  if (done == Emptying::Emptied || done == Emptying::Created) {
    Note(Condition::HeartbeatUncreatable, 0);
    Note(Condition::HeartbeatUnemptiable, 0);
    return true;
  }
  // Why not, from a second walk: only at a restart that failed to empty.
  bool refused = false;
  const std::optional<Reached> reached = Reach(path, false, &refused);
  const bool missing = !reached || !reached->entry;
  int reason = error;
  // A file that could not be made is refused with the creation's errno (a
  // read-only directory), or with none where the rule forbade it.
  if (done == Emptying::Refused && !missing) {
    reason = kReasonNotOneRegularFile;
  } else if (done == Emptying::Refused && reason == 0) {
    reason = kReasonOtherUsersStep;
  } else if (reason == 0) {
    reason = EIO;
  }
  Note(Condition::HeartbeatUncreatable, missing ? reason : 0);
  Note(Condition::HeartbeatUnemptiable, missing ? 0 : reason);
  return false;
}

Reasons LinuxSystem::HeartbeatReasons() { return m_reasons; }

void LinuxSystem::Note(Condition condition, int reason) {
  m_reasons[static_cast<size_t>(condition)] = reason;
}
