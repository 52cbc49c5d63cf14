#ifndef WATCHDOG_PROC_PAUSE_H
#define WATCHDOG_PROC_PAUSE_H

/// Sleeps for the whole of ms milliseconds. Signals (the framework's SIGCHLD
/// handler among them) cut a single sleep short; this resumes until the
/// deadline on the monotonic clock has passed.
void PauseMs(long ms);

#endif
