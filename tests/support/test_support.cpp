/*
 * Gives tests processes to look at, scratch files to work in and limits to run under, and cleans
 * up after them. Process facts come from /proc: StatLine fetches the raw line, and the state,
 * name, thread and parent lookups parse it from the last closing parenthesis. Signals go through
 * pidfds rather than bare pids, so a reused pid is not hit. EndDescendants repeats the walk that
 * Descendants makes until nothing is left, which needs AdoptOrphans to have run first. MakeDevice
 * and MissingRootPowers share the WDOG_DEVICE_NODES directory: one takes nodes out of it, the
 * other just checks that it holds some.
 */
#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>  // clone_args
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

// The generator is seeded once per process, with the pid mixed in, and later calls go on from its
// state. A length of 4 or less gives the bare prefix.
std::string UniqueName(size_t length) {
  static std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
  const char kLetters[] = "abcdefghijkmnpqrstuvwxyz23456789";
  std::string name = "wdt-";
  while (name.size() < length) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen letters over the X's in place, so it needs a writable string, and
  // m_path is copied from it only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "wdt-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken its own access to the directory away, and the removal could then not
  // list it. The error_code overloads keep a failure from throwing out of the destructor.
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(m_path, ignored);
}

// Each level is made and opened relative to the descriptor of the one above, so the kernel is
// handed a single name at a time and the whole path may pass PATH_MAX: 20 levels of 250 letters
// add 5020 characters. m_fds[0] is base and m_fds[n] is level n.
DeepDirectory::DeepDirectory(const std::string& base, int depth, size_t nameLength)
    : m_base(base), m_name(nameLength, 'd'), m_path(base) {
  m_fds.push_back(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level < depth; ++level) {
    if (mkdirat(m_fds.back(), m_name.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot make a level of " + base);
    }
    m_fds.push_back(openat(m_fds.back(), m_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    m_path += "/" + m_name;
  }
}

DeepDirectory::~DeepDirectory() {
  // Works from the deepest level up, since a directory must be empty to be removed, and through
  // the parent's descriptor, which is therefore closed one round later.
  for (size_t level = m_fds.size() - 1; level > 0; --level) {
    // closedir also closes the descriptor that fdopendir was given. The copy takes that, and
    // m_fds[level] stays usable for unlinkat.
    if (DIR* dir = fdopendir(dup(m_fds[level]))) {
      while (const dirent* entry = readdir(dir)) {
        // Skipping directories passes over "." and "..".
        if (entry->d_type != DT_DIR) unlinkat(m_fds[level], entry->d_name, 0);
      }
      closedir(dir);
    }
    close(m_fds[level]);
    unlinkat(m_fds[level - 1], m_name.c_str(), AT_REMOVEDIR);
  }
  // base itself belongs to the caller and stays.
  close(m_fds[0]);
}

// With depth 4 and the name "dd", "half" points to "dd/dd" and "deep" to "half/dd/dd", so
// following "deep" goes through "half" for the first two levels. Each target has to fit PATH_MAX
// by itself. Depth must be at least 2, as the first target would be empty otherwise, and a second
// call throws because the links exist.
std::string DeepDirectory::ShortPath() const {
  const size_t depth = m_fds.size() - 1;
  std::string first;
  std::string second = "half";
  for (size_t level = 0; level < depth; ++level) {
    std::string& half = level < depth / 2 ? first : second;
    half += (half.empty() ? "" : "/") + m_name;
  }
  if (symlink(first.c_str(), (m_base + "/half").c_str()) != 0 ||
      symlink(second.c_str(), (m_base + "/deep").c_str()) != 0) {
    throw std::runtime_error("cannot link into " + m_base);
  }
  return m_base + "/deep";
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open sets the same stream state, so this one check covers it too.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives "", the same as an empty one. Descendants relies on this for
// a process that ends before its command line is read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int PidfdOf(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Takes the result of PidfdOf unchecked, as a negative descriptor does nothing. The outcome of the
// signal is ignored, because a child that has already ended still has to be collected.
void KillAndCollect(int pidfd) {
  if (pidfd < 0) return;
  syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  siginfo_t info{};
  // ECHILD at once for a process that is not a child, or already collected.
  while (waitid(P_PIDFD, pidfd, &info, WEXITED) != 0 && errno == EINTR) {
  }
  close(pidfd);
}

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A pidfd turns readable when its process ends, which wakes poll at once. The time given is that
// of the wake-up, so for a process that ended before the call it is the time of the call. The
// deadline runs on the steady clock, so setting the wall clock does not stretch or cut the wait.
double EndTime(int pidfd, double limitSeconds) {
  pollfd ended{pidfd, POLLIN, 0};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions of a millisecond, so a deadline just passed still counts as 0 and
    // poll looks once more without blocking. A limit of 0 thus still notices a process that has
    // already ended.
    if (left.count() < 0) return 0;
    const int ready = poll(&ended, 1, static_cast<int>(left.count()));
    if (ready > 0) return WallNow();
    if (ready < 0 && errno != EINTR) return 0;
  }
}

NamedChild::NamedChild(const std::string& name) {
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    // The rename must come before the pipe is closed: the end of file is the parent's sign that
    // the name is in place.
    prctl(PR_SET_NAME, name.c_str());
    close(ready[0]);
    close(ready[1]);
    for (;;) pause();
  }
  // Nothing collects the child before this, so the pid is still its own.
  m_pidfd = PidfdOf(m_pid);
  // The child's end closes once it has renamed itself.
  close(ready[1]);
  // No byte is ever sent; read returns 0 once both copies of the writing end are closed, which is
  // why the parent closes its own first.
  char byte;
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
}

// Without sharing flags clone3 acts like fork, and exit_signal makes the result an ordinary child
// that wait can collect. Unlike NamedChild, this returns without waiting for the rename, so the
// new name may show a little later.
pid_t ChildWithPid(pid_t wanted, const std::string& name) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  if (wanted != 0) {
    // set_tid is an array with one pid for each nested pid namespace; a single element picks the
    // pid in the innermost one.
    args.set_tid = reinterpret_cast<uint64_t>(&wanted);
    args.set_tid_size = 1;
  }
  const long pid = syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    prctl(PR_SET_NAME, name.c_str());
    for (;;) pause();
  }
  return static_cast<pid_t>(pid);
}

