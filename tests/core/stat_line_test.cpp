#include "core/stat_line.h"

#include <gtest/gtest.h>

#include <string>

TEST(ParseStatLine, TakesPidNameAndState) {
  struct Case {
    std::string line;
    int64_t pid;
    std::string name;
    char state;
  };
  const Case kCases[] = {
      {"42 (sshd) S 1 42 42 0 -1", 42, "sshd", 'S'},
      {"7 (my prog) R 3 7", 7, "my prog", 'R'},    // a space inside the name
      {"9 (a) b (c)) Z 1 9", 9, "a) b (c)", 'Z'},  // ')' and '(' inside the name
      {"11 () S 1", 11, "", 'S'},                  // empty name
      {"12 ( lead) S 1", 12, " lead", 'S'},        // leading blank kept
      {"13 (kworker/u8:2-events_unbound) I 2", 13, "kworker/u8:2-events_unbound", 'I'},
      {"  14   (x) D", 14, "x", 'D'},                    // blanks around the pid
      {"2147483647 (big) S 1", 2147483647, "big", 'S'},  // the largest pid_t
      {"15 (a\nb) S 1", 15, "a\nb", 'S'},                // a line end inside the name
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const auto fields = ParseStatLine(c.line);
    ASSERT_TRUE(fields);
    EXPECT_EQ(c.pid, fields->pid);
    EXPECT_EQ(c.name, fields->name);
    EXPECT_EQ(c.state, fields->state);
  }
}

TEST(ParseStatLine, RefusesLinesOfAnotherShape) {
  const char* const kLines[] = {
      "",
      "garbage",
      "(name) S 1",  // no pid
      "abc (name) S 1",
      "0 (name) S 1",                   // pid 0 would signal a process group
      "-1 (name) S 1",                  // pid -1 would signal every process
      "2147483648 (big) S 1",           // beyond pid_t: a cast would make it negative
      "4294967295 (big) S 1",           // ... -1, which signals every process
      "9223372036854775808 (big) S 1",  // does not fit in 64 bits
      "42 name S 1",                    // no '('
      "42 (name S 1",                   // no ')'
      "42 (name)",                      // cut off after the name
      "42 (name) ",                     // cut off before the state
      "42 (name)S 1",                   // no blank before the state
      "42 x (name) S 1",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseStatLine(line));
  }
}

TEST(ParseStatLine, TakesTheStartTimeAndThreadsWhereTheLineHasThem) {
  const std::string kernel =
      "1234 (wdt-x) S 1 1234 1234 0 -1 4194560 97 0 0 0 0 0 0 0 20 0 1 0 987654321 2359296 160";
  EXPECT_EQ(987654321u, ParseStatLine(kernel)->startTime);
  EXPECT_EQ(1u, ParseStatLine(kernel)->threads);
  // A name with spaces and ')' does not shift the fields.
  EXPECT_EQ(
      5u, ParseStatLine("9 (a) b) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 5 6")->startTime);
  EXPECT_EQ(0u, ParseStatLine("9 (short) S 1 2 3")->startTime);
  EXPECT_EQ(0u, ParseStatLine("9 (short) S 1 2 3")->threads);
}

// A leader whose main thread has ended shows 'Z' while other threads run.
TEST(HasEnded, OnlyWhenNoThreadIsLeft) {
  struct Case {
    const char* line;
    bool ended;
  };
  const Case kCases[] = {
      {"7 (p) Z 1 7 7 0 -1 4227084 121 0 0 0 0 0 0 0 20 0 1 0 55884 0", true},
      {"7 (p) Z 1 7 7 0 -1 4227084 121 0 0 0 0 0 0 0 20 0 2 0 55884 0", false},
      {"7 (p) X 1 7 7 0 -1 4227084 121 0 0 0 0 0 0 0 20 0 1 0 55884 0", true},
      {"7 (p) S 1 7 7 0 -1 4227084 121 0 0 0 0 0 0 0 20 0 1 0 55884 0", false},
      {"7 (p) Z 1", true},  // a line without the count: the state decides
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.ended, HasEnded(*ParseStatLine(c.line)));
  }
}

// The kernel keeps the first 15 bytes of a program's file name, cut where
// they end, in the middle of a character too.
TEST(ListedForm, IsTheFirstFifteenBytes) {
  struct Case {
    std::string name;
    std::string listed;
  };
  const Case kCases[] = {
      {"", ""},
      {"sshd", "sshd"},
      {"wdt-fifteen-byt", "wdt-fifteen-byt"},        // 15: whole
      {"wdt-sixteen-byte", "wdt-sixteen-byt"},       // 16: the 16th goes
      {"wdt-twenty-bytes-name", "wdt-twenty-byte"},  // 21
      {"with space and more", "with space and "},
      {"caf\xC3\xA9-recorder-x", "caf\xC3\xA9-recorder-"},   // é before the cut
      {"recorder-cafe\xC3\xA9-x", "recorder-cafe\xC3\xA9"},  // é ends at 15
      {"recorder-cafes\xC3\xA9", "recorder-cafes\xC3"},      // é cut in two
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.listed, ListedForm(c.name));
  }
}
