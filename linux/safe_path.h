#ifndef WATCHDOG_LINUX_SAFE_PATH_H
#define WATCHDOG_LINUX_SAFE_PATH_H

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

/// An open descriptor, closed when the object goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) close(m_fd);
  }
  Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

/// A file looked at, not opened: an O_PATH descriptor, which reaches neither
/// the file's contents nor a device's driver, and the status of what it holds.
struct Entry {
  Descriptor fd;
  struct stat status {};
};

/// Looks at name in the directory dir (or AT_FDCWD) with the extra open flags.
std::optional<Entry> Look(int dir, const char* name, int flags);

/// Opens the very file that entry holds, so that what was checked is what is
/// opened, whatever has since been renamed or linked; never blocks. The way
/// goes through /proc/self/fd; where that is missing, nothing is opened.
Descriptor Reopen(const Entry& entry, int access);

/// Whatever an unprivileged user's directory or link leads to could have been
/// put there by that user, so it is trusted only when it is that user's too.
bool SafeStep(uid_t from, uid_t to);

/// A directory reached safely, and the owner who vouches for what is met next
/// in it: the directory's, or that of the link whose target is resolved there.
struct Place {
  Entry dir;
  uid_t owner;
};

/// What a walk of a path reached: the directory that holds the last
/// component (after a link there, the one where its target ended), the
/// component's name in it, and the entry itself, none when nothing has that
/// name (errno then ENOENT).
struct Reached {
  Place parent;
  std::string name;
  std::optional<Entry> entry;
};

/// Resolves path one component at a time from "/" or the working directory;
/// the last component is looked at by the same rule. A step from a directory
/// or link owned by an unprivileged user to anything owned by another user
/// (root included, so also such a user's link to an absolute path) is
/// refused: the user of a directory on the path cannot point a root watchdog
/// at another file. Links on the way are followed where each step is safe, at
/// most as many as the kernel follows; a link at the last component too when
/// followLast, and is otherwise the entry reached. None on a refusal, when
/// anything but the last component is missing or no directory, and for "" or
/// a path that ends in '/'. Any length: the kernel is never given more than
/// one component. When given, refused tells whether a step was refused (and
/// not missing or unreadable: errno then says why).
std::optional<Reached> Reach(const char* path, bool followLast, bool* refused = nullptr);

/// Creates the regular file name in parent, where a file of the caller's user
/// passes the same rule; never through a link, even a dangling one. On a
/// failure errno says why, 0 for a refusal.
bool Create(const Place& parent, const char* name);

#endif