NamedChild::~NamedChild() { KillAndCollect(m_pidfd); }

// A process that ends between the open and the read gives "" as well, since the read then fails.
std::string StatLine(pid_t pid) {
  // Relative to /proc, as the watchdog reads it: for this process's own
  // entry by its full path the user-mode emulator makes a line up.
  const int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return "";
  const int fd = openat(proc, (std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  close(proc);
  if (fd < 0) return "";
  char line[4096];
  const ssize_t length = read(fd, line, sizeof line);
  close(fd);
  return length > 0 ? std::string(line, static_cast<size_t>(length)) : "";
}

// The name may hold parentheses and spaces itself, so it runs from the first "(" to the last ")":
// "12 (a) b) S 1" gives "a) b".
std::string CommandName(pid_t pid) {
  const std::string line = StatLine(pid);
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return "";
  return line.substr(open + 1, close - open - 1);
}

char ProcessState(pid_t pid) {
  const std::string line = StatLine(pid);
  const size_t close = line.rfind(')');
  // The state letter follows the last ")" and one space.
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

bool Listed(pid_t pid) { return Exists("/proc/" + std::to_string(pid)); }

bool Running(pid_t pid) {
  const char state = ProcessState(pid);
  return state != '\0' && state != 'Z' && state != 'X';
}

bool Defunct(pid_t pid) {
  const std::string line = StatLine(pid);
  const size_t close = line.rfind(')');
  // A pid without a readable line counts as ended.
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  if (line[close + 2] != 'Z' && line[close + 2] != 'X') return false;
  // The 20th field, the threads of the group: 17 fields after the state.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // The state is field 3 and is read first, so 18 reads end on field 20. A leader that has ended
  // while one other thread runs on shows 2 there and is not defunct yet.
  for (int i = 0; i < 18 && fields >> field; ++i) {
  }
  return std::atol(field.c_str()) <= 1;
}

int MakeDevice(const std::string& path) {
  if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) return 0;
  const char* nodes = std::getenv("WDOG_DEVICE_NODES");
  // Only EPERM turns to the prepared nodes; another failure, such as a path that exists, goes back
  // with mknod's errno.
  if (errno != EPERM || nodes == nullptr) return -1;
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(nodes, failed)) {
    // Another test may take the same one first.
    if (rename(entry.path().c_str(), path.c_str()) == 0) return 0;
  }
  // The listing and the failed renames may have changed errno, so the reason mknod gave is put
  // back.
  errno = EPERM;
  return -1;
}

// Finds out by trying each operation in a scratch directory. Files are tried first, so when both
// powers are lacking only that one is reported.
std::string MissingRootPowers(bool files, bool devices) {
  const TempDir dir;
  const std::string file = dir / "file";
  WriteFile(file, "");
  if (files && lchown(file.c_str(), 65534, 65534) != 0) {
    return std::string("giving a file to another user takes root (lchown: ") + strerror(errno) +
           ")";
  }
  if (!devices || mknod((dir / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) return "";
  // Saved now, because the calls below may change errno before the message is built.
  const int made = errno;
  const char* nodes = std::getenv("WDOG_DEVICE_NODES");
  std::error_code failed;
  if (made == EPERM && nodes != nullptr &&
      std::filesystem::directory_iterator(nodes, failed) != std::filesystem::directory_iterator()) {
    return "";
  }
  return std::string("making a device node takes root (mknod: ") + strerror(made) + ")";
}

bool UnderEmulator() {
  // The emulator answers for /proc/self/exe with the emulated program's path,
  // not for this thread's entry, which names the emulator.
  std::error_code failed;
  const std::string executable =
      std::filesystem::read_symlink("/proc/thread-self/exe", failed).filename().string();
  // A match at position 0 tests for the prefix. An unreadable link gives an empty name and so
  // false.
  return executable.rfind("qemu-", 0) == 0;
}

std::vector<Descendant> Descendants() {
  struct Entry {
    pid_t pid;
    pid_t parent;
    char state;
  };
  // The whole table is read first and the tree is then walked over that one listing, rather than
  // over a /proc that changes underneath.
  std::vector<Entry> table;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Leaves out the entries that are not processes, such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string line = StatLine(pid);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;  // ended meanwhile
    std::istringstream fields(line.substr(close + 2));
    char state = '\0';
    pid_t parent = 0;
    if (fields >> state >> parent) table.push_back({pid, parent, state});
  }
  std::vector<Descendant> below;
  std::vector<pid_t> parents = {getpid()};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const Entry& entry : table) {
      if (entry.parent != parent) continue;
      // Arguments are separated by null characters, with one after the last: the trailing ones go
      // first, then the rest turn into spaces. An ended process has an empty command line.
      std::string command = ReadFile("/proc/" + std::to_string(entry.pid) + "/cmdline");
      while (!command.empty() && command.back() == '\0') command.pop_back();
      std::replace(command.begin(), command.end(), '\0', ' ');
      below.push_back({entry.pid, entry.parent, entry.state, command});
      parents.push_back(entry.pid);
    }
  }
  return below;
}

