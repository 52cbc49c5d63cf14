#ifndef WATCHDOG_TESTS_SIM_CHECKER_H
#define WATCHDOG_TESTS_SIM_CHECKER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/first_line.h"
#include "core/supervision.h"
#include "proc/program_watch.h"

namespace sim {

class World;

/// How often the situations that the promises speak of came about: a
/// property that nothing put to the test proves nothing.
struct Coverage {
  int64_t starts = 0;
  int64_t kills = 0;
  int64_t killWaitsAtTheBound = 0;  // a killed process outlived the wait
  int64_t killsRefused = 0;
  int64_t killsInALaterPass = 0;  // a process that appeared during a restart's kill
  int64_t restartLinesActedOn = 0;
  int64_t restartsThatCouldNotEmpty = 0;
  int64_t exitWaitPauses = 0;
  int64_t diesAtACycle = 0;
  int64_t diesDuringAWait = 0;
  int64_t killsOfAPidMetBefore = 0;  // a newcomer under the pid of one a pass met
  int64_t restartsAtTheKillDeadline = 0;
  int64_t cyclesOfANamedWatchdog = 0;  // the watchdog itself bears the watched name
  int64_t heldPidsTakenByANamesake = 0;
  int64_t heldZombies = 0;  // the held process ended, and lingers as a zombie
  int64_t statusRecords = 0;
  int64_t conditionsSaid = 0;

  void Add(const Coverage& other);
};

/// The promises of doc/heartbeat.md, checked after every step against the history of
/// what happened in the world. It knows the promises and the constants, not
/// how the loop keeps them. Each window below follows from the cycle period
/// and the constants; the comment at each says how.
class Checker {
 public:
  void Attach(World& world) { m_world = &world; }

  /// The history's tail, most recent last.
  std::string Tail() const;
  bool failed() const { return !m_failure.empty(); }
  const std::string& failure() const { return m_failure; }
  const Coverage& coverage() const { return m_coverage; }

  // What the harness reports.
  void LoopStarted(const ProgramWatch& watch);
  void BeforeCycle();
  void AfterCycle(bool goesOn);

  // What the world reports: the watchdog's requests...
  void Started(const StartReason* reason);
  void Emptied(bool emptied);
  void Paused(long ms);
  /// serial: the process that pid names now, 0 for none.
  void Pinned(int64_t pid, uint64_t serial);
  /// The heartbeat's status taken, and its head read: a cycle asks whether
  /// the program runs between the two.
  void StampTaken();
  void HeadRead();
  void Killed(const struct Process& process);
  void Refused(const struct Process& process);
  void Listed(size_t named);
  /// The status record, written whole.
  void StatusWritten(const std::string& record);
  /// A line said on standard error.
  void Warned(const std::string& line);
  /// A path asked about that is neither the heartbeat file's nor the
  /// restart command's.
  void UnknownPath(const char* path);
  // ...and the world's own events.
  void Renewed();
  void CommandWritten(HeartbeatCommand command);
  /// Any change of the file's content or kind, the watchdog's included.
  void FileChanged();
  void Note(const char* what, int64_t pid = 0);

 private:
  struct Event {
    int64_t at;
    const char* what;
    int64_t pid;
    int64_t last;  // the time of its last repetition
    int repeats;
  };
  void Fail(const std::string& property, const std::string& detail);
  void EndKillWait();
  /// A restart signals each process once at most.
  void SignalledOnce(const struct Process& process);
  void CheckDieDuringWait();
  /// Takes the file as it is now; true when it exists and has changed.
  bool TakeFile();
  bool RestartLinePresent() const;
  bool DiePresent() const;

  World* m_world = nullptr;
  std::string m_failure;
  Coverage m_coverage;
  std::vector<Event> m_tail;  // a ring of the last events
  size_t m_tailNext = 0;

  bool m_running = false;
  int64_t m_loopStart = 0;
  int64_t m_lastStart = INT64_MIN / 2;
  uint64_t m_startsInLoop = 0;
  std::string m_lastRecord;  // the watchdog's last status record, "" before its first
  std::vector<std::string> m_warnedSinceRecord;
  int64_t m_recordStarts = -1;  // what the last record says; -1 before the first
  bool m_presentAtTop = false;
  // The latest cycle that saw the file changed, the latest start, or the
  // start-up's file age.
  int64_t m_heartbeatRef = 0;
  // The file as the latest cycle (or the emptying) saw it.
  bool m_fileExisted = false;
  uint64_t m_fileInode = 0;
  int64_t m_fileVersion = 0;
  int64_t m_lastSeenAtTop = INT64_MIN / 2;
  int64_t m_lastCommandWrite = INT64_MIN / 2;
  int64_t m_lastRestartBegin = INT64_MIN / 2;
  int64_t m_previousTop = INT64_MIN / 2;
  bool m_restartMayCount = true;  // a "restart" line that appears now counts
  int64_t m_dieSince = -1;

  // Within one cycle.
  int64_t m_top = 0;
  /// For the cycles since the last restart (the last five at most): whether
  /// each could fail.
  std::vector<bool> m_mayFail;
  bool m_lineAtTop = false;
  bool m_armedAtTop = false;
  bool m_dieAtTop = false;
  bool m_restartBegan = false;
  int m_exitWaitPauses = 0;
  int64_t m_lastWaitPauseEnd = -1;
  int m_kills = 0;
  int64_t m_lastKillWaitEnd = -1;
  // The listings since the restart began (its terminate passes), the world's next
  // serial at the latest one, and the time of the second.
  int m_listingsInRestart = 0;
  uint64_t m_serialAtListing = 0;
  int64_t m_secondListingAt = 0;
  // The world's next serial when the restart's latest kill wait ended.
  uint64_t m_serialAtKillEnd = 0;
  std::vector<uint64_t> m_signalled;  // the serials signalled since the restart began
  std::vector<int64_t> m_signalledPids;
  const ProgramWatch* m_watch = nullptr;
  uint64_t m_scansAtWatchListing = 0;
  size_t m_namedAtWatchListing = 0;
  // The process that the watch pinned after its latest scan (0: none), and
  // whether a scan has just listed the table for it.
  uint64_t m_heldSerial = 0;
  int64_t m_heldPid = 0;
  bool m_watchScanPending = false;
  bool m_inWatchWindow = false;
  uint64_t m_scansAtStamp = 0;
  uint64_t m_heldSerialAtStamp = 0;
  int64_t m_heldPidAtStamp = 0;
  bool m_killPending = false;
  bool m_refusedPending = false;
  int64_t m_killAt = 0;
  int64_t m_killedPid = 0;
  uint64_t m_killedSerial = 0;
};

}  // namespace sim

#endif
