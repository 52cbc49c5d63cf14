#include "bench/crowd.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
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
  for (long missing = total - ProcessCount(); missing > 0; --missing) {
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      prctl(PR_SET_NAME, name.c_str());
      for (;;) pause();
    }
    m_pids.push_back(pid);
  }
  // Measurements start once every child bears its name.
  for (pid_t pid : m_pids) {
    while (CommandName(pid) != name) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Crowd::~Crowd() {
  for (pid_t pid : m_pids) kill(pid, SIGKILL);
  for (pid_t pid : m_pids) waitpid(pid, nullptr, 0);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void Pace() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

}  // namespace bench
