// -U through the real binary: the reference update server, emulated USB devices (usbsim), vdev programs on
// TCP/IP and modules behind a router, all inside a private network namespace (the tool finds TCP/IP devices
// by multicast discovery). What a device received is read back from its image dump and compared byte for
// byte with the file's blocks; the boot loader's faults are played at every phase.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/server/ReferenceServer.h"
#include "tests/support/JsonSchema.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"
#include "tests/tools/vdev/VdevProcess.h"
#include "tests/updater/CliFixtures.h"
#include "tests/updater/FirmwareImages.h"
#include "tools/birdtool/BirdBuilder.h"

namespace {

using birdtool::Bytes;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ReferenceServer;
using testsupport::TempDir;
using testsupport::TestRepository;
using updatertest::DumpBlocks;
using updatertest::ExpectedBlocks;
using updatertest::Firmware;
using updatertest::kFirmwareAddress;
using updatertest::kLoaderAddress;
using updatertest::kSecondFirmwareAddress;
using updatertest::kSerialTextOffset;
using updatertest::kSerialWordOffset;
using updatertest::UsbTestbed;
using vdevtest::VdevProcess;

const std::string kUpdater = UPDATER_BIN_DIR "/updater";
const std::string kVersionLine = "Updater (Version: 2.11.3 " UPDATER_BUILD_DATE ")";

// A firmware file as the tests build it: one loader block of 200 bytes (no more than a unit, so a device left
// in its loader takes it again), firmware blocks of 1000 and 600 bytes, the first with a version record.
Firmware MakeFirmware(const std::string& serial, const std::string& model, uint32_t build, const std::string& version,
                      bool generic = false, bool withFirmware = true, uint64_t seed = 1) {
  Firmware f;
  f.manifest.blocks.push_back(birdtool::DescriptorBlock(std::to_string(build), version, serial, model));
  if (generic) {
    f.manifest.blocks.push_back(
        birdtool::SerialOffsetsBlock(kFirmwareAddress + kSerialWordOffset, kFirmwareAddress + kSerialTextOffset));
  }
  f.manifest.blocks.push_back(birdtool::ImageBlock(0, kLoaderAddress, birdtool::RandomBytes(200, seed), 2));
  if (withFirmware) {
    Bytes first = birdtool::RandomBytes(1000, seed + 1);
    const Bytes record = birdtool::VersionRecord(birdtool::VersionWord(version), build);
    std::copy(record.begin(), record.end(), first.begin() + 16);
    if (generic) {
      const Bytes placeholder = birdtool::Utf16Le("FFFFFFFF");
      std::copy(placeholder.begin(), placeholder.end(), first.begin() + kSerialTextOffset);
      for (int i = 0; i < 4; ++i) first[kSerialWordOffset + i] = 0xFF;
    }
    f.manifest.blocks.push_back(birdtool::ImageBlock(1, kFirmwareAddress, first, 1));
    f.manifest.blocks.push_back(birdtool::ImageBlock(1, kSecondFirmwareAddress, birdtool::RandomBytes(600, seed + 2)));
  }
  f.file = birdtool::BuildFile(f.manifest);
  return f;
}

std::string Write(const TempDir& dir, const std::string& name, const Bytes& bytes) {
  testsupport::WriteFile(dir / name, std::string(bytes.begin(), bytes.end()));
  return dir / name;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The time is the one figure that changes from run to run.
    line = std::regex_replace(line, std::regex("^Update time: [0-9]+\\.[0-9]{4} sec$"), "Update time: T sec");
    lines.push_back(line);
  }
  return lines;
}

ProcessResult RunUpdater(const std::vector<std::string>& args, const std::string& home,
                         const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {kUpdater};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-i", home});
  ProcessOptions options;
  options.env = env;
  options.timeoutMs = 120000;
  return testsupport::RunProcess(argv, options);
}

std::string Attributes(const std::string& home, const std::string& serial) {
  const std::string path = home + "/updater/" + serial + "/.settings";
  return std::filesystem::exists(path) ? testsupport::ReadFile(path) : std::string();
}

