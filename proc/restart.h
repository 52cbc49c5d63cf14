#ifndef WATCHDOG_PROC_RESTART_H
#define WATCHDOG_PROC_RESTART_H

class System;
struct StartReason;

/// The pause after terminating the old instances, so that what they held
/// (devices, ports, files) is free before the new instance starts.
constexpr long kPauseAfterTerminationMs = 5000;

/// A restart's kill passes: a pass after the first meets what appeared while
/// the one before killed (the workers that a prefork server respawned until it
/// was killed itself). At most this many passes in all...
constexpr int kKillPassesMax = 10;
/// ...and once this long has passed since the first pass ended, no later pass
/// signals another process: a fork storm under the name cannot keep the
/// restart from going on.
constexpr long kKillPassesAfterFirstMs = 10000;

/// Kills every process named name except this one, those that appear during
/// the kill included: after each pass that signalled a process, another pass
/// over a fresh snapshot, which passes over the processes met before (one that
/// refused the signal or outlived its wait); within kKillPassesMax and
/// kKillPassesAfterFirstMs. True when the first pass found any.
bool TerminateEveryInstance(const char* name, System& system);

/// Kills every process named name (except this one, and those that appear
/// meanwhile too: TerminateEveryInstance), pauses when there was
/// any, then starts command as one program without arguments and without
/// waiting for it. The command's bytes are the program's path, whatever they
/// hold. The program starts with SIGTERM and SIGPIPE at their defaults, no
/// signal blocked, and none of the watchdog's descriptors beyond 0, 1 and 2;
/// told its reason, when there is one, in its environment.
void RestartDVR(const char* command, const char* name, System& system,
                const StartReason* reason = nullptr);

#endif