std::string Describe(const std::vector<Descendant>& processes) {
  std::string text;
  for (const Descendant& process : processes) {
    text += std::to_string(process.pid) + " (" + process.state + ") " + process.command + "\n";
  }
  return text;
}

void AdoptOrphans() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) return;
  // The user-mode emulator refuses the call; scripts/test-arm starts each
  // test program as a subreaper already (tests/arm/adopting).
  if (UnderEmulator()) return;
  throw std::runtime_error("cannot adopt orphans");
}

std::vector<Descendant> EndDescendants(double graceSeconds) {
  const auto running = [] {
    std::vector<Descendant> living;
    for (const Descendant& process : Descendants()) {
      if (process.state != 'Z') living.push_back(process);
    }
    return living;
  };
  const auto collect = [] {
    // Stops at 0, when children remain but none has ended, and at -1, when there are no children.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  };
  const auto graceEnd =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds);
  std::vector<Descendant> left;
  // Collects and lists at least once, even with a grace of 0, so left holds what outlived the
  // grace.
  for (;;) {
    collect();
    left = running();
    if (left.empty() || std::chrono::steady_clock::now() >= graceEnd) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Each round kills what the last listing showed; a process started meanwhile
  // by one of them shows in the next, below this process still: only an empty
  // listing ends it (or 10 s, for one that a signal cannot end at once).
  const auto killEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // This listing keeps zombies in, so the loop goes on until they are collected as well.
  for (std::vector<Descendant> now = Descendants();
       !now.empty() && std::chrono::steady_clock::now() < killEnd; now = Descendants()) {
    for (const Descendant& process : now) {
      // A signal does nothing for a zombie. It goes when its parent collects it, or when that
      // parent is killed and it passes to this process.
      if (process.state == 'Z') continue;
      const int pidfd = PidfdOf(process.pid);
      if (pidfd < 0) continue;
      // Pinned: a pid that passed on meanwhile would no longer be listed below.
      const std::vector<Descendant> pinned = Descendants();
      if (std::any_of(pinned.begin(), pinned.end(),
                      [&](const Descendant& p) { return p.pid == process.pid; })) {
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      }
      close(pidfd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    collect();
  }
  return left;
}

// m_fd is declared before m_watching and so is set first, as the watch needs it. Being
// non-blocking lets Opens stop when the queue is empty.
OpenWatch::OpenWatch(const std::string& path)
    : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      m_watching(inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_DONT_FOLLOW) >= 0) {}

OpenWatch::~OpenWatch() { close(m_fd); }

int OpenWatch::Opens() const {
  alignas(inotify_event) char events[4096];
  int opens = 0;
  for (ssize_t got; (got = read(m_fd, events, sizeof events)) > 0;) {
    for (const char* at = events; at < events + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      opens += (event->mask & IN_OPEN) != 0;
      // Events vary in size: len counts the name bytes that follow the fixed part.
      at += sizeof(inotify_event) + event->len;
    }
  }
  return opens;
}

bool DenySystemCalls(const std::vector<long>& calls) {
#if defined(__x86_64__)
  constexpr unsigned int kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned int kArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
  constexpr unsigned int kArchitecture = AUDIT_ARCH_ARM;
#else
  constexpr unsigned int kArchitecture = 0;  // no filter written for it
#endif
  if (kArchitecture == 0) return false;
  const auto count = static_cast<unsigned char>(calls.size());
  // For two calls, instructions 0 to 3 check the architecture and load the call number, 4 and 5
  // compare it, 6 allows and 7 denies. The match at 4 skips 2 and the one at 5 skips 1, both
  // landing on 7. A call made under another architecture is let through, since its numbers mean
  // other calls. Jump offsets have 8 bits, so calls may hold at most 255 entries.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // Each match jumps past the others and the allowing return, to the denial.
  for (unsigned char i = 0; i < count; ++i) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(calls[i]),
                              static_cast<unsigned char>(count - i), 0));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  // Without no_new_privs the kernel refuses a filter from an unprivileged process, so it is set
  // first. Neither step can be undone, and the filter binds the calling thread and what it starts
  // later, not threads already running.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace testing_support