// -D's listing once it shows the line. A device -U just rebooted is away for a moment (the tool is done
// once the device has dropped its link), so -D is asked again, at most 20 times, until it lists it.
std::string ListingWith(const std::string& line, const std::string& home, const std::vector<std::string>& env) {
  std::string out;
  for (int attempt = 0; attempt < 20; ++attempt) {
    out = RunUpdater({"-D"}, home, env).out;
    if (out.find(line) != std::string::npos) break;
  }
  return out;
}

// What a successful update of the test file prints after the version line.
std::vector<std::string> SuccessLines(const std::string& first, const std::vector<std::string>& choice = {}) {
  std::vector<std::string> out = choice;
  out.insert(out.end(),
             {first, "Transferring loader to device", "Transferring loader block 1 of 1, 204 bytes",
              "Transferred 1 blocks, 204 total bytes", "Starting Load on Device",
              "Transferring firmware block 1 of 2, 1004 bytes", "Transferring firmware block 2 of 2, 604 bytes",
              "Transferred 2 blocks, 1608 total bytes", "Update time: T sec"});
  return out;
}

std::unique_ptr<VdevProcess> StartVdev(std::vector<std::string> args) {
  // A short restart: the next run of the tool finds the device back.
  args.insert(args.begin(),
              {"--tcp", std::string(testsupport::kPrivateAddressA) + ":0", "--discovery", "--restart-ms", "50"});
  auto process = std::make_unique<VdevProcess>(args);
  EXPECT_NE(process->Port(), 0) << process->line();
  return process;
}

// -U over emulated USB choosing the build: -G -U takes the server's current build once it is stored; a
// current build that is not stored falls back to the last download; the device reports what it received.
TEST(UpdateCli, UsbChoosesTheBuildAndRecordsTheTransfer) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir files, home;
  const Firmware v1300 = MakeFirmware("40F5849A", "QuadHub", 1300, "2.12.0");
  const Firmware v1400 = MakeFirmware("40F5849A", "QuadHub", 1400, "2.13.0", false, true, 7);
  TestRepository repo;
  repo.Device("40F5849A", "current", "1300\nFW1\n");
  repo.Device("40F5849A", "builds", "1300;2.12.0\n1400;2.13.0\n");
  repo.Device("40F5849A", "1300.bird", std::string(v1300.file.begin(), v1300.file.end()));
  repo.Device("40F5849A", "1400.bird", std::string(v1400.file.begin(), v1400.file.end()));
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  const std::string dump = files / "dump";
  UsbTestbed usb({"serial=40F5849A,model=4,module=6,restart-ms=20,image-dump=" + dump});
  ASSERT_TRUE(usb.ready());

  // -G then -U: the build just downloaded, which is the server's current one and stored.
  ProcessResult r = RunUpdater({"-G", "-U", "-d", "40F5849A", "-u", server.url()}, home.path(), usb.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> expected = {kVersionLine,
                                       "Retrieving firmware for device with serial number 40F5849A",
                                       "No build specified",
                                       "Using Latest build",
                                       "Retrieving build 1300",
                                       "Validating build 1300 with server",
                                       "Build 1300 is valid"};
  for (const std::string& line : SuccessLines("Updating firmware with build: 1300")) expected.push_back(line);
  EXPECT_EQ(Lines(r.out), expected);
  EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(v1300));
  EXPECT_NE(Attributes(home.path(), "40F5849A").find("LATEST_TRANSFER=1300.bird"), std::string::npos);
  EXPECT_NE(Attributes(home.path(), "40F5849A").find("LAST_TRANSFER_DATE="), std::string::npos);

  // The device now runs what it received.
  const std::string listed1300 = "    40F5849A  06       00      QuadHub        2.12.0 (      1300)";
  const std::string listing1300 = ListingWith(listed1300, home.path(), usb.env());
  EXPECT_NE(listing1300.find(listed1300), std::string::npos) << listing1300;

  // The server's current build is not stored: the last download is used.
  repo.Device("40F5849A", "current", "1400\nFW1\n");
  r = RunUpdater({"-U", "-d", "40F5849A", "-u", server.url()}, home.path(), usb.env());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> chosen = {
      kVersionLine, "New firmware is available.  Updater will proceed if valid firmware is found locally.",
      "Updating with the Latest Download"};
  for (const std::string& line : SuccessLines("Updating firmware with build: 1300")) chosen.push_back(line);
  EXPECT_EQ(Lines(r.out), chosen);

  // -G -U of the new build: it is stored and current, so it is the one put on the device.
  r = RunUpdater({"-G", "-U", "-d", "40F5849A", "-u", server.url(), "-m", "0"}, home.path(), usb.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(v1400));
  EXPECT_NE(Attributes(home.path(), "40F5849A").find("LATEST_TRANSFER=1400.bird"), std::string::npos);
  const std::string listed1400 = "    40F5849A  06       00      QuadHub        2.13.0 (      1400)";
  const std::string listing1400 = ListingWith(listed1400, home.path(), usb.env());
  EXPECT_NE(listing1400.find(listed1400), std::string::npos) << listing1400;
}

