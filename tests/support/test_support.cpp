#include "tests/support/test_support.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

std::string UniqueName(size_t length) {
  static std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
  const char kLetters[] = "abcdefghijkmnpqrstuvwxyz23456789";
  std::string name = "wdt-";
  while (name.size() < length) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wdt-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(m_path, ignored);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

NamedChild::NamedChild(const std::string& name) {
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    prctl(PR_SET_NAME, name.c_str());
    close(ready[0]);
    close(ready[1]);
    for (;;) pause();
  }
  // The child's end closes once it has renamed itself.
  close(ready[1]);
  char byte;
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
}

NamedChild::~NamedChild() {
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
}

namespace {

std::string StatLine(pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/stat"); }

}  // namespace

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
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

}  // namespace testing_support
