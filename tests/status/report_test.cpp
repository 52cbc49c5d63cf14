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
