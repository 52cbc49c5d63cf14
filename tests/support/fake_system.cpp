/*
 * Answers the System calls from a process table in memory, or passes them on when m_under is set;
 * pins, starts, status records and warnings stay here even then. Add and Remove raise the
 * generation of a pid, and a pin or an open name keeps the one it was made at, so a difference
 * means that its process has gone. A kill through a pin changes the table at once, so the next
 * listing shows its result.
 */
#include "tests/support/fake_system.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace testing_support {

namespace {

bool Holds(const std::vector<int64_t>& pids, int64_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

}  // namespace

// Holds a process by the generation of its pid. A pid added once is at 1; Remove makes it 2 and
// another Add 3, so a pin made at 1 stays ended for good. It refers to the FakeSystem, which must
// outlive it.
class FakeSystem::Pinned : public PinnedProcess {
 public:
  Pinned(FakeSystem& system, int64_t pid)
      : m_system(system), m_pid(pid), m_generation(system.m_generation[pid]) {}
  bool Ended() override { return m_system.m_generation[m_pid] != m_generation; }
  bool Read(ProcessEntry& entry) override { return !Ended() && m_system.ReadEntry(m_pid, entry); }
  bool Kill() override {
    if (Ended()) {
      m_system.missed.push_back(m_pid);
      return false;
    }
    if (Holds(m_system.refused, m_pid)) return false;
    m_system.killed.push_back(m_pid);
    // The fork enters the table before the killed process leaves it, under the name "n" whatever
    // its parent was called.
    if (auto fork = m_system.forksOnKill.find(m_pid); fork != m_system.forksOnKill.end()) {
      m_system.Add(fork->second, "n");
    }
    // A successor wins over unkillable, and its Add raises the generation, so this pin ends
    // without a Remove.
    if (auto next = m_system.successor.find(m_pid); next != m_system.successor.end()) {
      m_system.Add(m_pid, next->second);
    } else if (!Holds(m_system.unkillable, m_pid)) {
      m_system.Remove(m_pid);
    }
    return true;
  }

