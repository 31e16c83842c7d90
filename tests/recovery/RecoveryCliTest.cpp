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

// The default recovery image for devices without a serial number (DEADDEAD): a liveloader, its loader blocks
// and its entry address, no firmware.
birdtool::Manifest Liveloader(const std::string& build, const std::vector<Image>& blocks, uint32_t entry) {
  birdtool::Manifest m;
  m.blocks.push_back(birdtool::DescriptorBlock(build, "1.0." + build, "DEADDEAD", "LIVE"));
  for (const Image& block : blocks) m.blocks.push_back(birdtool::ImageBlock(0, block.address, block.plain));
  m.blocks.push_back(birdtool::LoaderEntryBlock(entry));
  return m;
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
  // The server offers the file as the current build of DEADDEAD.
  void OfferDefault(const std::string& build, const birdtool::Manifest& file) {
    repo_.Device("DEADDEAD", "current", build + "\nlive 1\n");
    repo_.Device("DEADDEAD", "builds", build + ";1.0." + build + "\n");
    repo_.Device("DEADDEAD", build + ".bird", FileOf(file));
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

// Every ISP step the chip can refuse, or whose data it keeps asking for again: exit 1 and one error line
// naming the step, its sectors or addresses, and the chip's return code. The file's first image (10000
// bytes at 0) goes as RAM writes of 4096, 4096 and 2048 bytes; the last is copied as 1024 + 1024.
TEST_F(RecoveryCli, ChipErrorFailsTheRecovery) {
  ReferenceServer server(repo_.path());
  const std::string firstWrite = "write of 4096 bytes to RAM at 0x10001000 (for flash 0x00000000-0x00000FFF)";
  struct Case {
    std::vector<std::string> fault;
    std::string reason;  // the line after "LPC recovery failed: "
    uint64_t copies;     // that went through before the failure
  };
  const std::vector<Case> cases = {
      {{"--error", "U=16"}, "unlock of the flash commands refused [code 16, INVALID_CODE]", 0},
      {{"--error", "P=7"}, "prepare of sectors 0 to 29 refused [code 7, INVALID_SECTOR]", 0},
      {{"--error", "E=9"}, "erase of sectors 0 to 29 refused [code 9, SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION]", 0},
      {{"--error", "W=14"}, firstWrite + " refused [code 14, ADDR_NOT_MAPPED]", 0},
      // The third write: the image's last 1808 bytes, padded to 2048.
      {{"--error", "W=13@3"},
       "write of 2048 bytes to RAM at 0x10001000 (for flash 0x00002000-0x000027FF) refused [code 13, ADDR_ERROR]",
       2},
      {{"--resend-writes", "3"}, firstWrite + " was answered RESEND 3 times (the data did not arrive intact)", 0},
      // Two RESENDs leave the third try, which goes through.
      {{"--resend-writes", "2", "--error", "C=10"},
       "copy of 4096 bytes from RAM at 0x10001000 to flash 0x00000000-0x00000FFF refused [code 10, COMPARE_ERROR]",
       0},
      // The second P is the first copy's.
      {{"--error", "P=11@2"},
       "prepare of sectors 0 to 0 for the copy to flash 0x00000000-0x00000FFF refused [code 11, BUSY]",
       0},
      {{"--error", "C=19@3"},
       "copy of 1024 bytes from RAM at 0x10001000 to flash 0x00002000-0x000023FF refused [code 19, "
       "CODE_READ_PROTECTION_ENABLED]",
       2},
      // A code beyond the table is named as the table's last entry.
      {{"--error", "E=42"}, "erase of sectors 0 to 29 refused [code 42, Unknown error]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault[0] + " " + c.fault[1]);
    std::unique_ptr<SimProcess> chip;
    ProcessResult r;
    for (int attempt = 0; attempt < 2; ++attempt) {
      chip = Chip(c.fault);
      r = Run(server, {"-U", "-t", "RECOVER", "-s", chip->PtyPath()});
      // A command's reply is waited for about 100 ms: on a heavily loaded machine the simulated chip can
      // miss that, and the run fails at an earlier step for want of an answer. Such a run is made once more.
      if (r.err.find("got no return code from the chip") == std::string::npos) break;
      chip->Stop();
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "LPC recovery failed: " + c.reason + "\n");
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Rebooting Device"), std::string::npos);
    chip->Stop();
    EXPECT_NE(chip->stderrText().find("copies " + std::to_string(c.copies) + ", goes 0"), std::string::npos)
        << chip->stderrText();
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
  // So does one with an image the chip could not copy: flash is written in whole 256-byte pages.
  testsupport::WriteFile(
      work_ / "unaligned.bird",
      RecoveryBird({{0x0, birdtool::RandomBytes(300, 5)}, {0x1080, birdtool::RandomBytes(64, 6)}}, "5"));
  // A block header that announces fewer bytes than follow: the file does not parse whole.
  birdtool::Manifest shifted;
  shifted.blocks.push_back(birdtool::ImageBlock(1, 0, birdtool::RandomBytes(1000, 4)));
  shifted.blocks.back().length = 10;
  testsupport::WriteFile(work_ / "shifted.bird", FileOf(shifted));
  struct Case {
    std::string file, message;
  } cases[] = {
      {work_ / "generic.bird", "Updater does not support offline recovery\n"},
      {work_ / "empty.bird", "No firmware in "},
      {work_ / "unaligned.bird", "Firmware block at 0x00001080 in " + work_ / "unaligned.bird" +
                                     " does not start on a 256-byte flash page\n"},
      {work_ / "missing.bird", "Failed to load bird file\nReason: " + work_ / "missing.bird" + " does not exist\n"},
      {work_ / "shifted.bird", "Failed to load bird file\nReason: " + work_ / "shifted.bird" +
                                   " is not a BIRD file: 1 block parsing mismatch(es) (-C -f lists them)\n"}};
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

// A build the store lacks and the server cannot give: the failure says which build of which device.
TEST_F(RecoveryCli, BuildThatCannotBeHadIsNamed) {
  ReferenceServer server(repo_.path());
  auto chip = Chip();
  ProcessResult r = Run(server, {"-U", "-t", "RECOVER", "-s", chip->PtyPath(), "-b", "4321"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No valid build 4321\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failed to load bird file\nReason: build 4321 for device 40F5849A is not in the store and "
                       "could not be downloaded\n"),
            std::string::npos)
      << r.err;
  chip->Stop();
  EXPECT_NE(chip->stderrText().find("erases 0"), std::string::npos) << chip->stderrText();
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
  // A port that is not there is named as such, and neither boot loader is tried (the i.MX one would first
  // download its default liveloader). A failed fingerprint read is the pending status; a later successful
  // branch replaces it.
  const std::string absent =
      "The serial port /dev/pts/does-not-exist does not exist (a USB serial adapter shows as /dev/ttyUSB<n> or "
      "/dev/ttyACM<n> once plugged in)\n";
  const size_t queries = server.Queries().size();
  ProcessResult missingPort = Run(server, {"-N", "-s", "/dev/pts/does-not-exist", "-L", "-d", "40F5849A"});
  EXPECT_EQ(missingPort.status, 0) << missingPort.err;
  EXPECT_EQ(missingPort.err, absent);
  EXPECT_NE(missingPort.out.find("40F5849A"), std::string::npos) << missingPort.out;  // -L ran
  ProcessResult recoverMissing = Run(server, {"-U", "-t", "RECOVER", "-s", "/dev/pts/does-not-exist"});
  EXPECT_EQ(recoverMissing.status, 1);
  EXPECT_EQ(recoverMissing.err, absent);
  EXPECT_EQ(server.Queries().size(), queries);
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
  // The default recovery image in two loader blocks.
  const birdtool::Bytes first = birdtool::RandomBytes(3000, 5), second = birdtool::RandomBytes(100, 6);
  const birdtool::Manifest loader = Liveloader("77", {{0x20000000, first}, {0x20200000, second}}, 0x20000401);
  // The same with a loader block too short for its load address: it does not parse whole, so it is not stored
  // and the chip is never addressed.
  birdtool::Manifest shortBlock = loader;
  shortBlock.blocks.insert(shortBlock.blocks.begin() + 2, birdtool::Block{0, 0, {0x01, 0x02}, std::nullopt});
  OfferDefault("77", shortBlock);
  ReferenceServer server(repo_.path());
  SimProcess sdp("sdpsim", {"--otp", "1,2", "--dump-dir", work_.path()});
  ASSERT_TRUE(sdp.started());

  ProcessResult refused = Run(server, {"-N", "-s", sdp.PtyPath()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Got no response from chip\n"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(home_ / "updater/DEADDEAD/77.bird"));
  OfferDefault("77", loader);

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

// On an i.MX chip a recovery file given with -f is also the liveloader the chip runs first: one without a loader
// block is not started (the chip would jump into whatever its RAM holds).
TEST_F(RecoveryCli, ImxFileWithoutALoaderIsNotStarted) {
  ReferenceServer server(repo_.path());
  testsupport::WriteFile(work_ / "firmware-only.bird", RecoveryBird(images_, "1234"));
  SimProcess sdp("sdpsim", {"--otp", "1,2", "--dump-dir", work_.path()});
  ASSERT_TRUE(sdp.started());
  ProcessResult r =
      Run(server, {"-U", "-t", "RECOVER", "-s", sdp.PtyPath(), "-d", "40F5849A", "-f", work_ / "firmware-only.bird"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Could not get Device Identifier\n"), std::string::npos) << r.err;
  ASSERT_EQ(sdp.Stop(), 0);
  EXPECT_NE(sdp.stderrText().find("writes 0, register reads 0, jumps 0"), std::string::npos) << sdp.stderrText();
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

// The default recovery image as the server offers it: loader blocks and an entry block, no firmware block. With
// an empty store, -N downloads it, runs it at its entry and prints the fingerprint the liveloader reports.
TEST_F(RecoveryUsbCli, EmptyStoreFetchesALoaderOnlyDefaultImage) {
  const birdtool::Bytes low = birdtool::RandomBytes(4000, 11), high = birdtool::RandomBytes(300, 12);
  const birdtool::Manifest loader = Liveloader("78", {{0x20000000, low}, {0x20010000, high}}, 0x20000100);
  OfferDefault("78", loader);
  ReferenceServer server(repo_.path());
  ASSERT_FALSE(std::filesystem::exists(home_ / "updater"));

  ProcessResult r = RunUsb(server, {"-N", "-s", "USB"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[ 11111111 2222ABCD 33333333 44444444 ]\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Got no response from chip"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::ReadFile(home_ / "updater/DEADDEAD/78.bird"), FileOf(loader));
  EXPECT_NE(testsupport::ReadFile(home_ / "updater/DEADDEAD/.settings").find("LATEST_DOWNLOAD=78.bird"),
            std::string::npos);
  EXPECT_EQ(recoverytest::ReadFileBytes(work_ / "20000000.bin"), std::vector<unsigned char>(low.begin(), low.end()));
  EXPECT_EQ(recoverytest::ReadFileBytes(work_ / "20010000.bin"), std::vector<unsigned char>(high.begin(), high.end()));
  EXPECT_NE(r.err.find("writes 2, register reads 0, jumps 1 to 0x20000100"), std::string::npos) << r.err;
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
