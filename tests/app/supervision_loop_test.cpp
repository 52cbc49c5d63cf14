/*
 * Drives SupervisionLoop one Cycle at a time against a FakeSystem and checks what the loop leaves
 * there: status records, warnings and program starts. Each test changes the fake between cycles,
 * by adding or removing a process, setting a heartbeat error or renewing the heartbeat's stamp,
 * and then counts what was written. The counts matter as much as the contents, since a steady loop
 * must stay silent.
 */
#include "app/supervision_loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/status_record.h"
#include "tests/support/fake_system.h"

using testing_support::FakeSystem;

namespace {

const std::string kCommand = "/opt/wdt/launch";
const std::string kHeartbeat = "/run/wdt/heartbeat";
const std::string kName = "wdt-loop";
// Set apart from the fake's own pid, so that the program and the watchdog cannot be mixed up in a
// record.
constexpr int64_t kProgram = FakeSystem::kOwnPid + 10;

// The newest record, parsed. An ASSERT cannot be used in a function that returns a value, so an
// empty list is reported and then left early, before back() would be undefined.
StatusRecord Last(const FakeSystem& system) {
  EXPECT_FALSE(system.records.empty());
  if (system.records.empty()) return {};
  const std::optional<StatusRecord> record = ParseStatus(system.records.back());
  EXPECT_TRUE(record) << system.records.back();
  return record.value_or(StatusRecord{});
}

}  // namespace

TEST(SupervisionLoop, WritesItsRecordWhenSomethingInItChangesAndOnlyThen) {
  FakeSystem system;
  system.Add(kProgram, kName);
  SupervisionLoop loop(system, kCommand, kHeartbeat, kName);
  ASSERT_TRUE(loop.Cycle());
  ASSERT_EQ(1u, system.records.size());
  EXPECT_EQ(kProgram, Last(system).programPid);
  EXPECT_EQ(kName, Last(system).name);
  EXPECT_EQ(FakeSystem::kOwnPid, Last(system).pid);

  for (int i = 0; i < 10; ++i) ASSERT_TRUE(loop.Cycle());
  EXPECT_EQ(1u, system.records.size()) << "steady cycles wrote the record";

  // The vanish is a change of its own: the record is written with program pid 0 before any
  // restart.
  system.Remove(kProgram);
  ASSERT_TRUE(loop.Cycle());
  ASSERT_EQ(2u, system.records.size());
  EXPECT_EQ(0, Last(system).programPid);

  while (system.started.empty()) ASSERT_TRUE(loop.Cycle());
  // Record 1 came from the first cycle, 2 from the vanish and 3 from the start, so the cycles
  // spent waiting in between wrote nothing.
  ASSERT_EQ(3u, system.records.size()) << "the start is the one change";
  EXPECT_EQ(1u, Last(system).starts);
  EXPECT_EQ("vanished", Last(system).lastCause);
  ASSERT_TRUE(system.reasons.back());
  EXPECT_EQ(StartCause::Vanished, system.reasons.back()->cause);
  EXPECT_EQ(1u, system.reasons.back()->starts);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop.Cycle());
  EXPECT_EQ(3u, system.records.size());
}

