// A restart on the running kernel, against a server that respawns its
// workers while it is being killed.
#include <gtest/gtest.h>
#include <linux/sched.h>  // clone_args
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "linux/linux_system.h"
#include "proc/restart.h"
#include "tests/support/test_support.h"

using testing_support::ChildWithPid;
using testing_support::CommandName;
using testing_support::EndTime;
using testing_support::KillAndCollect;
using testing_support::Listed;
using testing_support::PidfdOf;
using testing_support::Running;
using testing_support::UniqueName;

namespace {

// The living processes that bear name, in ascending pid.
std::vector<pid_t> Bearing(const std::string& name) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string file = entry.path().filename().string();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(file);
    if (Running(pid) && CommandName(pid) == name) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Starts program with its arguments under the highest free pid, above every
// pid that the kernel gives otherwise until its counter wraps; -1 when the
// kernel gives no chosen pid here.
pid_t StartAboveAll(const char* program, const std::string& first, const std::string& second) {
  pid_t highest = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> highest;
  for (pid_t wanted = highest - 1; wanted > highest - 1000; --wanted) {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uint64_t>(&wanted);
    args.set_tid_size = 1;
    const long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
      execl(program, program, first.c_str(), second.c_str(), nullptr);
      _exit(127);
    }
    if (pid > 0) return static_cast<pid_t>(pid);
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Kills, by pid and after the server, what the test started under its
// unique name, however the test ended.
class NameCleaner {
 public:
  NameCleaner(const std::string& name, pid_t server)
      : m_name(name), m_server(server), m_serverFd(PidfdOf(server)) {}
  ~NameCleaner() {
    if (m_serverFd >= 0) KillAndCollect(m_serverFd);
    for (int round = 0; round < 50; ++round) {
      const std::vector<pid_t> left = Bearing(m_name);
      if (left.empty()) break;
      for (pid_t pid : left) {
        const int pidfd = PidfdOf(pid);
        if (pidfd < 0) continue;
        if (CommandName(pid) == m_name) {
          KillAndCollect(pidfd);
        } else {
          close(pidfd);
        }
      }
    }
    waitpid(m_server, nullptr, WNOHANG);
  }

 private:
  std::string m_name;
  pid_t m_server;
  int m_serverFd;
};

// The running kernel, but the kill of the process at trigger first starts a
// child named name under pid reused (free by then: the pass has collected
// the process it met there) and waits until it bears the name: a newcomer
// under the pid of a process met before, there before the next pass looks.
class NewcomerOnKill : public System {
 public:
  NewcomerOnKill(pid_t trigger, pid_t reused, const std::string& name)
      : m_trigger(trigger), m_reused(reused), m_name(name) {}
  ~NewcomerOnKill() override { KillAndCollect(m_newcomerFd); }
  pid_t newcomer() const { return m_newcomer; }

  int64_t SteadyNs() override { return m_real.SteadyNs(); }
  time_t WallSeconds() override { return m_real.WallSeconds(); }
  void Pause(long ms) override { m_real.Pause(ms); }
  std::optional<FileStamp> HeartbeatStamp(const char* path) override {
    return m_real.HeartbeatStamp(path);
  }
  HeartbeatHead ReadHeartbeatHead(const char* path) override {
    return m_real.ReadHeartbeatHead(path);
  }
  bool EmptyHeartbeat(const char* path) override { return m_real.EmptyHeartbeat(path); }
  int64_t OwnPid() override { return m_real.OwnPid(); }
  void ListProcesses(const std::function<void(const ProcessEntry&)>& each) override {
    m_real.ListProcesses(each);
  }
  bool ReadEntry(int64_t pid, ProcessEntry& entry) override { return m_real.ReadEntry(pid, entry); }
  void ListPids(const std::function<void(int64_t)>& each) override { m_real.ListPids(each); }
  int OpenName(int64_t pid) override { return m_real.OpenName(pid); }
  bool ReadName(int name, ProcessName& read) override { return m_real.ReadName(name, read); }
  void CloseName(int name) override { m_real.CloseName(name); }
  size_t NamesToHold() override { return m_real.NamesToHold(); }
  uint64_t LastPid() override { return m_real.LastPid(); }
  bool ListNewPids(uint64_t from, uint64_t to, size_t most,
                   const std::function<void(int64_t)>& each) override {
    return m_real.ListNewPids(from, to, most, each);
  }
  std::unique_ptr<PinnedProcess> Pin(int64_t pid) override {
    std::unique_ptr<PinnedProcess> real = m_real.Pin(pid);
    if (pid != m_trigger) return real;
    return std::make_unique<Trigger>(*this, std::move(real));
  }
  void CollectEndedChildren() override { m_real.CollectEndedChildren(); }
  void CollectEndedChild(int64_t pid) override { m_real.CollectEndedChild(pid); }
  void StartCommand(const char* command, const StartReason* reason) override {
    m_real.StartCommand(command, reason);
  }
  Reasons HeartbeatReasons() override { return m_real.HeartbeatReasons(); }
  bool WriteStatus(const std::string& record) override { return m_real.WriteStatus(record); }
  void Warn(const std::string& line) override { m_real.Warn(line); }
  std::unique_ptr<ProcessChanges> WatchProcessChanges(const char* name) override {
    return m_real.WatchProcessChanges(name);
  }

 private:
  class Trigger : public PinnedProcess {
   public:
    Trigger(NewcomerOnKill& system, std::unique_ptr<PinnedProcess> real)
        : m_system(system), m_real(std::move(real)) {}
    bool Kill() override {
      m_system.StartNewcomer();
      return m_real->Kill();
    }
    bool Ended() override { return m_real->Ended(); }
    bool Read(ProcessEntry& entry) override { return m_real->Read(entry); }

   private:
    NewcomerOnKill& m_system;
    std::unique_ptr<PinnedProcess> m_real;
  };

  void StartNewcomer() {
    if (m_newcomer != 0) return;
    m_newcomer = ChildWithPid(m_reused, m_name);
    m_newcomerFd = m_newcomer > 0 ? PidfdOf(m_newcomer) : -1;
    for (int i = 0; i < 400 && m_newcomer > 0 && CommandName(m_newcomer) != m_name; ++i) {
      usleep(5000);
    }
  }

  LinuxSystem m_real;
  pid_t m_trigger;
  pid_t m_reused;
  std::string m_name;
  pid_t m_newcomer = 0;
  int m_newcomerFd = -1;
};

}  // namespace

// A prefork server whose pid is above its workers' (as once the pid counter
// has wrapped) respawns each worker that the kill meets before it. After the
// restart, nothing of that generation bears the name: neither the workers it
// started with nor those it respawned while it was being killed.
TEST(RealProcesses, RestartLeavesNoWorkerOfAPreforkServerWhosePidIsAboveTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "choosing a pid takes root";
  if (testing_support::UnderEmulator()) {
    GTEST_SKIP() << "the user-mode emulator does not provide clone3, which chooses the pid";
  }
  constexpr size_t kWorkers = 20;
  const std::string name = UniqueName();
  const pid_t server = StartAboveAll(PREFORK_SERVER, name, std::to_string(kWorkers));
  if (server < 0) GTEST_SKIP() << "the kernel gives no chosen pid here: " << errno;
  NameCleaner cleaner(name, server);
  for (int i = 0; i < 400 && Bearing(name).size() < kWorkers + 1; ++i) usleep(5000);
  const std::vector<pid_t> before = Bearing(name);
  ASSERT_EQ(kWorkers + 1, before.size());
  ASSERT_EQ(server, before.back()) << "a worker's pid is above the server's";
  std::vector<int> old;
  for (pid_t pid : before) old.push_back(PidfdOf(pid));

  struct NoStart : LinuxSystem {
    void StartCommand(const char*, const StartReason*) override { ++starts; }
    int starts = 0;
  } system;
  RestartDVR("/nonexistent/wdt-launch", name.c_str(), system);

  EXPECT_EQ(1, system.starts);
  const std::vector<pid_t> left = Bearing(name);
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the old generation still run, "
                            << "the lowest " << left.front();
  for (size_t i = 0; i < old.size(); ++i) {
    SCOPED_TRACE(before[i]);
    EXPECT_NE(0, EndTime(old[i], 0)) << "an old process outlived the restart";
    close(old[i]);
  }
}

// A process that the first pass killed has gone, and a new one under the
// name takes its pid before the next pass: told apart by its start time, it
// is met for the first time, killed and collected.
TEST(RealProcesses, ANewProcessUnderThePidOfOneKilledBeforeIsKilledToo) {
  if (geteuid() != 0) GTEST_SKIP() << "choosing a pid takes root";
  if (testing_support::UnderEmulator()) {
    GTEST_SKIP() << "the user-mode emulator does not provide clone3, which chooses the pid";
  }
  const std::string name = UniqueName();
  const pid_t first = ChildWithPid(0, name);
  ASSERT_GT(first, 0) << "clone3: " << errno;
  const int firstFd = PidfdOf(first);
  const pid_t second = ChildWithPid(0, name);
  const int secondFd = PidfdOf(second);
  for (int i = 0; i < 200 && Bearing(name).size() < 2; ++i) usleep(5000);
  if (second < first) {
    KillAndCollect(firstFd);
    KillAndCollect(secondFd);
    GTEST_SKIP() << "the pid counter wrapped between the two children";
  }
  NewcomerOnKill system(second, first, name);

  EXPECT_TRUE(TerminateEveryInstance(name.c_str(), system));
  ASSERT_EQ(first, system.newcomer()) << "the kernel gave no chosen pid here: " << errno;
  EXPECT_EQ(std::vector<pid_t>{}, Bearing(name)) << "the newcomer outlived the passes";
  EXPECT_FALSE(Listed(first)) << "killed but not collected";
  KillAndCollect(firstFd);
  KillAndCollect(secondFd);
}
