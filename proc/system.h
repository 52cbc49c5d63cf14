#ifndef WATCHDOG_PROC_SYSTEM_H
#define WATCHDOG_PROC_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/first_line.h"
#include "core/status_record.h"
#include "core/supervision.h"
#include "proc/process_table.h"

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

/// Holds on to one process, so that a signal reaches that process and never
/// one that the kernel later gives the same pid.
class PinnedProcess {
 public:
  virtual ~PinnedProcess() = default;
  /// SIGKILLs the process; false when no signal was sent (it had gone, or
  /// this process may not signal it).
  virtual bool Kill() = 0;
  /// True once the process has ended (a zombie included), or was gone when
  /// pinned.
  virtual bool Ended() = 0;
  /// The entry of the process as it is now; false once it has ended (as
  /// Ended), so what is read is never that of a later process under its pid.
  virtual bool Read(ProcessEntry& entry) = 0;
};

/// Tells whether some process may have come to bear one name: by starting a
/// program, or by renaming itself. A process table that showed no process of
/// the name shows none until then.
class ProcessChanges {
 public:
  virtual ~ProcessChanges() = default;
  /// False only when no process can have come to bear the name since the
  /// last call, or since this was made.
  virtual bool Happened() = 0;
};

/// A process's command name as its name file gives it: the name the table
/// shows (a kernel thread's may be longer than a program's 15 bytes).
struct ProcessName {
  char bytes[64];
  size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};

/// Everything that a cycle, a restart and the wait after "restart" ask of the
/// system: the running kernel (LinuxSystem) or a simulated world. Passed in,
/// never reached through a global.
class System {
 public:
  virtual ~System() = default;

  /// Nanoseconds on a clock that never steps back.
  virtual int64_t SteadyNs() = 0;
  /// Seconds on the wall clock, which may step.
  virtual time_t WallSeconds() = 0;
  /// Lasts the whole of ms milliseconds.
  virtual void Pause(long ms) = 0;

  /// The status of the heartbeat file, links followed; none when it cannot
  /// be taken.
  virtual std::optional<FileStamp> HeartbeatStamp(const char* path) = 0;
  /// The first bytes of the heartbeat file, as much as a command takes.
  virtual HeartbeatHead ReadHeartbeatHead(const char* path) = 0;
  /// Empties the heartbeat file, or creates it; true when it did. A refusal
  /// or a failure changes nothing.
  virtual bool EmptyHeartbeat(const char* path) = 0;
  /// What the latest of those calls met, in the slots of the heartbeat's
  /// conditions (the others stay 0): refused and unreadable as the latest
  /// status or read found them, uncreatable and unemptiable as the latest
  /// emptying did (a file found since clears uncreatable).
  virtual Reasons HeartbeatReasons() = 0;

  /// Replaces this watchdog's status record with record, whole: a reader
  /// sees the old record or the new one, never a part. False when it could
  /// not.
  virtual bool WriteStatus(const std::string& record) = 0;
  /// Says line on standard error, at once and whole.
  virtual void Warn(const std::string& line) = 0;

  virtual int64_t OwnPid() = 0;
  /// Calls each for every process in the table that has not ended. A table
  /// that cannot be read at all is fatal: the call does not return.
  virtual void ListProcesses(const std::function<void(const ProcessEntry&)>& each) = 0;
  /// The entry of pid; false when it is not listed or has ended.
  virtual bool ReadEntry(int64_t pid, ProcessEntry& entry) = 0;
  virtual std::unique_ptr<PinnedProcess> Pin(int64_t pid) = 0;
  /// Calls each with the pid of every process that the table lists, ended
  /// ones included, in the listing's order. Fatal as ListProcesses is.
  virtual void ListPids(const std::function<void(int64_t)>& each) = 0;
  /// Opens the name of the process listed under pid, to be read again and
  /// again (ReadName) until CloseName; -1 when it is not listed.
  virtual int OpenName(int64_t pid) = 0;
  /// The name, as the table shows it now, of the process that name was
  /// opened on; false once that process has gone, so what is read is never
  /// that of a later process under its pid. An ended process that is still
  /// listed (a zombie) still reads.
  virtual bool ReadName(int name, ProcessName& read) = 0;
  virtual void CloseName(int name) = 0;
  /// How many names may be open at once, beside everything else this
  /// process holds.
  virtual size_t NamesToHold() = 0;
  /// A mark that moves whenever the system makes a process (or a thread):
  /// the pid that it gave last. 0 where that cannot be told for the table
  /// that ListPids lists.
  virtual uint64_t LastPid() = 0;
  /// Calls each with the pid of every process listed under a pid given
  /// after the mark from, up to the mark to (two LastPid marks, the counter
  /// may have wrapped between); threads are not processes. False, and each
  /// perhaps not called for all, where that cannot be told, or would take
  /// more than most pids to look at.
  virtual bool ListNewPids(uint64_t from, uint64_t to, size_t most,
                           const std::function<void(int64_t)>& each) = 0;
  /// The changes towards name (in its listed form) told from now on; none
  /// where the system cannot tell them, and then every read of the table
  /// must be made.
  virtual std::unique_ptr<ProcessChanges> WatchProcessChanges(const char* name) = 0;
  /// Collects every ended child of this process.
  virtual void CollectEndedChildren() = 0;
  /// Collects pid if it is an ended child of this process.
  virtual void CollectEndedChild(int64_t pid) = 0;

  /// Starts command as one program without arguments, without waiting. The
  /// command's bytes are the program's path, whatever they hold. With a
  /// reason, the program's environment also holds WDOG_REASON,
  /// WDOG_HEARTBEAT_AGE and WDOG_STARTS; nothing else of it changes.
  virtual void StartCommand(const char* command, const StartReason* reason) = 0;
};

#endif