// -U -f with a generic file over TCP/IP, raw and with byte payloads and pooled packets; the device receives the
// image with its serial number written in at both places. A device the store does not hold gets its own entry.
TEST(UpdateCli, TcpGenericFileIsPatchedWithTheSerialNumber) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir files, home, work;
  const Firmware generic = MakeFirmware("00000000", "QuadHub", 1500, "2.14.0", true);
  const std::string path = Write(files, "generic.bird", generic.file);
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(std::string("-m ") + mode);
    const std::string dump = files / (std::string("dump") + mode);
    auto device =
        StartVdev({"--serial", "7E570001", "--model", "4", "--module", "20", "--pooled", "1", "--image-dump", dump});
    ProcessOptions options;
    options.cwd = work.path();
    std::vector<std::string> argv = {kUpdater, "-U", "-d", "7E570001", "-f", path, "-m", mode, "-i", home.path()};
    const ProcessResult r = testsupport::RunProcess(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> expected = {kVersionLine};
    for (const std::string& line : SuccessLines("Updating from Birdfile: " + path)) expected.push_back(line);
    EXPECT_EQ(Lines(r.out), expected);
    EXPECT_EQ(device->Stop(), 0);
    EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(generic, 0x7E570001));
    EXPECT_NE(ExpectedBlocks(generic, 0x7E570001), ExpectedBlocks(generic));
    EXPECT_NE(Attributes(home.path(), "7E570001").find("LATEST_TRANSFER=" + path), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(work / ".settings"));
    vdevtest::VdevStats stats;
    ASSERT_TRUE(device->Stats(&stats));
    EXPECT_EQ(stats.loaderStarts, 1u);
    EXPECT_EQ(stats.reboots, 1u);
    // 1000 and 600 bytes in units of 256: 4 + 3 writes.
    EXPECT_EQ(stats.firmwareWrites, 7u);
  }
}

