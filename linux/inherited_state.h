#ifndef WATCHDOG_LINUX_INHERITED_STATE_H
#define WATCHDOG_LINUX_INHERITED_STATE_H

/// Closes every descriptor above standard error, whatever the kernel offers:
/// close_range where it exists, else each descriptor that /proc/self/fd lists,
/// else every number below the descriptor limit. Allocates nothing, so a
/// forked child may call it.
void CloseInheritedDescriptors();

/// The same sweep, marking the descriptors close-on-exec instead of closing
/// them: for a forked child whose framework still needs its own until exec.
void MarkInheritedDescriptorsCloseOnExec();

/// Opens /dev/null on each of standard input, output and error that is
/// closed, so that no file opened later (a lock file, the heartbeat) becomes
/// one of them, of the watchdog or of a program it starts. Where one cannot
/// be filled, the process ends with status 1 and the message
/// "[Watchdog]: Fatal error: Could not open /dev/null!" (where standard
/// error is open to show it).
void FillClosedStandardStreams();

/// Puts the process in the rest of the state the watchdog relies on, before
/// any other of its code runs: no inherited descriptor beyond the standard
/// three, SIGPIPE ignored (a closed pipe on standard error must not end it),
/// and SIGCHLD at its default, unblocked.
void SettleInheritedState();

#endif
