// The option scanner: what each command line leaves in the parameters record.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/Log.h"
#include "app/Parameters.h"
#include "app/UpdaterDisplayInterface.h"
#include "tests/app/ScanLine.h"
#include "tests/support/RecordingDisplay.h"

using testsupport::RecordingDisplay;

namespace {

using apptest::Scan;
using apptest::ScanLine;

TEST(Parameters, Defaults) {
  Scan s = ScanLine({});
  EXPECT_EQ(s.result, 0);
  const Parameters& p = s.params;
  EXPECT_EQ(p.commands.Word(), 0u);
  EXPECT_EQ(p.serialNumber, 0u);
  EXPECT_EQ(p.transport, TRANSPORT_USB);
  EXPECT_FALSE(p.transportGiven);
  EXPECT_EQ(p.baudRate, 115200u);
  EXPECT_EQ(p.serverUrl, "http://127.0.0.1:8740/cgi/u");
  EXPECT_EQ(p.logMode, "a+");
  EXPECT_EQ(p.logFile, "Updater.log");
  EXPECT_TRUE(p.ueiBytesLoad);
  EXPECT_EQ(p.programName, "updater");
  EXPECT_FALSE(p.homeDirectory.empty());
}

TEST(Parameters, ProgramNameAfterLastSlashOrBackslash) {
  RecordingDisplay display;
  Parameters p;
  const char* windowsStyle[] = {"C:\\tools\\Updater.exe", nullptr};
  _get_params(display, 1, windowsStyle, p);
  EXPECT_EQ(p.programName, "Updater.exe");
  // An empty argument vector still gives a name.
  _get_params(display, 0, nullptr, p);
  EXPECT_EQ(p.programName, "Updater");
}

TEST(Parameters, SerialNumbers) {
  struct Case {
    std::vector<std::string> words;
    int result;
    uint32_t serial;
    uint32_t router;
  };
  const Case cases[] = {
      {{"-d", "40F5849A"}, 0, 0x40F5849A, 0},
      {{"-d", "0x40f5849a"}, 0, 0x40F5849A, 0},
      {{"-d=0X40F5849A"}, 0, 0x40F5849A, 0},
      {{"-d", "FFFFFFFF"}, 0, 0xFFFFFFFF, 0},
      {{"-d", "100000000"}, 1, 0, 0},            // beyond 32 bits: refused, not cut
      {{"-d", "123456789ABCDEF0123"}, 1, 0, 0},  // beyond 64 bits too
      {{"-d", "0x"}, 1, 0, 0},
      {{"-d", "-1"}, 0, 0, 0},  // "-1" is taken as the next option, so -d has no argument
      {{"-r", "0xD272031D"}, 0, 0, 0xD272031D},
      {{"-r", "0"}, 1, 0, 0},
      {{"-d", "-U"}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Scan s = ScanLine(c.words);
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(s.params.serialNumber, c.serial);
    EXPECT_EQ(s.params.routerSerialNumber, c.router);
  }
  // "-d -U": -d lacks its argument and is skipped, -U is then scanned as a command.
  EXPECT_TRUE(ScanLine({"-d", "-U"}).params.commands.IsSet(CMD_UPDATE));
}

TEST(Parameters, NumbersAndTexts) {
  struct Case {
    std::vector<std::string> words;
    std::string build;
    uint32_t baud;
  };
  const Case cases[] = {
      {{"-b", "99528558"}, "99528558", 115200},
      {{"-b", "4294967295"}, "4294967295", 115200},
      {{"-b", "0"}, "0", 115200},  // build 0: the latest, asked for on purpose
      {{"-b", "007"}, "7", 115200},
      {{"-b=1234"}, "1234", 115200},
      {{"-o", "9600"}, "", 9600},
      {{"-o", "fast"}, "", 0},
      {{"-o=230400"}, "", 230400},
  };
  for (const Case& c : cases) {
    Scan s = ScanLine(c.words);
    SCOPED_TRACE(c.words[0]);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.params.build, c.build);
    EXPECT_EQ(s.params.baudRate, c.baud);
  }
  Scan s = ScanLine({"-s", "/dev/ttyUSB0", "-f", "a.bird", "-i", "/tmp/x", "-k", "k.log", "-l", "msg", "-u",
                     "http://h/cgi/u", "-e", "-n"});
  EXPECT_EQ(s.params.serialPort, "/dev/ttyUSB0");
  EXPECT_EQ(s.params.birdFile, "a.bird");
  EXPECT_EQ(s.params.directory, "/tmp/x");
  EXPECT_EQ(s.params.logFile, "k.log");
  EXPECT_EQ(s.params.logMessage, "msg");
  EXPECT_EQ(s.params.serverUrl, "http://h/cgi/u");
  EXPECT_TRUE(s.params.echo);
  EXPECT_TRUE(s.params.optionN);
}

TEST(Parameters, BuildMustBeADecimalNumber) {
  // Anything but a whole decimal number from 0 to 4294967295 fails the command line: none of these may
  // quietly become build 0, "the latest".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-b", "1234x"}, "1234x"},
      {{"-b", "abc"}, "abc"},
      {{"-b", "4294967296"}, "4294967296"},
      {{"-b", "99999999999999999999"}, "99999999999999999999"},
      {{"-b", " 12"}, " 12"},
      {{"-b", "+12"}, "+12"},
      {{"-b", "0x10"}, "0x10"},
      {{"-b="}, ""},
      {{"-b"}, ""},          // no argument at all
      {{"-b", "-1"}, "-1"},  // "-1" is no argument: it begins with '-'
      {{"-b", "-U"}, "-U"},
  };
  for (const auto& [words, shown] : cases) {
    SCOPED_TRACE(words.back());
    Scan s = ScanLine(words);
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.messages, std::vector<std::string>{"E:Build number '" + shown + "' must be an number"});
  }
  // The word after a missing argument is still scanned in its turn.
  EXPECT_TRUE(ScanLine({"-b", "-U"}).params.commands.IsSet(CMD_UPDATE));
}

