#include "linux/safe_path.h"

#include <fcntl.h>
#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The most symbolic links followed on one path, as many as the kernel follows.
constexpr int kLinksMax = 40;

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
// only a link of root's (or of the owner of "/") may lead to. Never inlined,
// so that its buffer is on the stack only while a link is followed.
[[gnu::noinline]] bool Follow(Place& at, const Entry& link, std::string& rest, bool& refused) {
  char target[PATH_MAX];
  const ssize_t size = readlinkat(link.fd.get(), "", target, sizeof target);
  if (size <= 0 || static_cast<size_t>(size) == sizeof target) return false;
  rest = std::string(target, static_cast<size_t>(size)) + "/" + rest;
  if (target[0] != '/') {
    at.owner = link.status.st_uid;
    return true;
  }
  std::optional<Place> root = Start("/");
  if (!root) return false;
  if (!SafeStep(link.status.st_uid, root->owner)) {
    refused = true;
    return false;
  }
  at = std::move(*root);
  return true;
}

}  // namespace

std::optional<Entry> Look(int dir, const char* name, int flags) {
  Entry entry{Descriptor(openat(dir, name, O_PATH | O_CLOEXEC | flags))};
  if (entry.fd.get() < 0 || fstat(entry.fd.get(), &entry.status) != 0) return std::nullopt;
  return entry;
}

Descriptor Reopen(const Entry& entry, int access) {
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", entry.fd.get());
  return Descriptor(open(path, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

bool SafeStep(uid_t from, uid_t to) { return from == 0 || from == to; }

std::optional<Reached> Reach(const char* path, bool followLast, bool* refusedStep) {
  bool ignored = false;
  bool& refused = refusedStep != nullptr ? *refusedStep : ignored;
  refused = false;
  const size_t length = std::strlen(path);
  // As open(2) answers them: no file there, and never a file.
  if (length == 0 || path[length - 1] == '/') {
    errno = length == 0 ? ENOENT : EISDIR;
    return std::nullopt;
  }
  std::string rest = path;
  std::optional<Place> at = Start(path[0] == '/' ? "/" : ".");
  int links = 0;
  while (at) {
    std::string name = TakeComponent(rest);
    const bool last = !HasComponent(rest);
    if (name == "." && !last) continue;
    std::optional<Entry> next = Look(at->dir.fd.get(), name.c_str(), O_NOFOLLOW);
    if (!next) {
      if (!last || errno != ENOENT) return std::nullopt;
      return Reached{std::move(*at), std::move(name), std::nullopt};
    }
    if (!SafeStep(at->owner, next->status.st_uid)) {
      refused = true;
      return std::nullopt;
    }
    if (S_ISLNK(next->status.st_mode) && (!last || followLast)) {
      if (++links > kLinksMax) {
        errno = ELOOP;
        return std::nullopt;
      }
      if (!Follow(*at, *next, rest, refused)) return std::nullopt;
    } else if (last) {
      return Reached{std::move(*at), std::move(name), std::move(next)};
    } else if (S_ISDIR(next->status.st_mode)) {
      const uid_t owner = next->status.st_uid;
      at = Place{std::move(*next), owner};
    } else {
      errno = ENOTDIR;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A new file would belong to the watchdog's user, so it is made only where
// that passes the same rule. O_EXCL never follows a link: a dangling one
// stays dangling.
bool Create(const Place& parent, const char* name) {
  if (!SafeStep(parent.owner, geteuid())) {
    errno = 0;
    return false;
  }
  const Descriptor fd(
      openat(parent.dir.fd.get(), name,
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  return fd.get() >= 0;
}
