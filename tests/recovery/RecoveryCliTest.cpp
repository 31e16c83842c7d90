// -N and -U -t RECOVER of the real program against lpcsim and sdpsim on pseudo-terminals and the
// reference update server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/recovery/SimProcess.h"
#include "tests/server/ReferenceServer.h"
#include "tests/support/JsonSchema.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"
#include "tests/updater/CliFixtures.h"
#include "tools/birdtool/BirdBuilder.h"

namespace {

using recoverytest::SimProcess;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ReferenceServer;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::TestRepository;

const std::string kBinary = UPDATER_BIN_DIR "/updater";
const uint32_t kChip[4] = {0x11111111, 0x2222ABCD, 0x33333333, 0x44444444};
const std::string kChipOption = "0x11111111,0x2222ABCD,0x33333333,0x44444444";
const std::string kChipFile = "11111111-2222ABCD-33333333-44444444";

// The per-chip scrambling the reader removes with the fingerprint: every byte is XOR-ed with the key's
// bytes in turn and with the previous plain byte.
birdtool::Bytes Scramble(const birdtool::Bytes& plain, const uint32_t key[4]) {
  uint8_t stream[16];
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) stream[4 * w + i] = static_cast<uint8_t>(key[w] >> (24 - 8 * i));
  }
  birdtool::Bytes out(plain.size());
  uint8_t chain = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    out[i] = static_cast<uint8_t>(plain[i] ^ stream[i % 16] ^ chain);
    chain = plain[i];
  }
  return out;
}

std::string FileOf(const birdtool::Manifest& manifest) {
  const birdtool::Bytes bytes = birdtool::BuildFile(manifest);
  return std::string(bytes.begin(), bytes.end());
}

struct Image {
  uint32_t address;
  birdtool::Bytes plain;
};

// A recovery file: descriptor, the images scrambled for the chip, and a closing 4-byte image.
std::string RecoveryBird(const std::vector<Image>& images, const std::string& build) {
  birdtool::Manifest m;
  m.blocks.push_back(birdtool::DescriptorBlock(build, "2.11.3", "40F5849A", "HUB-8"));
  for (const Image& image : images) m.blocks.push_back(birdtool::ImageBlock(1, image.address, Scramble(image.plain, kChip)));
  m.blocks.push_back(birdtool::ImageBlock(1, 0x7FF00, {0xDE, 0xAD, 0xBE, 0xEF}));
  return FileOf(m);
}

class RecoveryCli : public ::testing::Test {
 protected:
  void SetUp() override {
    images_ = {{0x0, birdtool::RandomBytes(10000, 1)}, {0x10000, birdtool::RandomBytes(9000, 2)}};
    repo_.Recovery(kChipFile, "40F5849A\n1234\n");
    repo_.Device("40F5849A", "current", "1300\nfw-main 2\n");
    repo_.Device("40F5849A", "builds", "1234;2.11.3\n1300;2.12.0\n");
    repo_.Device("40F5849A", "1234.bird", RecoveryBird(images_, "1234"));
    repo_.Device("40F5849A", "1300.bird", RecoveryBird({{0x0, birdtool::RandomBytes(600, 3)}}, "1300"));
  }
  ProcessResult Run(const ReferenceServer& server, std::vector<std::string> args, int timeoutMs = 60000) {
    args.insert(args.begin(), {kBinary, "-u", server.url(), "-i", home_.path()});
    ProcessOptions options;
    options.timeoutMs = timeoutMs;
    return RunProcess(args, options);
  }
  std::unique_ptr<SimProcess> Chip(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--serial", kChipOption, "--flash-dump", work_ / "flash.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<SimProcess>("lpcsim", args);
    EXPECT_TRUE(sim->started());
    return sim;
  }
  std::vector<unsigned char> Flash(SimProcess& sim) {
    EXPECT_EQ(sim.Stop(), 0);
    return recoverytest::ReadFileBytes(work_ / "flash.bin");
  }
  static void ExpectImages(const std::vector<unsigned char>& flash, const std::vector<Image>& images) {
    ASSERT_EQ(flash.size(), 0x80000u);
    std::vector<bool> written(flash.size(), false);
    for (const Image& image : images) {
      EXPECT_TRUE(std::equal(image.plain.begin(), image.plain.end(), flash.begin() + image.address))
          << "image at " << image.address;
      for (size_t i = 0; i < image.plain.size(); ++i) written[image.address + i] = true;
    }
    // Everything else is erased: no leftover RAM was programmed past an image's end.
    size_t stray = 0;
    for (size_t i = 0; i < flash.size(); ++i) stray += !written[i] && flash[i] != 0xFF;
    EXPECT_EQ(stray, 0u);
  }