TEST(SupervisionLoop, SaysEachConditionOnceUntilItHasClearedAndComeBack) {
  FakeSystem system;
  system.Add(kProgram, kName);
  SupervisionLoop loop(system, kCommand, kHeartbeat, kName);
  loop.OwnLock("/run/user/1000/wdog-locks/wdt-looproot", ENOENT);
  // The fake holds one errno for each Condition, used as the index; 0 stands for no trouble.
  system.heartbeatReasons[static_cast<size_t>(Condition::HeartbeatUncreatable)] = EROFS;
  ASSERT_TRUE(loop.Cycle());
  ASSERT_EQ(2u, system.warnings.size());
  EXPECT_EQ(
      "[Watchdog]: no own lock at /run/user/1000/wdog-locks/wdt-looproot: No such file or "
      "directory\n",
      system.warnings[0]);
  EXPECT_EQ(
      "[Watchdog]: heartbeat file /run/wdt/heartbeat cannot be created: Read-only file system\n",
      system.warnings[1]);
  ASSERT_EQ(2u, Last(system).degraded.size());
  EXPECT_EQ("no-own-lock", Last(system).degraded[0].condition);
  EXPECT_EQ("heartbeat-uncreatable", Last(system).degraded[1].condition);
  EXPECT_EQ("Read-only file system", Last(system).degraded[1].reason);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop.Cycle());
  EXPECT_EQ(2u, system.warnings.size()) << "said again while it lasted";
  // Both conditions arose by the first cycle and share its one record.
  EXPECT_EQ(1u, system.records.size());

  // Clears the heartbeat's error but not the lock's, which was handed to the loop itself. So one
  // condition stays in the record, and the clearing gives no warning.
  system.heartbeatReasons = {};
  ASSERT_TRUE(loop.Cycle());
  EXPECT_EQ(2u, system.warnings.size());
  EXPECT_EQ(1u, Last(system).degraded.size()) << "the cleared condition stays in the record";

  // A different errno from the first time, so the text shows that the third warning is about the
  // new failure.
  system.heartbeatReasons[static_cast<size_t>(Condition::HeartbeatUncreatable)] = EACCES;
  ASSERT_TRUE(loop.Cycle());
  ASSERT_EQ(3u, system.warnings.size()) << "the condition came back unsaid";
  EXPECT_NE(std::string::npos, system.warnings[2].find("Permission denied"));
}

TEST(SupervisionLoop, ARenewalAloneIsWrittenAtMostOnceInTenSeconds) {
  FakeSystem system;
  system.Add(kProgram, kName);
  FileStamp stamp;
  stamp.inode = 7;
  system.heartbeat = stamp;
  SupervisionLoop loop(system, kCommand, kHeartbeat, kName);
  ASSERT_TRUE(loop.Cycle());
  ASSERT_EQ(1u, system.records.size());
  // Renewed before every cycle, a cycle a second; at 15 another instance
  // takes over, a change that is written at once (and the renewal with it).
  std::vector<int> writtenAt;
  for (int second = 1; second <= 30; ++second) {
    // One nanosecond is enough to make the stamp differ, which is what counts as a renewal here.
    ++system.heartbeat->modified.tv_nsec;
    if (second == 15) {
      // Both happen between two cycles, so the loop goes straight from one pid to the other, with
      // a single write.
      system.Remove(kProgram);
      system.Add(kProgram + 1, kName);
    }
    const size_t before = system.records.size();
    ASSERT_TRUE(loop.Cycle());
    if (system.records.size() > before) writtenAt.push_back(second);
  }
  // The first record precedes second 1, so a renewal is due at 10. The takeover at 15 is written
  // at once and starts the ten seconds anew, giving 25; the next would fall at 35, after the end.
  EXPECT_EQ((std::vector<int>{10, 15, 25}), writtenAt);
  // Each write holds the latest renewal seen by then.
  EXPECT_EQ(25, Last(system).renewed) << system.records.back();
}

// settled() marks the first cycle that only paused and saw the program
// through the process it holds, once a stretch: not the cycle that scanned
// for it, not the steady ones after, again after the restart that followed a
// vanish.
TEST(SupervisionLoop, IsSettledAfterTheFirstSteadyCycleOfEachStretch) {
  FakeSystem system;
  system.Add(kProgram, kName);
  SupervisionLoop loop(system, kCommand, kHeartbeat, kName);
  std::string seen;
  // Adds one letter a cycle, 'S' for settled. A failed ASSERT leaves just this lambda, not the
  // test.
  const auto cycle = [&] {
    ASSERT_TRUE(loop.Cycle());
    seen += loop.settled() ? 'S' : '.';
  };
  for (int i = 0; i < 4; ++i) cycle();
  EXPECT_EQ(".S..", seen);

  system.Remove(kProgram);
  seen.clear();
  while (system.started.empty()) cycle();
  // With no process to hold, none of the cycles from the vanish to the restart may count as
  // settled.
  EXPECT_EQ(std::string::npos, seen.find('S')) << seen;
  // The test puts the restarted program in itself, under a new pid, so the second stretch begins
  // with a scan like the first.
  system.Add(kProgram + 1, kName);
  seen.clear();
  for (int i = 0; i < 4; ++i) cycle();
  EXPECT_EQ(".S..", seen);
}