TEST(Parameters, TransportByPrefix) {
  struct Case {
    const char* text;
    int result;
    uint32_t transport;
  };
  const Case cases[] = {{"USB", 0, TRANSPORT_USB},
                        {"USBX", 0, TRANSPORT_USB},
                        {"TCP", 0, TRANSPORT_TCPIP},
                        {"TCPIP", 0, TRANSPORT_TCPIP},
                        {"RECOVER", 0, TRANSPORT_RECOVER},
                        {"RECOVERY", 0, TRANSPORT_RECOVER},
                        {"tcpip", 1, 0},
                        {"RECOVE", 1, 0},
                        {"US", 1, 0}};
  for (const Case& c : cases) {
    Scan s = ScanLine({"-t", c.text});
    SCOPED_TRACE(c.text);
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(s.params.transport, c.transport);
    EXPECT_TRUE(s.params.transportGiven);
  }
}

TEST(Parameters, UeiBytesFlag) {
  for (const auto& [text, value] : std::vector<std::pair<std::string, bool>>{{"1", true},
                                                                             {"10", true},
                                                                             {"true", true},
                                                                             {"trueish", true},
                                                                             {"0", false},
                                                                             {"TRUE", false},
                                                                             {"yes", false}}) {
    EXPECT_EQ(ScanLine({"-m", text}).params.ueiBytesLoad, value) << text;
  }
}

TEST(Parameters, LogMaskInEitherBase) {
  EXPECT_EQ(ScanLine({"-X", "0x11"}).params.logMask, 0x11u);
  EXPECT_EQ(ScanLine({"-X", "17"}).params.logMask, 0x11u);
  Scan bad = ScanLine({"-X", "12ab"});
  EXPECT_EQ(bad.result, 0);
  EXPECT_EQ(bad.params.logMask, 0u);
  EXPECT_TRUE(bad.params.logMaskGiven);
  ASSERT_EQ(bad.messages.size(), 1u);
  EXPECT_EQ(bad.messages[0], "E:Invalid format for \"-X\" parameter, unprocessed characters [ab]");
}

TEST(Parameters, AbbreviationsAndCommands) {
  Scan s = ScanLine({"-OVER", "-D", "-G", "-B", "-L", "-J", "-N", "-C", "-I", "-U", "-Z", "z"});
  EXPECT_TRUE(s.params.override);
  EXPECT_EQ(s.params.commands.Word(), 0x3FFu);
  EXPECT_TRUE(ScanLine({"-O"}).params.override);
  EXPECT_FALSE(ScanLine({"-OVERRIDEX"}).params.override);
  // "--he" abbreviates "--help"; "-" is a leading part of many entries and selects none.
  EXPECT_TRUE(ScanLine({"--he"}).params.helpRequested);
  EXPECT_EQ(ScanLine({"-", "-D"}).params.commands.Word(), static_cast<uint32_t>(CMD_DISCOVER));
}

