/*
 * Answers the calls of the supervision loop from memory: a process table in ascending pid, one
 * heartbeat file and a virtual clock, with reports to the checker along the way. Pids are reused
 * within a small range, serials never, so pins and open names hold a serial and look it up at each
 * use. A signal only marks its target and sets a time to die; the end comes with a later ReadEntry
 * or advance of time. Ending or adding a process moves table entries, so pointers to them are
 * short-lived.
 */
#include "tests/sim/world.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/first_line.h"
#include "tests/sim/checker.h"

namespace sim {

namespace {

// Pids wrap early, so that the watchdog meets reused pids all the time.
constexpr int64_t kPidFirst = 300;
constexpr int64_t kPidMax = 420;

}  // namespace

// A hold on one process by serial. Serial 0 stands for none and matches nothing, since serials
// start at 1: Kill and Read then fail and Ended is true.
class SimPin : public PinnedProcess {
 public:
  SimPin(World& world, const Process* process)
      : m_world(world), m_serial(process != nullptr ? process->serial : 0) {
    ++m_world.m_pins;
  }
  ~SimPin() override { --m_world.m_pins; }
  bool Kill() override { return m_world.Signal(m_serial); }
  bool Ended() override {
    const Process* process = m_world.Find(m_serial);
    return process == nullptr || process->ended;
  }
  // ReadEntry goes by pid and may end this process, after which a respawned worker can bear the
  // pid at once. The serial in startTime tells the two apart; entry may then hold the newcomer's
  // data although the result is false.
  bool Read(ProcessEntry& entry) override {
    const Process* process = m_world.Find(m_serial);
    // The read may end a killed process whose time has come.
    return process != nullptr && m_world.ReadEntry(process->pid, entry) &&
           entry.startTime == m_serial;
  }

 private:
  World& m_world;
  uint64_t m_serial;
};

class SimChanges : public ProcessChanges {
 public:
  SimChanges(const World& world, const char* name)
      : m_world(world), m_name(name), m_seen(world.Bearers(m_name)) {}
  bool Happened() override {
    auto now = m_world.Bearers(m_name);
    // True when some serial in now was not there at the last look; ends do not count. From {4, 9}
    // to {9} is no change, to {9, 12} is one. std::includes needs both ranges sorted, which
    // Bearers sees to.
    const bool happened = !std::includes(m_seen.begin(), m_seen.end(), now.begin(), now.end());
    m_seen = std::move(now);
    return happened;
  }

