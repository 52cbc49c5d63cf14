// The supervision loop's decisions, as timelines of what its cycles saw.
#include "core/supervision.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Cmd = HeartbeatCommand;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, which does not look into an unnamed
// namespace, so it stands between the two blocks. The names are indexed by the enumerator's value
// and must keep the order of the enum; a new verdict needs its name here too.
void PrintTo(Verdict verdict, std::ostream* out) {
  const char* const kNames[] = {"Pause", "Restart", "RestartAfterWait", "Die"};
  *out << kNames[static_cast<int>(verdict)];
}

namespace {

// Stands for a missing file in the tables. It cannot clash with a real entry, as the write times
// there are not negative.
constexpr int kNoFile = -1;

// The file as last written at wall-clock second `written`; each write is a
// new state of it.
FileStamp Written(int written) {
  // The inode is the same in every stamp, so two stamps differ only by their second: an equal
  // `written` means an untouched file, a different one a renewal, even when the number goes down.
  FileStamp stamp;
  stamp.inode = 7;
  stamp.modified = {written, 0};
  stamp.changed = {written, 0};
  return stamp;
}

std::optional<FileStamp> File(int written) {
  return written == kNoFile ? std::nullopt : std::optional<FileStamp>(Written(written));
}

// One cycle: what it saw, and what it must decide. A row with restartedAt
// set then reports a restart whose command started at that steady second,
// the file looking as `afterEmptying` says, emptied or not.
struct Row {
  // The steady second, by which ages are counted. It is kept apart from `wall` so that a row can
  // move the wall clock without any time passing.
  int64_t now;
  time_t wall;
  int file;
  bool running;
  Cmd command;
  Verdict verdict;
  // The count expected after the cycle's step, the failure of this very cycle included.
  uint16_t failed;
  // -1 means that no restart is reported after this row; 0 is a real steady second, which several
  // timelines use.
  int64_t restartedAt = -1;
  int afterEmptying = kNoFile;
  bool emptied = true;
};

struct Timeline {
  const char* what;
  std::vector<Row> rows;
};

// One Supervision lives through all rows, so each row depends on those before it and their order
// matters. The first row's second doubles as the start-up time.
void Replay(const Timeline& timeline) {
  SCOPED_TRACE(timeline.what);
  Supervision supervision(timeline.rows.front().now);
  for (const Row& row : timeline.rows) {
    SCOPED_TRACE(testing::Message() << "cycle at " << row.now);
    Observation observation;
    observation.now = row.now;
    observation.wallNow = row.wall;
    observation.file = File(row.file);
    observation.running = row.running;
    observation.command = row.command;
    // EXPECT rather than ASSERT lets the later rows run after a mismatch, though a wrong state may
    // then make them fail as well.
    EXPECT_EQ(row.verdict, supervision.Step(observation));
    // Read before Restarted is called, so a row that restarts for failures shows the 5 that made
    // the restart due.
    EXPECT_EQ(row.failed, supervision.failedCycles);
    if (row.restartedAt >= 0)
      supervision.Restarted(row.restartedAt, File(row.afterEmptying), row.emptied);
  }
}

// Short names keep the tables readable. R is expected when failed cycles bring the restart, W when
// a restart line does.
constexpr Verdict P = Verdict::Pause;
constexpr Verdict R = Verdict::Restart;
constexpr Verdict W = Verdict::RestartAfterWait;
constexpr Cmd N = Cmd::None;

}  // namespace

