/*
 * Checks the text form of a status record in both directions: what FormatStatus writes,
 * ParseStatus must read back as an equal record. Hand-written texts then show which input yields a
 * record at all, and the last test covers the one-line messages that ConditionLine builds from a
 * condition, a path and a reason.
 */
#include "core/status_record.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(StatusRecord, ReadsBackWhatItWroteWhateverBytesTheValuesHold) {
  StatusRecord record;
  record.pid = 4242;
  record.pidStart = 987654321;
  record.started = 1766000000;
  // The backslash, line end, carriage return and '=' could each be mistaken for the format's own
  // syntax, so they have to survive the round trip.
  record.name = "wdt-a\\b\nc\rd=e";
  record.heartbeat = "/run/x y/hb\n";
  record.ownLock = "/run/wdog-locks/wdt-aroot";
  record.programPid = 77;
  record.programStart = 12345;
  record.programSince = 1766000003;
  record.renewed = 1766000004;
  record.starts = 3;
  record.startsBy = {1, 0, 2, 0};
  record.lastStart = 1766000002;
  record.lastCause = "hung";
  record.degraded = {{"no-own-lock", "No such file or directory"},
                     {"heartbeat-refused", "a reason\nwith a newline"}};
  record.ended = 1766000009;
  record.stopped = 1766000010;
  // Fifteen single values, four startsBy counts and two degraded entries make the 21 line ends
  // expected below; a line end written raw from name, heartbeat or a reason would raise the count.
  const std::string text = FormatStatus(record);
  // Every value on its own line: as many lines as keys.
  EXPECT_EQ(21, std::count(text.begin(), text.end(), '\n')) << text;
  const std::optional<StatusRecord> back = ParseStatus(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(record == *back) << FormatStatus(*back);
}

TEST(StatusRecord, RefusesWhatIsNoRecord) {
  struct Case {
    const char* text;
    bool record;
  };
  const Case kCases[] = {
      {"pid=12\nstarts=2\n", true},
      {"pid=12\nlater_key=anything\n", true},  // a newer writer's key
      {"", false},
      {"starts=2\n", false},           // no pid
      {"pid=12a\n", false},            // not a number
      {"pid=12\nstarts=-1\n", false},  // no count
      {"pid=12\nno equals sign\n", false},
      {"pid=12\nstarts=", false},  // cut short in the value
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.record, ParseStatus(c.text).has_value());
  }
}

// The line end in the first path must come out as a backslash and an 'n', or the message would
// span two lines.
TEST(ConditionLine, NamesTheFileAndTheReasonOnOneLine) {
  EXPECT_EQ(
      "[Watchdog]: heartbeat file /run/a\\nb/hb refused: a directory or link on its path "
      "leads to another user's file\n",
      ConditionLine(Condition::HeartbeatRefused, "/run/a\nb/hb", kReasonOtherUsersStep));
  EXPECT_EQ(
      "[Watchdog]: heartbeat file hb cannot be emptied: it is not a regular file of one "
      "link\n",
      ConditionLine(Condition::HeartbeatUnemptiable, "hb", kReasonNotOneRegularFile));
}
