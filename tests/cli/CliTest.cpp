// The command-line front end, driven through the real binary: what it prints on each stream and the
// exit status for each kind of command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;

namespace {

const std::string kBinary = UPDATER_BIN_DIR "/updater";
const std::string kVersion = "Updater (Version: 2.11.3 " UPDATER_BUILD_DATE ")\n";
const std::string kNotice = "Copyright (c) Halvorix, all rights reserved, " UPDATER_BUILD_YEAR "\n";

std::string Data(const std::string& name) {
  return ReadFile(UPDATER_SOURCE_DIR "/tests/cli/data/" + name + ".txt");
}

ProcessResult RunUpdater(std::vector<std::string> args, ProcessOptions options = {}) {
  args.insert(args.begin(), kBinary);
  return RunProcess(args, options);
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

void PrintTo(const CliCase& c, std::ostream* os) {
  *os << c.name;
}

class CliTable : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTable, PrintsAndExits) {
  const CliCase& c = GetParam();
  TempDir home;
  // Every case keeps its store in a temporary directory.
  std::vector<std::string> args = c.args;
  args.push_back("-i");
  args.push_back(home.path());
  ProcessResult r = RunUpdater(args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

const std::string kBrief = Data("usage_brief");
const std::string kHelp = kBrief + Data("usage_parameters") + Data("usage_samples");
const std::string kHelpExtended = kBrief + Data("usage_parameters") + Data("usage_extended") + Data("usage_samples");
const std::string kUsageOut = kVersion + kNotice;

INSTANTIATE_TEST_SUITE_P(
    CommandLines, CliTable,
    ::testing::Values(
        // No command: version, notice and the brief usage.
        CliCase{"NoCommand", {}, kUsageOut, kBrief, 0},
        CliCase{"OverrideAloneIsNoCommand", {"-O"}, kUsageOut, kBrief, 0},
        CliCase{"ZWithoutArgumentIsSkipped", {"-Z"}, kUsageOut, kBrief, 0},
        CliCase{"JoinedLettersAreNoOption", {"-DG"}, kUsageOut, kBrief, 0},
        CliCase{"GluedArgumentIsNoOption", {"-d40F5849A"}, kUsageOut, kBrief, 0},
        CliCase{"AmbiguousAbbreviationIsSkipped", {"-"}, kUsageOut, kBrief, 0},
        CliCase{"ArgumentOnFlagIsSkipped", {"-D=1"}, kUsageOut, kBrief, 0},
        CliCase{"PositionalWordsIgnored", {"D", "40F5849A"}, kUsageOut, kBrief, 0},
        // --json keeps standard output for the document: without a command everything goes to standard error.
        CliCase{"JsonWithoutCommand", {"--json"}, "", kUsageOut + kBrief, 0},
        // Help: the full usage, with the extended block only when -X came before it.
        CliCase{"HelpLower", {"-h"}, kUsageOut, kHelp, 0}, CliCase{"HelpUpper", {"-H"}, kUsageOut, kHelp, 0},
        CliCase{"HelpLong", {"--help"}, kUsageOut, kHelp, 0}, CliCase{"HelpAbbreviated", {"--he"}, kUsageOut, kHelp, 0},
        CliCase{"MaskThenHelp", {"-X", "1", "-h"}, kUsageOut, kHelpExtended, 0},
        CliCase{"HelpThenMask", {"-h", "-X", "1"}, kUsageOut, kHelp, 0},
        CliCase{"HelpForgetsEarlierErrors", {"-Y", "-h"}, kUsageOut, "Unhandled command: [-Y]\n" + kHelp, 0},
        CliCase{"HelpStopsScanning", {"-h", "-Y"}, kUsageOut, kHelp, 0},
        // Errors that fail the command line: message, then version, notice and brief usage.
        CliCase{"Unhandled", {"-Y"}, kUsageOut, "Unhandled command: [-Y]\n" + kBrief, 1},
        CliCase{"SerialOnlyPrefix",
                {"-D", "-d", "0x"},
                kUsageOut,
                "Invalid serial number obtained from argument []\n" + kBrief,
                1},
        CliCase{"SerialNotHex",
                {"-D", "-d", "xyz"},
                kUsageOut,
                "Invalid serial number obtained from argument [xyz]\n" + kBrief,
                1},
        CliCase{
            "SerialZero", {"-D", "-d=0"}, kUsageOut, "Invalid serial number obtained from argument [0]\n" + kBrief, 1},
        CliCase{"SerialNineDigits",
                {"-D", "-d", "140F5849A"},
                kUsageOut,
                "Invalid serial number obtained from argument [140F5849A]\n" + kBrief,
                1},
        CliCase{"RouterNotHex",
                {"-D", "-r", "0xD27203G"},
                kUsageOut,
                "Invalid router serial number obtained from argument [D27203G]\n" + kBrief,
                1},
        CliCase{"TransportIsCaseSensitive",
                {"-D", "-t", "tcpip"},
                kUsageOut,
                "Invalid transport type:[tcpip]\nMust be one of the following: USB, TCPIP, RECOVER\n" + kBrief,
                1},
        CliCase{"EveryErrorIsReported",
                {"-Y", "-d", "xyz"},
                kUsageOut,
                "Unhandled command: [-Y]\nInvalid serial number obtained from argument [xyz]\n" + kBrief,
                1},
        // -b takes a decimal build number and nothing else; the command line fails before any work.
        CliCase{"BuildNotANumber",
                {"-G", "-d", "40F5849A", "-b", "1234x"},
                kUsageOut,
                "Build number '1234x' must be an number\n" + kBrief,
                1},
        // The table adds "-i <dir>", so -b meets "-i" where its number should be.
        CliCase{"BuildMissing",
                {"-G", "-d", "40F5849A", "-b"},
                kUsageOut,
                "Build number '-i' must be an number\n" + kBrief,
                1},
        // -Z with an argument is a command that runs nothing: the version line only.
        CliCase{"TransportPrefixes", {"-Z", "x", "-t", "TCPIP", "-t", "USBX", "-t", "RECOVERY"}, kVersion, "", 0},
        CliCase{"ZWithArgumentIsACommand", {"-Z", "x"}, kVersion, "", 0},
        CliCase{"SerialWithPrefix", {"-Z", "x", "-d", "0x40f5849a"}, kVersion, "", 0},
        CliCase{"BadMaskIsReportedNotFailed",
                {"-Z", "x", "-X", "0x1z"},
                kVersion,
                "Invalid format for \"-X\" parameter, unprocessed characters [z]\n",
                0},
        // Commands whose device work this version does not carry fail plainly.
        CliCase{"UpdateNeedsADevice", {"-U"}, kVersion, "Must specify the specific device to be updated\n", 1},
        // A port that is no terminal: neither boot loader answers (the default recovery image cannot be
        // downloaded either).
        CliCase{"RecoverWithoutAChip",
                {"-U", "-t", "RECOVER", "-s", "/dev/null"},
                kVersion,
                "Could not get Device Identifier\n",
                1},
        CliCase{"FingerprintWithoutAChip", {"-N", "-s", "/dev/null"}, kVersion, "Got no response from chip\n", 1},
        CliCase{"FingerprintNeedsAPort", {"-N"}, kVersion, "Must specify the serial port used for connecting\n", 1},
        // -N without a port ends the run: no later branch runs.
        CliCase{"FingerprintWithoutAPortEndsTheRun",
                {"-N", "-L", "-d", "40F5849A"},
                kVersion,
                "Must specify the serial port used for connecting\n",
                1},
        CliCase{"FingerprintWithoutAPortBeforeCheck",
                {"-C", "-I", "-N"},
                kVersion,
                "Must specify the serial port used for connecting\n",
                1},
        CliCase{"FingerprintWithoutAPortBeforeDownload",
                {"-N", "-G", "-d", "40F5849A", "-u", "http://127.0.0.1:9/cgi/u"},
                kVersion,
                "Must specify the serial port used for connecting\n",
                1},
        // A port that is not there is named as such, not taken for a chip that did not answer.
        CliCase{"FingerprintOnAPortThatDoesNotExist",
                {"-N", "-s", "/dev/ttyUSB-none"},
                kVersion,
                "The serial port /dev/ttyUSB-none does not exist (a USB serial adapter shows as /dev/ttyUSB<n> or "
                "/dev/ttyACM<n> once plugged in)\n",
                1},
        CliCase{"RecoverOnAPortThatDoesNotExist",
                {"-U", "-t", "RECOVER", "-s", "/dev/none/ttyS0"},
                kVersion,
                "The serial port /dev/none/ttyS0 does not exist (a USB serial adapter shows as /dev/ttyUSB<n> or "
                "/dev/ttyACM<n> once plugged in)\n",
                1}),
    [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

TEST(Cli, DebugLogFollowsTheMaskFromWhereItIsGiven) {
  TempDir home;
  // The mask applies to what is logged after -X: the -d prefix line (DEBUG_Updater) and the
  // parameter dump (DEBUG_APP) appear, the home directory line (logged before scanning) does not.
  ProcessResult r = RunUpdater({"-X", "0x10001", "-d", "0x40f5849a", "-Z", "x", "-i", home.path()});
  EXPECT_EQ(r.status, 0);
  std::string expected = "Discarding '0x' serial number prefix\n\nApplication parameters:[updater]\n\t[" + kBinary +
                         "]\n\t[-X]\n\t[0x10001]\n\t[-d]\n\t[0x40f5849a]\n\t[-Z]\n\t[x]\n\t[-i]\n\t[" + home.path() +
                         "]\n";
  EXPECT_EQ(r.err, expected);

  // Given after -d, the mask is too late for the prefix line; only DEBUG_APP is active here.
  r = RunUpdater({"-d", "0x40f5849a", "-X", "65536", "-Z", "x", "-i", home.path()});
  EXPECT_EQ(r.err.find("Discarding"), std::string::npos);
  EXPECT_NE(r.err.find("\nApplication parameters:[updater]\n"), std::string::npos);
}

TEST(Cli, CreatesTheStoreRootUnderTheGivenDirectory) {
  TempDir dir;
  std::string nested = dir / "a/b";
  ProcessResult r = RunUpdater({"-I", "-i", nested});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::filesystem::is_directory(nested + "/updater"));
  struct stat st {};
  ASSERT_EQ(stat((nested + "/updater").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

TEST(Cli, StoreRootThatIsAFileFails) {
  TempDir dir;
  testsupport::WriteFile(dir / "updater", "not a directory");
  ProcessResult r = RunUpdater({"-I", "-i", dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kVersion);
  EXPECT_EQ(r.err, "Could not find updater directory at " + dir.path() + "/updater\n");
}

TEST(Cli, EmptyArgumentVectorShowsUsage) {
  ProcessOptions options;
  options.emptyArgv = true;
  ProcessResult r = RunProcess({kBinary}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsageOut);
  EXPECT_EQ(r.err, kBrief);
}

// The home directory comes from the password database; for a user without an entry the HOME
// variable stands in, and without either there is no store root.
class CliHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a password entry";
    chmod(home.path().c_str(), 0777);
  }
  static constexpr int kUnlistedUid = 54321;
  TempDir home;
};

TEST_F(CliHome, FallsBackToHomeVariable) {
  ProcessOptions options;
  options.uid = kUnlistedUid;
  options.env = {"HOME=" + home.path()};
  ProcessResult r = RunUpdater({"-I"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(home / ".halvorix/updater"));
}

TEST_F(CliHome, NoHomeAtAllFailsQuietly) {
  ProcessOptions options;
  options.uid = kUnlistedUid;
  options.env = {"-HOME"};
  ProcessResult r = RunUpdater({"-I", "-X", "0x10000"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kVersion);
  EXPECT_NE(r.err.find("Updater: FailedaDirectory_GetHomeDirectory()==> 3\n"), std::string::npos) << r.err;
}

// A serial port the user may not open: what to do (the udev rule, the groups), not only that it failed.
TEST_F(CliHome, SerialPortWithoutAccessSaysWhatToDo) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string port = ptsname(master);
  ASSERT_EQ(chmod(port.c_str(), 0), 0);
  ProcessOptions options;
  options.uid = kUnlistedUid;
  options.env = {"HOME=" + home.path()};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-N", "-s", port}, std::vector<std::string>{"-U", "-t", "RECOVER", "-s", port}}) {
    SCOPED_TRACE(args[0]);
    ProcessResult r = RunUpdater(args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err.rfind("Permission denied: cannot open the serial port " + port + "\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("/usr/lib/udev/rules.d/60-updater.rules"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sudo usermod -aG plugdev $USER"), std::string::npos) << r.err;
  }
  close(master);
}

}  // namespace
