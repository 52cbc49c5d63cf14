// A stale lock file goes; a held one, or one about to be locked, stays.
#include "linux/stale_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/locks.h"
#include "tests/support/test_support.h"

using testing_support::Exists;
using testing_support::LockingChild;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// The steady clock keeps a change of the wall time from stretching or shrinking the measured wait.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(RemoveStaleLock, RemovesOnlyWhatNoProcessHoldsOrIsAboutToLock) {
  enum class At { TheFile, ALinkToIt, ASecondNameOfIt };
  // Negative, so that neither branch below starts a child: 0 locks before the removal, more than 0
  // during it.
  constexpr int kNever = -1;
  constexpr double kFresh = kFreshLockMs / 1000.0;
  struct Case {
    const char* what;
    At at;                // what stands at the lock's path, for the file "file"
    const char* content;  // the file's
    int lockedAfterMs;    // when a child locks the file, from the start of the removal
    bool stays;
    double atLeastSeconds;  // the removal's length
    double belowSeconds;    // 0: no bound
  };
  // The last two rows bracket the wait for an empty file. A lock taken at 300 ms must end it
  // before kFresh seconds are up; with no lock it must last at least kFresh, and less than a
  // second more.
  const Case kCases[] = {
      {"unlocked, with a pid in it", At::TheFile, "12345", kNever, false, 0, 0.5},
      {"a symbolic link", At::ALinkToIt, "1\n", kNever, false, 0, 0},
      {"held", At::TheFile, "12345", 0, true, 0, 0},
      {"a second name of a held lock", At::ASecondNameOfIt, "12345", 0, false, 0, 0},
      {"empty, locked by its creator within the wait", At::TheFile, "", 300, true, 0, kFresh},
      {"empty, and nobody locked it within the wait", At::TheFile, "", kNever, false, kFresh,
       kFresh + 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir / "file";
    // Only for TheFile are both names the same path; otherwise the lock's path is a separate
    // entry, which can go while the file stays.
    const std::string lock = c.at == At::TheFile ? file : dir / "lock";
    WriteFile(file, c.content);
    if (c.at == At::ALinkToIt) {
      ASSERT_EQ(0, symlink(file.c_str(), lock.c_str()));
    } else if (c.at == At::ASecondNameOfIt) {
      ASSERT_EQ(0, link(file.c_str(), lock.c_str()));
    }
    // Declared after dir, so each round destroys the child before the directory that holds its
    // file.
    std::optional<LockingChild> child;
    if (c.lockedAfterMs == 0) {
      child.emplace(file);
      // The lock must be held before the removal starts, or the row would test an unlocked file.
      ASSERT_TRUE(child->Locked());
    } else if (c.lockedAfterMs > 0) {
      child.emplace(file, c.lockedAfterMs);
    }

    const auto start = std::chrono::steady_clock::now();
    RemoveStaleLock(lock.c_str());
    const double took = SecondsSince(start);

    EXPECT_EQ(c.stays, Exists(lock));
    if (c.at != At::TheFile) {
      EXPECT_TRUE(Exists(file)) << "another name's file was removed";
    }
    // Confirms that the delayed child did get its lock, so the file stayed for the reason the row
    // names.
    if (c.lockedAfterMs > 0) {
      EXPECT_TRUE(child->Locked());
    }
    EXPECT_GE(took, c.atLeastSeconds);
    if (c.belowSeconds > 0) {
      EXPECT_LT(took, c.belowSeconds);
    }
  }
}
