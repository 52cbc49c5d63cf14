#ifndef WATCHDOG_LINUX_RECORD_LOCK_H
#define WATCHDOG_LINUX_RECORD_LOCK_H

#include <fcntl.h>
#include <sys/types.h>

#include <optional>

/// How every lock file is opened, with O_RDONLY, O_RDWR or O_CREAT beside: a
/// link at its name is never followed, a FIFO never blocks the open, and no
/// started program inherits it.
constexpr int kLockFileOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

/// The pid of the process that holds a record lock on the file that fd has
/// open, whoever owns the file, as the kernel tells a new open file
/// description (F_OFD_GETLK): 0 when nobody does, -1 for another open file
/// description's lock, none when the kernel cannot tell.
std::optional<pid_t> RecordLockHolder(int fd);

/// Takes a write lock on the whole file for the open file description of fd
/// (F_OFD_SETLK), never waiting; false when a process holds one already.
bool TakeRecordLock(int fd);

#endif
