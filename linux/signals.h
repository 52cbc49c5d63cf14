#ifndef WATCHDOG_LINUX_SIGNALS_H
#define WATCHDOG_LINUX_SIGNALS_H

// Every signal disposition that the watchdog sets, for itself and for the
// programs that it starts.

/// SIGTERM ignored from here to the end of the process: only "die" ends a
/// running watchdog (or SIGKILL).
void IgnoreSigterm();

/// SIGPIPE ignored: a closed pipe on standard error must not end the
/// watchdog.
void IgnoreSigpipe();

/// SIGCHLD at its default disposition and unblocked, whatever the starter
/// left: ignored, a started program could not wait for its own children, and
/// blocked, the framework would never free what it keeps for each child.
void TakeBackSigchld();

/// For a forked child before exec: SIGTERM and SIGPIPE at their defaults,
/// SIGCHLD taken back, and no signal blocked, so that the started program
/// gets none of the watchdog's own settings. Async-signal-safe.
void RestoreSignalsForProgram();

#endif
