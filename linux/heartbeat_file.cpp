#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "linux/linux_system.h"
#include "linux/safe_path.h"

namespace {

// The status of the file at path, links followed, as the kernel resolves it.
// A path that the kernel does not take whole (PATH_MAX) is resolved a part at
// a time, each part from the directory that the one before reached, which is
// how the kernel itself goes on from one component to the next.
bool KernelStat(const char* path, struct stat& status) {
  size_t length = strlen(path);
  if (length < PATH_MAX) return stat(path, &status) == 0;
  Descriptor dir;
  char part[PATH_MAX];
  while (length >= PATH_MAX) {
    const char* end = static_cast<const char*>(memrchr(path, '/', PATH_MAX - 1));
    if (end == nullptr) return false;
    const size_t size = end == path ? 1 : static_cast<size_t>(end - path);
    memcpy(part, path, size);
    part[size] = '\0';
    Descriptor next(openat(dir.get() < 0 ? AT_FDCWD : dir.get(), part,
                           O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (next.get() < 0) return false;
    dir = std::move(next);
    while (*end == '/') ++end;  // a part never starts at "/"
    length -= static_cast<size_t>(end - path);
    path = end;
  }
  return fstatat(dir.get(), path, &status, 0) == 0;
}

}  // namespace

const Entry* LinuxSystem::FindHeartbeat(const char* path) {
  if (m_heartbeat && m_heartbeatPath == path) {
    struct stat now;
    // The held descriptor keeps the inode from passing to another file, so
    // the same device and inode are the same file.
    if (KernelStat(path, now) && now.st_dev == m_heartbeat->status.st_dev &&
        now.st_ino == m_heartbeat->status.st_ino && now.st_uid == m_heartbeat->status.st_uid) {
      m_heartbeat->status = now;
      return &*m_heartbeat;
    }
  }
  m_heartbeat.reset();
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

std::optional<FileStamp> LinuxSystem::HeartbeatStamp(const char* path) {
  const Entry* file = FindHeartbeat(path);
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
  const Entry* file = FindHeartbeat(path);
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
  const Descriptor fd = Reopen(*file, O_RDONLY);
  if (fd.get() < 0) {
    Note(Condition::HeartbeatUnreadable, errno);
    return head;
  }
  ssize_t got;
  do {
    got = read(fd.get(), head.bytes, sizeof head.bytes);
  } while (got < 0 && errno == EINTR);
  // A FIFO without a writer's bytes is no fault of the file.
  Note(Condition::HeartbeatUnreadable, got < 0 && errno != EAGAIN ? errno : 0);
  head.size = got > 0 ? static_cast<size_t>(got) : 0;
  return head;
}

bool LinuxSystem::EmptyHeartbeat(const char* path) {
  const int reason = Empty(path);
  const bool missing = m_emptiedMissing;
  Note(Condition::HeartbeatUncreatable, missing ? reason : 0);
  Note(Condition::HeartbeatUnemptiable, missing ? 0 : reason);
  return reason == 0;
}

int LinuxSystem::Empty(const char* path) {
  bool refused = false;
  m_emptiedMissing = true;
  const std::optional<Reached> reached = Reach(path, false, &refused);
  if (!reached) return refused ? kReasonOtherUsersStep : errno != 0 ? errno : EINVAL;
  const std::optional<Entry>& file = reached->entry;
  if (!file) {
    if (Create(reached->parent, reached->name.c_str())) return 0;
    return errno != 0 ? errno : kReasonOtherUsersStep;
  }
  m_emptiedMissing = false;
  // A second link may be another user's file, named here by the program's
  // user where the kernel lets anyone link to what they cannot write.
  if (!S_ISREG(file->status.st_mode) || file->status.st_nlink > 1) return kReasonNotOneRegularFile;
  const Descriptor writable = Reopen(*file, O_WRONLY);
  if (writable.get() < 0) return errno;
  return ftruncate(writable.get(), 0) == 0 ? 0 : errno;
}

Reasons LinuxSystem::HeartbeatReasons() { return m_reasons; }

void LinuxSystem::Note(Condition condition, int reason) {
  m_reasons[static_cast<size_t>(condition)] = reason;
}
