#include "linux/empty_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "linux/safe_path.h"

Emptying EmptyFile(const char* path, bool create) {
  // A refused step sets no errno, a missing or unreadable directory does.
  errno = 0;
  const std::optional<Reached> reached = Reach(path, false);
  if (!reached) return errno == 0 ? Emptying::Refused : Emptying::Failed;
  const std::optional<Entry>& file = reached->entry;
  if (!file) {
    if (!create) return Emptying::Missing;
    return Create(reached->parent, reached->name.c_str()) ? Emptying::Created : Emptying::Refused;
  }
  // A second link may be another user's file, named here by the program's
  // user where the kernel lets anyone link to what they cannot write.
  if (!S_ISREG(file->status.st_mode) || file->status.st_nlink > 1) return Emptying::Refused;
  const Descriptor writable = Reopen(*file, O_WRONLY);
  if (writable.get() < 0 || ftruncate(writable.get(), 0) != 0) return Emptying::Failed;
  return Emptying::Emptied;
}
