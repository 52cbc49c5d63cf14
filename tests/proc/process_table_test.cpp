/*
 * Checks the pid-ordered table by itself, then the function that fills it from a system, here a
 * fake whose processes each test adds by hand. The fill returns this process's pid and can copy
 * its name into a caller's buffer. A name passed last limits the table to the entries that bear
 * it.
 */
#include "proc/process_table.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "proc/system.h"
#include "tests/support/fake_system.h"
#include "tests/support/snapshot_rows.h"

using testing_support::FakeSystem;
using testing_support::Rows;
using testing_support::RowsOf;

namespace {

constexpr int64_t kOwnPid = FakeSystem::kOwnPid;

}  // namespace

TEST(ProcessTable, KeepsAscendingPidAndTheFirstEntryOfAPid) {
  ProcessTable table;
  table.Insert({5, "first"});
  table.Insert({3, "low"});
  table.Insert({9, "high"});
  table.Insert({5, "second"});
  const Rows expected = {{3, "low"}, {5, "first"}, {9, "high"}};
  EXPECT_EQ(expected, RowsOf(table));
}

TEST(UpdateProcessList, KeepsTheNameAskedForAndCapturesTheOwnName) {
  FakeSystem proc;
  const std::string longName(600, 'n');
  proc.Add(kOwnPid, longName);
  proc.Add(kOwnPid + 2, "other");
  proc.Add(kOwnPid - 1, "wanted");
  proc.Add(kOwnPid + 1, "wanted");

  char ownName[64] = {};
  ProcessTable table;
  EXPECT_EQ(kOwnPid, updateProcessList(table, ownName, sizeof ownName, proc));
  EXPECT_EQ(1, proc.collections);  // the ended children first
  EXPECT_EQ(4u, table.size());
  // Of the 600 characters, 63 fit into the 64 bytes, the last being the terminating zero.
  EXPECT_EQ(std::string(63, 'n'), std::string(ownName));

  // The table still holds four entries here, so the two expected below also show that a refill
  // replaces the old content.
  updateProcessList(table, nullptr, 0, proc, "wanted");
  const Rows expected = {{kOwnPid - 1, "wanted"}, {kOwnPid + 1, "wanted"}};
  EXPECT_EQ(expected, RowsOf(table));

  // A buffer of size 0 takes nothing at all.
  char untouched[8] = "keep";
  updateProcessList(table, untouched, 0, proc);
  EXPECT_STREQ("keep", untouched);
}