 private:
  FakeSystem& m_system;
  int64_t m_pid;
  int m_generation;
};

void FakeSystem::Add(int64_t pid, const std::string& name, bool ended) {
  ++m_adds;
  // m_adds counts from 1 and this list from 0: the pid of the third Add is m_addedPids[2].
  m_addedPids.push_back(pid);
  ++m_added[name];
  ++m_generation[pid];
  m_zombies.erase(pid);
  if (ended) {
    m_living.erase(pid);
    m_zombies[pid] = name;
  } else {
    m_living[pid] = name;
  }
}

void FakeSystem::Remove(int64_t pid) {
  ++m_generation[pid];
  m_living.erase(pid);
  m_zombies.erase(pid);
}

void FakeSystem::Rename(int64_t pid, const std::string& name) {
  // Counted like an Add of the name, so that a change watch tells it; the generation stays, so
  // pins still hold. The pid must be living, since at() throws for any other.
  ++m_added[name];
  m_living.at(pid) = name;
}

int64_t FakeSystem::SteadyNs() { return m_under ? m_under->SteadyNs() : m_nowNs; }

time_t FakeSystem::WallSeconds() {
  return m_under ? m_under->WallSeconds() : static_cast<time_t>(m_nowNs / kNsPerSecond);
}

void FakeSystem::Pause(long ms) {
  pauses.push_back(ms);
  if (m_under) {
    m_under->Pause(ms);
  } else {
    m_nowNs += ms * kNsPerMs;
  }
}

std::optional<FileStamp> FakeSystem::HeartbeatStamp(const char* path) {
  return m_under ? m_under->HeartbeatStamp(path) : heartbeat;
}

HeartbeatHead FakeSystem::ReadHeartbeatHead(const char* path) {
  return m_under ? m_under->ReadHeartbeatHead(path) : HeartbeatHead{};
}

bool FakeSystem::EmptyHeartbeat(const char* path) {
  return m_under ? m_under->EmptyHeartbeat(path) : false;
}

int64_t FakeSystem::OwnPid() { return m_under ? m_under->OwnPid() : kOwnPid; }

void FakeSystem::ListProcesses(const std::function<void(const ProcessEntry&)>& each) {
  if (m_under) return m_under->ListProcesses(each);
  ProcessEntry entry;
  // ReadEntry leaves m_living as it is, so the walk stays valid; each must not remove the pid it
  // is given.
  for (const auto& [pid, name] : m_living) {
    if (ReadEntry(pid, entry)) each(entry);
  }
}

bool FakeSystem::ReadEntry(int64_t pid, ProcessEntry& entry) {
  if (m_under) return m_under->ReadEntry(pid, entry);
  const auto found = m_living.find(pid);
  if (found == m_living.end()) return false;
  entry.pid = pid;
  // Each process made under the pid starts later than the one before.
  entry.startTime = static_cast<uint64_t>(m_generation[pid]);
  const size_t length = std::min(found->second.size(), kProcessNameMax);
  std::memcpy(entry.name, found->second.data(), length);
  entry.name[length] = '\0';
  return true;
}

std::unique_ptr<PinnedProcess> FakeSystem::Pin(int64_t pid) {
  return std::make_unique<Pinned>(*this, pid);
}

void FakeSystem::ListPids(const std::function<void(int64_t)>& each) {
  ++listings;
  if (m_under) return m_under->ListPids(each);
  // Zombies are listed too, among the others in ascending pid.
  std::map<int64_t, std::string> listed = m_living;
  listed.insert(m_zombies.begin(), m_zombies.end());
  for (const auto& [pid, name] : listed) {
    if (!Holds(unmade, pid)) each(pid);
  }
}

int FakeSystem::OpenName(int64_t pid) {
  ++nameOpens;
  if (m_under) return m_under->OpenName(pid);
  if ((m_living.count(pid) == 0 && m_zombies.count(pid) == 0) || Holds(unmade, pid)) return -1;
  // Numbers only go up, so a closed name is not taken for a later one.
  m_names[m_nextName] = {pid, m_generation[pid]};
  return m_nextName++;
}

bool FakeSystem::ReadName(int name, ProcessName& read) {
  ++nameReads;
  if (m_under) return m_under->ReadName(name, read);
  const auto [pid, generation] = m_names.at(name);
  // An unchanged generation means that the pid is still in one of the two maps, so zombie is valid
  // below when living is not.
  if (m_generation[pid] != generation) return false;
  const auto living = m_living.find(pid);
  const auto zombie = m_zombies.find(pid);
  const std::string& current = living != m_living.end() ? living->second : zombie->second;
  read.size = std::min(current.size(), sizeof read.bytes);
  std::memcpy(read.bytes, current.data(), read.size);
  return true;
}

void FakeSystem::CloseName(int name) {
  if (m_under) return m_under->CloseName(name);
  m_names.erase(name);
}

size_t FakeSystem::NamesToHold() { return namesToHold; }

bool FakeSystem::ListNewPids(uint64_t from, uint64_t to, size_t most,
                             const std::function<void(int64_t)>& each) {
  if (m_under) return m_under->ListNewPids(from, to, most, each);
  // The difference is unsigned: a to below from wraps to a huge number, which an ordinary most
  // refuses.
  if (!newPidsTold || to - from > most) return false;
  // Both bounds are values of LastPid: 2 and 4 give m_addedPids[2] and m_addedPids[3], the third
  // and fourth Add.
  for (uint64_t add = from; add < to && add < m_addedPids.size(); ++add) {
    const int64_t pid = m_addedPids[add];
    if ((m_living.count(pid) != 0 || m_zombies.count(pid) != 0) && !Holds(unmade, pid)) each(pid);
  }
  return true;
}

uint64_t FakeSystem::LastPid() {
  if (m_under) return m_under->LastPid();
  return lastPidTold ? m_adds : 0;
}

std::unique_ptr<ProcessChanges> FakeSystem::WatchProcessChanges(const char* name) {
  if (m_under) return m_under->WatchProcessChanges(name);
  if (!tellsChanges) return nullptr;
  class Changes : public ProcessChanges {
   public:
    Changes(FakeSystem& system, const char* name)
        : m_system(system), m_name(name), m_seen(system.m_added[m_name]) {
      ++m_system.changeWatches;
    }
    ~Changes() override { --m_system.changeWatches; }
    bool Happened() override {
      // Takes the new count as seen while keeping the old one to compare: two Adds give true once,
      // then false until the next.
      const uint64_t seen = std::exchange(m_seen, m_system.m_added[m_name]);
      return seen != m_seen;
    }

   private:
    FakeSystem& m_system;
    std::string m_name;
    uint64_t m_seen;
  };
  return std::make_unique<Changes>(*this, name);
}

void FakeSystem::CollectEndedChildren() {
  ++collections;
  if (m_under) m_under->CollectEndedChildren();
}

void FakeSystem::CollectEndedChild(int64_t pid) {
  collected.push_back(pid);
  if (m_under) m_under->CollectEndedChild(pid);
}

Reasons FakeSystem::HeartbeatReasons() {
  return m_under ? m_under->HeartbeatReasons() : heartbeatReasons;
}

bool FakeSystem::WriteStatus(const std::string& record) {
  records.push_back(record);
  return true;
}

void FakeSystem::Warn(const std::string& line) { warnings.push_back(line); }

void FakeSystem::StartCommand(const char* command, const StartReason* reason) {
  started.emplace_back(command);
  // A null reason is still stored, as nullopt, so that one index fits started, reasons and
  // startedAtMs.
  reasons.push_back(reason ? std::optional<StartReason>(*reason) : std::nullopt);
  startedAtMs.push_back(SteadyNs() / kNsPerMs);
}

}  // namespace testing_support
