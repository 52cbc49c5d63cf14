/*
 * Runs one supervision cycle at a time: gathers an observation, has Supervision judge it, updates
 * the status record, then pauses, restarts or ends. Changes to the record go through Set or raise
 * a flag, and WriteIfChanged turns the flags into at most one write per call.
 */
#include "app/supervision_loop.h"

#include <algorithm>

#include "core/first_line.h"
#include "proc/restart.h"
#include "proc/system.h"

// Now() in the initialiser list needs m_system, which is declared first and so is already bound.
SupervisionLoop::SupervisionLoop(System& system, const std::string& restartCommand,
                                 const std::string& heartbeatFile, const std::string& processName)
    : m_system(system),
      m_restartCommand(restartCommand),
      m_heartbeatFile(heartbeatFile),
      m_processName(processName),
      m_watch(processName, system),
      m_supervision(Now()) {
  m_record.pid = m_system.OwnPid();
  ProcessEntry own;
  if (m_system.ReadEntry(m_record.pid, own)) m_record.pidStart = own.startTime;
  m_record.started = m_system.WallSeconds();
  m_record.name = processName;
  m_record.heartbeat = heartbeatFile;
  m_record.programSince = m_record.started;
}

void SupervisionLoop::OwnLock(const std::string& where, int reason) {
  Set(m_record.ownLock, where);
  m_ownLockReason = reason;
}

int64_t SupervisionLoop::Now() { return m_system.SteadyNs() / kNsPerSecond; }

HeartbeatCommand SupervisionLoop::ReadCommand() {
  return ParseFirstLine(m_system.ReadHeartbeatHead(m_heartbeatFile.c_str()).view());
}

bool SupervisionLoop::Cycle() {
  // Taken before Running(), so that a scan made during this cycle shows as a difference below.
  const uint64_t scans = m_watch.scans();
  Observation observation;
  observation.now = Now();
  observation.wallNow = m_system.WallSeconds();
  observation.file = m_system.HeartbeatStamp(m_heartbeatFile.c_str());
  observation.running = m_watch.Running();
  observation.command = ReadCommand();
  // This and the stamp comparison come before Step, so they see the state the previous cycle left.
  const bool first = !m_supervision.started;
  const bool renewed = observation.file && (first || observation.file != m_supervision.stamp);

  const Verdict verdict = m_supervision.Step(observation);
  const bool steady = verdict == Verdict::Pause && observation.running && m_watch.scans() == scans;
  // True only on the change from unsteady to steady; later steady cycles give false again.
  m_settled = steady && !m_steady;
  m_steady = steady;
  Record(observation, renewed, first);
  switch (verdict) {
    case Verdict::Die:
      Set(m_record.ended, observation.wallNow);
      WriteIfChanged();
      return false;
    case Verdict::Pause:
      WriteIfChanged();
      m_system.Pause(kCyclePauseMs);
      return true;
    case Verdict::RestartAfterWait:
      if (!WaitForVoluntaryExit()) {
        Set(m_record.ended, m_system.WallSeconds());
        WriteIfChanged();
        return false;
      }
      break;
    case Verdict::Restart:
      break;
  }
  Restart();
  WriteIfChanged();
  m_system.Pause(kCyclePauseMs);
  return true;
}

void SupervisionLoop::Restart() {
  const bool emptied = m_system.EmptyHeartbeat(m_heartbeatFile.c_str());
  // Taken after the emptying, so that the stamp handed to Restarted already includes the
  // watchdog's own change to the file.
  const std::optional<FileStamp> afterEmptying = m_system.HeartbeatStamp(m_heartbeatFile.c_str());
  TakeConditions(m_system.HeartbeatReasons());
  // Counts the start about to happen; the record takes the number only after RestartDVR returns.
  const StartReason reason{m_supervision.cause, m_supervision.heartbeatAge, m_record.starts + 1};
  RestartDVR(m_restartCommand.c_str(), m_processName.c_str(), m_system, m_watch.KnownMissing(),
             &reason, m_watch.missingTable());
  m_supervision.Restarted(Now(), afterEmptying, emptied);
  Set(m_record.starts, reason.starts);
  ++m_record.startsBy[static_cast<size_t>(reason.cause)];
  Set(m_record.lastStart, m_system.WallSeconds());
  Set(m_record.lastCause, std::string(CauseWord(reason.cause)));
}

void SupervisionLoop::Record(const Observation& observation, bool renewed, bool first) {
  // The first cycle takes the file's own time (one dated in the future, now);
  // a later one, the time it saw the change.
  if (renewed) {
    const time_t at =
        first ? std::min(observation.wallNow, observation.file->WallTime()) : observation.wallNow;
    // Set is bypassed on purpose: a renewal alone must not raise m_changed, or it would be written
    // at once.
    m_renewalUnwritten = m_renewalUnwritten || at != m_record.renewed;
    m_record.renewed = at;
  }
  // Zero stands for no running program. The start time is compared too, so a reused pid still
  // counts as a new program.
  const int64_t pid = observation.running ? m_watch.heldPid() : 0;
  const uint64_t start = observation.running ? m_watch.heldStart() : 0;
  if (pid != m_record.programPid || start != m_record.programStart) {
    Set(m_record.programPid, pid);
    Set(m_record.programStart, start);
    Set(m_record.programSince, observation.wallNow);
  }
  TakeConditions(m_system.HeartbeatReasons());
}

void SupervisionLoop::TakeConditions(const Reasons& heartbeat) {
  Reasons reasons = heartbeat;
  reasons[static_cast<size_t>(Condition::NoOwnLock)] = m_ownLockReason;
  // m_reasons holds the previous set; equal sets leave the record and its flag alone.
  if (reasons == m_reasons) return;
  m_record.degraded.clear();
  for (size_t i = 0; i < kConditionCount; ++i) {
    const auto condition = static_cast<Condition>(i);
    if (reasons[i] == 0) continue;
    const std::string& file =
        condition == Condition::NoOwnLock ? m_record.ownLock : m_heartbeatFile;
    // Warns only when the old reason was 0; a change from one error to another updates the record
    // silently.
    if (m_reasons[i] == 0) m_system.Warn(ConditionLine(condition, file, reasons[i]));
    m_record.degraded.push_back({ConditionWord(condition), ReasonText(reasons[i])});
  }
  m_reasons = reasons;
  m_changed = true;
}

void SupervisionLoop::WriteIfChanged() {
  const int64_t now = Now();
  // With a write at 100, a renewal at 103 waits until 110, unless another change takes it along
  // sooner.
  if (!m_changed && !(m_renewalUnwritten && now - m_writtenAt >= kRenewalRecordSeconds)) return;
  m_changed = false;
  m_renewalUnwritten = false;
  m_writtenAt = now;
  m_system.WriteStatus(FormatStatus(m_record));
}

bool SupervisionLoop::WaitForVoluntaryExit() {
  // Running() is checked before each pause, so a program already gone costs no wait.
  for (int pauses = 0; pauses < kExitWaitPausesMax && m_watch.Running(); ++pauses) {
    m_system.Pause(kExitWaitPauseMs);
    if (ReadCommand() == HeartbeatCommand::Die) return false;
  }
  // Reached when the program has exited and also when the pauses ran out; the caller restarts in
  // both cases.
  return true;
}
