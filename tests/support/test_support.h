#ifndef WATCHDOG_TESTS_SUPPORT_TEST_SUPPORT_H
#define WATCHDOG_TESTS_SUPPORT_TEST_SUPPORT_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

/// A made-up command name that no other program on the machine bears:
/// "wdt-" and random letters, at most 15 characters as the kernel keeps them.
std::string UniqueName(size_t length = 12);

/// A directory removed with all it holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

/// Directories nested depth deep in base, each named by nameLength letters,
/// so that the path of the deepest can be longer than the kernel takes whole
/// (PATH_MAX). Removed, with the files in them, when the object goes, one
/// level at a time (a whole-path removal would fail there).
class DeepDirectory {
 public:
  DeepDirectory(const std::string& base, int depth, size_t nameLength);
  ~DeepDirectory();
  DeepDirectory(const DeepDirectory&) = delete;
  DeepDirectory& operator=(const DeepDirectory&) = delete;
  /// The deepest directory's path, from base.
  const std::string& path() const { return m_path; }
  /// The deepest directory, open: file calls relative to it reach it.
  int fd() const { return m_fds.back(); }
  /// A path of the deepest directory within PATH_MAX: two relative links
  /// that this makes in base, each to half of the way.
  std::string ShortPath() const;

 private:
  std::string m_base;
  std::string m_name;
  std::string m_path;
  std::vector<int> m_fds;  // base's and each level's
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

/// A descriptor that holds one process: a signal sent through it reaches that
/// process or nothing, never one that later gets the same pid. -1 when pid is
/// gone.
int PidfdOf(pid_t pid);
/// SIGKILLs the process that pidfd holds, collects it when it is a child of
/// this process (that one child only), and closes pidfd.
void KillAndCollect(int pidfd);
/// The wall-clock time at which the process that pidfd holds ended, waiting
/// at most limitSeconds; 0 when it did not end by then. Exact to the event,
/// not to a polling period.
double EndTime(int pidfd, double limitSeconds);
/// Seconds on the wall clock.
double WallNow();

/// A child of this process that bears name and sleeps until it is killed,
/// created under the pid wanted (any pid for 0); -1 when the kernel refuses
/// (a chosen pid takes root, and a free pid). The caller ends it.
pid_t ChildWithPid(pid_t wanted, const std::string& name);

/// A child of this process that renames itself to name and sleeps until it
/// is killed. Held by a pidfd from the start: the library under test may
/// collect it, and its pid may then pass to another process, which the
/// destructor never signals.
class NamedChild {
 public:
  explicit NamedChild(const std::string& name);
  ~NamedChild();
  NamedChild(const NamedChild&) = delete;
  NamedChild& operator=(const NamedChild&) = delete;
  pid_t pid() const { return m_pid; }
  int pidfd() const { return m_pidfd; }

 private:
  pid_t m_pid;
  int m_pidfd;
};

/// Counts the opens of the file at path (a link itself, not followed) from
/// the moment the object is made: an open for reading or writing, never a
/// look without one (O_PATH). Like opens in a row count once.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  /// False when path could not be watched (it is missing).
  bool watching() const { return m_watching; }
  /// The opens seen since the last call.
  int Opens() const;

 private:
  int m_fd;
  bool m_watching;
};

/// A process below this one (a child, a child's child, ...) as /proc lists it.
struct Descendant {
  pid_t pid;
  pid_t parent;
  char state;           // 'Z' for one that has ended and awaits collection
  std::string command;  // its command line, arguments joined by spaces
};
/// Every process below this one now, ended ones awaiting collection included,
/// each listed after its parent.
std::vector<Descendant> Descendants();
/// "pid (state) command line" for each, one a line.
std::string Describe(const std::vector<Descendant>& processes);
/// Makes this process the one that inherits every process below it whose
/// parent ends (a subreaper): nothing it starts can then leave its tree.
void AdoptOrphans();
/// Gives the processes below this one up to graceSeconds to end by
/// themselves, then SIGKILLs each one left and collects every child, until
/// none is left (this process must adopt orphans, see AdoptOrphans). Gives
/// the ones still running at the end of the grace. Only for the end of a
/// run: it collects every child, also those that another object holds.
std::vector<Descendant> EndDescendants(double graceSeconds);

/// The stat line of pid as the kernel shows it (also for this process's own
/// entry under the user-mode emulator), or "" when it is not listed.
std::string StatLine(pid_t pid);
/// The command name /proc shows for pid, or "" when it is not listed.
std::string CommandName(pid_t pid);
/// The state letter of pid in /proc, or '\0' when it is not listed.
char ProcessState(pid_t pid);
/// True when pid is listed in /proc, ended or not.
bool Listed(pid_t pid);
/// True when pid is listed and has not ended (neither a zombie nor dead).
bool Running(pid_t pid);
/// True when pid has ended as the watchdog counts an end: a zombie (or
/// listed no more) whose every thread has ended too.
bool Defunct(pid_t pid);

/// A character device node like /dev/null at path, as mknod(2) makes it
/// (0 or -1). In a user namespace, which may make no device, it moves one
/// into place from the directory that WDOG_DEVICE_NODES names, made
/// beforehand where that was allowed, on the same file system as the tests'
/// temporary directories.
int MakeDevice(const std::string& path);

/// What the tests that play another user's tricks against root need and
/// this process lacks, for their skip: with files, giving a file to user
/// 65534 (lchown); with devices, making a device node (see MakeDevice). ""
/// when it has what was asked. Root has both; another user, or root in a
/// container that drops them, has not.
std::string MissingRootPowers(bool files, bool devices);

/// True when this process runs under a user-mode emulator (its executable
/// is the emulator's), which cannot show everything a real machine does.
bool UnderEmulator();

/// Makes the system calls numbered calls fail with ENOSYS in this process
/// and in all that it starts from then on, as a kernel without them would (a
/// seccomp filter). False when no filter could be installed, or none is
/// written for this architecture.
bool DenySystemCalls(const std::vector<long>& calls);

}  // namespace testing_support

#endif
