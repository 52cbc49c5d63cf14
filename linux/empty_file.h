#ifndef WATCHDOG_LINUX_EMPTY_FILE_H
#define WATCHDOG_LINUX_EMPTY_FILE_H

/// What EmptyFile did.
enum class Emptying {
  Emptied,
  Created,
  Missing,  ///< nothing at the last component, and nothing made
  Refused,  ///< what was reached may not be emptied; nothing was opened
  Failed,   ///< no way to the file, or the emptying itself failed: errno says why
};

/// Empties the regular file that path names, reached by the walk of
/// safe_path.h with a link at the last component never followed; with
/// create, makes it where nothing has that name (in a directory of root's or
/// of the caller's user only). Refused: a link, anything but a regular file,
/// a file of more than one link, and a walk that a directory or link of
/// another user would have turned elsewhere. Never blocks, never writes
/// through a link.
Emptying EmptyFile(const char* path, bool create);

#endif
