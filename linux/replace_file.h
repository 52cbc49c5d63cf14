#ifndef WATCHDOG_LINUX_REPLACE_FILE_H
#define WATCHDOG_LINUX_REPLACE_FILE_H

#include <string>

/// Replaces the file name in the directory dir with text, mode 0644 whatever
/// the umask: a new file beside it, name.<pid>.tmp, renamed over it, so a
/// reader sees the old text or the new, never a part. The new file is never
/// opened through a link: whatever stands at its name is removed first,
/// which is sound only in a directory that no one else may write. With sync,
/// the text is on disk before the rename. False when it could not (errno
/// says why); nothing is left beside the file then.
bool ReplaceFile(int dir, const std::string& name, const std::string& text, bool sync);

#endif
