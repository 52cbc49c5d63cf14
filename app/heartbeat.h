#ifndef WATCHDOG_APP_HEARTBEAT_H
#define WATCHDOG_APP_HEARTBEAT_H

#include <cstddef>
#include <optional>
#include <string_view>

#include "app/cycle.h"

/// The most of a heartbeat file that is read. A command is decided within it:
/// a 4-byte byte-order mark and "restart" in UTF-32, then a line end.
constexpr size_t kHeartbeatHeadMax = 4 + 8 * 4;

/// The status of the file that path names, links followed; none when it
/// cannot be taken.
std::optional<FileStamp> StampOf(const char* path);

/// The command on the first line of head, the first bytes of a heartbeat file.
/// The text is decoded as a byte-order mark says (UTF-8, UTF-16 or UTF-32,
/// either byte order; without one, UTF-8 or Latin-1, which agree on every
/// line end and on both words). A line ends at LF, CR LF or a lone CR; a NUL
/// is a character like any other. Only the bytes up to the first line end
/// are looked at.
HeartbeatCommand ParseFirstLine(std::string_view head);

/// Reads the head of the file at path (links followed) with one read that
/// never blocks (a FIFO or a device gives what it has) and gives its command;
/// None when the file is missing or unreadable.
HeartbeatCommand ReadHeartbeatCommand(const char* path);

/// Empties the regular file that path names, or creates it when nothing is
/// there. Never follows a symbolic link at the last component, never creates
/// a file through one, and leaves anything but a regular file (a device, a
/// FIFO, a directory) unopened. Never blocks; a failure changes nothing.
/// True when the file was emptied or created.
bool TruncateHeartbeat(const char* path);

#endif