TEST(Supervision, FileAgeAtStartUpSeedsTheHeartbeat) {
  // The wall clock is used once, to turn the file's age into a steady time. Written at 1000 and
  // first seen at wall 1050, the file is 50 s old at steady 0, so its age is 60 at steady 10,
  // which passes, and 61 at 11, which fails. A file time 4000 s ahead counts as age 0, not as a
  // long allowance.
  const Timeline kTimelines[] = {
      {"older than 60 s: fails at once, restarts in the fifth cycle",
       {{0, 1062, 1000, true, N, P, 1},
        {1, 1063, 1000, true, N, P, 2},
        {2, 1064, 1000, true, N, P, 3},
        {3, 1065, 1000, true, N, P, 4},
        {4, 1066, 1000, true, N, R, 5}}},
      {"50 s old: fails 11 s later",
       {{0, 1050, 1000, true, N, P, 0},
        {10, 1060, 1000, true, N, P, 0},
        {11, 1061, 1000, true, N, P, 1}}},
      {"in the future: fresh for 60 s",
       {{0, 1000, 5000, true, N, P, 0},
        {60, 1060, 5000, true, N, P, 0},
        {61, 1061, 5000, true, N, P, 1}}},
      {"missing: the start-up counts",
       {{0, 1000, kNoFile, true, N, P, 0},
        {60, 1060, kNoFile, true, N, P, 0},
        {61, 1061, kNoFile, true, N, P, 1}}},
  };
  for (const Timeline& timeline : kTimelines) Replay(timeline);
}

TEST(Supervision, AgesDoNotMoveWithTheWallClock) {
  // After the first cycle a renewal is a change of the stamp, dated by the steady clock. In the
  // first timeline wall 8201 minus file time 1000 would look like 7201 s, yet only 1 s has passed.
  // In the last one the file time falls from 1000 to 200 at steady 50; that still renews, so 110
  // passes with age 60 and 111 fails with 61.
  const Timeline kTimelines[] = {
      {"a step forward of 2 h fakes no hang",
       {{0, 1000, 1000, true, N, P, 0},
        {1, 8201, 1000, true, N, P, 0},
        {20, 8220, 8220, true, N, P, 0},
        {61, 8261, 8220, true, N, P, 0}}},
      {"a step back of 2 h hides no hang: it fails 61 s after the last renewal",
       {{0, 10000, 10000, true, N, P, 0},
        {1, 2801, 10000, true, N, P, 0},
        {60, 2860, 10000, true, N, P, 0},
        {61, 2861, 10000, true, N, P, 1},
        {62, 2862, 10000, true, N, P, 2},
        {63, 2863, 10000, true, N, P, 3},
        {64, 2864, 10000, true, N, P, 4},
        {65, 2865, 10000, true, N, R, 5}}},
      {"a renewal counts when it is seen, whatever time the file shows",
       {{0, 1000, 1000, true, N, P, 0},
        {50, 1050, 200, true, N, P, 0},
        {110, 1110, 200, true, N, P, 0},
        {111, 1111, 200, true, N, P, 1}}},
  };
  for (const Timeline& timeline : kTimelines) Replay(timeline);
}

TEST(Supervision, AbsenceAndFailureCount) {
  // The file is renewed in every row, so only absence can fail a cycle. Last seen at 3, the
  // program is 15 s gone at 18, which passes, and 16 s gone at 19, the first failure; the fifth
  // falls at 23. In the "die" timeline the count still reaches 5, but the command takes precedence
  // over the restart that is due.
  const Timeline kTimelines[] = {
      {"vanished after the cycle at 3: restarted in the cycle at 23",
       {{0, 1000, 1000, true, N, P, 0},
        {3, 1003, 1003, true, N, P, 0},
        {18, 1018, 1018, false, N, P, 0},
        {19, 1019, 1019, false, N, P, 1},
        {20, 1020, 1020, false, N, P, 2},
        {21, 1021, 1021, false, N, P, 3},
        {22, 1022, 1022, false, N, P, 4},
        {23, 1023, 1023, false, N, R, 5}}},
      {"four failures, then a passing cycle: counting starts again",
       {{0, 1000, 1000, true, N, P, 0},
        {16, 1016, 1016, false, N, P, 1},
        {17, 1017, 1017, false, N, P, 2},
        {18, 1018, 1018, false, N, P, 3},
        {19, 1019, 1019, false, N, P, 4},
        {20, 1020, 1020, true, N, P, 0},
        {36, 1036, 1036, false, N, P, 1}}},
      {"die ends the watchdog in the cycle that would restart",
       {{0, 1000, 1000, true, N, P, 0},
        {16, 1016, 1016, false, N, P, 1},
        {17, 1017, 1017, false, N, P, 2},
        {18, 1018, 1018, false, N, P, 3},
        {19, 1019, 1019, false, N, P, 4},
        {20, 1020, 1020, false, Cmd::Die, Verdict::Die, 5}}},
      {"a restart request waits only when it is the cause",
       {{0, 1000, 1000, true, Cmd::Restart, W, 0}}},
  };
  for (const Timeline& timeline : kTimelines) Replay(timeline);
}

