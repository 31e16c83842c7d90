// Updater operations called directly, against the reference update server: the paths the command
// line cannot reach (build texts of other callers, load_bird, _valid_build).
#include "updater/Updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/server/ReferenceServer.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/TempDir.h"
#include "tools/birdtool/BirdBuilder.h"

using testsupport::ReferenceServer;
using testsupport::TempDir;
using testsupport::TestRepository;

using testsupport::RecordingDisplay;

namespace {

std::string Bird(int build, const std::string& version) {
  TempDir dir;
  birdtool::Bytes bytes = birdtool::BuildFile(birdtool::ParseManifest("descriptor build=" + std::to_string(build) +
                                                                          " version=\"" + version +
                                                                          "\" serial=00000000 model=HUB-8\n"
                                                                          "firmware 0x00010000 fill=256:5 flags=2\n",
                                                                      dir.path()));
  return std::string(bytes.begin(), bytes.end());
}

class UpdaterOps : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.Device("0000ABCD", "current", "12\nfw\n");
    repo.Device("0000ABCD", "builds", "12;1.0.0\n13;1.0.1\n");
    repo.Device("0000ABCD", "12.bird", Bird(12, "1.0.0"));
    repo.Device("0000ABCD", "13.bird", Bird(13, "1.0.1"));
  }
  std::string DeviceDir() const { return store + "/0000ABCD"; }

  TestRepository repo;
  TempDir root;
  std::string store = root / "updater";
  RecordingDisplay display;
};

TEST_F(UpdaterOps, DownloadReadsBuildTexts) {
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  Updater updater(server.url(), store, display);
  struct Case {
    std::string text;
    uint32_t result;
    std::string error;  // the first error shown, if any
  };
  const std::vector<Case> cases = {
      {"12abc", 12, ""},  // leading digits count
      {"", 12, ""},       // the server's current build
      {"13", 13, ""},
      {"abc", 0, "Build number 'abc' must be an number"},
      {"4294967296", 0, "Build number '4294967296' must be an number"},
      {"99999999999999999999999", 0, "Build number '99999999999999999999999' must be an number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    display.errors.clear();
    EXPECT_EQ(updater.Download_Firmware(0xABCD, c.text, false, false), c.result);
    if (c.error.empty()) {
      EXPECT_TRUE(display.errors.empty()) << display.errors.front();
    } else {
      ASSERT_FALSE(display.errors.empty());
      EXPECT_EQ(display.errors.front(), c.error);
    }
  }
  display.errors.clear();
  EXPECT_EQ(updater.Download_Firmware(0, "", false, false), 0u);
  EXPECT_EQ(display.errors, std::vector<std::string>{"Serial Number must be non-zero"});
}

TEST_F(UpdaterOps, LoadBirdReadsTheStoreAndDownloadsWhenAsked) {
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  Updater updater(server.url(), store, display);

  // Build 0 is the file 0.bird; the device directory is made on the way.
  try {
    updater.load_bird("Updating", "", 0xABCD, 0, false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // What the user can do about it.
    EXPECT_STREQ(e.what(), "build 0 was never downloaded for device 0000ABCD (get it with -G -d 0000ABCD -b 0)");
  }
  EXPECT_TRUE(std::filesystem::is_directory(DeviceDir()));
  EXPECT_EQ(display.info.back(), "Updating firmware with build: 0");

  // Missing but downloadable.
  BirdFile file = updater.load_bird("Recovering", "", 0xABCD, 13, true);
  EXPECT_EQ(file.GetVersion(), "1.0.1");
  EXPECT_TRUE(std::filesystem::exists(DeviceDir() + "/13.bird"));

  // Missing and not on the server: the second read's exception reaches the caller.
  try {
    updater.load_bird("Updating", "", 0xABCD, 77, true);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "build 77 for device 0000ABCD is not in the store and could not be downloaded");
  }

  // A stored file that is there but unusable is named with its fault, not taken for one never downloaded.
  testsupport::WriteFile(DeviceDir() + "/14.bird", "not a firmware file");
  try {
    updater.load_bird("Updating", "", 0xABCD, 14, false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), DeviceDir() +
                                         "/14.bird is not a BIRD file: bad header (it must begin with "
                                         "\"bird\" and two non-zero version bytes)");
  }

  // An explicit path wins over the store.
  BirdFile given = updater.load_bird("Updating", DeviceDir() + "/13.bird", 0xABCD, 12, false);
  EXPECT_EQ(given.GetVersion(), "1.0.1");
  EXPECT_EQ(display.info.back(), "Updating from Birdfile: " + DeviceDir() + "/13.bird");
}

TEST_F(UpdaterOps, ValidBuildComparesNumbers) {
  repo.Device("0000ABCD", "builds", "0012;1.0.0\nbeta;2.0.0\n99999999999999999999999;3.0.0\n14x;4.0.0\n");
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  EXPECT_TRUE(_valid_build(0xABCD, 12, server.url()));
  EXPECT_FALSE(_valid_build(0xABCD, 13, server.url()));
  // Entries that are not build numbers stand for no build: neither 0 nor their leading digits.
  EXPECT_FALSE(_valid_build(0xABCD, 0, server.url()));
  EXPECT_FALSE(_valid_build(0xABCD, 14, server.url()));
  // An unknown device: the request fails, and the reason is handed back.
  std::string reason;
  EXPECT_FALSE(_valid_build(0x1234, 12, server.url(), &reason));
  EXPECT_EQ(reason, "the server did not answer \"ok\" but \"error / unknown device\"");
}

TEST(StrictBuildNumber, OnlyWholeDecimalNumbersFromOneUp) {
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"1234", 1234u},
      {" 1234\r", 1234u},
      {"0012", 12u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1 2", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(_strict_build_number(text), value) << text;
}

TEST_F(UpdaterOps, StoreThatCannotBeMadeIsReportedOnce) {
  testsupport::WriteFile(store, "a file where the store should be");
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  Updater updater(server.url(), store, display);
  EXPECT_TRUE(updater.Get_BuildListLocal(0xABCD).empty());
  EXPECT_EQ(updater.Download_Firmware(0xABCD, "", false, false), 0u);
  ASSERT_EQ(display.errors.size(), 2u);
  EXPECT_EQ(display.errors[0].rfind("Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: ", 0), 0u);
  EXPECT_EQ(display.errors[1].rfind("Failed to Create UpdaterStore in: Download_Firmware - Exception: ", 0), 0u);
}

}  // namespace

// The time an update is given: a fixed two minutes, then half a second per KiB on a direct link and two
// seconds per KiB through a router; a time given on the command line is taken as it is (0: no limit).
TEST(UpdateDeadline, FollowsTheFileAndTheLinkUnlessGiven) {
  struct Case {
    uint64_t bytes;
    bool routed;
    std::optional<uint32_t> given;
    uint32_t seconds;
  };
  const std::vector<Case> cases = {
      {0, false, std::nullopt, 120},
      {32 * 1024, false, std::nullopt, 136},
      {32 * 1024 + 1, false, std::nullopt, 137},  // a started KiB counts whole
      {32 * 1024, true, std::nullopt, 184},
      {4 * 1024 * 1024, false, std::nullopt, 2168},
      {4 * 1024 * 1024, false, 30, 30},
      {4 * 1024 * 1024, true, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_update_deadline_seconds(c.bytes, c.routed, c.given), c.seconds) << c.bytes << (c.routed ? " routed" : "");
  }
}
