// The console display seen from outside: the exact bytes of the progress bar and spinner on a
// pseudo-terminal, silence on a pipe, and message routing and muting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/RunProcess.h"

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RunProcess;

namespace {

// Puts the display_driver program's path before the calls, so each call becomes one argument. Its
// stdout goes to a pseudo-terminal when onTerminal is set and to a pipe otherwise, and the exit
// status, stdout and stderr come back in the result.
ProcessResult Drive(std::vector<std::string> calls, bool onTerminal) {
  calls.insert(calls.begin(), UPDATER_BIN_DIR "/display_driver");
  ProcessOptions options;
  options.stdoutOnPty = onTerminal;
  return RunProcess(calls, options);
}

std::string Repeat(char c, int n) {
  return std::string(static_cast<size_t>(n), c);
}

// The bytes that ending the progress bar or spinner writes: a carriage return, 88 spaces and
// another carriage return, which blank the line.
const std::string kClear = "\r" + Repeat(' ', 88) + "\r";

struct ProgressCase {
  const char* name;
  std::vector<std::string> calls;
  std::string expected;
};

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, DrawsExactBytesOnATerminal) {
  ProcessResult r = Drive(GetParam().calls, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, GetParam().expected);
}

// Without a label the brackets hold 69 cells, so half is 34 '=' plus '>' plus 34 spaces. A label "
// (abc) " takes its length plus 4 from that, leaving 62 cells: 31 '=' plus '>' plus 30 spaces.
INSTANTIATE_TEST_SUITE_P(
    Bars, Progress,
    ::testing::Values(
        ProgressCase{"Empty", {"progress:0"}, "\r[>" + Repeat(' ', 68) + "] (  0% ) "},
        ProgressCase{"Half", {"progress:0.5"}, "\r[" + Repeat('=', 34) + ">" + Repeat(' ', 34) + "] ( 50% ) "},
        // At 100 % the padding width is -1, taken as 1.
        ProgressCase{"Full", {"progress:1.0"}, "\r[" + Repeat('=', 69) + "> ] (100% ) "},
        ProgressCase{
            "Label", {"progress:0.5:abc"}, "\r (abc) [" + Repeat('=', 31) + ">" + Repeat(' ', 30) + "] ( 50% ) "},
        // 65 characters leave a bar of width 0; longer labels keep width 0 and never over-read.
        ProgressCase{
            "LabelFillsLine", {"progress:0.5:" + Repeat('L', 65)}, "\r (" + Repeat('L', 65) + ") [> ] ( 50% ) "},
        ProgressCase{"LabelTooLong", {"progress:1:" + Repeat('L', 80)}, "\r (" + Repeat('L', 80) + ") [> ] (100% ) "},
        // Out-of-range fractions are held to the bar.
        ProgressCase{"AboveOne", {"progress:7"}, "\r[" + Repeat('=', 69) + "> ] (100% ) "},
        ProgressCase{"Negative", {"progress:-2"}, "\r[>" + Repeat(' ', 68) + "] (  0% ) "},
        ProgressCase{"StartDrawsNothingEndClears", {"progress-on", "progress-off"}, kClear}),
    [](const ::testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

// The frames go up from one to five dots and back down, so they repeat every eight calls. The
// ninth call shows one dot and the tenth, labelled, shows two.
TEST(Spinner, FramesGrowShrinkAndWrap) {
  std::vector<std::string> calls(9, "spinner");
  calls.push_back("spinner:wait");
  calls.push_back("spinner-off");
  ProcessResult r = Drive(calls, true);
  std::string expected;
  for (const char* frame : {".", "..", "...", "....", ".....", "....", "...", "..", "."}) {
    expected += "\r " + std::string(frame) + "      \r";
  }
  expected += "\r (wait) ..      \r" + kClear;
  EXPECT_EQ(r.out, expected);
}

// On a pipe the bar and spinner write nothing, while info still goes to stdout and error to
// stderr, each ending in a newline.
TEST(Display, ProgressIsSilentOffTerminalWhileMessagesStillShow) {
  ProcessResult r = Drive({"progress:0.5", "spinner", "info:one", "progress-off", "spinner-off", "error:two"}, false);
  EXPECT_EQ(r.out, "one\n");
  EXPECT_EQ(r.err, "two\n");
}

// Muting drops both error and info, but the bar still draws; after unmuting, the error reaches
// stderr.
TEST(Display, MutingSilencesMessagesOnly) {
  ProcessResult r = Drive({"mute", "error:hidden", "info:hidden", "progress:0", "unmute", "error:shown"}, true);
  EXPECT_EQ(r.out, "\r[>" + Repeat(' ', 68) + "] (  0% ) ");
  EXPECT_EQ(r.err, "shown\n");
}

// A 3000-character message keeps its first 2047 characters, then gets its newline.
TEST(Display, MessagesAreCutAt2047Characters) {
  ProcessResult r = Drive({"info:" + Repeat('x', 3000)}, false);
  EXPECT_EQ(r.out, Repeat('x', 2047) + "\n");
}

}  // namespace