// Modules behind a router (USB, then TCP/IP), found on the router's network and updated through its link.
TEST(UpdateCli, ModuleBehindARouter) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir files, home;
  const std::string dump = files / "module";
  const Firmware f = MakeFirmware("2181F0EF", "OctoHub", 1600, "2.11.5");
  const std::string path = Write(files, "module.bird", f.file);
  UsbTestbed usb(
      {"serial=D272031D,model=23,module=4,bus-module=6:2181F0EF:5,bus-module-option=6:restart-ms=50,bus-module-option="
       "6:image-dump=" +
       dump});
  ASSERT_TRUE(usb.ready());
  for (const char* mode : {"1", "0"}) {
    const ProcessResult r =
        RunUpdater({"-U", "-d", "2181F0EF", "-r", "D272031D", "-f", path, "-m", mode}, home.path(), usb.env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> expected = {kVersionLine};
    for (const std::string& line : SuccessLines("Updating from Birdfile: " + path)) expected.push_back(line);
    EXPECT_EQ(Lines(r.out), expected);
    EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(f));
  }
  // A router on TCP/IP: found by discovery, its module reached over its link.
  const std::string tcpDump = files / "tcp-module";
  const Firmware g = MakeFirmware("7C9A0008", "AnalogOut", 1601, "2.11.6");
  const std::string tcpPath = Write(files, "tcp-module.bird", g.file);
  auto router = StartVdev({"--serial", "7C9A0001", "--model", "23", "--module", "12", "--bus-module", "8:7C9A0008:18",
                           "--bus-module-option", "8:restart-ms=50", "--bus-module-option", "8:image-dump=" + tcpDump});
  ProcessResult tcp = RunUpdater({"-U", "-d", "7C9A0008", "-r", "7C9A0001", "-f", tcpPath}, home.path());
  EXPECT_EQ(tcp.status, 0) << tcp.err;
  EXPECT_EQ(tcp.err, "");
  EXPECT_EQ(router->Stop(), 0);
  EXPECT_EQ(DumpBlocks(tcpDump), ExpectedBlocks(g));

  // Not on the router's network.
  const ProcessResult r =
      RunUpdater({"-U", "-d", "2181F0E0", "-r", "D272031D", "-f", path, "-OVERRIDE"}, home.path(), usb.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Module address required for indirect firmware update, could not find serial number [0x2181F0E0] on "
            "network\n");
}

// Files and devices that do not fit: the right message, a failure status, and (for files without firmware)
// the device never touched.
TEST(UpdateCli, ValidationFailures) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir files, home;
  const std::string other = Write(files, "other.bird", MakeFirmware("0F5849B0", "QuadHub", 1, "2.11.3").file);
  const std::string model = Write(files, "model.bird", MakeFirmware("7E570001", "AnalogIn", 1, "2.11.3").file);
  const std::string empty =
      Write(files, "empty.bird", MakeFirmware("7E570001", "QuadHub", 1, "2.11.3", false, false).file);
  const std::string broken = Write(files, "broken.bird", Bytes{'b', 'i', 'r', 'd', 1, 1, 0, 0});
  auto device = StartVdev({"--serial", "7E570001", "--model", "4", "--module", "20"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"-U", "-d", "7E570001", "-f", other}, "Birdfile failed validation\n", 1},
      {{"-U", "-d", "7E570001", "-f", model},
       "Connected device model and Bird file model do not match [QuadHub] (0)\nBirdfile failed validation\n",
       1},
      {{"-U", "-d", "7E570001", "-f", empty}, "Failed to load bird file\n", 1},
      {{"-U", "-d", "7E570001", "-f", empty, "-OVERRIDE"}, "Failed to load bird file\n", 1},
      {{"-U", "-d", "7E570001", "-f", broken}, "Failed to load bird file\n", 1},
      {{"-U", "-d", "7E570001", "-f", files / "missing.bird"}, "Failed to load bird file\n", 1},
      {{"-U", "-d", "7E570001"}, "Could not find valid build for this device.\n", 1},
      {{"-U", "-d", "0BADF00D", "-f", other, "-OVERRIDE"}, "Failed to connect to module [0BADF00D]\n", 1},
      {{"-U"}, "Must specify the specific device to be updated\n", 1},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    // No server: the build choice asks it and goes on without an answer.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-u", "http://127.0.0.1:9/cgi/u"});
    const ProcessResult r = RunUpdater(args, home.path());
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_EQ(device->Stop(), 0);
  vdevtest::VdevStats stats;
  ASSERT_TRUE(device->Stats(&stats));
  EXPECT_EQ(stats.upgradeRequests, 0u);  // validation runs before the boot loader is addressed
  EXPECT_EQ(Attributes(home.path(), "7E570001").find("LATEST_TRANSFER"), std::string::npos);

  // With -OVERRIDE a file for another model goes on the device.
  const std::string dump = files / "dump";
  device = StartVdev({"--serial", "7E570001", "--model", "4", "--module", "20", "--image-dump", dump});
  const ProcessResult r = RunUpdater({"-U", "-d", "7E570001", "-f", model, "-OVERRIDE"}, home.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(device->Stop(), 0);
  EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(MakeFirmware("7E570001", "AnalogIn", 1, "2.11.3")));
}

