/*
 * Judges cycle by cycle whether the watched program is left alone, restarted or no longer watched.
 * Step moves the two time references forward from what was observed, counts failed cycles in a row
 * and picks the verdict and its cause. After carrying out a restart the caller must report it
 * through Restarted, or the old references and failure count stay in force.
 */
#include "core/supervision.h"

#include <algorithm>

time_t FileStamp::WallTime() const { return std::max(modified.tv_sec, changed.tv_sec); }

bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

bool CycleFails(int64_t now, int64_t lastHeartbeat, int64_t lastSeen) {
  // Both limits are still allowed: a heartbeat 60 seconds old passes, one of 61 fails.
  return now - lastHeartbeat > kHeartbeatMaxAge || now - lastSeen > kAbsenceMax;
}

bool RestartDue(uint16_t failedCycles, bool restartRequested) {
  return failedCycles > kFailedCyclesTolerated || restartRequested;
}

const char* CauseWord(StartCause cause) {
  switch (cause) {
    case StartCause::Absent:
      return "absent";
    case StartCause::Vanished:
      return "vanished";
    case StartCause::Hung:
      return "hung";
    case StartCause::Requested:
      return "requested";
  }
  return "absent";
}

Verdict Supervision::Step(const Observation& observation) {
  if (!started) {
    started = true;
    if (observation.file) {
      // A file 100 seconds old at steady time 1000 puts the reference at 900, which fails this
      // cycle at once. A file time in the future counts as age 0.
      const int64_t age = static_cast<int64_t>(observation.wallNow) - observation.file->WallTime();
      lastHeartbeat = observation.now - std::max<int64_t>(age, 0);
    }
  } else if (observation.file && observation.file != stamp) {
    lastHeartbeat = observation.now;
  }
  stamp = observation.file;
  if (observation.running) {
    lastSeen = observation.now;
    seen = true;
  }
  // A single good cycle clears the count.
  failedCycles = CycleFails(observation.now, lastHeartbeat, lastSeen) ? failedCycles + 1 : 0;

  restartLineShown = observation.command == HeartbeatCommand::Restart;
  if (!restartLineShown) restartLineSpent = false;
  // Tested before the failures, so "die" wins even when a restart is due.
  if (observation.command == HeartbeatCommand::Die) return Verdict::Die;
  const bool requested = restartLineShown && !restartLineSpent;
  if (!RestartDue(failedCycles, requested)) return Verdict::Pause;
  heartbeatAge = std::max<int64_t>(observation.now - lastHeartbeat, 0);
  // A program that is missing cannot renew its file: its absence is the cause.
  if (requested) {
    cause = StartCause::Requested;
  } else if (observation.now - lastSeen > kAbsenceMax) {
    // Restarted sets seen, so a program that never appears after a start counts as vanished, not
    // absent.
    cause = seen ? StartCause::Vanished : StartCause::Absent;
  } else {
    cause = StartCause::Hung;
  }
  return requested ? Verdict::RestartAfterWait : Verdict::Restart;
}

void Supervision::Restarted(int64_t startedAt, const std::optional<FileStamp>& afterEmptying,
                            bool emptied) {
  // The steady clock never goes back, so the restart is the later time.
  lastHeartbeat = startedAt;
  lastSeen = startedAt;
  failedCycles = 0;
  seen = true;
  stamp = afterEmptying;
  // Once emptied, any "restart" seen later was written after the restart.
  restartLineSpent = !emptied && restartLineShown;
}
