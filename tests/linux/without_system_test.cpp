// The forms that take no System, on real processes under made-up names.
#include "linux/without_system.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include "linux/linux_system.h"
#include "proc/find_process.h"
#include "tests/support/test_support.h"

using testing_support::NamedChild;
using testing_support::Running;
using testing_support::UniqueName;

namespace {

// Renames this process for the test's length, so that it bears a watched name.
class OwnName {
 public:
  explicit OwnName(const std::string& name) {
    prctl(PR_GET_NAME, m_saved);
    prctl(PR_SET_NAME, name.c_str());
  }
  ~OwnName() { prctl(PR_SET_NAME, m_saved); }

 private:
  char m_saved[17] = {};
};

}  // namespace

TEST(RealProcesses, OwnProcessIsNeverFoundNorKilled) {
  const std::string name = UniqueName();
  OwnName renamed(name);
  NamedChild sibling(name);
  // The scan goes up by pid and reports none when it meets this process
  // first; a pid space that has wrapped gives the sibling the lower pid.
  const pid_t first = sibling.pid() > getpid() ? 0 : sibling.pid();

  EXPECT_EQ(first, FindProcess(name.c_str(), FindFirst));
  EXPECT_EQ(first, FindProcess(nullptr, FindFirst));
  EXPECT_EQ(sibling.pid(), FindProcess(name.c_str(), TerminateAll));
  EXPECT_FALSE(Running(sibling.pid()));
  EXPECT_EQ(0, FindProcess(name.c_str(), TerminateAll));
}

TEST(RealProcesses, RenamedPidIsNotSignalled) {
  NamedChild child(UniqueName());
  LinuxSystem system;
  TerminateDVR(child.pid(), "wdt-not-its-name", system);
  EXPECT_TRUE(Running(child.pid()));
}