// The boot loader's faults at every phase: the message and status of the first run, the retries it made, and
// a second run that puts the file on the device. Each case is a test of its own, so they run side by side.
struct FaultCase {
  std::string fault;
  std::vector<std::string> extra;  // more options for the first run
  int status;                      // of the first run
  std::string err;                 // what its standard error holds ("": no failure of the update)
  std::string out;                 // a line its standard output holds ("" for no check)
  bool secondRun = true;
  bool loaderStarted = true;  // the first run sent LOAD (never after a loader block failed)
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.fault;
}

// The case's name for the test list: its fault and options, letters and digits only.
std::string FaultCaseName(const testing::TestParamInfo<FaultCase>& info) {
  std::string name;
  std::string text = info.param.fault;
  for (const std::string& e : info.param.extra) text += "_" + e;
  for (char ch : text) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

class UpdateCliFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(UpdateCliFaults, FirstRunThenASecondThatPutsTheFileOn) {
  PRIVATE_NETWORK_OR_SKIP();
  const FaultCase& c = GetParam();
  TempDir files;
  const Firmware f = MakeFirmware("7E570001", "QuadHub", 1700, "2.12.7");
  const std::string path = Write(files, "f.bird", f.file);
  TempDir home;
  const std::string dump = home / "dump";
  auto device =
      StartVdev({"--serial", "7E570001", "--model", "4", "--module", "20", "--image-dump", dump, "--fault", c.fault});
  std::vector<std::string> args = {"-U", "-d", "7E570001", "-f", path};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  ProcessResult r = RunUpdater(args, home.path());
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  if (c.err.empty()) {
    // A retry leaves the loader's always-written lines, never a failure of the update.
    EXPECT_EQ(r.err.find("to device [7E570001] failed"), std::string::npos) << r.err;
  } else {
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  if (!c.out.empty()) {
    EXPECT_NE(r.out.find("\n" + c.out + "\n"), std::string::npos) << r.out;
  }
  const bool recorded = Attributes(home.path(), "7E570001").find("LATEST_TRANSFER") != std::string::npos;
  EXPECT_EQ(recorded, c.status == 0);
  if (c.status == 0) {
    EXPECT_EQ(r.out.find("Update time: "), r.out.rfind("Update time: "));
    EXPECT_NE(r.out.find("Update time: "), std::string::npos);
  } else {
    EXPECT_EQ(r.out.find("Update time: "), std::string::npos);
  }
  if (c.secondRun) {
    // A first run that failed when the device crashed ends while the device is still restarting.
    ASSERT_TRUE(vdevtest::AwaitDeviceUp(testsupport::kPrivateAddressA, device->Port()))
        << "the device did not take a host again within 10 s of the first run";
    r = RunUpdater({"-U", "-d", "7E570001", "-f", path}, home.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(Attributes(home.path(), "7E570001").find("LATEST_TRANSFER=" + path), std::string::npos);
    EXPECT_EQ(device->Stop(), 0);
    EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(f));
    vdevtest::VdevStats stats;
    ASSERT_TRUE(device->Stats(&stats));
    EXPECT_EQ(stats.loaderStarts, c.loaderStarted ? 2u : 1u);
  }
}

// Occasions of the test file: PREPARE 1 is the loader block's, 2 and 3 the firmware blocks'; SUM 1 the
// loader's, 2 the first firmware unit's; the loader's 200 bytes are DATA packets 1 to 8.
INSTANTIATE_TEST_SUITE_P(
    LoaderPhase, UpdateCliFaults,
    testing::Values(
        // An acknowledgement with another count: the packet goes again.
        FaultCase{"ack-short@1", {}, 0, "", ""},
        // Ten in a row: the bound is reached, the loader is never started.
        FaultCase{"ack-short@1..10", {}, 1, "Loader transfer to device [7E570001] failed [24, ", "", true, false},
        FaultCase{"sum-wrong@1", {}, 1, "Loader transfer to device [7E570001] failed [29, ", "", true, false},
        FaultCase{"prepare-refused=7@1", {}, 1, "Loader transfer to device [7E570001] failed [29, ", "", true, false},
        // The link drops in the middle of the loader.
        FaultCase{"drop-loader-data@3", {}, 1, "Loader transfer to device [7E570001] failed [", "", true, false},
        // A loader that does not answer LOAD: the reconnection, then the time-out that counts as started.
        FaultCase{"load-silent@1", {}, 0, "", ""},
        // The answer to LOAD comes only after the device restarted and the host reconnected.
        FaultCase{"load-late@1", {}, 0, "", ""}),
    FaultCaseName);

INSTANTIATE_TEST_SUITE_P(
    FirmwarePhase, UpdateCliFaults,
    testing::Values(FaultCase{"sum-wrong@2", {}, 0, "", "  Retry 1"},
                    FaultCase{"sum-wrong@2", {"-m", "0"}, 0, "", "  Retry 1"},
                    FaultCase{"write-refused=5@1", {}, 0, "", "  Retry 1"},
                    // Block size 0 fails the attempt; the next PREPARE announces the real one.
                    FaultCase{"block-size-zero@2", {}, 0, "", "  Retry 1"},
                    // A refused PREPARE ends the block at once (no retry).
                    FaultCase{"prepare-refused=9@2", {}, 1, "Firmware transfer to device [7E570001] failed [29, ", ""},
                    // Four failed attempts, the fifth goes through.
                    FaultCase{"sum-wrong@2..5", {}, 0, "", "  Retry 4"},
                    FaultCase{
                        "sum-wrong@2..6", {}, 1, "Firmware transfer to device [7E570001] failed [29, ", "  Retry 4"},
                    // The link drops while the firmware goes out.
                    FaultCase{"drop-firmware-data@2", {}, 1, "Firmware transfer to device [7E570001] failed [", ""},
                    FaultCase{"ack-short@9..18", {"-m", "0"}, 0, "", "  Retry 1"}),
    FaultCaseName);

INSTANTIATE_TEST_SUITE_P(
    Restart, UpdateCliFaults,
    testing::Values(
        // The device ignores REBOOT: the link does not drop within the bound.
        FaultCase{"reboot-stays@1", {}, 1, "Firmware transfer to device [7E570001] failed [18, ", ""},
        // The loader never comes back after LOAD.
        FaultCase{"load-gone@1", {}, 1, "Device [7E570001] did not come back after its loader started", "", false}),
    FaultCaseName);

// A loader block that fails stops the update: the blocks after it are not sent and the loader never starts.
TEST(UpdateCli, FailedLoaderBlockStopsTheUpdate) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir files, home;
  Firmware f = MakeFirmware("7E570001", "QuadHub", 1700, "2.12.7");
  f.manifest.blocks.insert(f.manifest.blocks.begin() + 2,
                           birdtool::ImageBlock(0, kLoaderAddress + 0x1000, birdtool::RandomBytes(100, 9)));
  const std::string path = Write(files, "two-loaders.bird", birdtool::BuildFile(f.manifest));
  auto device = StartVdev({"--serial", "7E570001", "--model", "4", "--module", "20", "--fault", "sum-wrong@1"});
  const ProcessResult r = RunUpdater({"-U", "-d", "7E570001", "-f", path}, home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Loader transfer to device [7E570001] failed [29, "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Starting Load on Device"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Transferred 0 blocks, 0 total bytes"), std::string::npos) << r.out;
  EXPECT_EQ(device->Stop(), 0);
  vdevtest::VdevStats stats;
  ASSERT_TRUE(device->Stats(&stats));
  EXPECT_EQ(stats.loaderBlocks, 1u);
  EXPECT_EQ(stats.loaderStarts, 0u);
}


// --- Two processes on one device ---------------------------------------------------------------------------------

const std::string kLinkshare = UPDATER_BIN_DIR "/linkshare";

// The lines of text that name the device.
std::vector<std::string> LinesNaming(const std::string& text, const std::string& serial) {
  std::vector<std::string> naming;
  for (const std::string& line : Lines(text)) {
    if (line.find(serial) != std::string::npos) naming.push_back(line);
  }
  return naming;
}

// What -D --json says of the device: its entry, or null when it is not listed.
nlohmann::json JsonEntry(const std::string& document, const std::string& serial) {
  const nlohmann::json parsed = nlohmann::json::parse(document, nullptr, false);
  if (parsed.is_discarded()) return nlohmann::json();
  for (const nlohmann::json& device : parsed["discover"]["devices"]) {
    if (device.value("serial_number", "") == serial) return device;
  }
  return nlohmann::json();
}

// An update of the device while other processes would use it: a second -U is refused at once with the first's
// process; -D, run over and over while the first update goes on (its device restarting into its loader, then taking
// the firmware), lists the device as busy with that process, or not at all while it is away, and never connects to
// it (it never lists its columns or an error); --json says the same; and the first update is not disturbed.
// discover: the -D command line for the device's transport.
struct SlowUpdateFiles {
  TempDir dir;
  const Firmware firmware = MakeFirmware("7E570001", "QuadHub", 1700, "2.12.7");
  const std::string path = Write(dir, "f.bird", firmware.file);
  const std::string dump = dir / "dump";
};

void ExpectUpdateKeepsOthersAway(const std::vector<std::string>& env, const std::string& serial,
                                 const std::vector<std::string>& discover, const SlowUpdateFiles& files) {
  const std::string& path = files.path;
  TempDir home;
  updatertest::Background first({kUpdater, "-U", "-d", serial, "-f", path, "-i", home.path()}, env);
  std::string line;
  do {
    line = first.ReadLine(60000);
  } while (!line.empty() && line != "Starting Load on Device");
  ASSERT_EQ(line, "Starting Load on Device") << "the first update did not start its loader";
  const std::string pid = std::to_string(first.pid());

  const ProcessResult second = RunUpdater({"-U", "-d", serial, "-f", path}, home.path(), env);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Device [" + serial + "] is being updated by process " + pid + "\n");
  EXPECT_EQ(Lines(second.out), std::vector<std::string>{kVersionLine});

  const std::string listedBusy = "    " + serial + "  [busy: being updated by process " + pid + "]";
  const nlohmann::json busyEntry = {{"serial_number", serial},
                                    {"busy", {{"process", first.pid()}, {"role", "update"}}}};
  bool textSeen = false, jsonSeen = false;
  for (int run = 0; run < 40 && !(textSeen && jsonSeen); ++run) {
    SCOPED_TRACE("-D run " + std::to_string(run));
    if (run % 2 == 0) {
      const ProcessResult listing = RunUpdater(discover, home.path(), env);
      EXPECT_EQ(listing.status, 0) << listing.err;
      const std::vector<std::string> naming = LinesNaming(listing.out, serial);
      for (const std::string& named : naming) EXPECT_EQ(named, listedBusy) << listing.out;
      textSeen = textSeen || !naming.empty();
    } else {
      std::vector<std::string> args = discover;
      args.push_back("--json");
      const ProcessResult listing = RunUpdater(args, home.path(), env);
      EXPECT_EQ(listing.status, 0) << listing.err;
      const nlohmann::json entry = JsonEntry(listing.out, serial);
      if (!entry.is_null()) {
        EXPECT_EQ(entry, busyEntry) << listing.out;
        EXPECT_VALID_UPDATER_JSON(listing.out);
        jsonSeen = true;
      }
    }
  }
  EXPECT_TRUE(textSeen) << "-D never listed the device while it was updated";
  EXPECT_TRUE(jsonSeen) << "-D --json never listed the device while it was updated";

  std::string rest;
  EXPECT_EQ(first.Finish(120000, &rest), 0) << rest;
  EXPECT_NE(rest.find("Update time: "), std::string::npos) << rest;
  EXPECT_EQ(rest.find("Retry"), std::string::npos) << rest;
  EXPECT_EQ(DumpBlocks(files.dump), ExpectedBlocks(files.firmware));

  // Let go with the update: once back from its reboot (a second away), the device is listed with what it reports.
  const std::string listed = "    " + serial + "  14       00      QuadHub        2.12.7 (      1700)";
  std::string listing;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    listing = RunUpdater(discover, home.path(), env).out;
  } while (listing.find(listed) == std::string::npos && std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(listing.find(listed), std::string::npos) << "not listed within 20 s of the update:\n" << listing;
}

// The firmware of the tests below goes in units of 64 bytes, each acknowledged 400 ms late: the update lasts about
// ten seconds with the device in its loader, time for the other processes to try.
TEST(UpdateCli, SecondProcessesKeptAwayOverTcp) {
  PRIVATE_NETWORK_OR_SKIP();
  SlowUpdateFiles files;
  auto device = StartVdev({"--serial", "7E570001", "--model", "4", "--module", "20", "--image-dump", files.dump,
                           "--block-size", "64", "--fault", "slow-bytes-ack=400", "--restart-ms", "1000"});
  ExpectUpdateKeepsOthersAway({}, "7E570001", {"-D", "-t", "TCP"}, files);
  EXPECT_EQ(device->Stop(), 0);
}

TEST(UpdateCli, SecondProcessesKeptAwayOverUsb) {
  PRIVATE_NETWORK_OR_SKIP();
  SlowUpdateFiles files;
  UsbTestbed usb({"serial=7E570001,model=4,module=20,restart-ms=1000,block-size=64,fault=slow-bytes-ack=400,"
                  "image-dump=" + files.dump});
  ASSERT_TRUE(usb.ready());
  ExpectUpdateKeepsOthersAway(usb.env(), "7E570001", {"-D"}, files);
}

// A device a link-sharing server serves is another process's while it serves: -U is refused with the server's
// process, -D lists it as served instead of connecting, a second server over USB is refused naming the first; once
// the server has ended, the device is updated.
TEST(UpdateCli, ServedDeviceIsBusy) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir files, home;
  const Firmware f = MakeFirmware("7E570001", "QuadHub", 1700, "2.12.7");
  const std::string path = Write(files, "f.bird", f.file);
  UsbTestbed usb({"serial=7E570001,model=4,module=20,restart-ms=50"});
  ASSERT_TRUE(usb.ready());
  auto tcpDevice = StartVdev({"--serial", "7E570002", "--model", "4", "--module", "20"});
  struct Case {
    std::string serial;
    std::vector<std::string> serve;
    std::vector<std::string> discover;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"7E570001", {kLinkshare, "serve", "--usb", "7E570001"}, {"-D"}, usb.env()},
      {"7E570002",
       {kLinkshare, "serve", "--tcp", std::string(testsupport::kPrivateAddressA) + ":" + std::to_string(tcpDevice->Port())},
       {"-D", "-t", "TCP"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    auto server = std::make_unique<updatertest::Background>(c.serve, c.env);
    ASSERT_EQ(server->ReadLine().rfind("serving ", 0), 0u) << "linkshare did not serve the device";
    const std::string pid = std::to_string(server->pid());

    ProcessResult r = RunUpdater({"-U", "-d", c.serial, "-f", path}, home.path(), c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Device [" + c.serial + "] is being updated by process " + pid + "\n");
    r = RunUpdater(c.discover, home.path(), c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LinesNaming(r.out, c.serial),
              std::vector<std::string>{"    " + c.serial + "  [busy: being served by process " + pid + "]"})
        << r.out;
    if (c.serve[2] == "--usb") {
      ProcessOptions options;
      options.env = c.env;
      r = testsupport::RunProcess(c.serve, options);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "linkshare: device [" + c.serial + "] is held by process " + pid + " (serve)\n");
    }

    EXPECT_EQ(server->Finish(0), -1);  // still serving
    server.reset();                     // SIGTERM: the server ends, and its lock with it
    r = RunUpdater({"-U", "-d", c.serial, "-f", path, "-OVERRIDE"}, home.path(), c.env);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(tcpDevice->Stop(), 0);
}

}  // namespace
