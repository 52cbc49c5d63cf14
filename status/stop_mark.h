#ifndef WATCHDOG_STATUS_STOP_MARK_H
#define WATCHDOG_STATUS_STOP_MARK_H

#include <ctime>
#include <string>

class LinuxSystem;

// A service manager runs its stop command while the service's main process
// still runs, and also after that process has ended on its own (then
// without its pid): only the first is a stop. What runs after the end
// cannot tell the two apart. So a stop is noted first, beside the record
// (NAME.stopping, in this user's directory of records), and marked on the
// record once the watchdog has gone.

/// For the stop command: pid is the service's main process ("" once it has
/// ended). Where it is the watchdog of this user's record of watchdog (the
/// same pid and start time), notes that a stop ends it. 0 noted, or nothing
/// to note (no pid); 4 refused (why on standard error).
int NoteStopping(LinuxSystem& system, const std::string& watchdog, const std::string& pid);

/// For the command after the end: where a stop was noted for the watchdog
/// of this user's record of watchdog, and that watchdog has gone, marks the
/// record stopped at now and removes the note. 0 marked, or nothing noted;
/// 4 refused (the watchdog still runs, or the record is another watchdog's
/// now), with why on standard error.
int MarkStopped(LinuxSystem& system, const std::string& watchdog, time_t now);

#endif
