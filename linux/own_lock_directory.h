#ifndef WATCHDOG_LINUX_OWN_LOCK_DIRECTORY_H
#define WATCHDOG_LINUX_OWN_LOCK_DIRECTORY_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

/// The directory of this user's own lock, as components below "/": one that
/// only root and this user may write, so that no other user can take or
/// block a lock in it. Root's is /run/wdog-locks; another user's is
/// /run/user/<uid>/wdog-locks, which lasts only while that user's runtime
/// directory does (the login manager removes it at the last logout, unless
/// the user lingers).
std::vector<std::string> OwnLockDirectory(uid_t uid);

/// Whether a directory met on the way to the own lock keeps every other user
/// out: a directory (not a link), owned by root or by uid, that neither its
/// group nor others may write.
bool KeepsOthersOut(const struct stat& directory, uid_t uid);

/// Opens the directory reached from the directory from through components,
/// without following a link; each, from included, must keep others out. Only
/// the last component is created when it is missing, with mode 0700 whatever
/// the umask; the last one, where it is the caller's, is given back the
/// owner's rights that an odd umask took from it. -1 when the way cannot be
/// walked (errno says why) or trusted (errno 0).
int OpenOwnDirectory(const char* from, const std::vector<std::string>& components, uid_t uid);

#endif
