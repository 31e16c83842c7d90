/*
 * These tests check the store commands by calling `_check_bird_file` and `_display_store_info`
 * with a `RecordingDisplay`, then comparing the info and error lines it captured against exact
 * text. BIRD files are built from manifest text under a `TempDir`, or written as raw bytes when
 * the builder must be bypassed. Store contents are set up through `UpdaterStore` and
 * `UpdaterStoreItem`, and extra files and folders are added beside them. Each command returns 0 on
 * success and 1 on failure, and a failure leaves exactly one error line.
 */
#include "app/StoreCommands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/UpdaterStore.h"
#include "tests/store/StoreTestSupport.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/TempDir.h"

using testing::AllOf;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testsupport::TempDir;
using testsupport::WriteFile;

using testsupport::RecordingDisplay;

namespace {

// The manifest for a valid file, which the first test expects to parse into 5 blocks. The reported
// lengths are 4 bytes more than the fill counts (32 gives 36, 1024 gives 1028), and the checksum
// is only shown, never verified.
const char kGood[] =
    "descriptor build=1234 version=\"2.11.3 beta\" serial=00000000 model=HUB-8\n"
    "loader 0x20000000 fill=32:1 flags=1\n"
    "firmware 0x00010000 fill=1024:2 flags=2\n"
    "serial-offsets 0x00010100 0x00010200\n"
    "loader-entry 0x20000040\n"
    "checksum 0x0BADCAFE\n";

// The expected info lines are matched exactly and in order, so any change to wording, column
// widths or padding in the report fails this test.
TEST(CheckBirdFile, ReportsEveryPartOfAGoodFile) {
  TempDir dir;
  std::string path = storetest::WriteBird(dir, "good.bird", kGood);
  RecordingDisplay display;
  EXPECT_EQ(_check_bird_file(display, path), 0);
  EXPECT_TRUE(display.errors.empty());
  EXPECT_EQ(display.info, (std::vector<std::string>{
                              "BIRD file: " + path,
                              "Header: signature [bird], format version 1.1",
                              "Content: 1173 bytes",
                              "Blocks: 5 declared, 5 parsed",
                              "    #  Type               Flags      Length  Load address",
                              "    1  DESCRIPTOR (4)         0          64  -",
                              "    2  LOADER (0)             1          36  0x20000000",
                              "    3  FIRMWARE (1)           2        1028  0x00010000",
                              "    4  SERIAL_OFFSETS (2)     0           8  -",
                              "    5  LOADER_ENTRY (5)       0           4  -",
                              "Descriptor: build 1234, version [2.11.3], serial number 00000000, model [HUB-8]",
                              "Serial offsets: serial number word at 0x00010100, descriptor text at 0x00010200",
                              "Loader entry: 0x20000040",
                              "Checksum: 0BADCAFE (not verified)",
                              "Check passed: 1 firmware block(s), no mismatch",
                          }));
}

// Every case must return 1 and leave exactly its one error line; the info substrings show how far
// the report got before the failure.
TEST(CheckBirdFile, FailsWithTheReason) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string manifest;  // empty: the file is written raw from bytes
    std::string bytes;
    std::vector<std::string> info;  // substrings expected among the info lines
    std::string error;
  } cases[] = {
      {"count mismatch",
       std::string("count 4\n") + kGood,
       "",
       {"Blocks: 4 declared, 5 parsed", "Mismatch: Block parsing mismatch in number of blocks. (5 != 4)"},
       "Check failed: 1 block parsing mismatch(es)"},
      {"trailing bytes",
       std::string(kGood) + "trailing 0000\n",
       "",
       {"Mismatch: Block parsing mismatch in data size. (2 bytes remaining)"},
       "Check failed: 1 block parsing mismatch(es)"},
      {"overrun",
       std::string(kGood) + "firmware 0 fill=8:0 length=99\n",
       "",
       {"Blocks: 6 declared, 5 parsed", "runs past the content"},
       "Check failed: 2 block parsing mismatch(es)"},
      {"no firmware",
       "descriptor build=1\nloader 0 fill=8:0\n",
       "",
       {"Blocks: 2 declared, 2 parsed"},
       "Check failed: no firmware blocks"},
      {"bad version",
       std::string("format 1 0\n") + kGood,
       "",
       {"Header: signature [bird], format version 1.0 (invalid)"},
       "Check failed: invalid header (expected \"bird\" and a non-zero version)"},
      {"corrupt body",
       "",
       std::string("bird\1\1", 6) + "garbage!",
       {"Header: signature [bird], format version 1.1"},
       "Check failed: Error (-3) decompressing bird file."},
      {"no body", "", "bird", {}, "Check failed: file of 4 bytes has no body"},
      {"missing", "", "", {}, "Check failed: BIRD file not found"},
  };
  // Each case writes its own file in the shared `TempDir`, named after the case, so the cases do
  // not see each other's files.
  for (const Case& c : cases) {
    std::string path = dir / c.name;
    // A case with neither a manifest nor bytes writes nothing, which is how the "missing" case
    // gets a path with no file behind it.
    if (!c.manifest.empty()) {
      storetest::WriteBird(dir, c.name, c.manifest);
    } else if (!c.bytes.empty()) {
      // Raw bytes let a header be followed by a body the builder would never produce, or by no
      // body at all.
      WriteFile(path, c.bytes);
    }
    RecordingDisplay display;
    // `<< c.name` tags each failure with its case, because every case runs inside this one test.
    EXPECT_EQ(_check_bird_file(display, path), 1) << c.name;
    EXPECT_EQ(display.errors, std::vector<std::string>{c.error}) << c.name;
    // Substrings are matched against `display.All()`, so an expected line may appear anywhere in
    // the recorded output.
    for (const std::string& line : c.info) EXPECT_THAT(display.All(), HasSubstr(line)) << c.name;
  }
}

