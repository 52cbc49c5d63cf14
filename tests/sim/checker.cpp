#include "tests/sim/checker.h"

#include <algorithm>
#include <sstream>

#include "core/status_record.h"
#include "tests/sim/world.h"

namespace sim {

namespace {

constexpr size_t kTailSize = 40;

// The figures that doc/heartbeat.md promises, written out here and not taken from
// the code's constants: a constant changed is a promise broken, and must fail.
constexpr int64_t kPeriod = 1000;                      // a cycle a second; starts a second apart
constexpr int64_t kHeartbeatLimit = 60;                // s: a heartbeat older fails a cycle
constexpr int64_t kAbsenceLimit = 15;                  // s: a program unseen for longer fails one
constexpr int64_t kFailuresForRestart = 5;             // failed cycles in a row that restart it
constexpr int64_t kExitWaitPause = 5000;               // ms: the checks of the wait after "restart"
constexpr int64_t kExitWaitPauses = 10;                // at most: 50 s for the program to exit
constexpr int64_t kKillWaitLimit = 10000;              // ms: a kill is waited for at most this
constexpr int64_t kKillWaitPollMax = 100;              // ms: the longest pause between its polls
constexpr int64_t kPauseAfterKills = 5000;             // ms: before the start, when any was killed
constexpr int kTerminatePasses = 10;                   // at most, in one restart
constexpr int64_t kTerminatePassesAfterFirst = 10000;  // ms: later passes signal no more after it

// A cycle fails once the heartbeat's age in whole seconds, counted from the
// cycle that saw the file change (or from a start), passes kHeartbeatLimit;
// the restart comes with the fifth such cycle in a row.
constexpr int64_t kHangDeadline = (kHeartbeatLimit + kFailuresForRestart) * kPeriod;
// The same from the last cycle that saw the program, with kAbsenceLimit; a
// restart's start stands for such a cycle, at its exact time.
constexpr int64_t kVanishDeadline = (kAbsenceLimit + kFailuresForRestart) * kPeriod;
// A cycle cannot fail while the heartbeat's reference is no older than
// kHeartbeatLimit and the program's no older than kAbsenceLimit (whole
// seconds never exceed the limit then).
constexpr int64_t kHeartbeatFresh = kHeartbeatLimit * kPeriod;
constexpr int64_t kSeenRecently = kAbsenceLimit * kPeriod;
constexpr int64_t kExitWaitMax = kExitWaitPauses * kExitWaitPause;
constexpr int64_t kKillWaitMax = kKillWaitLimit + kKillWaitPollMax;

}  // namespace

void Coverage::Add(const Coverage& other) {
  starts += other.starts;
  kills += other.kills;
  killWaitsAtTheBound += other.killWaitsAtTheBound;
  killsRefused += other.killsRefused;
  killsInALaterPass += other.killsInALaterPass;
  restartLinesActedOn += other.restartLinesActedOn;
  restartsThatCouldNotEmpty += other.restartsThatCouldNotEmpty;
  exitWaitPauses += other.exitWaitPauses;
  diesAtACycle += other.diesAtACycle;
  diesDuringAWait += other.diesDuringAWait;
  killsOfAPidMetBefore += other.killsOfAPidMetBefore;
  restartsAtTheKillDeadline += other.restartsAtTheKillDeadline;
  cyclesOfANamedWatchdog += other.cyclesOfANamedWatchdog;
  heldPidsTakenByANamesake += other.heldPidsTakenByANamesake;
  heldZombies += other.heldZombies;
  statusRecords += other.statusRecords;
  conditionsSaid += other.conditionsSaid;
}

void Checker::Fail(const std::string& property, const std::string& detail) {
  if (!m_failure.empty()) return;
  std::ostringstream out;
  out << property << " at " << (m_world != nullptr ? m_world->now() : 0) << " ms: " << detail;
  m_failure = out.str();
}

void Checker::Note(const char* what, int64_t pid) {
  if (m_world == nullptr) return;  // the world's making, before it is attached
  if (!m_tail.empty()) {
    Event& last = m_tail[(m_tailNext + kTailSize - 1) % kTailSize % m_tail.size()];
    if (last.what == what && last.pid == pid) {
      last.last = m_world->now();
      ++last.repeats;
      return;
    }
  }
  const Event event{m_world->now(), what, pid, m_world->now(), 1};
  if (m_tail.size() < kTailSize) {
    m_tail.push_back(event);
  } else {
    m_tail[m_tailNext] = event;
  }
  m_tailNext = (m_tailNext + 1) % kTailSize;
}

std::string Checker::Tail() const {
  std::ostringstream out;
  const size_t first = m_tail.size() < kTailSize ? 0 : m_tailNext;
  for (size_t i = 0; i < m_tail.size(); ++i) {
    const Event& event = m_tail[(first + i) % m_tail.size()];
    out << "  " << event.at << " ms: " << event.what;
    if (event.pid != 0) out << " (pid " << event.pid << ")";
    if (event.repeats > 1) out << ", " << event.repeats << " times until " << event.last << " ms";
    out << "\n";
  }
  return out.str();
}

bool Checker::RestartLinePresent() const {
  return m_world->file().Exists() && m_world->file().meant == HeartbeatCommand::Restart;
}

bool Checker::DiePresent() const {
  return m_world->file().Exists() && m_world->file().meant == HeartbeatCommand::Die;
}

void Checker::LoopStarted(const ProgramWatch& watch) {
  const int64_t now = m_world->now();
  m_watch = &watch;
  m_scansAtWatchListing = 0;
  m_heldSerial = 0;
  m_heldPid = 0;
  m_watchScanPending = false;
  Note("watchdog starts");
  m_running = true;
  m_loopStart = now;
  m_startsInLoop = 0;
  m_lastRecord.clear();
  m_recordStarts = -1;
  m_warnedSinceRecord.clear();
  // The file's wall-clock age at start-up, never below 0, ages the heartbeat.
  int64_t age = 0;
  if (m_world->file().Exists()) {
    age = std::max<int64_t>(0, m_world->WallSeconds() - m_world->file().changedWall);
  }
  m_heartbeatRef = now - age * kPeriod;
  m_lastSeenAtTop = INT64_MIN / 2;
  m_restartMayCount = true;
  m_mayFail.clear();
  m_previousTop = now;
  TakeFile();
  FileChanged();
}

bool Checker::TakeFile() {
  const HeartbeatFile& file = m_world->file();
  const bool changed = file.Exists() && (!m_fileExisted || file.inode != m_fileInode ||
                                         file.version != m_fileVersion);
  m_fileExisted = file.Exists();
  m_fileInode = file.inode;
  m_fileVersion = file.version;
  return changed;
}

void Checker::BeforeCycle() {
  const int64_t now = m_world->now();
  for (const Process& p : m_world->processes()) {
    if (p.kind == Process::Kind::Watchdog)
      m_coverage.cyclesOfANamedWatchdog += p.name == kWatchedName;
    if (p.ended && p.child && p.endedAt < m_previousTop) {
      Fail("children-collected", "a child ended at " + std::to_string(p.endedAt) +
                                     " ms is still uncollected after a whole cycle");
    }
  }
  const bool present = m_world->ProgramShown();
  const int64_t absenceRef = std::max({m_lastSeenAtTop, m_lastStart, m_loopStart});
  if (!present && now > absenceRef + kVanishDeadline && m_lastRestartBegin < absenceRef) {
    Fail("vanish-restarted", "absent since " + std::to_string(absenceRef) + " ms, no restart");
  }
  if (TakeFile()) m_heartbeatRef = now;
  // Cycles begin with the watchdog: a file already stale then takes the
  // first five.
  const int64_t hangDeadline =
      std::max(m_heartbeatRef + kHangDeadline, m_loopStart + (kFailuresForRestart - 1) * kPeriod);
  if (now > hangDeadline && m_lastRestartBegin < m_heartbeatRef &&
      m_lastCommandWrite < m_heartbeatRef - kPeriod) {
    Fail("hang-killed", "no renewal since " + std::to_string(m_heartbeatRef) + " ms, no restart");
  }
  if (present) m_lastSeenAtTop = now;
  m_presentAtTop = present;
  m_top = now;
  // Whether this cycle may fail, by what doc/heartbeat.md counts.
  const int64_t absenceRefNow = std::max({m_lastSeenAtTop, m_lastStart, m_loopStart});
  m_mayFail.push_back(m_heartbeatRef < now - kHeartbeatFresh ||
                      absenceRefNow < now - kSeenRecently);
  if (m_mayFail.size() > kFailuresForRestart) m_mayFail.erase(m_mayFail.begin());
  // A "restart" line left in place by a restart counts again only after a
  // cycle has seen the first line without it.
  m_lineAtTop = RestartLinePresent();
  if (!m_lineAtTop) m_restartMayCount = true;
  m_armedAtTop = m_lineAtTop && m_restartMayCount;
  m_dieAtTop = DiePresent();
  m_restartBegan = false;
  m_exitWaitPauses = 0;
  m_lastWaitPauseEnd = -1;
  m_kills = 0;
}

void Checker::AfterCycle(bool goesOn) {
  EndKillWait();
  // Every cycle ends with the record as it is: a start is in it by then.
  if (m_recordStarts != static_cast<int64_t>(m_startsInLoop)) {
    Fail("status-record", "the cycle ended with no record of its start");
  }
  if (m_dieAtTop && goesOn) Fail("die-next-cycle", "\"die\" was on the first line");
  if (!goesOn && m_dieSince < 0) Fail("die-only", "the watchdog ended without \"die\"");
  if (goesOn && m_dieSince >= 0 && m_dieSince <= m_lastWaitPauseEnd) {
    Fail("die-during-wait", "\"die\" written during the wait was not obeyed");
  }
  if (goesOn && m_armedAtTop && !m_dieAtTop && !m_restartBegan) {
    Fail("restart-line-acted", "a new \"restart\" line led to no restart");
  }
  if (m_world->pins() > 1) Fail("bounded", std::to_string(m_world->pins()) + " pins held");
  if (m_world->namesOpen() != m_watch->heldNames()) {
    Fail("bounded", std::to_string(m_world->namesOpen()) + " names open, the watch holds " +
                        std::to_string(m_watch->heldNames()));
  }
  if (m_watch->lastScanNamed() > m_namedAtWatchListing) {
    Fail("bounded", "the scan kept more than the same-named processes");
  }
  if (!goesOn) {
    ++(m_dieAtTop ? m_coverage.diesAtACycle : m_coverage.diesDuringAWait);
    m_running = false;
    Note("watchdog ends");
  }
  m_previousTop = m_top;
}

void Checker::CheckDieDuringWait() {
  if (m_dieSince >= 0 && m_dieSince <= m_lastWaitPauseEnd) {
    Fail("die-during-wait", "\"die\" written during the wait was not obeyed within one pause");
  }
}

void Checker::Started(const StartReason* reason) {
  const int64_t now = m_world->now();
  Note("restart command starts");
  // The start is told why: a "restart" line that counted, else a failure; a
  // program that ran at the top of the deciding cycle was not missing.
  ++m_startsInLoop;
  if (reason == nullptr) {
    Fail("start-reason", "a start without its reason");
  } else if ((reason->cause == StartCause::Requested) != m_armedAtTop) {
    Fail("start-reason",
         std::string("a start for a new \"restart\" line told ") + CauseWord(reason->cause));
  } else if (m_presentAtTop && !m_armedAtTop && reason->cause != StartCause::Hung) {
    Fail("start-reason",
         std::string("the program ran, but the start was told ") + CauseWord(reason->cause));
  } else if (reason->starts != m_startsInLoop) {
    Fail("start-reason", "start " + std::to_string(m_startsInLoop) + " told it was start " +
                             std::to_string(reason->starts));
  }
  EndKillWait();
  m_refusedPending = false;
  CheckDieDuringWait();
  if (now - m_lastStart < kPeriod) {
    Fail("starts-apart", "two starts " + std::to_string(now - m_lastStart) + " ms apart");
  }
  if (!m_restartBegan) Fail("restart-order", "a start without the file's emptying first");
  // The kill ends with a look that finds nothing left to kill, unless the
  // passes reached their bound: what bore the name when the last kill ended
  // (those that appeared while it lasted included) and could be signalled was
  // signalled, so no old instance runs beside the new one.
  const bool bounded = m_listingsInRestart >= kTerminatePasses ||
                       (m_listingsInRestart >= 2 &&
                        m_lastKillWaitEnd >= m_secondListingAt + kTerminatePassesAfterFirst);
  m_coverage.restartsAtTheKillDeadline += bounded && m_listingsInRestart < kTerminatePasses;
  for (const Process& p : m_world->processes()) {
    if (bounded || p.ended || p.foreign || p.killed || p.name != kWatchedName ||
        p.kind == Process::Kind::Watchdog) {
      continue;
    }
    if (p.serial < std::max(m_serialAtListing, m_serialAtKillEnd)) {
      Fail("old-generation-killed",
           "pid " + std::to_string(p.pid) + " of the old generation runs beside the new one");
    }
  }
  if (m_kills > 0 && now < m_lastKillWaitEnd + kPauseAfterKills) {
    Fail("restart-pause", "started less than the pause after the last kill's wait");
  }
  if (now > m_lastRestartBegin + m_kills * kKillWaitMax + kPauseAfterKills) {
    Fail("restart-pause", "started later than the kills' waits and the pause allow");
  }
  m_lastStart = now;
  m_heartbeatRef = std::max(m_heartbeatRef, now);
  ++m_coverage.starts;
}

void Checker::Emptied(bool emptied) {
  const int64_t now = m_world->now();
  Note(emptied ? "watchdog empties the file" : "watchdog cannot empty the file");
  CheckDieDuringWait();
  if (m_restartBegan) Fail("restart-order", "two restarts in one cycle");
  m_restartBegan = true;
  TakeFile();
  if (m_armedAtTop) {
    if (now - m_top > kExitWaitMax) {
      Fail("restart-line-acted",
           "the wait after \"restart\" lasted " + std::to_string(now - m_top) + " ms");
    }
  } else if (m_mayFail.size() < kFailuresForRestart ||
             std::find(m_mayFail.begin(), m_mayFail.end(), false) != m_mayFail.end()) {
    Fail("restart-justified",
         "a restart without a new \"restart\" line, and not after five cycles that could fail");
  }
  m_mayFail.clear();
  // After an emptying, any "restart" seen later is a new one; where the file
  // could not be emptied, a cycle that saw no such line (the deciding one
  // among them) lets the next one count.
  m_restartMayCount = emptied || !m_lineAtTop;
  m_coverage.restartLinesActedOn += m_armedAtTop;
  m_coverage.restartsThatCouldNotEmpty += !emptied;
  m_lastRestartBegin = now;
  m_kills = 0;
  m_lastKillWaitEnd = -1;
  m_listingsInRestart = 0;
  m_serialAtKillEnd = 0;
  m_signalled.clear();
  m_signalledPids.clear();
}

void Checker::Paused(long ms) {
  if (m_refusedPending && ms < kPeriod) {
    Fail("refused-not-waited", "a wait after a signal that was refused");
  }
  if (ms >= kPeriod) {
    EndKillWait();
    m_refusedPending = false;
  }
  CheckDieDuringWait();
  if (ms == kExitWaitPause && !m_restartBegan) {
    ++m_exitWaitPauses;
    ++m_coverage.exitWaitPauses;
    m_lastWaitPauseEnd = m_world->now() + ms;
  }
}

void Checker::Pinned(int64_t pid, uint64_t serial) {
  if (m_killPending && pid != m_killedPid) EndKillWait();
  m_refusedPending = false;
  if (m_watchScanPending) {
    m_heldSerial = serial;
    m_heldPid = pid;
  }
  m_watchScanPending = false;
}

void Checker::StampTaken() {
  m_inWatchWindow = m_watch != nullptr;
  m_scansAtStamp = m_watch != nullptr ? m_watch->scans() : 0;
  m_heldSerialAtStamp = m_heldSerial;
  m_heldPidAtStamp = m_heldPid;
}

// The held process answers for the program, without a scan, only while it
// runs under the name: once it has ended, a process that has taken its pid
// (of the name or not) is no proof, and the table must be read.
void Checker::HeadRead() {
  if (!m_inWatchWindow) return;
  m_inWatchWindow = false;
  const Process* held = m_world->FindSerial(m_heldSerialAtStamp);
  const bool heldRuns = held != nullptr && !held->ended && held->name == kWatchedName;
  if (m_watch->scans() == m_scansAtStamp) {
    if (m_heldSerialAtStamp != 0 && !heldRuns) {
      Fail("held-process", "the program was seen in pid " + std::to_string(m_heldPidAtStamp) +
                               " without a scan, though the process held there has " +
                               (held == nullptr || held->ended ? "ended" : "another name"));
    }
    return;
  }
  if (m_heldSerialAtStamp == 0 || heldRuns) return;
  m_coverage.heldZombies += held != nullptr && held->ended;
  for (const Process& p : m_world->processes()) {
    m_coverage.heldPidsTakenByANamesake += p.pid == m_heldPidAtStamp && !p.ended &&
                                           p.name == kWatchedName &&
                                           p.serial != m_heldSerialAtStamp;
  }
}

void Checker::SignalledOnce(const Process& process) {
  if (std::find(m_signalled.begin(), m_signalled.end(), process.serial) != m_signalled.end()) {
    Fail("met-once", "pid " + std::to_string(process.pid) + " signalled twice in one restart");
  }
  m_signalled.push_back(process.serial);
}

void Checker::Refused(const Process& process) {
  Note("the watchdog's signal is refused", process.pid);
  EndKillWait();
  SignalledOnce(process);
  m_refusedPending = true;
  ++m_coverage.killsRefused;
}

void Checker::Killed(const Process& process) {
  Note("watchdog kills", process.pid);
  EndKillWait();
  SignalledOnce(process);
  if (process.kind == Process::Kind::Watchdog) Fail("signal-name", "the watchdog signalled itself");
  // Once 10 s have passed since the first pass ended (when the second
  // listed the table), no later pass signals.
  if (m_restartBegan && m_listingsInRestart >= 2 &&
      m_world->now() >= m_secondListingAt + kTerminatePassesAfterFirst) {
    Fail("kill-passes-bounded", "pid " + std::to_string(process.pid) + " signalled " +
                                    std::to_string(m_world->now() - m_secondListingAt) +
                                    " ms after the first pass ended");
  }
  if (m_restartBegan && std::find(m_signalledPids.begin(), m_signalledPids.end(), process.pid) !=
                            m_signalledPids.end()) {
    ++m_coverage.killsOfAPidMetBefore;
  }
  m_signalledPids.push_back(process.pid);
  if (process.name != kWatchedName) {
    Fail("signal-name", "signalled pid " + std::to_string(process.pid) + " named " + process.name);
  }
  ++m_kills;
  ++m_coverage.kills;
  m_coverage.killsInALaterPass += m_restartBegan && m_listingsInRestart >= 2;
  m_killPending = true;
  m_killAt = m_world->now();
  m_killedPid = process.pid;
  m_killedSerial = process.serial;
}

void Checker::EndKillWait() {
  if (!m_killPending) return;
  m_killPending = false;
  const int64_t now = m_world->now();
  bool listed = false;
  // A zombie has ended: only its parent can take it out of the table.
  for (const Process& p : m_world->processes()) {
    listed = listed || (p.serial == m_killedSerial && !p.ended);
  }
  m_coverage.killWaitsAtTheBound += listed;
  if (listed && now - m_killAt < kKillWaitLimit) {
    Fail("kill-wait-end",
         "the wait for pid " + std::to_string(m_killedPid) + " ended while it was still listed");
  }
  m_lastKillWaitEnd = now;
  m_serialAtKillEnd = m_world->nextSerial();
}

void Checker::Listed(size_t named) {
  m_serialAtListing = m_world->nextSerial();
  if (m_restartBegan && ++m_listingsInRestart == 2) m_secondListingAt = m_world->now();
  if (m_restartBegan && m_listingsInRestart > kTerminatePasses) {
    Fail("kill-passes-bounded", "more than " + std::to_string(kTerminatePasses) + " kill passes");
  }
  m_watchScanPending = false;
  // A listing made while the watch scans fills its snapshot; a restart's
  // listing fills one of its own.
  if (m_watch != nullptr && m_watch->scans() != m_scansAtWatchListing) {
    m_scansAtWatchListing = m_watch->scans();
    m_namedAtWatchListing = named;
    m_watchScanPending = true;
    m_heldSerial = 0;
    m_heldPid = 0;
  }
}

void Checker::StatusWritten(const std::string& record) {
  Note("status record written");
  ++m_coverage.statusRecords;
  if (record == m_lastRecord)
    Fail("status-on-change", "the record was written with nothing changed");
  const std::optional<StatusRecord> written = ParseStatus(record);
  const std::optional<StatusRecord> before = ParseStatus(m_lastRecord);
  if (!written) {
    Fail("status-record", "a record that does not read back: " + record);
    return;
  }
  if (written->starts != m_startsInLoop) {
    Fail("status-record", "the record says " + std::to_string(written->starts) + " starts, not " +
                              std::to_string(m_startsInLoop));
  }
  // A condition new to the record was said on standard error since the last
  // record; one that it held already was not said again.
  const auto held = [](const std::optional<StatusRecord>& r, const std::string& word) {
    if (!r) return false;
    for (const Degraded& d : r->degraded) {
      if (d.condition == word) return true;
    }
    return false;
  };
  const auto said = [&](const std::string& word) {
    const char* phrase = word == "heartbeat-uncreatable"   ? "cannot be created"
                         : word == "heartbeat-unemptiable" ? "cannot be emptied"
                                                           : word.c_str();
    for (const std::string& line : m_warnedSinceRecord) {
      if (line.find(phrase) != std::string::npos) return true;
    }
    return false;
  };
  for (const Degraded& d : written->degraded) {
    if (!held(before, d.condition) && !said(d.condition)) {
      Fail("said-once", d.condition + " entered the record unsaid");
    }
    if (held(before, d.condition) && said(d.condition)) {
      Fail("said-once", d.condition + " was said again while it lasted");
    }
  }
  m_warnedSinceRecord.clear();
  m_lastRecord = record;
  m_recordStarts = static_cast<int64_t>(written->starts);
}

void Checker::Warned(const std::string& line) {
  Note("a condition said");
  ++m_coverage.conditionsSaid;
  m_warnedSinceRecord.push_back(line);
}

void Checker::UnknownPath(const char* path) {
  Fail("paths", std::string("asked about ") + path + ", which the world does not hold");
}

void Checker::Renewed() { Note("file renewed"); }

void Checker::CommandWritten(HeartbeatCommand command) {
  Note(command == HeartbeatCommand::Die ? "\"die\" written" : "\"restart\" written");
  m_lastCommandWrite = m_world->now();
}

void Checker::FileChanged() {
  if (!DiePresent()) {
    m_dieSince = -1;
  } else if (m_dieSince < 0) {
    m_dieSince = m_world->now();
  }
}

}  // namespace sim
