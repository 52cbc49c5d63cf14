#include "proc/held_table.h"

#include <gtest/gtest.h>

#include <functional>

#include "proc/find_process.h"
#include "proc/program_watch.h"
#include "tests/support/fake_system.h"

using testing_support::FakeSystem;

namespace {

constexpr int64_t kOwnPid = FakeSystem::kOwnPid;

}  // namespace

// Each row: a table without the name read through held names (once, or until
// the lookups read the held names alone), then one change, then a lookup. It
// finds what a full lookup finds; a name is opened again only for a process
// that the last lookup did not hold, and what is open is exactly what the
// table holds.
TEST(HeldTable, FindsWhatAFullLookupFinds) {
  struct Case {
    const char* what;
    std::function<void(FakeSystem&)> change;
    int64_t found;
    size_t held;     // after the second lookup
    uint64_t opens;  // in the second lookup
  };
  const int64_t a = kOwnPid + 10;
  const int64_t b = kOwnPid + 20;
  const Case kCases[] = {
      {"nothing changed", [](FakeSystem&) {}, 0, 3, 0},
      {"a held process renamed itself to the name", [&](FakeSystem& p) { p.Rename(b, "n"); }, b, 3,
       0},
      {"a held process renamed itself to another name",
       [&](FakeSystem& p) { p.Rename(b, "other"); }, 0, 3, 0},
      {"a held process ended", [&](FakeSystem& p) { p.Remove(b); }, 0, 2, 0},
      {"its pid went to a process of the name",
       [&](FakeSystem& p) {
         p.Remove(b);
         p.Add(b, "n");
       },
       b, 3, 1},
      {"its pid went to a process of another name",
       [&](FakeSystem& p) {
         p.Remove(b);
         p.Add(b, "x");
       },
       0, 3, 1},
      {"a process of the name started", [&](FakeSystem& p) { p.Add(b + 5, "n"); }, b + 5, 4, 1},
      {"one of another name started, below the held ones",
       [&](FakeSystem& p) { p.Add(a - 5, "x"); }, 0, 4, 1},
      {"a process of the name ended, not yet collected",
       [&](FakeSystem& p) { p.Add(b + 5, "n", /*ended=*/true); }, 0, 4, 1},
      {"a held process became a zombie of the name",
       [&](FakeSystem& p) { p.Add(b, "n", /*ended=*/true); }, 0, 3, 1},
      {"this process took the name", [](FakeSystem& p) { p.Rename(kOwnPid, "n"); }, 0, 3, 0},
      {"this process and a later one took it",
       [&](FakeSystem& p) {
         p.Rename(kOwnPid, "n");
         p.Rename(b, "n");
       },
       0, 3, 0},
      {"an earlier one and this process took it",
       [&](FakeSystem& p) {
         p.Rename(kOwnPid, "n");
         p.Add(kOwnPid - 1, "n");
       },
       kOwnPid - 1, 4, 1},
  };
  for (const bool still : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(still ? "held names alone" : "after one listing");
      FakeSystem proc;
      proc.Add(kOwnPid, "wdog");
      proc.Add(a, "x");
      proc.Add(b, "y");
      HeldTable table(proc);
      ProcessTable snapshot;
      for (int lookup = 0; lookup < (still ? 3 : 1); ++lookup) {
        ASSERT_EQ(0, FindProcess("n", snapshot, table));
      }
      ASSERT_EQ(3u, table.held());
      c.change(proc);
      const uint64_t opens = proc.nameOpens;
      EXPECT_EQ(c.found, FindProcess("n", snapshot, table));
      EXPECT_EQ(FindProcess("n", FindFirst, proc), c.found);
      EXPECT_EQ(c.held, table.held());
      EXPECT_EQ(c.held, proc.namesOpen());
      EXPECT_EQ(c.opens, proc.nameOpens - opens);
      table.Release();
      EXPECT_EQ(0u, proc.namesOpen());
    }
  }
}