// With an empty path the command names the `-f` option in its only error and prints no report.
TEST(CheckBirdFile, WithoutAFileNamesTheOption) {
  RecordingDisplay display;
  EXPECT_EQ(_check_bird_file(display, ""), 1);
  ASSERT_EQ(display.errors.size(), 1u);
  EXPECT_THAT(display.errors[0], HasSubstr("-f"));
  EXPECT_TRUE(display.info.empty());
}

// Detail mode, with the flag set and one serial given, shows the device's attributes and one line
// per stored entry.
TEST(StoreInfo, ShowsOneDeviceWithItsAttributesAndBuilds) {
  TempDir dir;
  std::string root = dir / "updater";
  {
    UpdaterStore store(root);
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    device.attributes.Add("LATEST_DOWNLOAD", "1234.bird");
    device.attributes.Save();
  }
  storetest::WriteBird(dir, "updater/40F5849A/1234.bird", kGood);
  WriteFile(root + "/40F5849A/notes.txt", "hello");
  // The header is valid but the body cannot be loaded, so the entry is listed as "(does not load)"
  // rather than failing the whole command.
  WriteFile(root + "/40F5849A/9.bird", "bird\1\1broken");

  RecordingDisplay display;
  EXPECT_EQ(_display_store_info(display, root, 0x40F5849A, true), 0);
  EXPECT_TRUE(display.errors.empty());
  std::string all = display.All();
  EXPECT_THAT(display.info, Contains("Store: " + root));
  EXPECT_THAT(display.info, Contains("Device 40F5849A"));
  EXPECT_THAT(display.info, Contains("  Directory: " + root + "/40F5849A"));
  EXPECT_THAT(display.info, Contains("    LATEST_DOWNLOAD=1234.bird"));
  // The creation time varies from run to run, so only the key is checked.
  EXPECT_THAT(all, HasSubstr("    CREATED_TIME="));
  EXPECT_THAT(display.info, Contains("    1234.bird            build 1234, version [2.11.3]"));
  EXPECT_THAT(display.info, Contains("    notes.txt            (not a BIRD file)"));
  EXPECT_THAT(display.info, Contains("    9.bird               (does not load)"));
  // The attributes file stays hidden from the entry listing.
  EXPECT_THAT(all, Not(HasSubstr(".settings")));

  RecordingDisplay missing;
  // An unknown serial is printed as eight hex digits, so 0x12AB becomes 000012AB, and the command
  // returns 1.
  EXPECT_EQ(_display_store_info(missing, root, 0x12AB, true), 1);
  EXPECT_EQ(missing.errors, std::vector<std::string>{"Device 000012AB not found in the store"});
}

// Listing mode, with serial 0 and the flag clear, prints one summary line per device in serial
// order.
TEST(StoreInfo, ListsEveryDeviceOnALine) {
  TempDir dir;
  std::string root = dir / "updater";
  {
    UpdaterStore store(root);
    UpdaterStoreItem second = store.AddDevice(0x00002222);
    second.attributes.Add("LATEST_TRANSFER", "7.bird");
    second.attributes.Save();
    store.AddDevice(0x00001111);
  }
  // Two builds in 00001111 give "2 stored build(s)"; its missing attributes show as "-".
  storetest::WriteBird(dir, "updater/00001111/1.bird", kGood);
  storetest::WriteBird(dir, "updater/00001111/2.bird", kGood);
  // Only directories named by a serial count as devices: this folder and the file 0000FFFF are
  // both left out, while 00003333 is listed with its attributes missing.
  std::filesystem::create_directory(root + "/not-a-device");
  std::filesystem::create_directory(root + "/00003333");  // no attributes file yet
  WriteFile(root + "/0000FFFF", "a file");

  RecordingDisplay display;
  EXPECT_EQ(_display_store_info(display, root, 0, false), 0);
  EXPECT_EQ(display.info, (std::vector<std::string>{
                              "Store: " + root,
                              "00001111  2 stored build(s)  latest download: -  latest transfer: -",
                              "00002222  0 stored build(s)  latest download: -  latest transfer: 7.bird",
                              "00003333  0 stored build(s)  latest download: -  latest transfer: -",
                          }));
  // Listing does not create attributes files.
  EXPECT_FALSE(std::filesystem::exists(root + "/00003333/.settings"));

  // An empty store is not an error: the command prints a message and returns 0.
  TempDir empty;
  RecordingDisplay none;
  EXPECT_EQ(_display_store_info(none, empty.path(), 0, false), 0);
  EXPECT_THAT(none.info, Contains("No devices found in the store"));

  // A root that is a plain file makes the store constructor throw; the command reports the
  // exception text and returns 1.
  WriteFile(dir / "file-root", "x");
  RecordingDisplay bad;
  EXPECT_EQ(_display_store_info(bad, dir / "file-root", 0, false), 1);
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_THAT(bad.errors[0], AllOf(HasSubstr("Failed to Create UpdaterStore in: _display_store_info - Exception: "),
                                   HasSubstr("exists and is a file")));
}

}  // namespace
