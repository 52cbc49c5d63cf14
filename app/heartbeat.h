#ifndef WATCHDOG_APP_HEARTBEAT_H
#define WATCHDOG_APP_HEARTBEAT_H

#include <cstddef>
#include <ctime>
#include <string_view>

/// What the watched program asks for on the heartbeat file's first line.
enum class HeartbeatCommand { None, Die, Restart };

/// The most of a heartbeat file that is read: the first line must fit in it.
constexpr size_t kHeartbeatHeadMax = 64 * 1024;

/// The later of the file's modification and status-change times, or 0 when
/// its status cannot be taken.
time_t HeartbeatTime(const char* path);

/// The command on the first line of head, the first bytes of a heartbeat file.
/// The text is decoded as a byte-order mark says (UTF-8, UTF-16 or UTF-32,
/// either byte order; without one, UTF-8 or Latin-1, which agree on every
/// line end and on both words). A line ends at LF, CR LF or a lone CR; a NUL
/// is a character like any other. Only the bytes up to the first line end
/// are looked at.
HeartbeatCommand ParseFirstLine(std::string_view head);
/// The same; decided is false while head ends inside a first line that more
/// bytes could still make a command.
HeartbeatCommand ParseFirstLine(std::string_view head, bool& decided);

/// Reads the head of the file at path without ever blocking (a FIFO or a
/// device is read as far as it has data) and gives its command; None when the
/// file is missing or unreadable.
HeartbeatCommand ReadHeartbeatCommand(const char* path);

/// Empties the file, creating it when it is missing, as opening it for
/// writing would; never blocks, and a failure changes nothing.
void TruncateHeartbeat(const char* path);

#endif
