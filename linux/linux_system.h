#ifndef WATCHDOG_LINUX_LINUX_SYSTEM_H
#define WATCHDOG_LINUX_LINUX_SYSTEM_H

#include "proc/system.h"

/// The running kernel: the clocks, real pauses, the heartbeat file on disk,
/// the process table at procRoot (/proc, or a tree laid out like it), pidfds
/// and the framework's execute. Its methods are defined each in the file of
/// its job, named beside it.
class LinuxSystem : public System {
 public:
  explicit LinuxSystem(const char* procRoot = "/proc") : m_procRoot(procRoot) {}
  const char* procRoot() const { return m_procRoot; }

  // clock.cpp: CLOCK_MONOTONIC and time(). Pause sleeps towards a deadline on
  // the monotonic clock, resumed after every signal that cuts it short (the
  // framework's SIGCHLD handler among them).
  int64_t SteadyNs() override;
  time_t WallSeconds() override;
  void Pause(long ms) override;

  // heartbeat_file.cpp
  std::optional<FileStamp> HeartbeatStamp(const char* path) override;
  /// One read that never blocks (a FIFO gives what it has), links followed.
  /// Only a regular file or a FIFO is opened, and it is the very file that
  /// was checked (reopened through /proc/self/fd; without it, nothing is
  /// opened). Anything else (a device, a directory), a missing file or one
  /// that cannot be read gives no bytes.
  HeartbeatHead ReadHeartbeatHead(const char* path) override;
  /// Empties the regular file that path names, or creates it when nothing is
  /// there. The path is walked as safe_path.h describes: no unprivileged
  /// user of a directory on the path can point a root watchdog at another
  /// file; a link at the last component is never followed. Refused as well:
  /// anything but a regular file (never opened), a file with more than one
  /// link, and creating a file in a directory that is neither root's nor the
  /// caller's user's. Never blocks.
  bool EmptyHeartbeat(const char* path) override;

  // proc_reader.cpp: one read of each stat file, relative to the open
  // process directory. A process directory that cannot be opened ends the
  // process with status 1 and the message "[Watchdog]: Fatal error: Could
  // not open /proc!".
  int64_t OwnPid() override;
  void ListProcesses(const std::function<void(const ProcessEntry&)>& each) override;
  bool ReadEntry(int64_t pid, ProcessEntry& entry) override;

  // pin.cpp: a pidfd; where the kernel has none, the pid and its start time
  // under procRoot, which together name one process.
  std::unique_ptr<PinnedProcess> Pin(int64_t pid) override;

  // child_collection.cpp
  void CollectEndedChildren() override;
  void CollectEndedChild(int64_t pid) override;

  // start_program.cpp: the framework's execute, with the program's state
  // settled in the child by the handler that PrepareProgramStarts installs.
  void StartCommand(const char* command) override;

 private:
  const char* m_procRoot;
};

#endif
