#ifndef WATCHDOG_APP_CYCLE_H
#define WATCHDOG_APP_CYCLE_H

#include <cstdint>
#include <ctime>

/// A heartbeat older than this many seconds fails a cycle.
constexpr int64_t kHeartbeatMaxAge = 60;
/// A watched program not seen for more than this many seconds fails a cycle.
constexpr int64_t kAbsenceMax = 15;
/// One failed cycle more than this in a row restarts the watched program.
constexpr uint16_t kFailedCyclesTolerated = 4;
/// The pause after an ordinary cycle.
constexpr long kCyclePauseMs = 1000;
/// The pause between checks while a program asked to restart exits by itself.
constexpr long kExitWaitPauseMs = 5000;
/// At most this many such pauses: 50 s for the program to exit by itself.
constexpr int kExitWaitPausesMax = 10;

/// True when the heartbeat is too old or the program has been missing too
/// long at cycle time now. Ages are signed, so a time in the future (a clock
/// set back) never fails a cycle.
bool CycleFails(time_t now, time_t lastHeartbeat, time_t lastSeen);

/// True when a cycle with this many failures in a row, or with "restart" on
/// the heartbeat file's first line, must restart the watched program.
bool RestartDue(uint16_t failedCycles, bool restartRequested);

#endif
