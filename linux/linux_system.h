#ifndef WATCHDOG_LINUX_LINUX_SYSTEM_H
#define WATCHDOG_LINUX_LINUX_SYSTEM_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "linux/safe_path.h"
#include "proc/system.h"

// A 32-bit off_t fails the status of a file of 2 GiB or more. On a 32-bit
// target the build must ask for 64 bits (see CMakeLists.txt).
static_assert(sizeof(off_t) >= 8, "off_t must have 64 bits: build with -D_FILE_OFFSET_BITS=64");

/// The running kernel: the clocks, real pauses, the heartbeat file on disk,
/// the process table at procRoot (/proc, or a tree laid out like it), pidfds
/// and the framework's execute. Its methods are defined each in the file of
/// its job, named beside it.
class LinuxSystem : public System {
 public:
  explicit LinuxSystem(const char* procRoot = "/proc") : m_procRoot(procRoot) {}
  const char* procRoot() const { return m_procRoot; }

  // clock.cpp: the kernel's clocks (linux/clock.h).
  int64_t SteadyNs() override;
  time_t WallSeconds() override;
  void Pause(long ms) override;

  // heartbeat_file.cpp: the file that the walk of safe_path.h reaches, so
  // that whoever owns a directory on the path can point a root watchdog at
  // no other file; a refused step means no file: no status, no head. Any
  // length of path. The file reached is held (an O_PATH descriptor, which
  // reads nothing and keeps the inode from being reused) from call to call:
  // while the kernel's own resolution of the path (one stat) still gives
  // that very file, with its owner unchanged, it is taken without a new
  // walk; anything else (the first call, a file replaced or gone) is walked
  // to again. So what is read is always a file that a walk has reached. A
  // cycle takes the status and then the head: the head is read from the
  // file that the status of the same cycle confirmed (no pause and no
  // emptying between), without another stat.
  //
  // The status of the file, a link at the last component followed where
  // that step is safe.
  std::optional<FileStamp> HeartbeatStamp(const char* path) override;
  /// The head of that file, with one read that never blocks (a FIFO gives
  /// what it has). Only a regular file or a FIFO with a single link is
  /// opened, and it is the very file that was reached (reopened through
  /// /proc/self/fd; without it, nothing is opened). Anything else (a device,
  /// a directory, a second name of a file), no file or one that cannot be
  /// read gives no bytes. A regular file stays open for reading while it is
  /// held and its mode is unchanged, and its head is read in place; a FIFO
  /// is opened for each read, so that its writers see a reader come and go
  /// as they always have.
  HeartbeatHead ReadHeartbeatHead(const char* path) override;
  /// Empties the regular file that path names, or creates it when nothing is
  /// there, by the same walk, but a link at the last component is never
  /// followed. Refused as well: anything but a regular file (never opened),
  /// a file with more than one link, and creating a file in a directory that
  /// is neither root's nor the caller's user's. Never blocks.
  bool EmptyHeartbeat(const char* path) override;
  /// Refused: a step of the walk, or a file of another kind or with a second
  /// name at the read. Unreadable: any other failure of the walk but a missing
  /// file, or of the read. Uncreatable: nothing at the path and no file made
  /// there. Unemptiable: a file that could not be emptied.
  Reasons HeartbeatReasons() override;

  // status_file.cpp: the record, file name in this user's status directory
  // (StatusDirectory, beside the own lock's and walked by the same rules),
  // replaced by a rename there. Nothing is written before OpenStatusPlace,
  // nor where the directory cannot be trusted.
  void OpenStatusPlace(const std::string& name);
  bool WriteStatus(const std::string& record) override;
  void Warn(const std::string& line) override;

  // proc_reader.cpp: one read of each stat file, relative to the open
  // process directory. A process directory that cannot be opened ends the
  // process with status 1 and the message "[Watchdog]: Fatal error: Could
  // not open /proc!".
  int64_t OwnPid() override;
  void ListProcesses(const std::function<void(const ProcessEntry&)>& each) override;
  bool ReadEntry(int64_t pid, ProcessEntry& entry) override;
  // The listing alone, and each process's comm file, read with pread while
  // it is held. Names are held only as far as the soft descriptor limit
  // leaves kDescriptorsNeeded for everything else, and at most
  // kNamesHeldAtMost (descriptor_limit.h).
  void ListPids(const std::function<void(int64_t)>& each) override;
  int OpenName(int64_t pid) override;
  bool ReadName(int name, ProcessName& read) override;
  void CloseName(int name) override;
  size_t NamesToHold() override;
  // The last field of /proc/loadavg: the pid given last in this process's
  // namespace, which tells of the table only where procRoot is /proc and
  // shows that namespace (its self is this process's pid).
  uint64_t LastPid() override;
  // Each pid given between the marks is looked at with pidfd_open, which
  // takes no pid that names none (ESRCH) and no thread but a thread group's
  // leader (EINVAL; ENOENT on later kernels, 6.18 here); where it cannot be had
  // (ENOSYS before Linux 5.3, or a filter's refusal), nothing is told.
  bool ListNewPids(uint64_t from, uint64_t to, size_t most,
                   const std::function<void(int64_t)>& each) override;

  // pin.cpp: a pidfd; where the kernel has none, the pid and its start time
  // under procRoot, which together name one process.
  std::unique_ptr<PinnedProcess> Pin(int64_t pid) override;

  // process_events.cpp: the kernel's process events (the proc connector),
  // for a process that may have them: root's, in the machine's first PID and
  // user namespaces, over the real /proc. Only starts of programs and
  // renamings are let through to the socket; a renaming carries its new
  // name, a program's start is followed by one read of its comm file.
  std::unique_ptr<ProcessChanges> WatchProcessChanges(const char* name) override;

  // child_collection.cpp
  void CollectEndedChildren() override;
  void CollectEndedChild(int64_t pid) override;

  // start_command.cpp: the framework's execute, handed the command's bytes
  // as the program's path whatever they hold (spaces, quotes, backslashes,
  // bytes of no encoding). The program starts with SIGTERM and SIGPIPE at
  // their defaults, no signal blocked, none of the watchdog's descriptors
  // beyond 0, 1 and 2, and the descriptor limit that the watchdog was started
  // with: settled in the child by the handler that PrepareCommandStarts
  // installs, which also sets the reason's variables there, and only there.
  void StartCommand(const char* command, const StartReason* reason) override;

 private:
  // The heartbeat file that path names now, held in m_heartbeat; nullptr
  // when there is none. Its status is as of this call.
  const Entry* FindHeartbeat(const char* path);
  // Gives up the heartbeat file held, and its reader.
  void DropHeartbeat();
  void Note(Condition condition, int reason);

  const char* m_procRoot;
  std::string m_heartbeatPath;
  std::optional<Entry> m_heartbeat;
  // The held regular file, opened for reading; -1 until its first read.
  Descriptor m_heartbeatReader;
  // The process events were refused once: they are not asked for again.
  bool m_noProcessEvents = false;
  // Whether LastPid tells of the table, once it has looked.
  std::optional<bool> m_tellsLastPid;
  // The kernel's pid_max, once read: pids given wrap below it.
  uint64_t m_pidMax = 0;
  // The status of m_heartbeat was taken since the last pause or emptying.
  bool m_heartbeatConfirmed = false;
  Reasons m_reasons{};
  Descriptor m_statusDirectory;
  std::string m_statusName;
};

#endif
