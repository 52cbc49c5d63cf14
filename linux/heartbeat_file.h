#ifndef WATCHDOG_LINUX_HEARTBEAT_FILE_H
#define WATCHDOG_LINUX_HEARTBEAT_FILE_H

#include <optional>

#include "core/first_line.h"
#include "core/supervision.h"

/// The status of the file that path names, links followed; none when it
/// cannot be taken.
std::optional<FileStamp> StampOf(const char* path);

/// Reads the head of the file at path, links followed, with one read that
/// never blocks (a FIFO gives what it has). Only a regular file or a FIFO is
/// opened, and it is the very file that was checked (reopened through
/// /proc/self/fd; without it, nothing is opened). Anything else (a device, a
/// directory), a missing file or one that cannot be read gives no bytes.
HeartbeatHead ReadHeartbeatHead(const char* path);

/// The command on the first line of ReadHeartbeatHead(path).
HeartbeatCommand ReadHeartbeatCommand(const char* path);

/// Empties the regular file that path names, or creates it when nothing is
/// there; true when it did. The path is resolved one component at a time,
/// and a step from a directory or link owned by an unprivileged user to
/// anything owned by another user (root included, so also such a user's link
/// to an absolute path) is refused: the user of a directory on the path
/// cannot point a root watchdog at another file. Links on the way are
/// followed where safe, one at the last component never. Refused as well:
/// anything but a regular file (never opened), a file with more than one
/// link, and creating a file in a directory that is neither root's nor the
/// caller's user's. The file is opened through /proc/self/fd; without it,
/// nothing is. Never blocks; a refusal or a failure changes nothing.
bool TruncateHeartbeat(const char* path);

#endif
