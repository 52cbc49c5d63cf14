#include "status/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "linux/replace_file.h"

namespace {

constexpr size_t kGetMax = 1 << 20;

// The directory at path reached through directories alone, never a link,
// whoever owns them. Another user's directory on the way (Debian's
// /var/lib/prometheus is prometheus's) lets that user put only what already
// lies below it at the path: its own directories, which the owner check that
// follows refuses, or one of this user's that was put there, never one from
// elsewhere, as moving a directory to another parent takes the right to
// write it. Files are then made and renamed through the descriptor alone.
std::optional<Entry> DirectoriesOnly(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::optional<Entry> at = Look(AT_FDCWD, "/", O_DIRECTORY);
  size_t from = 1;
  while (at && from < path.size()) {
    const size_t end = std::min(path.find('/', from), path.size());
    const std::string name = path.substr(from, end - from);
    from = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    at = Look(at->fd.get(), name.c_str(), O_NOFOLLOW);
    if (at && !S_ISDIR(at->status.st_mode)) return std::nullopt;
  }
  return at;
}

}  // namespace

Descriptor OpenOwnedDirectory(const std::string& path, std::string& why) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  bool refused = false;
  std::optional<Reached> reached = Reach(trimmed.c_str(), true, &refused);
  std::optional<Entry> found;
  if (reached && reached->entry) {
    found = std::move(reached->entry);
  } else if (refused) {
    found = DirectoriesOnly(trimmed);
  }
  if (!found) {
    why = refused   ? "a link on its path, or a directory of another user's, leads elsewhere"
          : reached ? std::strerror(ENOENT)
                    : std::strerror(errno);
    return Descriptor();
  }
  if (!S_ISDIR(found->status.st_mode)) {
    why = std::strerror(ENOTDIR);
    return Descriptor();
  }
  Descriptor dir = Reopen(*found, O_RDONLY | O_DIRECTORY);
  struct stat status;
  if (dir.get() < 0 || fstat(dir.get(), &status) != 0) {
    why = std::strerror(errno);
    return Descriptor();
  }
  if (status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "not a directory of uid " + std::to_string(geteuid()) + " that only it may write";
    return Descriptor();
  }
  return dir;
}

bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool PutFile(int dir, const std::string& name, const std::string& text) {
  // Whatever the caller's umask, node_exporter's user must read it.
  return PlainName(name) && ReplaceFile(dir, name, text, true);
}

bool GetFile(int dir, const std::string& name, std::string& text) {
  if (!PlainName(name)) return false;
  const Descriptor fd(
      openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status;
  if (fd.get() < 0 || fstat(fd.get(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) {
    errno = 0;
    return false;
  }
  text.clear();
  char buffer[8192];
  while (text.size() < kGetMax) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  if (text.size() > kGetMax) text.resize(kGetMax);
  return true;
}
