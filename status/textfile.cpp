/*
 * Opens a directory that only this user may write, and replaces or reads small files in it by
 * plain name. A caller first gets the descriptor from OpenOwnedDirectory and then passes it to
 * PutFile or GetFile, which both turn down names that could lead out of it.
 */
#include "status/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "linux/replace_file.h"

namespace {

constexpr size_t kGetMax = 1 << 20;

}  // namespace

Descriptor OpenOwnedDirectory(const std::string& path, std::string& why) {
  // Trailing slashes go, so that "/a/b//" is walked as "/a/b"; a lone "/" stays.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  bool refused = false;
  const std::optional<Reached> reached = Reach(trimmed.c_str(), true, &refused);
  if (!reached || !reached->entry) {
    // A refusal is asked for first, then a walk that succeeded but found nothing at the end; errno
    // explains just the remaining case.
    why = refused   ? "a directory or link on its path leads to another user's file"
          : reached ? std::strerror(ENOENT)
                    : std::strerror(errno);
    return Descriptor();
  }
  if (!S_ISDIR(reached->entry->status.st_mode)) {
    why = std::strerror(ENOTDIR);
    return Descriptor();
  }
  Descriptor dir = Reopen(*reached->entry, O_RDONLY | O_DIRECTORY);
  struct stat status;
  if (dir.get() < 0 || fstat(dir.get(), &status) != 0) {
    why = std::strerror(errno);
    return Descriptor();
  }
  // Checked on the opened descriptor, so the answer is about the directory that is returned. Mode
  // 0755 passes, 0775 does not.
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
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type is checked
  // afterwards.
  const Descriptor fd(
      openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status;
  if (fd.get() < 0 || fstat(fd.get(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) {
    // No call failed here, so an old errno must not pass for the reason.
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
  // Short reads can carry the last append past the limit by up to 8191 bytes.
  if (text.size() > kGetMax) text.resize(kGetMax);
  return true;
}
