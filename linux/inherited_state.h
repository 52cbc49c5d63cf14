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

/// SIGCHLD at its default disposition and unblocked, whatever the starter
/// left: ignored, a started program could not wait for its own children, and
/// blocked, the framework would never free what it keeps for each child.
void TakeBackSigchld();

#endif
