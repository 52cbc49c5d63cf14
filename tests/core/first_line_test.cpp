#include "core/first_line.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/textfile.h>

#include <string>

#include "tests/support/test_support.h"

using testing_support::TempDir;
using testing_support::WriteFile;
using namespace std::string_literals;

namespace {

struct Case {
  const char* what;
  std::string head;
  HeartbeatCommand expected;
  // The framework's reader refuses a whole text that declares an encoding by
  // its byte-order mark and breaks it anywhere, even after the first line.
  // Reading only the head cannot see the whole text, so the first line rules.
  bool frameworkRefusesText = false;
};
const Case kFirstLineCases[] = {
    {"die alone", "die", HeartbeatCommand::Die},
    {"die LF", "die\nx", HeartbeatCommand::Die},
    {"die CR LF", "die\r\n", HeartbeatCommand::Die},
    {"die lone CR", "die\rrestart", HeartbeatCommand::Die},
    {"NUL after", "die\0\n"s, HeartbeatCommand::None},
    {"restart", "restart\n", HeartbeatCommand::Restart},
    {"UTF-8 BOM",
     "\xEF\xBB\xBF"
     "restart",
     HeartbeatCommand::Restart},
    {"UTF-16LE",
     "\xFF\xFE"
     "d\0i\0e\0\r\0\n\0"s,
     HeartbeatCommand::Die},
    {"UTF-16BE",
     "\xFE\xFF"
     "\0r\0e\0s\0t\0a\0r\0t"s,
     HeartbeatCommand::Restart},
    {"UTF-32LE",
     "\xFF\xFE\0\0"
     "d\0\0\0i\0\0\0e\0\0\0"s,
     HeartbeatCommand::Die},
    {"UTF-32BE",
     "\0\0\xFE\xFF"
     "\0\0\0d\0\0\0i\0\0\0e"s,
     HeartbeatCommand::Die},
    {"empty", "", HeartbeatCommand::None},
    {"BOM only", "\xEF\xBB\xBF", HeartbeatCommand::None},
    {"capital", "Die", HeartbeatCommand::None},
    {"all capitals", "RESTART", HeartbeatCommand::None},
    {"blank before", " die", HeartbeatCommand::None},
    {"blank after", "die ", HeartbeatCommand::None},
    {"tab after", "restart\t\n", HeartbeatCommand::None},
    {"longer word", "restarts", HeartbeatCommand::None},
    {"prefix", "di", HeartbeatCommand::None},
    {"second line", "\ndie", HeartbeatCommand::None},
    {"NUL first", "\0die"s, HeartbeatCommand::None},
    {"BOM not at the start",
     "x\xEF\xBB\xBF"
     "die",
     HeartbeatCommand::None},
    {"non-ASCII", "di\xC3\xA9", HeartbeatCommand::None},
    {"Latin-1", "die\xE9", HeartbeatCommand::None},
    {"UTF-16 without a BOM", "d\0i\0e\0"s, HeartbeatCommand::None},
    {"invalid UTF-8 on a later line", "die\n\xC3\x28\xFF\n", HeartbeatCommand::Die},
    {"UTF-16 odd byte at the end",
     "\xFF\xFE"
     "d\0i\0e\0\n\0x"s,
     HeartbeatCommand::Die, true},
    {"UTF-16 lone surrogate later",
     "\xFF\xFE"
     "d\0i\0e\0\n\0\x00\xD8"s,
     HeartbeatCommand::Die, true},
    {"UTF-16 BOM and a short tail", "\xFF\xFE\0"s, HeartbeatCommand::None},
    {"UTF-8 BOM then invalid UTF-8 later",
     "\xEF\xBB\xBF"
     "die\n\xFF\n",
     HeartbeatCommand::Die, true},
    {"UTF-32 invalid later",
     "\xFF\xFE\0\0"
     "d\0\0\0i\0\0\0e\0\0\0\n\0\0\0\xFF\xFF\xFF\xFF"s,
     HeartbeatCommand::Die},
    {"UTF-16 wide letter",
     "\xFF\xFE"
     "d\0i\x01"
     "e\0"s,
     HeartbeatCommand::None},
};

}  // namespace

TEST(ParseFirstLine, FindsTheCommandOnTheFirstLineOnly) {
  for (const Case& c : kFirstLineCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, ParseFirstLine(c.head));
  }
}

// The framework's whole-file text reader is what the bounded reader replaces;
// on the heads of the table above both agree on the command, but for the
// marked ones.
TEST(ParseFirstLine, AgreesWithTheFrameworksTextReader) {
  wxInitializer framework;
  ASSERT_TRUE(framework.IsOk());
  wxLogNull quiet;
  TempDir dir;
  const std::string path = dir / "hb";
  for (const Case& c : kFirstLineCases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, c.head);
    wxTextFile file;
    wxString first;
    if (file.Open(path, wxConvAuto()) && file.GetLineCount() > 0) first = file.GetLine(0);
    const HeartbeatCommand frameworks = first == "die"       ? HeartbeatCommand::Die
                                        : first == "restart" ? HeartbeatCommand::Restart
                                                             : HeartbeatCommand::None;
    EXPECT_EQ(c.frameworkRefusesText ? HeartbeatCommand::None : c.expected, frameworks);
    EXPECT_EQ(c.expected, ParseFirstLine(c.head));
  }
}

TEST(ParseFirstLine, LooksNoFurtherThanTheFirstLine) {
  const std::string head = "die\n" + std::string(kHeartbeatHeadMax, '\xFF');
  EXPECT_EQ(HeartbeatCommand::Die, ParseFirstLine(head));
  EXPECT_EQ(HeartbeatCommand::None, ParseFirstLine(std::string(kHeartbeatHeadMax, 'x')));
}

// The reader takes one head of kHeartbeatHeadMax bytes: every command is
// decided within it, the longest spelling included.
TEST(ParseFirstLine, EveryCommandFitsTheHead) {
  const std::string longest =
      "\xFF\xFE\0\0"
      "r\0\0\0e\0\0\0s\0\0\0t\0\0\0a\0\0\0r\0\0\0t\0\0\0\n\0\0\0"s;
  ASSERT_EQ(kHeartbeatHeadMax, longest.size());
  EXPECT_EQ(HeartbeatCommand::Restart, ParseFirstLine(longest + "more"));
  // Cut short of its line end, at the end of the file, it is the whole text.
  EXPECT_EQ(HeartbeatCommand::Restart, ParseFirstLine(longest.substr(0, longest.size() - 4)));
}
