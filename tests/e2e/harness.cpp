#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/locks.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace e2e {

using testing_support::ReadFile;
using testing_support::UniqueName;
using testing_support::WriteFile;

namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::istringstream in(ReadFile(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<double> Stamps(const std::string& path) {
  std::vector<double> stamps;
  for (const std::string& line : Lines(path)) stamps.push_back(std::stod(line));
  return stamps;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const std::string& change : changes) {
    const std::string key = change.substr(0, change.find('='));
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& e) {
                               return e.compare(0, key.size() + 1, key + "=") == 0;
                             }),
              env.end());
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

// Whatever a test started ends with it. The test process adopts orphans, so
// that a launcher or program whose watchdog was killed stays in its tree;
// after each test (its objects gone) whatever is still below it was left
// running by mistake: it is ended, and named as a failure of the run.
std::string& LeftRunning() {
  static std::string left;
  return left;
}

class EndWhatATestLeft : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& test) override {
    // A moment for what ends by itself once the test's processes have gone
    // (a tracer whose process was killed).
    const auto left = testing_support::EndDescendants(1.0);
    if (!left.empty()) {
      LeftRunning() += std::string(test.test_suite_name()) + "." + test.name() +
                       " left running:\n" + testing_support::Describe(left);
    }
  }
};

class NothingLeftRunning : public testing::Environment {
  void SetUp() override { testing_support::AdoptOrphans(); }
  void TearDown() override {
    if (!LeftRunning().empty()) ADD_FAILURE() << LeftRunning();
  }
};

[[maybe_unused]] const bool kNothingLeftRunning = [] {
  // Both are owned by the framework from here.
  testing::AddGlobalTestEnvironment(new NothingLeftRunning);
  testing::UnitTest::GetInstance()->listeners().Append(new EndWhatATestLeft);
  return true;
}();

}  // namespace

double Now() { return testing_support::WallNow(); }

double WallOfBootTicks(double ticks) {
  timespec boot;
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const double bootNow = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK)) + (Now() - bootNow);
}

double StartOf(pid_t pid) {
  const std::string line = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // The start time is the 22nd field, the 20th after the name.
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  return fields ? WallOfBootTicks(std::stod(field)) : 0;
}

double RunnableTime(pid_t pid) {
  // "time on a CPU, time waiting on a run queue, time slices", in ns.
  std::istringstream fields(ReadFile("/proc/" + std::to_string(pid) + "/schedstat"));
  double running = 0;
  double waiting = 0;
  return fields >> running >> waiting ? (running + waiting) / 1e9 : 0;
}

double EndOf(pid_t pid, Seconds limit) {
  const int pidfd = testing_support::PidfdOf(pid);
  if (pidfd < 0) return 0;
  const double ended = testing_support::EndTime(pidfd, limit.count());
  close(pidfd);
  return ended;
}

