#include "linux/proc_reader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

namespace {

rlimit g_given{};

void GiveBackDescriptors() { setrlimit(RLIMIT_NOFILE, &g_given); }

// Leaves the process no descriptor to open: the soft limit at the lowest
// free number. Given back at exit, before a leak checker's own handler runs
// (handlers run last registered first), which needs descriptors of its own.
void UseUpDescriptors() {
  const int lowestFree = dup(0);
  close(lowestFree);
  getrlimit(RLIMIT_NOFILE, &g_given);
  std::atexit(GiveBackDescriptors);
  rlimit limit = g_given;
  limit.rlim_cur = static_cast<rlim_t>(lowestFree);
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

// A process that runs must never be read as gone because its stat file could
// not be opened: a lookup would then start a second copy of the program.
TEST(ProcReaderDeathTest, NoDescriptorLeftForAStatFileEndsWithTheFatalMessage) {
  EXPECT_EXIT(
      {
        UseUpDescriptors();
        ProcessEntry entry;
        PeekProcessEntry(getpid(), entry);
        _exit(0);
      },
      testing::ExitedWithCode(1), "Fatal error: Could not open /proc!");
}
