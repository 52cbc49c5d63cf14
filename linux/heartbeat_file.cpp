#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "linux/linux_system.h"
#include "linux/safe_path.h"

std::optional<FileStamp> LinuxSystem::HeartbeatStamp(const char* path) {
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

HeartbeatHead LinuxSystem::ReadHeartbeatHead(const char* path) {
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

bool LinuxSystem::EmptyHeartbeat(const char* path) {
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
