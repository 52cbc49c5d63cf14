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

/// Puts the process in the state the watchdog relies on, before any other of
/// its code runs: /dev/null on standard input, output and error where they are
/// closed (so that no file it opens later becomes one of them), no inherited
/// descriptor beyond those three, SIGPIPE ignored (a closed pipe on standard
/// error must not end it), and SIGCHLD at its default, unblocked.
void SettleInheritedState();

#endif
