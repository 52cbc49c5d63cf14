#ifndef WATCHDOG_LINUX_DIRECTORY_ENTRIES_H
#define WATCHDOG_LINUX_DIRECTORY_ENTRIES_H

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

/// The buffer that ForEachEntry reads into, on the stack: about 70 entries of
/// /proc, and room for the longest name (an entry takes at most 280 bytes).
constexpr size_t kEntriesBuffer = 2048;

/// Calls each(name) for every entry of the directory open at dirFd, "." and
/// ".." among them, from its present position on; false when a read fails.
/// Reads with getdents64 into a buffer of Size bytes on the stack, which the
/// kernel fills with whole entries only: the C library's reader allocates
/// 32 KiB on the heap for the same, and runs code of its own around it.
/// Entries may be removed, and descriptors closed, while it runs.
template <size_t Size = kEntriesBuffer, typename Each>
bool ForEachEntry(int dirFd, Each&& each) {
  alignas(dirent64) char buffer[Size];
  for (;;) {
    const long got = syscall(SYS_getdents64, dirFd, buffer, sizeof buffer);
    if (got <= 0) return got == 0;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      each(static_cast<const char*>(entry->d_name));
    }
  }
}

#endif