TEST(Supervision, ARestartLineCountsOnceForEachTimeItIsWritten) {
  // What matters is whether the line acted on could be emptied. If not, it is ignored until a
  // cycle sees the file without it; a new stamp alone does not revive it, as at steady 5 in the
  // second timeline. In the first, the restart at 20 is R and not W, because the old line no
  // longer counts and five failures are the cause. If the file was emptied, any line found later
  // must be new.
  const Timeline kTimelines[] = {
      {"a line that cannot be emptied: one restart, then supervised as usual",
       {{0, 1000, 1000, false, Cmd::Restart, W, 0, 0, 1000, false},
        {1, 1001, 1000, false, Cmd::Restart, P, 0},
        {15, 1015, 1000, false, Cmd::Restart, P, 0},
        {16, 1016, 1000, false, Cmd::Restart, P, 1},
        {17, 1017, 1000, false, Cmd::Restart, P, 2},
        {18, 1018, 1000, false, Cmd::Restart, P, 3},
        {19, 1019, 1000, false, Cmd::Restart, P, 4},
        {20, 1020, 1000, false, Cmd::Restart, R, 5, 20, 1000, false},
        {21, 1021, 1000, true, Cmd::Restart, P, 0}}},
      {"not emptied, renewed by touch while the line stays: not again",
       {{0, 1000, 1000, true, Cmd::Restart, W, 0, 0, 1000, false},
        {1, 1001, 1000, true, Cmd::Restart, P, 0},
        {5, 1005, 1005, true, Cmd::Restart, P, 0},
        {10, 1010, 1010, true, Cmd::Restart, P, 0},
        {70, 1070, 1069, true, Cmd::Restart, P, 0}}},
      {"not emptied, the line goes and comes back: counts again",
       {{0, 1000, 1000, true, Cmd::Restart, W, 0, 0, 1000, false},
        {1, 1001, 1000, true, Cmd::Restart, P, 0},
        {2, 1002, 1002, true, N, P, 0},
        {3, 1003, 1003, true, Cmd::Restart, W, 0}}},
      {"not emptied, restarted for a failure while no line was there: a later line counts",
       {{0, 1000, 1000, false, N, P, 0},
        {16, 1016, 1016, false, N, P, 1},
        {17, 1017, 1017, false, N, P, 2},
        {18, 1018, 1018, false, N, P, 3},
        {19, 1019, 1019, false, N, P, 4},
        {20, 1020, 1020, false, N, R, 5, 20, 1020, false},
        {21, 1021, 1021, true, Cmd::Restart, W, 0}}},
      {"emptied, written again after the restart: counts at once",
       {{0, 1000, 1000, true, Cmd::Restart, W, 0, 0, 1000},
        {1, 1001, 1001, true, Cmd::Restart, W, 0}}},
      {"emptied, written again while the restart ran: counts in the next cycle",
       {{0, 1000, 1000, true, Cmd::Restart, W, 0, 55, 1001},
        {56, 1056, 1050, true, Cmd::Restart, W, 0}}},
      {"emptied: a later line counts",
       {{0, 1000, 1000, true, Cmd::Restart, W, 0, 1, 1001},
        {2, 1002, 1001, true, N, P, 0},
        {3, 1003, 1003, true, Cmd::Restart, W, 0}}},
  };
  for (const Timeline& timeline : kTimelines) Replay(timeline);
}

