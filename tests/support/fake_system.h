#ifndef WATCHDOG_TESTS_SUPPORT_FAKE_SYSTEM_H
#define WATCHDOG_TESTS_SUPPORT_FAKE_SYSTEM_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proc/system.h"

namespace testing_support {

/// A System in memory, for the unit tests of the policy and for benchmarks:
/// a process table that the test fills, pins that record the signals they
/// send, clocks that move only in Pause (the wall clock from 0 as the steady
/// one), a heartbeat file that is only a status the test sets, and starts
/// that are only recorded. Every Add makes a new process, even under a pid that
/// was used before: a pin holds the process, not the pid, as a pidfd does.
/// A signalled process leaves the table, unless the test made it unkillable
/// or gave its pid a successor.
///
/// Made over another system (a benchmark's LinuxSystem), it takes everything
/// but the pins and the starts from that one.
class FakeSystem : public System {
 public:
  static constexpr int64_t kOwnPid = 1000;

  explicit FakeSystem(System* under = nullptr) : m_under(under) {}

  /// A process named name under pid; ended, it is a zombie: in the table no
  /// more, and a pin of the process it replaced sees that one gone.
  void Add(int64_t pid, const std::string& name, bool ended = false);
  void Remove(int64_t pid);
  /// The process under pid takes name, staying the same process (as by
  /// prctl, or by starting another program).
  void Rename(int64_t pid, const std::string& name);

  int64_t SteadyNs() override;
  time_t WallSeconds() override;
  void Pause(long ms) override;
  std::optional<FileStamp> HeartbeatStamp(const char* path) override;
  HeartbeatHead ReadHeartbeatHead(const char* path) override;
  bool EmptyHeartbeat(const char* path) override;
  int64_t OwnPid() override;
  void ListProcesses(const std::function<void(const ProcessEntry&)>& each) override;
  bool ReadEntry(int64_t pid, ProcessEntry& entry) override;
  std::unique_ptr<PinnedProcess> Pin(int64_t pid) override;
  /// A name opened reads the process it was opened on: no more once that has
  /// gone, even under its pid's next process.
  void ListPids(const std::function<void(int64_t)>& each) override;
  int OpenName(int64_t pid) override;
  bool ReadName(int name, ProcessName& read) override;
  void CloseName(int name) override;
  size_t NamesToHold() override;
  /// Moves with every Add, while lastPidTold; else 0.
  uint64_t LastPid() override;
  /// The Adds after from up to to, unless newPidsTold is false.
  bool ListNewPids(uint64_t from, uint64_t to, size_t most,
                   const std::function<void(int64_t)>& each) override;
  /// Tells every Add of the name since it was last asked.
  std::unique_ptr<ProcessChanges> WatchProcessChanges(const char* name) override;
  void CollectEndedChildren() override;
  void CollectEndedChild(int64_t pid) override;
  void StartCommand(const char* command, const StartReason* reason) override;
  Reasons HeartbeatReasons() override;
  bool WriteStatus(const std::string& record) override;
  void Warn(const std::string& line) override;

  std::vector<int64_t> killed;
  std::vector<int64_t> missed;  ///< signals through a pin whose process had gone
  std::vector<long> pauses;
  std::vector<int64_t> collected;                   ///< pids whose collection was asked for
  int collections = 0;                              ///< calls of CollectEndedChildren
  std::vector<std::string> started;                 ///< commands started
  std::vector<std::optional<StartReason>> reasons;  ///< the reason each was given
  std::vector<int64_t> startedAtMs;                 ///< when each was started, on SteadyNs's clock
  std::vector<int64_t> unkillable;                  ///< signalled, but they stay
  std::vector<int64_t> refused;                     ///< the signal itself fails
  std::map<int64_t, std::string> successor;         ///< who takes a killed pid over
  std::map<int64_t, int64_t> forksOnKill;           ///< a process that appears when pid is killed
  bool tellsChanges = true;                         ///< WatchProcessChanges gives a watch
  int changeWatches = 0;                            ///< watches of changes alive
  size_t namesToHold = 1000;                        ///< what NamesToHold gives
  bool lastPidTold = true;                          ///< LastPid tells the Adds
  bool newPidsTold = true;                          ///< ListNewPids tells them
  std::vector<int64_t> unmade;         ///< their pids given, but not yet listed nor opened
  uint64_t listings = 0;               ///< calls of ListPids
  uint64_t nameOpens = 0;              ///< calls of OpenName
  uint64_t nameReads = 0;              ///< calls of ReadName
  std::optional<FileStamp> heartbeat;  ///< the file's status, without another system
  Reasons heartbeatReasons{};          ///< what the heartbeat calls met, without another system
  std::vector<std::string> records;    ///< each status record written
  std::vector<std::string> warnings;   ///< each line said on standard error

 private:
  class Pinned;

  System* m_under;
  std::map<int64_t, std::string> m_living;
  std::map<int64_t, std::string> m_zombies;  // listed, and their names read, until removed
  std::map<int64_t, int> m_generation;
  std::map<std::string, uint64_t> m_added;         // Adds of each name
  std::map<int, std::pair<int64_t, int>> m_names;  // open names: the pid and its generation
  int m_nextName = 3;
  uint64_t m_adds = 0;
  std::vector<int64_t> m_addedPids;  // the pid of each Add, in order

 public:
  /// Names open now.
  size_t namesOpen() const { return m_names.size(); }
  int64_t m_nowNs = 0;
};

}  // namespace testing_support

#endif
