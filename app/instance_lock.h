#ifndef WATCHDOG_APP_INSTANCE_LOCK_H
#define WATCHDOG_APP_INSTANCE_LOCK_H

/// Removes the single-instance lock file at path unless a running process
/// holds it. The framework's checker keeps its lock file open with a record
/// lock on it for as long as its watchdog runs, so a file that nobody holds
/// locked is stale, whatever it holds: a pid that has since been reused, "0",
/// "-1" or garbage, which the framework's checker would otherwise take for a
/// running instance, or ignore. A symbolic link or another kind of file at
/// that path is no lock of a running watchdog either. A file that cannot be
/// opened (another user's) is left for the framework to report.
void RemoveStaleLock(const char* path);

#endif