// A restart that took 55 s (a wait for a program that ignored "restart", its
// kill and the pause) gives the new instance its allowances from the start of
// its command, not from the cycle that decided it.
TEST(Supervision, AllowancesCountFromTheStartOfTheRestartCommand) {
  // The rows at each limit tell the two starting points apart. After the restart at 66, the row at
  // 126 has age 60 and passes; counted from the deciding cycle at 65 it would be 61 and fail. In
  // the device timeline the file time stays at 100, so taking the age from the file again after
  // the restart would fail the cycle at 6 at once.
  const Timeline kTimelines[] = {
      {"absence",
       {{0, 1000, 1000, true, Cmd::Restart, W, 0, 55, 1055},
        {56, 1056, 1055, false, N, P, 0},
        {70, 1070, 1055, false, N, P, 0},
        {71, 1071, 1055, false, N, P, 1}}},
      {"heartbeat of a file that could not be emptied or created",
       {{0, 1000, kNoFile, true, N, P, 0},
        {61, 1061, kNoFile, true, N, P, 1},
        {62, 1062, kNoFile, true, N, P, 2},
        {63, 1063, kNoFile, true, N, P, 3},
        {64, 1064, kNoFile, true, N, P, 4},
        {65, 1065, kNoFile, true, N, R, 5, 66, kNoFile, false},
        {67, 1067, kNoFile, true, N, P, 0},
        {126, 1126, kNoFile, true, N, P, 0},
        {127, 1127, kNoFile, true, N, P, 1}}},
      {"heartbeat of a file whose times stay old (a device)",
       {{0, 1000, 100, true, N, P, 1},
        {1, 1001, 100, true, N, P, 2},
        {2, 1002, 100, true, N, P, 3},
        {3, 1003, 100, true, N, P, 4},
        {4, 1004, 100, true, N, R, 5, 5, 100, false},
        {6, 1006, 100, true, N, P, 0},
        {65, 1065, 100, true, N, P, 0},
        {66, 1066, 100, true, N, P, 1}}},
  };
  for (const Timeline& timeline : kTimelines) Replay(timeline);
}

// The modification time can be set back by a program, while the kernel sets the status change time
// itself; taking the later one keeps such a write from looking old.
TEST(FileStamp, WallTimeIsTheLaterOfModificationAndStatusChange) {
  struct Case {
    time_t modified;
    time_t changed;
    time_t expected;
  };
  const Case kCases[] = {{100, 200, 200}, {300, 200, 300}, {50, 50, 50}};
  for (const Case& c : kCases) {
    FileStamp stamp;
    stamp.modified = {c.modified, 0};
    stamp.changed = {c.changed, 0};
    EXPECT_EQ(c.expected, stamp.WallTime()) << c.modified << " " << c.changed;
  }
}

TEST(CycleFails, HeartbeatAgeAndAbsenceHaveStrictLimits) {
  // Large enough that a last heartbeat of 0 lies far beyond the limit, so "no heartbeat ever"
  // fails by its plain age. Times in the future give negative ages, which pass.
  const int64_t now = 100000;
  struct Case {
    const char* what;
    int64_t lastHeartbeat;
    int64_t lastSeen;
    bool fails;
  };
  const Case kCases[] = {
      {"fresh", now, now, false},
      {"heartbeat exactly 60 s old", now - 60, now, false},
      {"heartbeat 61 s old", now - 61, now, true},
      {"seen exactly 15 s ago", now, now - 15, false},
      {"seen 16 s ago", now, now - 16, true},
      {"both too old", now - 61, now - 16, true},
      {"heartbeat in the future", now + 3600, now, false},
      {"seen in the future", now, now + 3600, false},
      {"no heartbeat ever", 0, now, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.fails, CycleFails(now, c.lastHeartbeat, c.lastSeen));
  }
}

// A request is enough with any count from 0 to 4; without one, the fifth failed cycle is the first
// that makes a restart due.
TEST(RestartDue, AfterFiveFailedCyclesOrOnRequest) {
  for (uint16_t failed = 0; failed <= 4; ++failed) {
    EXPECT_FALSE(RestartDue(failed, false)) << failed;
    EXPECT_TRUE(RestartDue(failed, true)) << failed;
  }
  EXPECT_TRUE(RestartDue(5, false));
}

