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

/// The most descriptors that the watchdog holds open at once, with room to
/// spare: the standard three, the locks, the framework's wake-up pipe, the
/// process directory and one stat file, pins, the heartbeat file held and its
/// walk, the start's pipe. With fewer, a lookup or the heartbeat's read would
/// fail.
constexpr unsigned long kDescriptorsNeeded = 32;

/// Raises the soft descriptor limit to kDescriptorsNeeded where it is lower
/// and the hard limit allows, and keeps the limit the process was started
/// with for the programs it starts (see RestoreDescriptorLimit).
void RaiseDescriptorLimit();

/// True when the soft descriptor limit allows kDescriptorsNeeded.
bool HasDescriptorsNeeded();

/// The descriptor limit that the process was started with, for a forked
/// child before it execs the program it starts.
void RestoreDescriptorLimit();

/// Puts the process in the state the watchdog relies on, before any other of
/// its code runs: /dev/null on standard input, output and error where they are
/// closed (so that no file it opens later becomes one of them), no inherited
/// descriptor beyond those three, a soft descriptor limit that allows what
/// the watchdog needs where the hard limit does, SIGPIPE ignored (a closed
/// pipe on standard error must not end it), and SIGCHLD at its default,
/// unblocked.
void SettleInheritedState();

#endif
