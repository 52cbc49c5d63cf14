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

int OpenOwnDirectory(const char* from, const std::vector<std::string>& components, uid_t uid) {
  constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int directory = open(from, kDirectoryFlags);
  for (size_t i = 0;; ++i) {
    struct stat found;
    if (directory < 0) return -1;
    if (fstat(directory, &found) != 0 || !KeepsOthersOut(found, uid)) {
      close(directory);
      errno = 0;
      return -1;
    }
    if (i == components.size()) return directory;
    const char* component = components[i].c_str();
    int next = openat(directory, component, kDirectoryFlags);
    if (next < 0 && errno == ENOENT && i + 1 == components.size() &&
        (mkdirat(directory, component, 0700) == 0 || errno == EEXIST)) {
      next = openat(directory, component, kDirectoryFlags);
    }
    close(directory);
    directory = next;
  }
}
