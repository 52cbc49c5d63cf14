#include "bench/crowd.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace bench {

namespace {

std::string CommandName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::string AbsentName() {
  std::mt19937 random(std::random_device{}());
  std::string name = "wdt-absent-";
  while (name.size() < 15) name += static_cast<char>('a' + random() % 26);
  return name;
}

long ProcessCount() {
  long count = 0;
  if (DIR* dir = opendir("/proc")) {
    while (const dirent* entry = readdir(dir))
      count += entry->d_name[0] >= '0' && entry->d_name[0] <= '9';
    closedir(dir);
  }
  return count;
}

Crowd::Crowd(long total) {
  const std::string name = "wdt-crowd-" + AbsentName().substr(11);
  // The holder is one. A table already past the total still gets one
  // member, the process that a benchmark looks up.
  const long missing = std::max(1L, total - ProcessCount() - 1);
  int report[2];
  if (pipe(report) != 0) std::abort();
  // The crowd are the holder's children, not the measured process's: a
  // lookup collects an ended child of its own first, and the watchdog has
  // one or two children, not thousands.
  m_holder = fork();
  if (m_holder == 0) {
    close(report[0]);
    for (long i = 0; i < missing; ++i) {
      const pid_t pid = fork();
      if (pid < 0) break;
      if (pid == 0) {
        close(report[1]);
        prctl(PR_SET_NAME, name.c_str());
        for (;;) pause();
      }
      if (write(report[1], &pid, sizeof pid) != sizeof pid) break;
    }
    close(report[1]);
    // Collects each child once it is killed, then ends.
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    _exit(0);
  }
  close(report[1]);
  for (pid_t pid; read(report[0], &pid, sizeof pid) == sizeof pid;) m_pids.push_back(pid);
  close(report[0]);
  // Measurements start once every child bears its name.
  for (pid_t pid : m_pids) {
    while (CommandName(pid) != name) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Crowd::~Crowd() {
  // Each pid is still its child's: only the holder collects them, and only
  // once they are killed.
  for (pid_t pid : m_pids) kill(pid, SIGKILL);
  waitpid(m_holder, nullptr, 0);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void Pace() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

}  // namespace bench
