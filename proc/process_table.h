#ifndef WATCHDOG_PROC_PROCESS_TABLE_H
#define WATCHDOG_PROC_PROCESS_TABLE_H

#include <cstdint>
#include <memory>
#include <vector>

/// What FindProcess does with the processes that bear the name.
enum Action { FindFirst = 0, TerminateAll = 1 };

/// One row of a process-table snapshot.
struct ProcessEntry {
  int64_t pid;
  char name[512];
};

/// A process-table snapshot: entries in ascending pid, at most one per pid.
/// Filled for one name, it holds only the entries that bear it, so that its
/// size does not grow with the process table.
class ProcessTable {
 public:
  void Clear() { m_entries.clear(); }
  /// Adds entry unless its pid is listed already; the entry read first stays.
  void Insert(const ProcessEntry& entry);

  std::vector<ProcessEntry>::const_iterator begin() const { return m_entries.begin(); }
  std::vector<ProcessEntry>::const_iterator end() const { return m_entries.end(); }
  size_t size() const { return m_entries.size(); }

 private:
  std::vector<ProcessEntry> m_entries;
};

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
};

/// The kernel side of lookups and terminations. Tests substitute a fixture
/// tree and a recording fake, so that no real process is signalled.
class ProcessSystem {
 public:
  virtual ~ProcessSystem() = default;
  /// A directory laid out like /proc.
  virtual const char* ProcRoot() const;
  virtual std::unique_ptr<PinnedProcess> Pin(int64_t pid);
  virtual void Pause(long ms);
  /// Milliseconds on a clock that never steps back.
  virtual int64_t NowMs();
  /// Collects pid if it is an ended child of this process.
  virtual void CollectEndedChild(int64_t pid);
};

/// The running kernel: /proc, real signals, real pauses.
ProcessSystem& RealProcessSystem();

/// How long a termination waits for a process to leave the table.
constexpr long kTerminateWaitLimitMs = 10000;
/// The pause between polls of a termination wait starts short and doubles
/// up to the longer one.
constexpr long kTerminatePollFirstMs = 2;
constexpr long kTerminatePollMaxMs = 100;

/// Lets the framework that starts child processes collect the ones it
/// started, before a snapshot collects an ended child itself.
void SetFrameworkChildCollection(void (*collect)());

/// Fills table from the process directory at procRoot, first collecting at
/// most one ended child of this process. Processes that have ended (zombies)
/// are left out; with onlyName, so is every process of another name. When
/// ownName is given, this process's command name is copied into it, at most
/// size - 1 bytes; the caller zeroes the buffer. Gives this process's pid.
/// Ends the process with status 1 when procRoot cannot be opened.
int64_t updateProcessList(ProcessTable& table, char* ownName, uint64_t size,
                          const char* procRoot = "/proc", const char* onlyName = nullptr);

/// Collects at most one ended child of this process, as every snapshot does
/// first: the restarted programs are its children.
void CollectOneEndedChild();

/// Reads the entry of the one process pid, first collecting at most one ended
/// child as a snapshot does. False when pid is not listed or has ended.
bool ReadProcessEntry(int64_t pid, ProcessEntry& entry, const char* procRoot = "/proc");
/// The same without the collection.
bool PeekProcessEntry(int64_t pid, ProcessEntry& entry, const char* procRoot = "/proc");

/// FindFirst: the pid of the lowest-pid process named name, or 0 when there is
/// none or that process is this one. TerminateAll: SIGKILLs every process
/// named name except this one, in ascending pid, each wait ending before the
/// next signal, and gives the highest pid found, or 0. A null name stands for
/// this process's own command name; when that cannot be read, nothing matches.
int64_t FindProcess(const char* name, Action action);
int64_t FindProcess(const char* name, Action action, ProcessSystem& system);

/// SIGKILLs pid and waits, at most kTerminateWaitLimitMs, until the pid has
/// left the table or passed to a process of another name. Sends nothing when
/// the pid is no longer listed, or (with expectedName) no longer bears it,
/// and waits only when the signal was sent.
void TerminateDVR(int64_t pid);
void TerminateDVR(int64_t pid, const char* expectedName, ProcessSystem& system);

#endif
