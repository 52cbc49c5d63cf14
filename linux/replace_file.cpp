/*
 * Writes the text to a temporary file and renames it over the target as the last step, so any
 * earlier failure leaves the target untouched.
 */
#include "linux/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "linux/safe_path.h"

namespace {

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    // A write may be partial: of 10 bytes, 4 written move done to 4, and the next call offers the
    // other 6.
    done += static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

bool ReplaceFile(int dir, const std::string& name, const std::string& text, bool sync) {
  // Of this process's own: two writers of one file never write into each
  // other's temporary file.
  const std::string temporary = name + "." + std::to_string(getpid()) + ".tmp";
  // A leftover from an earlier process with this pid would make O_EXCL fail.
  unlinkat(dir, temporary.c_str(), 0);
  const Descriptor fd(openat(dir, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                             0644));
  if (fd.get() < 0) return false;
  if (fchmod(fd.get(), 0644) != 0 || !WriteAll(fd.get(), text) || (sync && fsync(fd.get()) != 0) ||
      renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    // The cleanup's unlinkat may overwrite errno.
    const int error = errno;
    unlinkat(dir, temporary.c_str(), 0);
    errno = error;
    return false;
  }
  return true;
}
