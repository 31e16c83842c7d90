// Escaping of text from outside before it is shown.
#include "app/SafeText.h"

#include <gtest/gtest.h>

#include <string>

#include "app/JsonReport.h"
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
      {"right-to-left override", "abc\xe2\x80\xaetxt.exe", "abc\\xE2\\x80\\xAEtxt.exe", "abc\\xE2\\x80\\xAEtxt.exe"},
      {"isolates and marks", "\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c",
       "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9\\xE2\\x80\\x8F\\xD8\\x9C", "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9\\xE2\\x80\\x8F\\xD8\\x9C"},
      {"neighbours of the overrides pass", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa"},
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

TEST(SafeText, JsonDocumentsCarryNoRawControlsOrOverrides) {
  // A device name with a C1 CSI and a right-to-left override: JSON allows both raw inside strings,
  // and a terminal or an editor showing the document would act on them. They leave as \u escapes, a
  // reader still gets the name back unchanged, and other non-ASCII text stays readable.
  const std::string name = "Gr\xc3\xbc\xc3\x9f \xc2\x9b"
                           "31m \xe2\x80\xaetxt.exe";
  DeviceInfo device{};
  device.spec.type = USB;
  device.spec.serialNumber = 0x1234ABCD;
  device.deviceName = name;
  JsonReport report;
  report.Devices({device}, USB, 0);
  const std::string text = report.Text();
  EXPECT_NE(text.find("\"Gr\xc3\xbc\xc3\x9f \\u009b31m \\u202etxt.exe\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["discover"]["devices"][0]["name"], name);
  // Outside strings the document has no bytes above ASCII to begin with; inside them only the two
  // kinds are touched: a string of every other two-byte code point comes back as it went in.
  std::string others;
  for (unsigned cp = 0xA0; cp < 0x800; ++cp) {
    if (cp == 0x61C) continue;
    others += static_cast<char>(0xC0 | (cp >> 6));
    others += static_cast<char>(0x80 | (cp & 0x3F));
  }
  EXPECT_EQ(JsonSafe(others), others);
}

}  // namespace
