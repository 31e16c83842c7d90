// The check (-C) and store-information (-I) commands, driven through the real binary over files
// built with the birdtool builder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/CliRun.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"
#include "tools/birdtool/BirdBuilder.h"

using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

using clitest::BirdBytes;
using clitest::kVersion;
using clitest::RunUpdater;

// Builder input with a descriptor, a loader block, a firmware block, the serial offsets, the
// loader entry and a checksum. In the expected check output each filled block is four bytes longer
// than its fill count (36 for 32, 1028 for 1024), and the descriptor version shows only the text
// before the space, [2.11.3].
const char kManifest[] =
    "descriptor build=1234 version=\"2.11.3 beta\" serial=00000000 model=HUB-8\n"
    "loader 0x20000000 fill=32:1 flags=1\n"
    "firmware 0x00010000 fill=1024:2 flags=2\n"
    "serial-offsets 0x00010100 0x00010200\n"
    "loader-entry 0x20000040\n"
    "checksum 0x0BADCAFE\n";

// A well-formed file passes with exit status 0 and an empty stderr. Stdout is the version banner
// followed by the block table, the descriptor, the offsets and the entry, and the checksum is
// echoed as not verified.
TEST(CheckCommand, ReportsAGoodFileAndPasses) {
  TempDir dir;
  std::string path = dir / "good.bird";
  WriteFile(path, BirdBytes(dir, kManifest));
  ProcessResult r = RunUpdater({"-C", "-f", path}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kVersion + "BIRD file: " + path +
                       "\n"
                       "Header: signature [bird], format version 1.1\n"
                       "Content: 1173 bytes\n"
                       "Blocks: 5 declared, 5 parsed\n"
                       "    #  Type               Flags      Length  Load address\n"
                       "    1  DESCRIPTOR (4)         0          64  -\n"
                       "    2  LOADER (0)             1          36  0x20000000\n"
                       "    3  FIRMWARE (1)           2        1028  0x00010000\n"
                       "    4  SERIAL_OFFSETS (2)     0           8  -\n"
                       "    5  LOADER_ENTRY (5)       0           4  -\n"
                       "Descriptor: build 1234, version [2.11.3], serial number 00000000, model [HUB-8]\n"
                       "Serial offsets: serial number word at 0x00010100, descriptor text at 0x00010200\n"
                       "Loader entry: 0x20000040\n"
                       "Checksum: 0BADCAFE (not verified)\n"
                       "Check passed: 1 firmware block(s), no mismatch\n");
}

// Every case expects exit status 1, a stderr starting with the case's text, and no "Check passed"
// anywhere on stdout.
TEST(CheckCommand, FailsWithTheReason) {
  TempDir dir;
  std::string good = BirdBytes(dir, kManifest);
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file at all
    std::string err;
  };
  // The cut case keeps only the first 100 bytes of a good file. The plain-text case pins only the
  // "Check failed: " prefix, because only the start of stderr is compared.
  const std::vector<Case> cases = {
      {"missing", "", "Check failed: BIRD file not found\n"},
      {"cut", good.substr(0, 100), "Check failed: Error (-3) decompressing bird file.\n"},
      {"not a bird file", "hello, world\n", "Check failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "check.bird";
    // Clears the file left by the previous case so that "missing" finds nothing. Removing a file
    // that does not exist simply fails, and that result is ignored.
    std::remove(path.c_str());
    if (!c.bytes.empty()) WriteFile(path, c.bytes);
    ProcessResult r = RunUpdater({"-C", "-f", path}, dir);
    EXPECT_EQ(r.status, 1);
    // rfind(text, 0) returns 0 only when err begins with text, so this is a prefix match.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("Check passed"), std::string::npos);
  }
}

// Without -f the command writes only the banner to stdout and names the missing option on stderr.
TEST(CheckCommand, WithoutFileNamesTheOption) {
  TempDir dir;
  ProcessResult r = RunUpdater({"-C"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kVersion);
  EXPECT_EQ(r.err, "Error must supply a bird file with -f for the Check command\n");
}

TEST(InfoCommand, ListsTheStoreAndOneDevice) {
  TempDir dir;
  std::string store = dir / "updater";

  // On an empty working directory the store path is dir/updater and no device is listed.
  ProcessResult r = RunUpdater({"-I"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersion + "Store: " + store + "\nNo devices found in the store\n");

  // The device directory is named by eight hex digits. The "not-a-device" directory made below
  // must not appear in the summary line.
  std::string device = store + "/40F5849A";
  std::filesystem::create_directories(device);
  WriteFile(device + "/1234.bird", BirdBytes(dir, kManifest));
  // The LATEST_DOWNLOAD attribute feeds "latest download". With no transfer attribute the summary
  // prints "-".
  WriteFile(device + "/.settings", "LATEST_DOWNLOAD=1234.bird\n");
  std::filesystem::create_directories(store + "/not-a-device");

  r = RunUpdater({"-I"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersion + "Store: " + store +
                       "\n40F5849A  1 stored build(s)  latest download: 1234.bird  latest transfer: -\n");

  // The lowercase, 0x-prefixed number still selects 40F5849A and gives the detailed listing.
  r = RunUpdater({"-I", "-d", "0x40f5849a"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersion + "Store: " + store + "\nDevice 40F5849A\n  Directory: " + device +
                       "\n  Attributes:\n    LATEST_DOWNLOAD=1234.bird\n  Stored builds:\n"
                       "    1234.bird            build 1234, version [2.11.3]\n");

  // An unknown device exits with status 1 and reports on stderr.
  r = RunUpdater({"-I", "-d", "12345678"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Device 12345678 not found in the store\n");
}

}  // namespace