 private:
  const World& m_world;
  std::string m_name;
  std::vector<uint64_t> m_seen;
};

World::World(uint64_t seed, Checker& checker)
    : m_checker(checker), m_random(seed), m_wallOffset(1800000000) {
  std::mt19937_64 user(seed ^ 0x6e616d6573ULL);
  m_tellsChanges = std::bernoulli_distribution(0.5)(user);
  m_namesToHold = std::bernoulli_distribution(0.5)(user)
                      ? std::uniform_int_distribution<size_t>(0, 3)(user)
                      : 1000;
  m_tellsLastPid = std::bernoulli_distribution(0.7)(user);
  // A watchdog named like its program hides it whenever it has the lower pid.
  if (Chance(0.15)) {
    m_nextPid = Draw(kPidFirst, kPidMax);
    m_ownPid = Spawn(Process::Kind::Watchdog, kWatchedName, false, INT64_MAX).pid;
  } else {
    Spawn(Process::Kind::Watchdog, "wdog-sim", false, INT64_MAX).pid = kOwnPid;
    std::sort(m_processes.begin(), m_processes.end(),
              [](const Process& a, const Process& b) { return a.pid < b.pid; });
  }
  m_file.content = "alive\n";
  m_file.changedWall = WallSeconds() - Draw(0, 120);
  for (int i = 0; i < 3; ++i) SpawnDecoy(Draw(0, kHour));
  // RunSeed attaches the checker only after this constructor, yet StartProgram may reach Prefork,
  // which calls Note, so Note has to work on a checker that has no world yet.
  if (Chance(0.7)) StartProgram(Spawn(Process::Kind::Program, kWatchedName, false, 0));
  m_nextWorldMs = Draw(0, kHour);
}

// Both ends are included, and low must not exceed high. Each draw moves the generator that the
// world's events share, so a draw added, dropped or moved changes what a seed plays from there on.
int64_t World::Draw(int64_t low, int64_t high) {
  return std::uniform_int_distribution<int64_t>(low, high)(m_random);
}

bool World::Chance(double p) { return std::bernoulli_distribution(p)(m_random); }

bool World::ProgramShown() const {
  for (const Process& p : m_processes) {
    if (!p.ended && p.name == kWatchedName) return p.kind != Process::Kind::Watchdog;
  }
  return false;
}

const Process* World::FindSerial(uint64_t serial) const {
  for (const Process& p : m_processes) {
    if (p.serial == serial) return &p;
  }
  return nullptr;
}

Process* World::Find(uint64_t serial) {
  for (Process& p : m_processes) {
    if (p.serial == serial) return &p;
  }
  return nullptr;
}

Process* World::FindPid(int64_t pid) {
  for (Process& p : m_processes) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

// Takes the first free pid from m_nextPid on, going from 420 back to 300; a zombie's pid is still
// taken. With the counter at 420 and that pid in use, it tries 421, then 300. The reference
// returned lasts only until the table next gains or loses an entry.
Process& World::Spawn(Process::Kind kind, const std::string& name, bool child, int64_t nextMs) {
  int64_t pid = m_nextPid;
  while (FindPid(pid) != nullptr || pid > kPidMax) pid = pid > kPidMax ? kPidFirst : pid + 1;
  m_nextPid = pid + 1;
  Process process;
  process.pid = pid;
  process.serial = m_nextSerial++;
  process.kind = kind;
  process.name = name;
  process.child = child;
  process.nextMs = nextMs;
  const auto at = std::lower_bound(m_processes.begin(), m_processes.end(), pid,
                                   [](const Process& p, int64_t wanted) { return p.pid < wanted; });
  return *m_processes.insert(at, process);
}

void World::WrapPidCounter() { m_nextPid = kPidFirst; }

void World::End(Process& process) {
  m_checker.Note("ends", process.pid);
  const int64_t pid = process.pid;
  const bool named = process.name == kWatchedName;
  const uint64_t master = process.kind == Process::Kind::Worker ? process.master : 0;
  const bool neglected = !process.child && named && Chance(0.1);
  if (!process.child && !neglected) {
    Remove(process.serial);
    // The pid counter may have come round to this very pid: the next process
    // takes it at once, a respawned worker as well as any other.
    if (named && Chance(0.3)) m_nextPid = pid;
  } else {
    // A zombie keeps its entry and its pid. A child's reapAt stays at INT64_MAX, so it waits for a
    // collection; a neglected one goes when AdvanceTo reaches its reapAt.
    process.ended = true;
    process.endedAt = m_now;
    process.nextMs = INT64_MAX;
    process.dieAt = INT64_MAX;
    if (neglected) {
      m_checker.Note("lingers as a zombie", pid);
      process.reapAt = m_now + Draw(kSecond, 120 * kSecond);
    }
  }
  // A server replaces a worker at once, while it runs code of its own.
  const Process* server = master != 0 ? Find(master) : nullptr;
  // No worker follows when the server has ended, is killed but lingers on, or is a program that
  // has renamed itself. A supervisor needs no name check, as it never bears the watched name.
  if (server != nullptr && !server->ended && !server->killed &&
      ((server->kind == Process::Kind::Program && server->name == kWatchedName) ||
       server->kind == Process::Kind::Supervisor)) {
    SpawnWorker(master);
  }
}

void World::Remove(uint64_t serial) {
  m_processes.erase(std::remove_if(m_processes.begin(), m_processes.end(),
                                   [&](const Process& p) { return p.serial == serial; }),
                    m_processes.end());
}

bool World::Signal(uint64_t serial) {
  Process* process = Find(serial);
  if (process == nullptr || process->ended) return false;
  if (process->foreign) {
    m_checker.Refused(*process);
    return false;
  }
  m_checker.Killed(*process);
  if (process->kind == Process::Kind::Watchdog) return true;
  // Even a prompt end completes a moment later, when the next look at the
  // process finds it (see ReadEntry): after any collection that came first.
  process->killed = true;
  // An earlier end stands, and a second signal brings no delay: killed at 5000 with stubbornMs
  // 3000, the process is due at 8000, and another signal at 6000 leaves min(8000, 9000).
  process->dieAt = std::min(process->dieAt, m_now + process->stubbornMs);
  return true;
}
void World::Pause(long ms) {
  m_checker.Paused(ms);
  AdvanceTo(m_now + ms);
}

bool World::IsHeartbeatPath(const char* path) {
  if (std::strcmp(path, kHeartbeatPath) == 0) return true;
  m_checker.UnknownPath(path);
  return false;
}

std::optional<FileStamp> World::HeartbeatStamp(const char* path) {
  m_checker.StampTaken();
  if (!IsHeartbeatPath(path) || !m_file.Exists()) return std::nullopt;
  FileStamp stamp;
  stamp.device = 1;
  stamp.inode = m_file.inode;
  stamp.size = static_cast<off_t>(m_file.content.size());
  // The version goes in as nanoseconds, so two changes within one wall second still differ:
  // versions 7 and 8 give stamps 1 ns apart. After the wall clock steps back, a later stamp can be
  // the smaller one.
  stamp.modified = {m_file.changedWall, static_cast<long>(m_file.version % 1000000000)};
  stamp.changed = stamp.modified;
  return stamp;
}

HeartbeatHead World::ReadHeartbeatHead(const char* path) {
  m_checker.HeadRead();
  HeartbeatHead head;
  if (!IsHeartbeatPath(path) || !m_file.Exists()) return head;
  head.size = std::min(m_file.content.size(), sizeof head.bytes);
  std::memcpy(head.bytes, m_file.content.data(), head.size);
  return head;
}

bool World::EmptyHeartbeat(const char* path) {
  if (!IsHeartbeatPath(path)) return false;
  bool emptied = false;
  if (m_file.kind == HeartbeatFile::Kind::Regular || m_file.kind == HeartbeatFile::Kind::Missing) {
    if (m_file.kind == HeartbeatFile::Kind::Missing) m_file.inode = m_nextInode++;
    m_file.kind = HeartbeatFile::Kind::Regular;
    m_file.content.clear();
    m_file.meant = HeartbeatCommand::None;
    ++m_file.version;
    m_file.changedWall = WallSeconds();
    emptied = true;
    m_checker.FileChanged();
  }
  // True for Uncreatable, not for Kind::Missing, which has become Regular above. So success clears
  // both reasons, an uncreatable file sets the first alone and a link the second alone.
  const bool missing = m_file.kind == HeartbeatFile::Kind::Uncreatable;
  m_reasons[static_cast<size_t>(Condition::HeartbeatUncreatable)] = missing && !emptied ? EROFS : 0;
  m_reasons[static_cast<size_t>(Condition::HeartbeatUnemptiable)] =
      !missing && !emptied ? kReasonNotOneRegularFile : 0;
  m_checker.Emptied(emptied);
  return emptied;
}

// The callback runs while the table is being walked, so it must not call anything that may end or
// add a process, such as ReadEntry or Pause; ListPids works from a copy for such callers.
void World::ListProcesses(const std::function<void(const ProcessEntry&)>& each) {
  ProcessEntry entry;
  size_t named = 0;
  for (const Process& p : m_processes) {
    if (p.ended) continue;
    entry.pid = p.pid;
    entry.startTime = p.serial;
    std::memcpy(entry.name, p.name.c_str(), p.name.size() + 1);
    named += p.name == kWatchedName;
    each(entry);
  }
  m_checker.Listed(named);
}

bool World::ReadEntry(int64_t pid, ProcessEntry& entry) {
  Process* process = FindPid(pid);
  if (process != nullptr && process->killed && process->dieAt <= m_now) {
    End(*process);
    // Looked up anew, as End may have removed the process, left a zombie or let a respawned worker
    // take the pid; in the last case the newcomer's entry is read.
    process = FindPid(pid);
  }
  if (process == nullptr || process->ended) return false;
  entry.pid = pid;
  entry.startTime = process->serial;
  std::memcpy(entry.name, process->name.c_str(), process->name.size() + 1);
  return true;
}

std::unique_ptr<PinnedProcess> World::Pin(int64_t pid) {
  const Process* process = FindPid(pid);
  m_checker.Pinned(pid, process != nullptr ? process->serial : 0);
  return std::make_unique<SimPin>(*this, process);
}

uint64_t World::LastPid() {
  size_t named = 0;
  for (const Process& p : m_processes) named += !p.ended && p.name == kWatchedName;
  m_checker.Listed(named);
  // Marks are serials, not pids, which go round. With marks 12 and then 15, serials 12, 13 and 14
  // were made in between, the half-open range that ListNewPids takes. A mark that is told is never
  // 0.
  return m_tellsLastPid ? m_nextSerial : 0;
}

bool World::ListNewPids(uint64_t from, uint64_t to, size_t most,
                        const std::function<void(int64_t)>& each) {
  if (to - from > most) return false;
  std::vector<int64_t> pids;
  for (const Process& p : m_processes) {
    if (p.serial >= from && p.serial < to) pids.push_back(p.pid);
  }
  for (int64_t pid : pids) each(pid);
  return true;
}

void World::ListPids(const std::function<void(int64_t)>& each) {
  std::vector<int64_t> pids;
  for (const Process& p : m_processes) pids.push_back(p.pid);
  // Taken first: a read of an entry may end a process that was killed.
  for (int64_t pid : pids) each(pid);
}

int World::OpenName(int64_t pid) {
  const Process* process = FindPid(pid);
  if (process == nullptr) return -1;
  m_names[m_nextName] = process->serial;
  return m_nextName++;
}

bool World::ReadName(int name, ProcessName& read) {
  // A name that is closed or was never opened makes at() throw. Unlike ReadEntry, this does not
  // complete the end of a killed process, whose name stays readable until something else removes
  // it.
  const Process* process = Find(m_names.at(name));
  if (process == nullptr) return false;
  read.size = std::min(process->name.size(), sizeof read.bytes);
  std::memcpy(read.bytes, process->name.data(), read.size);
  return true;
}

void World::CloseName(int name) { m_names.erase(name); }

std::unique_ptr<ProcessChanges> World::WatchProcessChanges(const char* name) {
  if (!m_tellsChanges) return nullptr;
  return std::make_unique<SimChanges>(*this, name);
}

std::vector<uint64_t> World::Bearers(const std::string& name) const {
  std::vector<uint64_t> serials;
  for (const Process& p : m_processes) {
    if (!p.ended && p.name == name) serials.push_back(p.serial);
  }
  std::sort(serials.begin(), serials.end());
  return serials;
}

void World::CollectEndedChildren() {
  m_processes.erase(std::remove_if(m_processes.begin(), m_processes.end(),
                                   [](const Process& p) { return p.ended && p.child; }),
                    m_processes.end());
}

void World::CollectEndedChild(int64_t pid) {
  const Process* process = FindPid(pid);
  if (process != nullptr && process->ended && process->child) Remove(process->serial);
}

Reasons World::HeartbeatReasons() {
  if (m_file.Exists()) m_reasons[static_cast<size_t>(Condition::HeartbeatUncreatable)] = 0;
  return m_reasons;
}

bool World::WriteStatus(const std::string& record) {
  m_checker.StatusWritten(record);
  return true;
}

void World::Warn(const std::string& line) { m_checker.Warned(line); }

void World::StartCommand(const char* command, const StartReason* reason) {
  if (std::strcmp(command, kRestartCommand) != 0) {
    m_checker.UnknownPath(command);
    return;
  }
  m_checker.Started(reason);
  // The launcher takes up to 15 s before the program bears its name.
  const int64_t kind = Draw(0, 9);
  const int64_t delay = kind < 5   ? Draw(0, kSecond)
                        : kind < 9 ? Draw(kSecond, 15 * kSecond)
                                   : Draw(14 * kSecond, 15 * kSecond - 1);
  Spawn(Process::Kind::Launcher, "launch", true, m_now + delay);
}
}  // namespace sim
