#ifndef WATCHDOG_STATUS_RECORDS_H
#define WATCHDOG_STATUS_RECORDS_H

#include <sys/types.h>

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

#endif
