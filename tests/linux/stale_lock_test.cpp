// A stale lock file goes; a held one, or one about to be locked, stays.
#include "linux/stale_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "tests/support/locks.h"
#include "tests/support/test_support.h"

using testing_support::Exists;
using testing_support::LockingChild;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(RemoveStaleLock, RemovesOnlyWhatNoProcessHoldsOrIsAboutToLock) {
  TempDir dir;
  const std::string lock = dir / "lock";
  WriteFile(dir / "target", "1\n");

  auto start = std::chrono::steady_clock::now();
  WriteFile(lock, "12345");
  RemoveStaleLock(lock.c_str());
  EXPECT_FALSE(Exists(lock)) << "unlocked, with a pid in it";
  EXPECT_LT(SecondsSince(start), 0.5);

  ASSERT_EQ(0, symlink((dir / "target").c_str(), lock.c_str()));
  RemoveStaleLock(lock.c_str());
  EXPECT_FALSE(Exists(lock)) << "a symbolic link";
  EXPECT_TRUE(Exists(dir / "target"));

  WriteFile(lock, "12345");
  {
    LockingChild child(lock);
    ASSERT_TRUE(child.Locked());
    RemoveStaleLock(lock.c_str());
    EXPECT_TRUE(Exists(lock)) << "held";

    // Held, but under another name: only this name goes.
    const std::string other = dir / "other";
    ASSERT_EQ(0, rename(lock.c_str(), other.c_str()));
    ASSERT_EQ(0, link(other.c_str(), lock.c_str()));
    RemoveStaleLock(lock.c_str());
    EXPECT_FALSE(Exists(lock)) << "a second name of a held lock";
    EXPECT_TRUE(Exists(other));
    ASSERT_EQ(0, rename(other.c_str(), lock.c_str()));
  }

  // Empty: just created by a start that has not locked it yet.
  WriteFile(lock, "");
  {
    LockingChild child(lock, 300);
    start = std::chrono::steady_clock::now();
    RemoveStaleLock(lock.c_str());
    EXPECT_TRUE(Exists(lock)) << "locked by its creator within the wait";
    EXPECT_TRUE(child.Locked());
    EXPECT_LT(SecondsSince(start), kFreshLockMs / 1000.0);
  }
  start = std::chrono::steady_clock::now();
  RemoveStaleLock(lock.c_str());
  EXPECT_FALSE(Exists(lock)) << "empty, and nobody locked it within the wait";
  EXPECT_GE(SecondsSince(start), kFreshLockMs / 1000.0);
  EXPECT_LT(SecondsSince(start), kFreshLockMs / 1000.0 + 1);
}
