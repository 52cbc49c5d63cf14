#ifndef WATCHDOG_PROC_RESTART_H
#define WATCHDOG_PROC_RESTART_H

class HeldTable;
class System;
struct StartReason;

/// The pause after terminating the old instances, so that what they held
/// (devices, ports, files) is free before the new instance starts.
constexpr long kPauseAfterTerminationMs = 5000;

/// A restart's terminate passes (proc/terminate_pass.h): a pass after the
/// first meets what appeared while the one before killed (the workers that a
/// prefork server respawned until it was killed itself). At most this many
/// passes in all...
constexpr int kTerminatePassesMax = 10;
/// ...and once this long has passed since the first pass ended, no later pass
/// signals another process: a fork storm under the name cannot keep the
/// restart from going on.
constexpr long kTerminatePassesAfterFirstMs = 10000;

/// Kills every process named name except this one, those that appear during
/// the kill included: after each pass that signalled a process, another pass
/// over a fresh snapshot, which passes over the processes met before (one that
/// refused the signal or outlived its wait); within kTerminatePassesMax and
/// kTerminatePassesAfterFirstMs. True when the first pass found any. With
/// held, each pass reads the table through its names.
bool TerminateEveryInstance(const char* name, System& system, HeldTable* held = nullptr);

/// Kills every process named name (except this one, and those that appear
/// meanwhile too: TerminateEveryInstance), pauses when there was any, then
/// starts command with System::StartCommand, which says what the started
/// program gets, told its reason when there is one. With noneBearsTheName
/// (the caller knows that no process bears it: ProgramWatch::KnownMissing),
/// there is nothing to kill, and the kill pass's read of the table is not
/// made.
void RestartDVR(const char* command, const char* name, System& system,
                bool noneBearsTheName = false, const StartReason* reason = nullptr,
                HeldTable* held = nullptr);

#endif
