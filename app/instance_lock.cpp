#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// The single-instance header needs the framework's settings before it.
#include <wx/defs.h>
#include <wx/log.h>
#include <wx/snglinst.h>
#include <wx/strconv.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/status_record.h"
#include "linux/linux_system.h"
#include "linux/record_lock.h"

namespace {

/// Tries with the framework's checker; the last one reports why it failed.
constexpr int kLockAttempts = 4;
constexpr long kLockRetryPauseMs = 20;
constexpr long kFreshLockPollMs = 10;

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Who locks the file that fd has open, whoever owns it.
LockHolder LockerOf(int fd) {
  const std::optional<pid_t> holder = RecordLockHolder(fd);
  if (!holder) return LockHolder::Unknown;
  if (*holder == 0) return LockHolder::Nobody;
  return *holder == getpid() ? LockHolder::This : LockHolder::Another;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Unlinks the file that fd has open, unless a process locks it or the path
// names another file by now. The lock taken meanwhile keeps other removers
// off: one that finds it taken leaves the file alone.
void RemoveUnlocked(const char* path, int fd, const struct stat& opened) {
  struct stat now;
  if (TakeRecordLock(fd) && lstat(path, &now) == 0 && SameFile(now, opened)) {
    unlink(path);
  }
}

// The framework names its lock file through this converter. One that keeps
// the bytes of no encoding apart gives them back exactly, whatever the
// locale; the framework's own would turn them into others.
void UseExactFileNames() {
  static wxMBConvUTF8 exact(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
  wxConvFileName = &exact;
}

// A checker that does not hold the file at the path must never be destroyed:
// its destructor removes whatever file the path names by then, another
// watchdog's lock perhaps. Kept here, it stays reachable to leak checkers.
void Abandon(std::unique_ptr<wxSingleInstanceChecker> checker) {
  static auto* const abandoned = new std::vector<wxSingleInstanceChecker*>;
  abandoned->push_back(checker.release());
}

}  // namespace

std::string LockName(std::string_view executable, std::string_view login) {
  const size_t slash = executable.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? executable : executable.substr(slash + 1);
  // A leading dot starts a hidden file's name, not an extension.
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name) + std::string(login);
}

LockHolder HolderOf(const char* path, int& kept) {
  const int fd = open(path, O_RDONLY | kOpenFlags);
  if (fd < 0) return errno == ENOENT ? LockHolder::NoFile : LockHolder::Unknown;
  struct stat file;
  LockHolder holder = LockHolder::Unknown;
  // A second name of a file is no lock of a watchdog of this name: anyone
  // may link another watchdog's lock here where hard links are not guarded.
  if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_nlink == 1) {
    holder = file.st_uid == getuid() ? LockerOf(fd) : LockHolder::Foreign;
  }
  if (holder == LockHolder::This) {
    kept = fd;
  } else {
    close(fd);
  }
  return holder;
}

void RemoveStaleLock(const char* path) {
  LinuxSystem system;
  const int64_t freshUntil = system.SteadyNs() + kFreshLockMs * kNsPerMs;
  for (;;) {
    struct stat found;
    if (lstat(path, &found) != 0) return;
    if (S_ISLNK(found.st_mode) || S_ISFIFO(found.st_mode) || S_ISSOCK(found.st_mode) ||
        (S_ISREG(found.st_mode) && found.st_nlink > 1)) {
      unlink(path);  // removes this name only, never the file another name holds
      return;
    }
    if (!S_ISREG(found.st_mode)) return;
    const int fd = open(path, O_RDWR | kOpenFlags);
    if (fd < 0) return;
    struct stat opened;
    // Root may take over another user's file, which the framework would refuse.
    const LockHolder holder =
        fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) ? LockerOf(fd) : LockHolder::Unknown;
    const bool mayBeFresh = opened.st_size == 0 && system.SteadyNs() < freshUntil;
    if (holder == LockHolder::Nobody && !mayBeFresh) RemoveUnlocked(path, fd, opened);
    close(fd);
    if (holder != LockHolder::Nobody || !mayBeFresh) return;
    system.Pause(kFreshLockPollMs);
  }
}

namespace {

// The lock at the path in kLockDirectory, the one that callers look at.
InstanceLock TakeSharedLock(const std::string& name,
                            std::unique_ptr<wxSingleInstanceChecker>& checker) {
  UseExactFileNames();
  const std::string path = std::string(kLockDirectory) + "/" + name;
  const wxString checkerName(name.c_str(), *wxConvFileName);
  int kept = -1;
  LinuxSystem system;
  for (int attempt = 1;; ++attempt) {
    if (HolderOf(path.c_str(), kept) == LockHolder::Another) return InstanceLock::AnotherRuns;
    RemoveStaleLock(path.c_str());
    auto candidate = std::make_unique<wxSingleInstanceChecker>();
    const bool last = attempt >= kLockAttempts;
    {
      // An earlier attempt may meet another start halfway through its own:
      // only the last one reports why no lock could be had.
      std::optional<wxLogNull> quiet;
      if (!last) quiet.emplace();
      candidate->Create(checkerName, kLockDirectory);
    }
    // The checker cannot tell whether it holds the file at the path: another
    // start may have removed the file it created before it locked it.
    const LockHolder holder = HolderOf(path.c_str(), kept);
    if (holder == LockHolder::This) {
      checker = std::move(candidate);
      return InstanceLock::Held;
    }
    Abandon(std::move(candidate));
    if (holder == LockHolder::Another) return InstanceLock::AnotherRuns;
    if (last) return InstanceLock::Unavailable;
    if (holder == LockHolder::Foreign || holder == LockHolder::Unknown ||
        access(kLockDirectory, W_OK) != 0) {
      attempt = kLockAttempts - 1;  // no lock to be had: on to the attempt that says why
    } else {
      system.Pause(kLockRetryPauseMs);
    }
  }
}

}  // namespace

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

OwnLock TakeOwnLock(int directory, const std::string& name, int& kept) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return OwnLock::Unavailable;
  }
  const int fd = openat(directory, name.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0600);
  if (fd < 0) return OwnLock::Unavailable;
  struct stat file;
  OwnLock result = OwnLock::Unavailable;
  if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) {
    if (TakeRecordLock(fd)) {
      kept = fd;
      return OwnLock::Held;
    }
    if (errno == EAGAIN || errno == EACCES) result = OwnLock::AnotherRuns;
  }
  close(fd);
  return result;
}

InstanceLock TakeInstanceLock(const std::string& name,
                              std::unique_ptr<wxSingleInstanceChecker>& checker,
                              int* ownLockReason) {
  const uid_t uid = geteuid();
  OwnLock own = OwnLock::Unavailable;
  const int directory = OpenOwnDirectory("/", OwnLockDirectory(uid), uid);
  int reason = errno != 0 ? errno : kReasonOthersMayWrite;
  if (directory >= 0) {
    int kept = -1;  // open until the process ends, which drops the lock
    own = TakeOwnLock(directory, name, kept);
    reason = own == OwnLock::Held ? 0 : errno != 0 ? errno : kReasonNotOneRegularFile;
    close(directory);
  }
  if (ownLockReason != nullptr) *ownLockReason = reason;
  if (own == OwnLock::AnotherRuns) return InstanceLock::AnotherRuns;
  const InstanceLock shared = TakeSharedLock(name, checker);
  if (own == OwnLock::Held && shared == InstanceLock::Unavailable) return InstanceLock::OwnOnly;
  return shared;
}
