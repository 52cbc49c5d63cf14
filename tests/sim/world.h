#ifndef WATCHDOG_TESTS_SIM_WORLD_H
#define WATCHDOG_TESTS_SIM_WORLD_H

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "proc/system.h"

namespace sim {

constexpr const char* kWatchedName = "wdt-sim-prog";
constexpr const char* kRestartCommand = "/opt/wdt-sim/launch";
constexpr const char* kHeartbeatPath = "/run/wdt-sim/heartbeat";
/// The watchdog's pid, unless it bears the watched name (see World).
constexpr int64_t kOwnPid = 100;
constexpr int64_t kSecond = 1000;
constexpr int64_t kHour = 3600 * kSecond;

class Checker;

/// A simulated process. A child of the watchdog stays as a zombie (ended)
/// until the watchdog collects it; another process leaves the table when it
/// ends, unless its parent neglects it: it is then a zombie until reapAt.
struct Process {
  enum class Kind { Watchdog, Launcher, Program, Worker, Decoy, Supervisor };
  int64_t pid = 0;
  uint64_t serial = 0;  // one per process, never reused: what a pin holds
  Kind kind = Kind::Decoy;
  std::string name;
  bool child = false;
  bool ended = false;
  int64_t endedAt = 0;
  int64_t nextMs = INT64_MAX;  // its next action
  // A program's behaviour, drawn when it starts.
  int64_t renewEveryMs = 0;
  bool renewByWrite = false;
  bool hung = false;
  bool obeysRestart = false;
  int64_t exitAfterRestartMs = 0;
  int64_t fateAt = INT64_MAX;  // when something happens to a running program
  int64_t dieAt = INT64_MAX;   // signalled but not yet gone, or exiting by itself
  int64_t stubbornMs = 0;      // how long it outlives a SIGKILL
  bool foreign = false;        // another user's: a signal to it is refused
  bool killed = false;         // SIGKILLed: it runs no code of its own any more
  uint64_t master = 0;         // a worker's: the program that respawns it when it ends
  int64_t reapAt = INT64_MAX;  // a neglected zombie's: when its parent collects it
};

/// The heartbeat file as the watchdog can see it.
struct HeartbeatFile {
  enum class Kind { Regular, Link, Missing, Uncreatable };
  Kind kind = Kind::Regular;
  uint64_t inode = 1;
  int64_t version = 0;  // a new one per change
  time_t changedWall = 0;
  std::string content;
  HeartbeatCommand meant = HeartbeatCommand::None;  // what the writer wrote
  bool Exists() const { return kind == Kind::Regular || kind == Kind::Link; }
};

/// The whole simulated world: virtual time, a wall clock that steps, the
/// heartbeat file, the process table and the watched program's instances,
/// all driven by one seeded generator. Time moves only in Pause (and in
/// AdvanceTo, between watchdog runs). In some worlds the watchdog itself
/// bears the watched name, under a pid among the others'.
class World : public System {
 public:
  World(uint64_t seed, Checker& checker);

  int64_t now() const { return m_now; }
  const HeartbeatFile& file() const { return m_file; }
  const std::vector<Process>& processes() const { return m_processes; }
  /// True when the lowest-pid living process that bears the watched name is
  /// not the watchdog: the program as the watchdog can see it.
  bool ProgramShown() const;
  const Process* FindSerial(uint64_t serial) const;
  /// Pins alive.
  int pins() const { return m_pins; }
  /// Names open (OpenName) and not yet closed.
  size_t namesOpen() const { return m_names.size(); }
  /// The serial that the next process gets: every process that exists has a
  /// lower one.
  uint64_t nextSerial() const { return m_nextSerial; }
  std::mt19937_64& random() { return m_random; }
  /// Moves time on to ms, letting everything happen that falls due.
  void AdvanceTo(int64_t ms);
  /// The watchdog's process has ended: its children pass to init, which
  /// collects them.
  void WatchdogEnded();
  /// Replaces a "die" line with a plain heartbeat, as an operator would.
  void ClearDie();

