#ifndef WATCHDOG_STATUS_RECORDS_H
#define WATCHDOG_STATUS_RECORDS_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include <string>
#include <vector>

#include "status/report.h"

class LinuxSystem;

/// A directory of status records and the user whose watchdogs write there.
struct RecordDirectory {
  uid_t uid;
  std::vector<std::string> components;  ///< below "/"
};

/// The directories to read: this user's; for root, every user's that
/// exists under /run/user too.
std::vector<RecordDirectory> RecordDirectories(uid_t euid);

/// Adds a Seen for each record in place, judged against the process table.
/// Only a directory kept to its user (each directory on the way root's or
/// that user's, none writable by its group or others) and records that are
/// regular files of that user with one link are read; a missing directory
/// holds none. A record that cannot be read, or a directory that cannot be
/// read or trusted, is added too, with why (Seen::unreadable).
void ReadRecords(const RecordDirectory& place, LinuxSystem& system, std::vector<Seen>& seen);

/// The record name in dir, if it is a regular file of uid with one link, of
/// at most 64 KiB: "" and its text and modification time, or why not.
std::string ReadRecord(int dir, const char* name, uid_t uid, std::string& text, time_t& written);

/// pid is the process that started at the kernel's time started (ticks).
bool SameProcess(LinuxSystem& system, int64_t pid, uint64_t started);

#endif
