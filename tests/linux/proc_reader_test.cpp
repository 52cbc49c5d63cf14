#include "linux/proc_reader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Leaves the process no descriptor to open: the soft limit at the lowest
// free number.
void UseUpDescriptors() {
  const int lowestFree = dup(0);
  close(lowestFree);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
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
