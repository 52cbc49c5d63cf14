#include "proc/program_watch.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>

#include "proc/find_process.h"
#include "tests/support/fake_system.h"

using testing_support::FakeSystem;

namespace {

constexpr int64_t kOwnPid = FakeSystem::kOwnPid;

// What is allocated, the large blocks that have mappings of their own among it.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

// Each row: the program found and held, then one change to the table, then a
// cycle. Whether that cycle sees the program is what a full lookup says; the
// held process spares the scan only while it still runs under the name.
TEST(ProgramWatch, HeldProcessAnswersOnlyWhileItStillRunsUnderTheName) {
  struct Case {
    const char* what;
    std::function<void(FakeSystem&)> change;
    bool seen;
    uint64_t scans;
  };
  const int64_t held = kOwnPid + 10;
  const Case kCases[] = {
      {"nothing changed", [](FakeSystem&) {}, true, 1},
      {"a second instance with a lower pid", [](FakeSystem& p) { p.Add(kOwnPid + 5, "n"); }, true,
       1},
      {"it ended", [&](FakeSystem& p) { p.Remove(held); }, false, 2},
      {"it became a zombie", [&](FakeSystem& p) { p.Add(held, "n", /*ended=*/true); }, false, 2},
      {"it changed its name", [&](FakeSystem& p) { p.Add(held, "exec'd"); }, false, 2},
      {"its pid went to another name",
       [&](FakeSystem& p) {
         p.Remove(held);
         p.Add(held, "other");
       },
       false, 2},
      {"its pid went to the same name",
       [&](FakeSystem& p) {
         p.Remove(held);
         p.Add(held, "n");
       },
       true, 2},
      {"it ended, another instance runs",
       [&](FakeSystem& p) {
         p.Remove(held);
         p.Add(kOwnPid + 20, "n");
       },
       true, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeSystem proc;
    proc.Add(held, "n");
    ProgramWatch watch("n", proc);
    ASSERT_TRUE(watch.Running());
    c.change(proc);
    EXPECT_EQ(c.seen, watch.Running());
    EXPECT_EQ(c.scans, watch.scans());
    EXPECT_EQ(c.seen, FindProcess("n", FindFirst, proc) != 0);
  }
}

TEST(ProgramWatch, NeverHoldsThisProcess) {
  FakeSystem proc;
  proc.Add(kOwnPid, "n");
  proc.Add(kOwnPid + 1, "n");
  ProgramWatch watch("n", proc);
  for (int cycle = 1; cycle <= 3; ++cycle) {
    EXPECT_FALSE(watch.Running());  // the lowest pid bearing the name is this one
    EXPECT_EQ(static_cast<uint64_t>(cycle), watch.scans());
  }
}

// A name borne by thousands of processes: the scan that finds the program
// keeps none of their entries once it has held one (528 bytes each).
TEST(ProgramWatch, KeepsNothingOfAScanOfManyProcessesOfTheName) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not the C library's, whose figures this reads";
#endif
  constexpr int kBearers = 5000;
  for (const bool tells : {true, false}) {
    SCOPED_TRACE(tells ? "the system tells changes" : "the names are held");
    FakeSystem proc;
    proc.tellsChanges = tells;
    for (int i = 1; i <= kBearers; ++i) proc.Add(kOwnPid + i, "n");
    ProgramWatch watch("n", proc);
    const size_t before = HeapInUse();
    ASSERT_TRUE(watch.Running());
    EXPECT_EQ(static_cast<size_t>(kBearers), watch.lastScanNamed());
    EXPECT_LT(HeapInUse(), before + 64 * 1024);
  }
}

// Each row: the name missing at a first scan, then one change to the table,
// then a cycle. A system that tells changes is read again only after one; a
// system that cannot tell them is read at every cycle. Either way the cycle
// says what a full lookup says, and collects the ended children.
TEST(ProgramWatch, MissingNameIsScannedAgainOnlyOnceAProcessMayHaveTakenIt) {
  struct Case {
    const char* what;
    bool tells;
    std::function<void(FakeSystem&)> change;
    bool seen;
    uint64_t scans;
  };
  const Case kCases[] = {
      {"nothing changed", true, [](FakeSystem&) {}, false, 1},
      {"a process of another name started", true,
       [](FakeSystem& p) { p.Add(kOwnPid + 30, "other"); }, false, 1},
      {"a process renamed itself to the name", true,
       [](FakeSystem& p) { p.Add(kOwnPid + 20, "n"); }, true, 2},
      {"a process ended", true, [](FakeSystem& p) { p.Remove(kOwnPid + 20); }, false, 1},
      {"the system tells nothing, nothing changed", false, [](FakeSystem&) {}, false, 2},
      {"the system tells nothing, the name appeared", false,
       [](FakeSystem& p) { p.Add(kOwnPid + 40, "n"); }, true, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeSystem proc;
    proc.tellsChanges = c.tells;
    proc.Add(kOwnPid + 20, "other");
    ProgramWatch watch("n", proc);
    ASSERT_FALSE(watch.Running());
    c.change(proc);
    const int collections = proc.collections;
    EXPECT_EQ(c.seen, watch.Running());
    EXPECT_EQ(c.scans, watch.scans());
    EXPECT_EQ(c.seen, FindProcess("n", FindFirst, proc) != 0);
    EXPECT_GT(proc.collections, collections);
    // Found, nothing more is watched.
    EXPECT_EQ(c.seen ? 0 : int{c.tells}, proc.changeWatches);
  }
}

// Known missing only after a scan that showed no process of the name and no
// change since; a change told there still makes the next cycle scan.
TEST(ProgramWatch, KnownMissingOnlyWhileNothingCouldHaveTakenTheName) {
  FakeSystem proc;
  ProgramWatch watch("n", proc);
  EXPECT_FALSE(watch.KnownMissing());  // nothing scanned yet
  ASSERT_FALSE(watch.Running());
  EXPECT_TRUE(watch.KnownMissing());
  proc.Add(kOwnPid + 20, "n");
  EXPECT_FALSE(watch.KnownMissing());
  EXPECT_FALSE(watch.KnownMissing());  // still told, not yet scanned
  EXPECT_TRUE(watch.Running());
  EXPECT_EQ(2u, watch.scans());
  EXPECT_FALSE(watch.KnownMissing());  // held

  FakeSystem blind;
  blind.tellsChanges = false;
  ProgramWatch blindWatch("n", blind);
  ASSERT_FALSE(blindWatch.Running());
  EXPECT_FALSE(blindWatch.KnownMissing());

  FakeSystem own;
  own.Add(kOwnPid, "n");
  ProgramWatch ownWatch("n", own);
  ASSERT_FALSE(ownWatch.Running());
  EXPECT_FALSE(ownWatch.KnownMissing());  // this process bears the name
}
