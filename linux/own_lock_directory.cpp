#include "linux/own_lock_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

std::vector<std::string> OwnLockDirectory(uid_t uid) {
  if (uid == 0) return {"run", "wdog-locks"};
  return {"run", "user", std::to_string(uid), "wdog-locks"};
}

bool KeepsOthersOut(const struct stat& directory, uid_t uid) {
  return S_ISDIR(directory.st_mode) && (directory.st_uid == 0 || directory.st_uid == uid) &&
         (directory.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

constexpr mode_t kOwnDirectoryMode = 0700;

// The umask narrows the mode that mkdirat gives (0277 makes 0500, where this
// user could create no lock file): the directory just made gets its mode
// whole, and one of this user's that an earlier start made so gets back
// what its owner needs, nothing for anyone else.
bool SettleMode(int directory, const struct stat& found, bool made) {
  const mode_t mode = found.st_mode & 07777;
  if (found.st_uid != geteuid()) return true;  // root's, walked for another user
  if (made && mode != kOwnDirectoryMode) return fchmod(directory, kOwnDirectoryMode) == 0;
  if ((mode & S_IRWXU) != S_IRWXU) return fchmod(directory, mode | S_IRWXU) == 0;
  return true;
}

}  // namespace

int OpenOwnDirectory(const char* from, const std::vector<std::string>& components, uid_t uid) {
  constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int directory = open(from, kDirectoryFlags);
  bool made = false;
  for (size_t i = 0;; ++i) {
    struct stat found;
    if (directory < 0) return -1;
    if (fstat(directory, &found) != 0 || !KeepsOthersOut(found, uid) ||
        (i > 0 && i == components.size() && !SettleMode(directory, found, made))) {
      close(directory);
      errno = 0;
      return -1;
    }
    if (i == components.size()) return directory;
    const char* component = components[i].c_str();
    int next = openat(directory, component, kDirectoryFlags);
    if (next < 0 && errno == ENOENT && i + 1 == components.size()) {
      made = mkdirat(directory, component, kOwnDirectoryMode) == 0;
      if (made || errno == EEXIST) next = openat(directory, component, kDirectoryFlags);
    }
    close(directory);
    directory = next;
  }
}
