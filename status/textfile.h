#ifndef WATCHDOG_STATUS_TEXTFILE_H
#define WATCHDOG_STATUS_TEXTFILE_H

#include <string>

#include "linux/safe_path.h"

/// Opens the directory at path for writing files into it: reached by the
/// heartbeat file's walk (safe_path.h: no step from one user's directory or
/// link to another user's file), and only a directory of this process's user
/// that neither its group nor others may write. Every later access goes
/// through the descriptor, so a rename or a link put on the path afterwards
/// changes nothing. On a refusal the descriptor is -1 and why says why.
Descriptor OpenOwnedDirectory(const std::string& path, std::string& why);

/// True for a plain file name: not empty, ".", ".." nor holding a '/'.
bool PlainName(const std::string& name);

/// Replaces the file name in dir with text, mode 0644: a new file beside it
/// (never through a link: a name already there is removed first, as only this
/// user may write the directory) renamed over it, so a reader sees the old
/// text or the new, never a part. False when it could not.
bool PutFile(int dir, const std::string& name, const std::string& text);

/// The text of the regular file name in dir, at most 1 MiB, never through a
/// link and never blocking; false when there is no such file.
bool GetFile(int dir, const std::string& name, std::string& text);

#endif