  TestRepository repo_;
  TempDir home_, work_;
  std::vector<Image> images_;
};

TEST_F(RecoveryCli, FingerprintOfAnLpcChip) {
  ReferenceServer server(repo_.path());
  auto chip = Chip();
  ProcessResult r = Run(server, {"-N", "-s", chip->PtyPath()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[ 11111111 2222ABCD 33333333 44444444 ]\n"), std::string::npos) << r.out;
  EXPECT_TRUE(server.Queries().empty());  // the i.MX path, which downloads, was not tried

  // -N reads at -o's rate (a recovery reads its fingerprint at 115200 whatever -o says).
  auto slow = Chip();
  ProcessResult r2 = Run(server, {"-N", "-s", slow->PtyPath(), "-o", "57600"});
  EXPECT_EQ(r2.status, 0) << r2.err;
  slow->Stop();
  EXPECT_NE(slow->stderrText().find("sync speeds 57600,"), std::string::npos) << slow->stderrText();

  // --json: the words in the document, the text on standard error.
  auto third = Chip();
  ProcessResult json = Run(server, {"-N", "-s", third->PtyPath(), "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_VALID_UPDATER_JSON(json.out);
  EXPECT_EQ(nlohmann::json::parse(json.out, nullptr, false)["fingerprint"]["words"],
            nlohmann::json::parse(R"(["11111111","2222ABCD","33333333","44444444"])"));
  EXPECT_NE(json.err.find("[ 11111111 2222ABCD 33333333 44444444 ]\n"), std::string::npos) << json.err;

  ProcessResult missing = Run(server, {"-N"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Must specify the serial port used for connecting\n"), std::string::npos);
}

TEST_F(RecoveryCli, LpcFlashHoldsTheDescrambledImages) {
  ReferenceServer server(repo_.path());
  auto chip = Chip({"--ram-fill", "0x5A"});
  ProcessResult r = Run(server, {"-U", "-t", "RECOVER", "-s", chip->PtyPath(), "-o", "57600"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Recovering firmware with build: 1234\n"), std::string::npos) << r.out;
  // Three firmware blocks in the file, announced as two; the closing 4-byte image is not written.
  EXPECT_NE(r.out.find("Transferring firmware block 1 of 2, 10000 bytes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Transferring firmware block 2 of 2, 9000 bytes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Transferred 2 blocks, 19000 total bytes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Rebooting Device\n"), std::string::npos);
  EXPECT_NE(r.out.find("Update time: "), std::string::npos);
  ExpectImages(Flash(*chip), images_);
  // The fingerprint at 115200 whatever -o says; the flashing at -o's rate.
  EXPECT_NE(chip->stderrText().find("goes 1, sync speeds 115200, flash speeds 57600"), std::string::npos)
      << chip->stderrText();
}

TEST_F(RecoveryCli, BuildGivenReplacesTheServersChoice) {
  repo_.Recovery(kChipFile, "40F5849A\n1300\n");
  ReferenceServer server(repo_.path());
  auto chip = Chip();
  ProcessResult r = Run(server, {"-U", "-t", "RECOVER", "-s", chip->PtyPath(), "-b", "1234"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Recovering firmware with build: 1234\n"), std::string::npos) << r.out;
  ExpectImages(Flash(*chip), images_);
  // Downloaded into the store of the device the server named.
  EXPECT_TRUE(std::filesystem::exists(home_ / "updater/40F5849A/1234.bird"));
}

TEST_F(RecoveryCli, ChipErrorFailsTheRecovery) {
  ReferenceServer server(repo_.path());
  struct Case {
    const char* error;
    uint64_t copies;
  } cases[] = {{"E=9", 0}, {"C=10", 0}, {"U=16", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto chip = Chip({"--error", c.error});
    ProcessResult r = Run(server, {"-U", "-t", "RECOVER", "-s", chip->PtyPath()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Rebooting Device"), std::string::npos);
    chip->Stop();
    EXPECT_NE(chip->stderrText().find("copies 0, goes 0"), std::string::npos) << chip->stderrText();
  }
}

TEST_F(RecoveryCli, FilesThatCannotBeRecovered) {
  ReferenceServer server(repo_.path());
  // A generic image (it carries serial-number offsets) is refused.
  birdtool::Manifest generic;
  generic.blocks.push_back(birdtool::SerialOffsetsBlock(0x100, 0));
  generic.blocks.push_back(birdtool::ImageBlock(1, 0, birdtool::RandomBytes(512, 4)));
  testsupport::WriteFile(work_ / "generic.bird", FileOf(generic));
  // A file without firmware fails before anything is erased.
  birdtool::Manifest empty;
  empty.blocks.push_back(birdtool::DescriptorBlock("5", "2.11.3", "40F5849A", "HUB-8"));
  testsupport::WriteFile(work_ / "empty.bird", FileOf(empty));
  struct Case {
    std::string file, message;
  } cases[] = {{work_ / "generic.bird", "Updater does not support offline recovery\n"},
               {work_ / "empty.bird", "No firmware in "},
               {work_ / "missing.bird", "Failed to load bird file\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto chip = Chip();
    ProcessResult r = Run(server, {"-U", "-t", "RECOVER", "-s", chip->PtyPath(), "-f", c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    chip->Stop();
    EXPECT_NE(chip->stderrText().find("erases 0"), std::string::npos) << chip->stderrText();
  }
  EXPECT_TRUE(server.Queries().empty());  // with -f the server is not asked
}

TEST_F(RecoveryCli, ServerFailures) {
  TestRepository bare;
  ReferenceServer server(bare.path());
  auto chip = Chip();
  ProcessResult r = Run(server, {"-U", "-t", "RECOVER", "-s", chip->PtyPath()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to retrieve recovery information from Halvorix server\n"), std::string::npos) << r.err;
}

TEST_F(RecoveryCli, NoChipAnswers) {
  ReferenceServer server(repo_.path());
  auto silent = Chip({"--silent"});
  ProcessResult n = Run(server, {"-N", "-s", silent->PtyPath()});
  EXPECT_EQ(n.status, 1);
  EXPECT_NE(n.err.find("Got no response from chip\n"), std::string::npos) << n.err;
  ProcessResult u = Run(server, {"-U", "-t", "RECOVER", "-s", silent->PtyPath()});
  EXPECT_EQ(u.status, 1);
  EXPECT_NE(u.err.find("Could not get Device Identifier\n"), std::string::npos) << u.err;
  // A failed fingerprint read is the pending status; a later successful branch replaces it.
  ProcessResult missingPort = Run(server, {"-N", "-s", "/dev/pts/does-not-exist", "-L", "-d", "40F5849A"});
  EXPECT_EQ(missingPort.status, 0) << missingPort.err;
  EXPECT_NE(missingPort.err.find("Got no response from chip\n"), std::string::npos);
}

// The serial port is the recovery's from its first handshake to its end: -N and a second recovery on that port,
// under another name of it too, are refused at once with the recovery's process; the recovery is not disturbed.
TEST_F(RecoveryCli, PortHeldByARecovery) {
  ReferenceServer server(repo_.path());
  auto chip = Chip({"--pace"});  // the flashing takes seconds at 115200 baud
  const std::string alias = work_ / "port";
  ASSERT_EQ(symlink(chip->PtyPath().c_str(), alias.c_str()), 0);
  updatertest::Background first(
      {kBinary, "-u", server.url(), "-i", home_.path(), "-U", "-t", "RECOVER", "-s", chip->PtyPath()}, {});
  std::string line;
  do {
    line = first.ReadLine(60000);
  } while (!line.empty() && line.rfind("Transferring firmware block 1 of ", 0) != 0);
  ASSERT_FALSE(line.empty()) << "the recovery did not start flashing";
  const std::string pid = std::to_string(first.pid());
  struct Case {
    std::vector<std::string> args;
    std::string port;
  };
  const std::vector<Case> cases = {
      {{"-N", "-s", alias}, alias},
      {{"-U", "-t", "RECOVER", "-s", chip->PtyPath()}, chip->PtyPath()},
      {{"-U", "-t", "RECOVER", "-s", alias}, alias},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.port);
    const ProcessResult r = Run(server, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Port [" + c.port + "] is being used by process " + pid + "\n");
  }
  std::string rest;
  EXPECT_EQ(first.Finish(120000, &rest), 0) << rest;
  EXPECT_NE(rest.find("Rebooting Device\n"), std::string::npos) << rest;
  ExpectImages(Flash(*chip), images_);
}

TEST_F(RecoveryCli, ImxFingerprintRunsTheDefaultLiveloader) {
  // The default recovery image for devices without a serial number: a liveloader in two blocks.
  birdtool::Manifest loader;
  loader.blocks.push_back(birdtool::DescriptorBlock("77", "1.0.0", "DEADDEAD", "LIVE"));
  const birdtool::Bytes first = birdtool::RandomBytes(3000, 5), second = birdtool::RandomBytes(100, 6);
  loader.blocks.push_back(birdtool::ImageBlock(0, 0x20000000, first));
  loader.blocks.push_back(birdtool::Block{0, 0, {0x01, 0x02}, std::nullopt});  // too short: skipped
  loader.blocks.push_back(birdtool::ImageBlock(0, 0x20200000, second));
  loader.blocks.push_back(birdtool::LoaderEntryBlock(0x20000401));
  loader.blocks.push_back(birdtool::ImageBlock(1, 0x60000000, birdtool::RandomBytes(256, 7)));  // a store keeps only files with firmware
  repo_.Device("DEADDEAD", "current", "77\nlive 1\n");
  repo_.Device("DEADDEAD", "builds", "77;1.0.0\n");
  repo_.Device("DEADDEAD", "77.bird", FileOf(loader));
  ReferenceServer server(repo_.path());
  SimProcess sdp("sdpsim", {"--otp", "1,2", "--dump-dir", work_.path()});
  ASSERT_TRUE(sdp.started());

  // With -f and no serial number the default image cannot be chosen.
  ProcessResult withFile = Run(server, {"-N", "-s", sdp.PtyPath(), "-f", work_ / "x.bird"});
  EXPECT_EQ(withFile.status, 1);
  EXPECT_NE(withFile.err.find("Add serial number or remove the bird filename to use a default recovery image.\n"),
            std::string::npos)
      << withFile.err;

  // No liveloader comes up on USB behind this boot ROM, so the run ends after its 15 connection attempts.
  ProcessResult r = Run(server, {"-N", "-s", sdp.PtyPath()}, 90000);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Got no response from chip\n"), std::string::npos) << r.err;
  // The download was muted.
  EXPECT_EQ(r.out.find("Retrieving"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(home_ / "updater/DEADDEAD/77.bird"));
  ASSERT_EQ(sdp.Stop(), 0);
  EXPECT_EQ(recoverytest::ReadFileBytes(work_ / "20000000.bin"), std::vector<unsigned char>(first.begin(), first.end()));
  EXPECT_EQ(recoverytest::ReadFileBytes(work_ / "20200000.bin"),
            std::vector<unsigned char>(second.begin(), second.end()));
  EXPECT_NE(sdp.stderrText().find("writes 2, register reads 0, jumps 1 to 0x20000401"), std::string::npos)
      << sdp.stderrText();
}

// The boot ROM on USB HID under usbsim; when it jumps, usbsim plugs in a liveloader (a vdev device of
// serial number DEADDEAD whose system entity answers option 39 with one word per subindex).
class RecoveryUsbCli : public RecoveryCli {
 protected:
  void SetUp() override {
    RecoveryCli::SetUp();
    birdtool::Manifest loader;
    loader.blocks.push_back(birdtool::DescriptorBlock("77", "1.0.0", "DEADDEAD", "LIVE"));
    loader.blocks.push_back(birdtool::ImageBlock(0, 0x20000000, loaderImage_));
    loader.blocks.push_back(birdtool::ImageBlock(1, 0x60000000, birdtool::RandomBytes(256, 7)));
    repo_.Device("DEADDEAD", "current", "77\nlive 1\n");
    repo_.Device("DEADDEAD", "builds", "77;1.0.0\n");
    repo_.Device("DEADDEAD", "77.bird", FileOf(loader));
  }
  ProcessResult RunUsb(const ReferenceServer& server, std::vector<std::string> args) {
    std::vector<std::string> argv = {UPDATER_BIN_DIR "/usbsim",
                                     "--hid-sdp",
                                     "otp=1:2,dump-dir=" + work_.path(),
                                     "--liveloader",
                                     "serial=DEADDEAD,restart-ms=50,image-dump=" + work_ / "live.dump" +
                                         ",entity=3:0:39:u32[]:44444444/33333333/2222ABCD/11111111",
                                     "--",
                                     kBinary,
                                     "-u",
                                     server.url(),
                                     "-i",
                                     home_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.timeoutMs = 90000;
    return RunProcess(argv, options);
  }
  const birdtool::Bytes loaderImage_ = birdtool::RandomBytes(5000, 8);
};

TEST_F(RecoveryUsbCli, FingerprintThroughTheLiveloader) {
  ReferenceServer server(repo_.path());
  // A folder left by a download that failed holds no loader: the default one is downloaded all the same.
  std::filesystem::create_directories(home_ / "updater/DEADDEAD");
  testsupport::WriteFile(home_ / "updater/DEADDEAD/.settings", "LAST_TRANSFER_DATE=2026-12-01 10:00:00\n");
  ProcessResult r = RunUsb(server, {"-N", "-s", "USB"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The word of subindex 3 first.
  EXPECT_NE(r.out.find("[ 11111111 2222ABCD 33333333 44444444 ]\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Retrieving"), std::string::npos) << r.out;  // the download was muted
  EXPECT_TRUE(std::filesystem::exists(home_ / "updater/DEADDEAD/77.bird"));
  EXPECT_EQ(recoverytest::ReadFileBytes(work_ / "20000000.bin"),
            std::vector<unsigned char>(loaderImage_.begin(), loaderImage_.end()));
  EXPECT_NE(r.err.find("writes 1, register reads 0, jumps 1 to 0x20000400"), std::string::npos) << r.err;
}

TEST_F(RecoveryUsbCli, RecoveryPutsTheFirmwareThroughTheLiveloader) {
  ReferenceServer server(repo_.path());
  ProcessResult r = RunUsb(server, {"-U", "-t", "RECOVER", "-s", "USB"});
  // The fingerprint names the device and build; the liveloader is connected again and takes the firmware
  // through its upgrade entity, as a device's own boot loader does, then reboots.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Recovering firmware with build: 1234\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Failed to transfer firmware"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Update time: "), std::string::npos);

  // What the liveloader received: the file's firmware blocks as the file holds them (an i.MX recovery file is
  // sent as it is), each with its load address.
  const std::string dump = testsupport::ReadFile(work_ / "live.dump");
  ASSERT_GE(dump.size(), 12u);
  EXPECT_EQ(dump.substr(0, 12), std::string("VDEVIMG1\0\0\0\x03", 12));
  for (const Image& image : images_) {
    const birdtool::Bytes sent = Scramble(image.plain, kChip);
    const std::string address = {static_cast<char>(image.address >> 24), static_cast<char>(image.address >> 16),
                                 static_cast<char>(image.address >> 8), static_cast<char>(image.address)};
    EXPECT_NE(dump.find(address + std::string(sent.begin(), sent.end())), std::string::npos) << image.address;
  }
}

}  // namespace