  int64_t SteadyNs() override { return m_now * kNsPerMs; }
  time_t WallSeconds() override;
  void Pause(long ms) override;
  std::optional<FileStamp> HeartbeatStamp(const char* path) override;
  HeartbeatHead ReadHeartbeatHead(const char* path) override;
  bool EmptyHeartbeat(const char* path) override;
  int64_t OwnPid() override { return m_ownPid; }
  void ListProcesses(const std::function<void(const ProcessEntry&)>& each) override;
  bool ReadEntry(int64_t pid, ProcessEntry& entry) override;
  std::unique_ptr<PinnedProcess> Pin(int64_t pid) override;
  /// Every process, zombies included, as /proc lists them.
  void ListPids(const std::function<void(int64_t)>& each) override;
  /// A name holds its process, and reads it while it is listed, a zombie's
  /// too; no more once it has gone, whoever has its pid since.
  int OpenName(int64_t pid) override;
  bool ReadName(int name, ProcessName& read) override;
  void CloseName(int name) override;
  /// Drawn for the world: in some, none at all or a few; in the others many.
  size_t NamesToHold() override { return m_namesToHold; }
  /// Moves with every process made, in the worlds that tell it. A lookup
  /// through held names asks it first: the checker counts the table read
  /// from here, whether the listing follows or the held names alone.
  uint64_t LastPid() override;
  /// The processes made between the marks, those that are still there.
  bool ListNewPids(uint64_t from, uint64_t to, size_t most,
                   const std::function<void(int64_t)>& each) override;
  /// Tells a process that is new under name, or newly bears it, as the
  /// kernel's events of started programs and renamings would. In some worlds
  /// none can be had, as for a user other than root: every cycle reads the
  /// table.
  std::unique_ptr<ProcessChanges> WatchProcessChanges(const char* name) override;
  void CollectEndedChildren() override;
  void CollectEndedChild(int64_t pid) override;
  void StartCommand(const char* command, const StartReason* reason) override;
  /// A link cannot be emptied; nothing can be created where the file is
  /// uncreatable.
  Reasons HeartbeatReasons() override;
  bool WriteStatus(const std::string& record) override;
  void Warn(const std::string& line) override;

 private:
  friend class SimPin;
  friend class SimChanges;
  // The serial of each living process that bears name, in ascending order.
  std::vector<uint64_t> Bearers(const std::string& name) const;
  /// True for the heartbeat file's path; any other is reported to the checker,
  /// and the world has no file there (nor a program at any path but the
  /// restart command's).
  bool IsHeartbeatPath(const char* path);
  Process* Find(uint64_t serial);
  Process* FindPid(int64_t pid);
  Process& Spawn(Process::Kind kind, const std::string& name, bool child, int64_t nextMs);
  void End(Process& process);
  void Remove(uint64_t serial);
  bool Signal(uint64_t serial);
  void Act(Process& process);
  /// What befalls a running program; false when it renews no more.
  bool MeetFate(Process& process);
  void ActOnWorld();
  void Launch(Process& launcher);
  /// A process of a name like the watched one, ending at endsAt.
  void SpawnDecoy(int64_t endsAt);
  void StartProgram(Process& program);
  /// Makes program a prefork server: it starts workers of its name and
  /// respawns each one that ends while it runs.
  void Prefork(Process& program);
  /// A supervisor of another name, which the watchdog never kills: it starts
  /// workers under the watched name and respawns each one that ends, while
  /// it lives; some of its workers outlive a SIGKILL past the kill's wait.
  void StartSupervisor();
  void SpawnWorker(uint64_t master);
  /// The next pid given is the lowest free one.
  void WrapPidCounter();
  void Write(const std::string& content, HeartbeatCommand meant);
  void Touch();
  void WriteCommand(HeartbeatCommand command);
  void ProgramsSeeRestart();
  int64_t Draw(int64_t low, int64_t high);
  bool Chance(double p);

  Checker& m_checker;
  std::mt19937_64 m_random;
  int64_t m_now = 0;
  time_t m_wallOffset;
  HeartbeatFile m_file;
  std::vector<Process> m_processes;  // ascending pid
  int64_t m_nextPid = 300;
  int64_t m_ownPid = kOwnPid;
  uint64_t m_nextSerial = 1;
  uint64_t m_nextInode = 2;
  int64_t m_nextWorldMs = 0;
  int64_t m_dieWriteAt = INT64_MAX;  // "die" written during a wait
  int m_pins = 0;
  // What the world's user may have, drawn from a generator of its own, so
  // that the rest of a world is what the same seed always gave.
  bool m_tellsChanges = true;
  size_t m_namesToHold = 0;
  bool m_tellsLastPid = true;
  std::map<int, uint64_t> m_names;  // open names: the serial of each one's process
  int m_nextName = 3;
  Reasons m_reasons{};
};

}  // namespace sim

#endif