// The listing is taken only where the pids given since cannot be told, or a
// process is not held: at the first two lookups (the second covers what was
// made after the first's pid was given), and wherever the system tells no
// pid or no new pids, or the limit leaves some process out.
TEST(HeldTable, ListsOnlyWhereTheNewPidsCannotBeTold) {
  struct Case {
    const char* what;
    bool lastPid;
    bool newPids;
    size_t hold;
    uint64_t listings;  // over the six lookups
  };
  const Case kCases[] = {
      {"both told", true, true, 1000, 2},
      {"no last pid", false, true, 1000, 6},
      {"no new pids", true, false, 1000, 6},
      {"not every process held", true, true, 2, 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeSystem proc;
    proc.lastPidTold = c.lastPid;
    proc.newPidsTold = c.newPids;
    proc.namesToHold = c.hold;
    for (int64_t pid = 2000; pid < 2003; ++pid) proc.Add(pid, "x");
    HeldTable table(proc);
    ProcessTable snapshot;
    EXPECT_EQ(0, FindProcess("n", snapshot, table));
    EXPECT_EQ(0, FindProcess("n", snapshot, table));
    EXPECT_EQ(0, FindProcess("n", snapshot, table));
    proc.Rename(2001, "n");
    EXPECT_EQ(2001, FindProcess("n", snapshot, table));
    proc.Rename(2001, "x");
    proc.Add(1999, "n");
    EXPECT_EQ(1999, FindProcess("n", snapshot, table));
    proc.Remove(1999);
    proc.Remove(2002);
    EXPECT_EQ(0, FindProcess("n", snapshot, table));
    EXPECT_EQ(c.listings, proc.listings);
    EXPECT_EQ(std::min<size_t>(c.hold, 2), proc.namesOpen());
  }
}

// A process is made a little after its pid is given: one not yet there when
// a lookup looks is met by the next, though no pid was given in between.
TEST(HeldTable, MeetsAProcessMadeAfterItsPidWasLookedAt) {
  FakeSystem proc;
  for (int64_t pid = 2000; pid < 2003; ++pid) proc.Add(pid, "x");
  HeldTable table(proc);
  ProcessTable snapshot;
  for (int lookup = 0; lookup < 3; ++lookup) ASSERT_EQ(0, FindProcess("n", snapshot, table));
  proc.Add(2003, "n");
  proc.unmade.push_back(2003);
  EXPECT_EQ(0, FindProcess("n", snapshot, table));
  proc.unmade.clear();
  EXPECT_EQ(2003, FindProcess("n", snapshot, table));
  EXPECT_EQ(2u, proc.listings);
}

// One made later than the marks cover (its forking thread starved between
// giving the pid and making the process) is met by the listing that comes
// at least every tenth lookup.
TEST(HeldTable, MeetsAProcessMadeLaterThanTheMarksCoverWithinTenLookups) {
  FakeSystem proc;
  for (int64_t pid = 2000; pid < 2003; ++pid) proc.Add(pid, "x");
  HeldTable table(proc);
  ProcessTable snapshot;
  for (int lookup = 0; lookup < 3; ++lookup) ASSERT_EQ(0, FindProcess("n", snapshot, table));
  proc.Add(2003, "n");
  proc.unmade.push_back(2003);
  for (int lookup = 0; lookup < 3; ++lookup) ASSERT_EQ(0, FindProcess("n", snapshot, table));
  proc.unmade.clear();
  int lookups = 1;
  while (FindProcess("n", snapshot, table) != 2003 && lookups < 20) ++lookups;
  EXPECT_LE(lookups, 10) << "a process made late was met only after " << lookups << " lookups";
}

// Beyond what may be held, names are opened, read and closed at every
// lookup, and a process among them is found as well as a held one.
TEST(HeldTable, HoldsNoMoreThanAllowedAndReadsTheRestEachTime) {
  FakeSystem proc;
  proc.namesToHold = 2;
  for (int64_t pid = 2000; pid < 2005; ++pid) proc.Add(pid, "x");
  HeldTable table(proc);
  ProcessTable snapshot;
  for (int lookup = 0; lookup < 3; ++lookup) {
    const uint64_t opens = proc.nameOpens;
    EXPECT_EQ(0, FindProcess("n", snapshot, table));
    EXPECT_EQ(2u, table.held());
    EXPECT_EQ(2u, proc.namesOpen());
    EXPECT_EQ(lookup == 0 ? 5u : 3u, proc.nameOpens - opens);
  }
  proc.Rename(2004, "n");
  EXPECT_EQ(2004, FindProcess("n", snapshot, table));
  proc.Rename(2004, "x");
  proc.Rename(2000, "n");
  EXPECT_EQ(2000, FindProcess("n", snapshot, table));
  proc.namesToHold = 0;
  EXPECT_EQ(2000, FindProcess("n", snapshot, table));
  EXPECT_EQ(2u, proc.namesOpen());  // what was held stays while it reads
}

// The watch holds names only while the name is missing and no change can be
// told, and gives them all up once the program is found, and at its end.
TEST(HeldTable, WatchReleasesTheNamesOnceTheProgramIsFound) {
  FakeSystem proc;
  proc.tellsChanges = false;
  for (int64_t pid = 2000; pid < 2010; ++pid) proc.Add(pid, "x");
  {
    ProgramWatch watch("n", proc);
    ASSERT_FALSE(watch.Running());
    ASSERT_FALSE(watch.Running());
    EXPECT_EQ(10u, watch.heldNames());
    EXPECT_EQ(10u, proc.namesOpen());
    proc.Rename(2005, "n");
    EXPECT_TRUE(watch.Running());
    EXPECT_EQ(0u, watch.heldNames());
    EXPECT_EQ(0u, proc.namesOpen());
    const uint64_t reads = proc.nameReads;
    EXPECT_TRUE(watch.Running());  // the held process answers
    EXPECT_EQ(reads, proc.nameReads);
    proc.Remove(2005);
    EXPECT_FALSE(watch.Running());
    EXPECT_EQ(9u, proc.namesOpen());
  }
  EXPECT_EQ(0u, proc.namesOpen());

  // Where changes are told, the table is read whole, nothing held.
  FakeSystem told;
  told.Add(2000, "x");
  ProgramWatch watch("n", told);
  ASSERT_FALSE(watch.Running());
  told.Add(2001, "n");
  ASSERT_TRUE(watch.Running());
  EXPECT_EQ(0u, told.nameOpens);
}
