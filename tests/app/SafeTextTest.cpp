// Escaping of text from outside before it is shown.
#include "app/SafeText.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/RecordingDisplay.h"

namespace {

struct Case {
  const char* name;
  std::string text;
  std::string safe;  // SafeText
  std::string line;  // SafeLine
};

TEST(SafeText, EscapesWhatATerminalWouldActOn) {
  const Case cases[] = {
      {"plain", "2.11.3 beta", "2.11.3 beta", "2.11.3 beta"},
      {"escape sequence", "\x1b[2J", "\\x1B[2J", "\\x1B[2J"},
      {"bell and carriage return", "a\x07\rb", "a\\x07\\x0Db", "a\\x07\\x0Db"},
      {"layout", "a\tb\nc", "a\\x09b\\x0Ac", "a\tb\nc"},
      {"delete", "x\x7f", "x\\x7F", "x\\x7F"},
      {"NUL inside", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
      {"UTF-8 passes", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\xa7",
       "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\xa7", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\xa7"},
      {"C1 control as UTF-8 (CSI)",
       "\xc2\x9b"
       "31m",
       "\\xC2\\x9B31m", "\\xC2\\x9B31m"},
      {"first code point after C1", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
      {"raw 8-bit CSI",
       "\x9b"
       "31m",
       "\\x9B31m", "\\x9B31m"},
      {"overlong ESC", "\xc0\x9b", "\\xC0\\x9B", "\\xC0\\x9B"},
      {"overlong three bytes", "\xe0\x80\x9b", "\\xE0\\x80\\x9B", "\\xE0\\x80\\x9B"},
      {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},
      {"cut sequence at the end", "ok\xe2\x82", "ok\\xE2\\x82", "ok\\xE2\\x82"},
      {"lead byte without continuation", "\xe2(", "\\xE2(", "\\xE2("},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeText(c.text), c.safe) << c.name;
    EXPECT_EQ(SafeLine(c.text), c.line) << c.name;
  }
}

TEST(SafeText, EveryMessageIsCleanedOnItsWayOut) {
  // Even an argument that was not escaped cannot reach the terminal as a control sequence; the
  // message's own line breaks and tabs stay.
  testsupport::RecordingDisplay display;
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s\t[%s]\nnext", "build", "\x1b]0;title\x07");
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", "\r\x1b[1A");
  EXPECT_EQ(display.lines, (std::vector<std::string>{"I:build\t[\\x1B]0;title\\x07]\nnext", "E:\\x0D\\x1B[1A"}));
}

}  // namespace
