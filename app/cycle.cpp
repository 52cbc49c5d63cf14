/*
 * Decides, without keeping state, when a cycle fails and when failures force a restart.
 */
#include "app/cycle.h"

bool CycleFails(time_t now, time_t lastHeartbeat, time_t lastSeen) {
  const int64_t heartbeatAge = static_cast<int64_t>(now) - static_cast<int64_t>(lastHeartbeat);
  const int64_t absence = static_cast<int64_t>(now) - static_cast<int64_t>(lastSeen);
  // At now 100, a heartbeat from 40 passes, from 39 fails.
  return heartbeatAge > kHeartbeatMaxAge || absence > kAbsenceMax;
}

bool RestartDue(uint16_t failedCycles, bool restartRequested) {
  return failedCycles > kFailedCyclesTolerated || restartRequested;
}
