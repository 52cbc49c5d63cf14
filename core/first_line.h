#ifndef WATCHDOG_CORE_FIRST_LINE_H
#define WATCHDOG_CORE_FIRST_LINE_H

#include <cstddef>
#include <string_view>

/// The most of a heartbeat file that is read. A command is decided within it:
/// a 4-byte byte-order mark and "restart" in UTF-32, then a line end.
constexpr size_t kHeartbeatHeadMax = 4 + 8 * 4;

/// The first bytes of a heartbeat file.
struct HeartbeatHead {
  char bytes[kHeartbeatHeadMax];
  size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};

/// What the watched program asks for on the heartbeat file's first line.
enum class HeartbeatCommand { None, Die, Restart };

/// The command on the first line of head, the first bytes of a heartbeat file.
/// The text is decoded as a byte-order mark says (UTF-8, UTF-16 or UTF-32,
/// either byte order; without one, UTF-8 or Latin-1, which agree on every
/// line end and on both words). A line ends at LF, CR LF or a lone CR; a NUL
/// is a character like any other. Only the bytes up to the first line end
/// are looked at.
HeartbeatCommand ParseFirstLine(std::string_view head);

#endif