TEST(Supervision, EachRestartCarriesItsCauseAndTheHeartbeatsAge) {
  // Cycles a second apart from steady 0 (wall 1000) until the first verdict
  // to restart; the file is written at wall second `written(now)`, the
  // program runs while `running(now)`.
  struct Case {
    const char* what;
    bool restartedFirst;  // a restart at 0 before the timeline (nothing seen after it)
    // Plain function pointers, which lambdas without captures convert to, so a case can give its
    // input for every second instead of listing rows.
    int (*written)(int64_t now);
    bool (*running)(int64_t now);
    Cmd (*command)(int64_t now);
    // The steady second of the deciding cycle. Absence from the start fails at 16 to 20, so it
    // decides at 20; a file never renewed fails at 61 to 65, so it decides at 65.
    int64_t decidedAt;
    StartCause cause;
    int64_t age;
  };
  const auto renewed = [](int64_t now) { return static_cast<int>(1000 + now); };
  const auto neverRenewed = [](int64_t) { return 1000; };
  const auto never = [](int64_t) { return false; };
  const auto always = [](int64_t) { return true; };
  const auto noLine = [](int64_t) { return N; };
  // Absent and Vanished differ by history: a program seen before, or started by a restart, has
  // vanished. Between Hung and Vanished the absence limit decides. Last seen at 50, the program is
  // 15 s gone at 65, still within the limit, so the stale file is the cause. Last seen at 40, it
  // fails from 56 to 60, before the file's age passes 60.
  const Case kCases[] = {
      {"never seen since start-up", false, renewed, never, noLine, 20, StartCause::Absent, 0},
      {"never seen, and the file stale too", false, neverRenewed, never, noLine, 20,
       StartCause::Absent, 20},
      {"seen until 3, then missing", false, renewed, [](int64_t now) { return now <= 3; }, noLine,
       23, StartCause::Vanished, 0},
      {"started by a restart, never seen after it", true, renewed, never, noLine, 20,
       StartCause::Vanished, 0},
      {"running, the file never renewed", false, neverRenewed, always, noLine, 65, StartCause::Hung,
       65},
      {"stale, and missing for less than the limit: hung", false, neverRenewed,
       [](int64_t now) { return now <= 50; }, noLine, 65, StartCause::Hung, 65},
      {"stale, and missing for longer: vanished", false, neverRenewed,
       [](int64_t now) { return now <= 40; }, noLine, 60, StartCause::Vanished, 60},
      {"a restart line at 30", false, neverRenewed, always,
       [](int64_t now) { return now == 30 ? Cmd::Restart : N; }, 30, StartCause::Requested, 30},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Supervision supervision(0);
    // Reported before the first step, with the stamp that the cycle at 0 will see again, so the
    // restart alone turns the cause from Absent to Vanished.
    if (c.restartedFirst) supervision.Restarted(0, Written(1000), true);
    int64_t now = 0;
    for (;; ++now) {
      // The loop has no other end if no restart comes. The latest case decides at 65, so 200
      // leaves ample room; a failure here leaves the whole test, and the cases after it do not
      // run.
      ASSERT_LT(now, 200) << "no restart";
      Observation observation;
      observation.now = now;
      // Both clocks advance together here, so a file written at wall 1000 has at steady `now` an
      // age of exactly `now` seconds.
      observation.wallNow = 1000 + now;
      observation.file = Written(c.written(now));
      observation.running = c.running(now);
      observation.command = c.command(now);
      const Verdict verdict = supervision.Step(observation);
      // Leaving by break skips the increment, so `now` is still the deciding second when it is
      // compared below.
      if (verdict == R || verdict == W) break;
    }
    EXPECT_EQ(c.decidedAt, now);
    // Compared as words so that a failure prints the causes by name.
    EXPECT_STREQ(CauseWord(c.cause), CauseWord(supervision.cause));
    EXPECT_EQ(c.age, supervision.heartbeatAge);
  }
}
