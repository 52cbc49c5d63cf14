#ifndef WATCHDOG_LINUX_HEARTBEAT_FILE_H
#define WATCHDOG_LINUX_HEARTBEAT_FILE_H

#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/first_line.h"
#include "core/supervision.h"
#include "linux/safe_path.h"

/// The heartbeat file as a cycle sees it: the file that the walk of
/// safe_path.h reaches, a link at the last component followed where that is
/// safe, so that whoever owns a directory on the path can point a root
/// watchdog at no other file. A refused step means no file: no status, no
/// head. Any length of path.
///
/// The file reached is held (an O_PATH descriptor, which reads nothing and
/// keeps the inode from being reused) from call to call. While the kernel's
/// own resolution of the path (one stat) still gives that very file, with its
/// owner unchanged, it is taken without a new walk; for anything else (the
/// first call, a file replaced or gone, a path longer than the kernel takes)
/// the path is walked again. So what is read is always a file that a walk
/// has reached, and the steady cycle costs no more than the one stat.
class HeartbeatFile {
 public:
  /// The status of the file; none when there is none.
  std::optional<FileStamp> Stamp(const char* path);

  /// The head of the file, with one read that never blocks (a FIFO gives
  /// what it has). Only a regular file or a FIFO with a single link is
  /// opened, and it is the very file that was reached (reopened through
  /// /proc/self/fd; without it, nothing is opened). Anything else (a device,
  /// a directory, a second name of a file), no file or one that cannot be read
  /// gives no bytes.
  HeartbeatHead Head(const char* path);

 private:
  // The file that path names now, held in m_file; nullptr when there is
  // none. status is its status as of this call.
  const Entry* Find(const char* path);

  std::string m_path;
  std::optional<Entry> m_file;
};

/// HeartbeatFile().Stamp(path): a walk every time.
std::optional<FileStamp> StampOf(const char* path);
/// HeartbeatFile().Head(path): a walk every time.
HeartbeatHead ReadHeartbeatHead(const char* path);
/// The command on the first line of ReadHeartbeatHead(path).
HeartbeatCommand ReadHeartbeatCommand(const char* path);

/// Empties the regular file that path names, or creates it when nothing is
/// there; true when it did. The path is walked as HeartbeatFile's is, but a
/// link at the last component is never followed. Refused as well: anything
/// but a regular file (never opened), a file with more than one link, and
/// creating a file in a directory that is neither root's nor the caller's
/// user's. The file is opened through /proc/self/fd; without it, nothing is.
/// Never blocks; a refusal or a failure changes nothing.
bool TruncateHeartbeat(const char* path);

#endif
