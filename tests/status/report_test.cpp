#include "status/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Seen Watchdog(const std::string& file, bool alive) {
  Seen seen;
  seen.record.name = "wdt-rec";
  seen.user = "root";
  seen.watchdog = file;
  seen.alive = alive;
  return seen;
}

// Two records of one program and user make one series; whichever order the
// directory lists them in, a watchdog that runs is the one shown.
TEST(Metrics, ARecordOfAWatchdogThatHasGoneHidesNoneThatRuns) {
  const std::string up = "wdog_up{program=\"wdt-rec\",user=\"root\"} ";
  for (const bool goneFirst : {true, false}) {
    SCOPED_TRACE(goneFirst ? "the gone one listed first" : "the running one listed first");
    std::vector<Seen> all = {Watchdog("wdog", false), Watchdog("wdog-rec", true)};
    if (!goneFirst) std::swap(all[0], all[1]);
    const std::string text = Metrics(all, 0);
    EXPECT_NE(std::string::npos, text.find(up + "1\n")) << text;
    EXPECT_EQ(std::string::npos, text.find(up + "0\n")) << text;
  }
}

}  // namespace

namespace {

Seen Of(State state) {
  Seen seen = Watchdog("wdog-" + std::to_string(static_cast<int>(state)), true);
  seen.programAlive = true;
  if (state == State::NotRunning) seen.alive = false;
  if (state == State::Ended) seen.record.ended = 1;
  if (state == State::Unreadable) seen.unreadable = "not a status record";
  return seen;
}

Seen DegradedOne() {
  Seen seen = Of(State::Watching);
  seen.record.degraded = {{"no-own-lock", "No such file or directory"}};
  return seen;
}

}  // namespace

// A record that cannot be read says "unknown" over every answer but a
// watchdog known to be gone: it can neither make the answer "all watched"
// nor hide one that has gone.
TEST(ExitStatus, AnUnreadableRecordMakesItUnknownButHidesNoWatchdogGone) {
  struct Case {
    const char* what;
    std::vector<Seen> seen;
    int status;
  };
  const Case kCases[] = {
      {"none", {}, kNoneFound},
      {"one watching", {Of(State::Watching)}, kAllWatched},
      {"one missing its program", {Of(State::Missing)}, kAllWatched},
      {"one ended", {Of(State::Ended)}, kNoneFound},
      {"one degraded", {Of(State::Watching), DegradedOne()}, kSomeDegraded},
      {"one gone", {Of(State::Watching), Of(State::NotRunning)}, kSomeNotRunning},
      {"unreadable alone", {Of(State::Unreadable)}, kUnknown},
      {"unreadable and watching", {Of(State::Watching), Of(State::Unreadable)}, kUnknown},
      {"unreadable and ended", {Of(State::Unreadable), Of(State::Ended)}, kUnknown},
      {"unreadable and degraded", {DegradedOne(), Of(State::Unreadable)}, kUnknown},
      {"unreadable and gone", {Of(State::Unreadable), Of(State::NotRunning)}, kSomeNotRunning},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status, ExitStatus(c.seen));
  }
}

// Neither a textfile series without a name nor a second series under one
// label: two names that read the same once made UTF-8 make one series, and
// a record that cannot be read is counted, not shown.
TEST(Metrics, EverySeriesOnceAndNoneOfAnUnreadableRecord) {
  std::vector<Seen> all = {Watchdog("a", true), Watchdog("b", true), Of(State::Unreadable)};
  all[0].record.name = "wdt-\xff";
  all[1].record.name = "wdt-\\xff";
  const std::string text = Metrics(all, 0);
  const std::string up = "wdog_up{program=\"wdt-\\\\xff\",user=\"root\"} 1\n";
  ASSERT_NE(std::string::npos, text.find(up)) << text;
  EXPECT_EQ(std::string::npos, text.find(up, text.find(up) + 1)) << text;
  EXPECT_EQ(std::string::npos, text.find("program=\"\"")) << text;
  EXPECT_NE(std::string::npos, text.find("\nwdog_status_unreadable_records 1\n")) << text;
}

// "die" stops a watchdog on purpose: none of its series is written, so no
// alert on wdog_up fires; one gone without it reads 0.
TEST(Metrics, AWatchdogThatDieEndedHasNoSeries) {
  std::vector<Seen> all = {Of(State::Ended), Of(State::NotRunning)};
  all[0].record.name = "wdt-ended";
  all[1].record.name = "wdt-gone";
  const std::string text = Metrics(all, 0);
  EXPECT_EQ(std::string::npos, text.find("wdt-ended")) << text;
  EXPECT_NE(std::string::npos, text.find("wdog_up{program=\"wdt-gone\",user=\"root\"} 0\n"))
      << text;
}
