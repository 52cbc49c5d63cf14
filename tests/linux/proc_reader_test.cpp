// The process table read from a directory laid out like /proc: each
// "process" only a stat file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "linux/linux_system.h"
#include "linux/proc_reader.h"
#include "linux/without_system.h"
#include "tests/support/snapshot_rows.h"
#include "tests/support/test_support.h"

using testing_support::Rows;
using testing_support::RowsOf;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

class ProcTree {
 public:
  const char* root() const { return m_root.path().c_str(); }
  void Add(int64_t pid, const std::string& name, char state = 'S') {
    AddRaw(std::to_string(pid), std::to_string(pid) + " (" + name + ") " + state + " 1 1 1");
  }
  void AddRaw(const std::string& entry, const std::string& statLine) {
    std::filesystem::create_directories(m_root / entry);
    WriteFile(m_root / entry + "/stat", statLine);
  }

 private:
  TempDir m_root;
};

}  // namespace

TEST(LinuxSystem, ListsOnlyLivingProcessesWithReadableStatLines) {
  ProcTree proc;
  proc.Add(300, "my prog");
  proc.Add(100, "a)b");
  proc.Add(200, "zombie", 'Z');
  proc.Add(201, "dead", 'X');
  proc.AddRaw("400", "400 (garbage");
  proc.AddRaw("77", "78 (pid from the line) S 1");  // the pid comes from the line
  std::filesystem::create_directories(proc.root() + std::string("/500"));  // no stat
  proc.AddRaw("self", "600 (self) S 1");                                   // not a process entry
  proc.AddRaw("sys", "601 (sys) S 1");

  ProcessTable table;
  EXPECT_EQ(getpid(), updateProcessList(table, nullptr, 0, proc.root()));
  const Rows expected = {{78, "pid from the line"}, {100, "a)b"}, {300, "my prog"}};
  EXPECT_EQ(expected, RowsOf(table));
}

TEST(LinuxSystem, ReadsOneEntryByItsPidAndBoundsItsName) {
  ProcTree proc;
  proc.Add(100, std::string(600, 'n'));
  proc.Add(101, "zombie", 'Z');
  proc.AddRaw("77", "78 (pid from the line) S 1");
  LinuxSystem system(proc.root());
  ProcessEntry entry;
  ASSERT_TRUE(system.ReadEntry(100, entry));
  EXPECT_EQ(100, entry.pid);
  EXPECT_EQ(std::string(kProcessNameMax, 'n'), entry.name);
  EXPECT_FALSE(system.ReadEntry(101, entry));  // ended
  EXPECT_FALSE(system.ReadEntry(77, entry));   // the line names another pid
  EXPECT_FALSE(system.ReadEntry(102, entry));  // not listed
}

// Where the kernel has no pidfds, a pin names its process by the start time
// read under the same root as the table.
TEST(StartTimeOf, ReadsTheStatLineUnderTheReadersRoot) {
  ProcTree proc;
  std::string fields = "4242 (n) S";
  for (int field = 4; field <= 21; ++field) fields += " " + std::to_string(field == 20 ? 1 : 0);
  proc.AddRaw("4242", fields + " 987654 0 0");
  proc.Add(4243, "zombie", 'Z');
  EXPECT_EQ(987654u, StartTimeOf(4242, proc.root()));
  EXPECT_EQ(0u, StartTimeOf(4243, proc.root()));
  EXPECT_EQ(0u, StartTimeOf(4244, proc.root()));
}

TEST(LinuxSystem, UnopenableRootIsFatal) {
  EXPECT_EXIT(
      {
        ProcessTable table;
        updateProcessList(table, nullptr, 0, "/nonexistent/wdt-proc");
      },
      testing::ExitedWithCode(1), "^\\[Watchdog\\]: Fatal error: Could not open /proc!\n$");
}
