#include "core/text_format.h"

#include <gtest/gtest.h>

#include <string>

// Every byte of a well-formed character is kept; every byte of an ill-formed
// one is told by its value, so that no reader of UTF-8 refuses the text.
TEST(Utf8Text, KeepsWellFormedCharactersAndWritesEveryOtherByteInHex) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  const Case kCases[] = {
      {"ASCII", "wdt-abc 1", "wdt-abc 1"},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e",
       "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"},
      {"the last characters of each length", "\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf",
       "\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
      {"bytes that never start one", "a\xff\xfe\x80z", "a\\xff\\xfe\\x80z"},
      {"a character cut at the end, as by the kernel's 15", "wdt-recorder-\xe2\x82",
       "wdt-recorder-\\xe2\\x82"},
      {"a lead byte before ASCII",
       "\xc3"
       "A",
       "\\xc3A"},
      {"overlong forms", "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xf0\x80\x80\xaf",
       "\\xc0\\xaf\\xc1\\xbf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80\xf5\x80\x80\x80",
       "\\xf4\\x90\\x80\\x80\\xf5\\x80\\x80\\x80"},
      {"a control character stays", "a\tb\nc", "a\tb\nc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.text, Utf8Text(c.bytes));
  }
}

TEST(PrintableText, WritesControlCharactersInHexToo) {
  EXPECT_EQ("\\x1b[2J\\x1b]0;x\\x07 a\\x09b\\x0a\\x0d\\x7f \xc3\xa9 \\xff",
            PrintableText("\x1b[2J\x1b]0;x\x07 a\tb\n\r\x7f \xc3\xa9 \xff"));
}

// What node_exporter reads back as the value: escapes of \, " and newline
// only, and bytes that are not UTF-8 as text (their backslash escaped).
TEST(LabelValue, EscapesWhatTheTextFormatRequires) {
  struct Case {
    std::string bytes;
    std::string value;
  };
  const Case kCases[] = {
      {"wdt-plain", "wdt-plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"a\\nb", "a\\\\nb"},
      {"tab\tand\rreturn", "tab\tand\rreturn"},
      {"wdt-\xff\"", "wdt-\\\\xff\\\""},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.value, LabelValue(c.bytes));
  }
}