std::string CopyWatchdog(const std::string& dir) {
  // No dot in the name: the framework's application name drops an extension.
  const std::string path = dir + "/wdx" + UniqueName(12).substr(4);
  std::filesystem::copy_file(WATCHDOG_BINARY, path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

Process::Process(const std::vector<std::string>& argv, const std::string& outputPath,
                 const std::vector<std::string>& env, const InChild& inChild)
    : m_outputPath(outputPath) {
  std::vector<std::string> environment = Environment(env);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    close(in);
    close(out);
    if (inChild) inChild();
    execve(argv.front().c_str(), args.data(), envp.data());
    _exit(127);
  }
  m_pidfd = testing_support::PidfdOf(m_pid);
}

Process::~Process() { Kill(); }

std::optional<int> Process::WaitExit(Seconds limit) {
  WaitFor(limit, [&] {
    if (m_status) return true;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return m_status.has_value();
  });
  return m_status;
}

bool Process::Running() { return !WaitExit(Seconds(0)); }

void Process::Kill() {
  if (m_pidfd < 0) return;
  if (!m_status) m_status = 128 + SIGKILL;
  testing_support::KillAndCollect(m_pidfd);
  m_pidfd = -1;
}

std::string Process::Output() const { return ReadFile(m_outputPath); }

Watchdog::Watchdog(const std::string& dir, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const InChild& inChild)
    : Watchdog(CopyWatchdog(dir), dir, args, env, inChild) {}

Watchdog::Watchdog(const Watchdog& first, const std::vector<std::string>& args)
    : Watchdog(first.m_executable, std::filesystem::path(first.m_executable).parent_path(), args,
               {}, {}) {}

Watchdog::Watchdog(const std::string& executable, const std::string& dir,
                   const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const InChild& inChild)
    : Process(
          [&] {
            std::vector<std::string> argv = {executable};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
          }(),
          dir + "/" + UniqueName(10) + ".out", env, inChild),
      m_executable(executable) {}

Watchdog::~Watchdog() {
  Kill();
  // A killed watchdog leaves its lock behind; the name is this test's alone.
  unlink(LockPath().c_str());
  unlink(OwnLockPath().c_str());
  unlink(StatusPath().c_str());
}

std::string Watchdog::StatusPathOf(const std::string& executable) {
  const std::string directory = geteuid() == 0
                                    ? "/run/wdog-status"
                                    : "/run/user/" + std::to_string(geteuid()) + "/wdog-status";
  return directory + "/" + std::filesystem::path(executable).filename().string() + ".status";
}

std::string Watchdog::LockPathOf(const std::string& executable) {
  const passwd* user = getpwuid(geteuid());
  return "/dev/shm/" + std::filesystem::path(executable).filename().string() +
         (user != nullptr ? user->pw_name : "");
}

std::string Watchdog::OwnLockPathOf(const std::string& executable) {
  const std::string directory =
      geteuid() == 0 ? "/run/wdog-locks" : "/run/user/" + std::to_string(geteuid()) + "/wdog-locks";
  return directory + "/" + std::filesystem::path(LockPathOf(executable)).filename().string();
}

std::vector<std::string> WithoutLeakCheck() {
  if (const char* asan = getenv("ASAN_OPTIONS")) {
    return {std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0"};
  }
  return {};
}

std::string NoRuntimeDirectory() {
  if (geteuid() == 0) return "";
  const std::string directory = "/run/user/" + std::to_string(geteuid());
  struct stat st {};
  if (stat(directory.c_str(), &st) == 0 || errno != ENOENT) return "";
  return "no runtime directory " + directory +
         " (the login manager makes it at login; su and a chroot do not), so no status record "
         "and no own lock";
}

std::string Watchdog::OutputBesideTheRuntimeDirectory() const {
  std::string output = Output();
  if (NoRuntimeDirectory().empty()) return output;
  const std::string line =
      "[Watchdog]: no own lock at " + OwnLockPath() + ": No such file or directory\n";
  if (const size_t at = output.find(line); at != std::string::npos) output.erase(at, line.size());
  return output;
}

bool Watchdog::WaitUntilLocked() const {
  return WaitFor(kStartupLimit, [&] { return testing_support::HoldsLock(pid(), LockPath()); });
}

bool Watchdog::WaitUntilIgnoring(int signal) const {
  return WaitFor(kStartupLimit, [&] { return Ignores(pid(), signal); });
}

Watched::Watched(const std::string& dir, const Options& options)
    : name(options.nameStem +
           UniqueName(options.nameLength - options.nameStem.size() + 4).substr(4)),
      control(dir),
      heartbeat(options.heartbeat.empty() ? dir + "/heartbeat" : options.heartbeat),
      m_port(options.port) {
  // Instances that a launcher leaves behind are given to the test, which can
  // then collect them, and end them all (see the destructor).
  testing_support::AdoptOrphans();
  m_binary = dir + "/" + name;
  std::filesystem::copy_file(SAMPLE_PROGRAM, m_binary);
  std::filesystem::permissions(m_binary, std::filesystem::perms::owner_all);

  const std::string launcherDir = options.launcherDir.empty() ? dir : options.launcherDir;
  std::filesystem::create_directories(launcherDir);
  launcher = launcherDir + "/launch";
  std::string run = Quoted(m_binary) + " " + Quoted(heartbeat) + " " + Quoted(control);
  if (!options.port.empty()) run += " " + options.port;
  std::ostringstream script;
  // The start is the launcher's start time from its stat line (the 22nd
  // field, the 20th after the name): the watchdog's fork, not the shell's
  // first command, which a loaded machine may delay by seconds.
  script << "#!/bin/sh\n"
         << "echo $# >> " << Quoted(control + "/arguments") << "\n"
         << "echo \"${WDOG_REASON-} ${WDOG_HEARTBEAT_AGE-} ${WDOG_STARTS-}\" >> "
         << Quoted(control + "/causes") << "\n"
         << "read -r stat < /proc/$$/stat\n"
         << "set -- ${stat##*) }\n"
         << "echo \"${20}\" >> " << Quoted(control + "/starts") << "\n";
  if (options.launcherDelay > 0) script << "sleep " << options.launcherDelay << "\n";
  if (options.launch == Launch::Exec) {
    script << "exec " << run << "\n";
  } else {
    script << run << " &\n";
    if (options.launcherWaitsForRelease) {
      script << "while [ ! -e " << Quoted(control + "/release") << " ]; do sleep 0.02; done\n";
    }
    script << "date +%s.%N >> " << Quoted(control + "/launcher-ends") << "\n";
  }
  WriteFile(launcher, script.str());
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
}

Watched::~Watched() {
  // A launcher that was under way when its watchdog was killed may still
  // start an instance, and under load it may take long to (the pids file
  // shows an instance only once its own code runs: waiting for the file to
  // stay quiet left instances running after their directory was gone). All
  // of them stay below this process, which adopts orphans, and at each step
  // bear a mark of this program in /proc: the launcher's path in the command
  // line (a launcher; a fork of it or of a watchdog before the exec), the
  // binary as its executable (an instance, from the moment its exec
  // replaces the memory, when the command line is still empty for a while),
  // or the name. So one listing that shows none of them is the end of them.
  Release();
  const auto ours = [&](pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    if (std::filesystem::read_symlink(proc + "/exe", error) == m_binary) return true;
    const std::string command = ReadFile(proc + "/cmdline");
    return command.find(launcher) != std::string::npos ||
           command.find(m_binary) != std::string::npos || testing_support::CommandName(pid) == name;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (bool found = true; found && std::chrono::steady_clock::now() < deadline;) {
    found = false;
    for (const testing_support::Descendant& process : testing_support::Descendants()) {
      // Pinned first: if it is still ours after that, the pidfd holds this
      // very process, and a pid that passed on is never signalled.
      const int pidfd = testing_support::PidfdOf(process.pid);
      if (pidfd < 0) continue;
      if (!ours(process.pid)) {
        close(pidfd);
      } else if (process.state == 'Z') {
        // An ended one left to this process: collect it, if it is a child.
        siginfo_t info{};
        waitid(P_PIDFD, pidfd, &info, WEXITED | WNOHANG);
        close(pidfd);
      } else {
        found = true;
        testing_support::KillAndCollect(pidfd);
      }
    }
    if (found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

pid_t Watched::StartDirectly() {
  const size_t before = Pids().size();
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    execl(m_binary.c_str(), m_binary.c_str(), heartbeat.c_str(), control.c_str(),
          m_port.empty() ? nullptr : m_port.c_str(), nullptr);
    _exit(127);
  }
  WaitFor(kStartupLimit, [&] { return Pids().size() > before; });
  return pid;
}

std::vector<pid_t> Watched::Pids() const {
  std::vector<pid_t> pids;
  for (const std::string& line : Lines(control + "/pids")) pids.push_back(std::stoi(line));
  return pids;
}

std::vector<pid_t> Watched::Running() const {
  std::vector<pid_t> running;
  for (pid_t pid : Pids()) {
    if (Alive(pid, name)) running.push_back(pid);
  }
  return running;
}

std::vector<double> Watched::Starts() const {
  std::vector<double> starts;
  for (const double ticks : Stamps(control + "/starts")) starts.push_back(WallOfBootTicks(ticks));
  return starts;
}
std::vector<double> Watched::LauncherEnds() const { return Stamps(control + "/launcher-ends"); }

std::vector<int> Watched::LauncherArguments() const {
  std::vector<int> counts;
  for (const std::string& line : Lines(control + "/arguments")) counts.push_back(std::stoi(line));
  return counts;
}

std::vector<std::string> Watched::Causes() const { return Lines(control + "/causes"); }

size_t Watched::Bound() const { return Lines(control + "/bound").size(); }
size_t Watched::BindFailures() const { return Lines(control + "/bind-failed").size(); }
void Watched::Release() const { WriteFile(control + "/release", ""); }

void Watched::Hang(pid_t pid) const { WriteFile(control + "/hang-" + std::to_string(pid), ""); }
void Watched::Exit(pid_t pid) const { WriteFile(control + "/exit-" + std::to_string(pid), ""); }

bool Alive(pid_t pid, const std::string& name) {
  const char state = testing_support::ProcessState(pid);
  return state != '\0' && state != 'Z' && state != 'X' &&
         testing_support::CommandName(pid) == name.substr(0, 15);
}

bool Ignores(pid_t pid, int signal) {
  const std::string mask = StatusField(pid, "SigIgn");
  return !mask.empty() && (std::stoull(mask, nullptr, 16) >> (signal - 1) & 1) != 0;
}

std::string StatusField(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      const size_t value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

std::vector<std::string> Descriptors(pid_t pid) {
  std::vector<std::string> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(entry.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

int ListenOnLoopback(std::string& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = std::to_string(ntohs(address.sin_port));
  return fd;
}

std::string Cmdline(pid_t pid) {
  std::string line = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

std::string StartTicks(pid_t pid) {
  const std::string stat = testing_support::StatLine(pid);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

std::vector<pid_t> Matching(const std::function<bool(pid_t)>& matches) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const char state = testing_support::ProcessState(pid);
    if (state != '\0' && state != 'Z' && state != 'X' && matches(pid)) pids.push_back(pid);
  }
  return pids;
}

Leftovers::Leftovers(std::function<bool(pid_t)> matches) : m_matches(std::move(matches)) {
  testing_support::AdoptOrphans();
}

Leftovers::~Leftovers() {
  for (int quietRounds = 0; quietRounds < 3;) {
    bool found = false;
    std::vector<testing_support::Descendant> ending;  // parents come first in the listing
    for (const testing_support::Descendant& process : testing_support::Descendants()) {
      if (process.state == 'Z') continue;
      if (m_matches(process.pid) ||
          std::any_of(ending.begin(), ending.end(), [&](const testing_support::Descendant& e) {
            return e.pid == process.parent;
          })) {
        ending.push_back(process);
      }
    }
    for (const testing_support::Descendant& process : ending) {
      const int pidfd = testing_support::PidfdOf(process.pid);
      if (pidfd < 0) continue;
      // Pinned: with the parent listed, or this process adopting it since,
      // it is still the one listed.
      const pid_t parent = std::atoi(StatusField(process.pid, "PPid").c_str());
      if (parent != process.parent && parent != getpid()) {
        close(pidfd);
        continue;
      }
      testing_support::KillAndCollect(pidfd);
      found = true;
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    quietRounds = found ? 0 : quietRounds + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string InstallExamples(const std::string& dir, const std::string& settings) {
  std::filesystem::create_directories(dir);
  for (const char* script : {"wdog-launch", "wdog-check"}) {
    std::filesystem::copy_file(std::string(EXAMPLES_DIR) + "/" + script, dir + "/" + script);
  }
  // The launcher's metrics go through wdog-status, beside it as in the package.
  std::filesystem::copy_file(STATUS_BINARY, dir + "/wdog-status");
  WriteFile(dir + "/wdog-launch.conf", settings);
  return dir + "/wdog-launch";
}

}  // namespace e2e