// --json came after the abbreviations were in use: texts that selected an option, or were ambiguous,
// before it still do exactly that; only texts that selected nothing may now select --json.
TEST(Parameters, JsonAndItsNeighbours) {
  struct Case {
    std::vector<std::string> words;
    bool json;
    bool help;
    uint32_t commands;
  };
  const std::vector<Case> cases = {
      {{"--json", "-D"}, true, false, CMD_DISCOVER},
      {{"-D", "--jso"}, true, false, CMD_DISCOVER},
      {{"--j", "-L"}, true, false, CMD_LIST_LOCAL_BUILDS},
      // "--" was a leading part of "--help" only, and stays so.
      {{"--", "-D"}, false, true, static_cast<uint32_t>(CMD_HELP)},
      {{"--h"}, false, true, static_cast<uint32_t>(CMD_HELP)},
      {{"--help", "--json"}, false, true, static_cast<uint32_t>(CMD_HELP)},
      {{"--json", "--help"}, true, true, static_cast<uint32_t>(CMD_HELP)},
      // Not --json: longer, other case, one hyphen, an attached argument.
      {{"--jsonx", "-D"}, false, false, CMD_DISCOVER},
      {{"--JSON", "-D"}, false, false, CMD_DISCOVER},
      {{"-json", "-D"}, false, false, CMD_DISCOVER},
      {{"-j", "-D"}, false, false, CMD_DISCOVER},
      {{"--json=yes", "-D"}, false, false, CMD_DISCOVER},
      // Single-hyphen abbreviations read as before.
      {{"-O", "--json"}, true, false, 0},
      {{"-", "-B"}, false, false, CMD_LIST_BUILDS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(apptest::Joined(c.words));
    Scan s = ScanLine(c.words);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.params.json, c.json);
    EXPECT_EQ(s.params.helpRequested, c.help);
    EXPECT_EQ(s.params.commands.Word(), c.commands);
    EXPECT_TRUE(s.messages.empty());
  }
  // --json takes no argument: the next word is scanned as usual.
  Scan s = ScanLine({"--json", "-d", "40F5849A", "-B"});
  EXPECT_EQ(s.params.serialNumber, 0x40F5849Au);
  EXPECT_TRUE(s.params.json);
}

// --deadline <seconds>: whole decimal seconds (0: no limit), attached or as the next word, abbreviated down to
// "--d"; anything else fails the command line. Without it the deadline is left to the update.
TEST(Parameters, Deadline) {
  struct Case {
    std::vector<std::string> words;
    int result;
    std::optional<uint32_t> seconds;
  };
  const std::vector<Case> cases = {
      {{"-U"}, 0, std::nullopt},
      {{"-U", "--deadline", "600"}, 0, 600},
      {{"-U", "--deadline=0"}, 0, 0},
      {{"-U", "--dead", "5"}, 0, 5},
      {{"-U", "--d=7"}, 0, 7},
      {{"-U", "--deadline", "4294967295"}, 0, 4294967295u},
      {{"-U", "--deadline", "4294967296"}, 1, std::nullopt},
      {{"-U", "--deadline", "1x"}, 1, std::nullopt},
      {{"-U", "--deadline="}, 1, std::nullopt},
      // A missing argument is an option in error, skipped as any other.
      {{"-U", "--deadline", "-D"}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(apptest::Joined(c.words));
    Scan s = ScanLine(c.words);
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(s.params.deadlineSeconds, c.seconds);
    if (c.result != 0) {
      ASSERT_EQ(s.messages.size(), 1u);
      EXPECT_NE(s.messages[0].find("Invalid deadline ["), std::string::npos) << s.messages[0];
    }
  }
}

TEST(CommandsClass, SetAndIsSet) {
  CommandsClass c;
  EXPECT_FALSE(c.IsSet(CMD_ANY_MASK));
  EXPECT_FALSE(c.Set(0));
  EXPECT_TRUE(c.Set(CMD_Z));
  EXPECT_TRUE(c.IsSet(CMD_ANY_MASK));
  EXPECT_FALSE(c.IsSet(CMD_HELP));
}

TEST(NumberParsers, WholeTextOnly) {
  char* end = nullptr;
  const char* text = "1f";
  EXPECT_EQ(_get_hex_arg(text, &end), 0x1Ful);
  EXPECT_EQ(end, text + 2);
  end = nullptr;
  EXPECT_EQ(_get_hex_arg("1g", &end), 0ul);
  EXPECT_EQ(end, nullptr);  // untouched
  EXPECT_EQ(_get_hex_arg("1f", nullptr), 0ul);
  EXPECT_EQ(_get_hex_arg("", &end), 0ul);
  EXPECT_EQ(_get_int_arg("1f", &end), 0ul);
  EXPECT_EQ(_get_int_arg("042", &end), 42ul);
  EXPECT_EQ(_get_int_arg(" 42", &end), 0ul);  // strtoul would skip the space; the whole text must be digits
}

}  // namespace
