// -U through the real binary: the reference update server, emulated USB devices (usbsim), vdev programs on
// TCP/IP and modules behind a router, all inside a private network namespace (the tool finds TCP/IP devices
// by multicast discovery). What a device received is read back from its image dump and compared byte for
// byte with the file's blocks; the boot loader's faults are played at every phase.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  ProcessOptions options;
  options.env = env;
  options.timeoutMs = 120000;
  return updatertest::RunUpdaterIn(home, args, options);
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

// What a successful update of the test file prints after the version line: the device's version and build
// before ("2.11.3, build 1234") and after.
std::vector<std::string> SuccessLines(const std::string& first, const std::string& serial, const std::string& before,
                                      const std::string& after, const std::vector<std::string>& choice = {}) {
  std::vector<std::string> out = choice;
  out.insert(out.end(), {first, "Device [" + serial + "] runs version " + before, "Transferring loader to device",
                         "Transferring loader block 1 of 1, 204 bytes", "Transferred 1 blocks, 204 total bytes",
                         "Starting Load on Device", "Transferring firmware block 1 of 2, 1004 bytes",
                         "Transferring firmware block 2 of 2, 604 bytes", "Transferred 2 blocks, 1608 total bytes",
                         "Device [" + serial + "] now runs version " + after, "Update time: T sec"});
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

// The image bytes of a block of the file from offset on, length of them (to the end for 0), and their byte sum.
uint32_t ImageSum(const Firmware& f, uint8_t type, size_t nth, size_t offset, size_t length = 0) {
  for (const birdtool::Block& b : f.manifest.blocks) {
    if (b.type != type || nth-- != 0) continue;
    const auto begin = b.data.begin() + 4 + static_cast<std::ptrdiff_t>(offset);
    const auto end = length == 0 ? b.data.end() : begin + static_cast<std::ptrdiff_t>(length);
    uint32_t sum = 0;
    for (auto it = begin; it != end; ++it) sum += *it;
    return sum;
  }
  return 0;
}

// The message of a transfer of the fault tests' file whose last block failed its byte-sum check on a loader
// that reports the sum + 1 (vdev's sum-wrong).
std::string SumFailure(const std::string& phase, uint32_t fileSum) {
  char text[200];
  snprintf(text, sizeof text,
           "%s transfer to device [7E570001] failed [29, aErrInvalidOption]: verification failed: device sum %08X, "
           "file sum %08X\n",
           phase.c_str(), fileSum + 1, fileSum);
  return text;
}

// ... of its loader block, and of its first firmware block's first unit (256 bytes).
std::string LoaderSumFailure() {
  return SumFailure("Loader", ImageSum(MakeFirmware("7E570001", "QuadHub", 1700, "2.12.7"), 0, 0, 0));
}
std::string FirmwareSumFailure() {
  return SumFailure("Firmware", ImageSum(MakeFirmware("7E570001", "QuadHub", 1700, "2.12.7"), 1, 0, 0, 256));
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
  for (const std::string& line :
       SuccessLines("Updating firmware with build: 1300", "40F5849A", "2.11.3, build 1234", "2.12.0, build 1300")) {
    expected.push_back(line);
  }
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
  for (const std::string& line :
       SuccessLines("Updating firmware with build: 1300", "40F5849A", "2.12.0, build 1300", "2.12.0, build 1300")) {
    chosen.push_back(line);
  }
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
    for (const std::string& line :
         SuccessLines("Updating from Birdfile: " + path, "7E570001", "2.11.3, build 1234", "2.14.0, build 1500")) {
      expected.push_back(line);
    }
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
    // The second run finds the module running what the first put on it.
    const std::string before = std::string(mode) == "1" ? "2.11.3, build 1234" : "2.11.5, build 1600";
    for (const std::string& line :
         SuccessLines("Updating from Birdfile: " + path, "2181F0EF", before, "2.11.5, build 1600")) {
      expected.push_back(line);
    }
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

// A module behind a router whose bus is full (every probed address acknowledges; 122 are plain parts, EEPROMs and
// sensors, that never answer a module): found by the scan and updated within seconds, its module address not
// given. A module whose loader's replies come from another module address is never taken for answered: the update
// fails at once, says whose replies came, and leaves the module as it was.
TEST(UpdateCli, RoutedUpdateOnABusFullOfPlainParts) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir files, home;
  const std::string dump = files / "module";
  const Firmware f = MakeFirmware("2181F0EF", "OctoHub", 1600, "2.11.5");
  const std::string path = Write(files, "module.bird", f.file);
  const Firmware g = MakeFirmware("2181F0F1", "OctoHub", 1601, "2.11.6");
  const std::string otherPath = Write(files, "other.bird", g.file);
  UsbTestbed usb({"serial=D272031D,model=23,module=4,i2c-device=2-252,bus-module=6:2181F0EF:5,bus-module-option=6:"
                  "restart-ms=50,bus-module-option=6:image-dump=" +
                  dump +
                  ",bus-module=8:2181F0F0:5,bus-module=10:2181F0F1:5,bus-module-option=10:fault=reply-from=8"});
  ASSERT_TRUE(usb.ready());
  // The bound is the run's time-out: a run killed at it fails. One at a time the plain parts took two minutes.
  ProcessOptions options;
  options.env = usb.env();
  options.timeoutMs = 20000;
  ProcessResult r = updatertest::RunUpdaterIn(home.path(), {"-U", "-d", "2181F0EF", "-r", "D272031D", "-f", path},
                                              options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> expected = {kVersionLine};
  for (const std::string& line :
       SuccessLines("Updating from Birdfile: " + path, "2181F0EF", "2.11.3, build 1234", "2.11.5, build 1600")) {
    expected.push_back(line);
  }
  EXPECT_EQ(Lines(r.out), expected);
  EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(f));

  r = updatertest::RunUpdaterIn(home.path(), {"-U", "-d", "2181F0F1", "-r", "D272031D", "-f", otherPath}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("Loader transfer to device [2181F0F1] failed [24, aErrPacket]: the reply came from module 08, "
                       "not from the device's module 0A\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Starting Load on Device"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Update time: "), std::string::npos) << r.out;
  EXPECT_EQ(Attributes(home.path(), "2181F0F1").find("LATEST_TRANSFER"), std::string::npos);
  // The module still runs its firmware.
  EXPECT_NE(r.out.find("Device [2181F0F1] runs version 2.11.3, build 1234"), std::string::npos) << r.out;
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
  // A stored build that is no BIRD file.
  std::filesystem::create_directories(home / "updater/7E570001");
  testsupport::WriteFile(home / "updater/7E570001/1301.bird", "not firmware");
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
      {{"-U", "-d", "7E570001", "-f", empty},
       "Failed to load bird file\nReason: " + empty + " holds no firmware block\n",
       1},
      {{"-U", "-d", "7E570001", "-f", empty, "-OVERRIDE"},
       "Failed to load bird file\nReason: " + empty + " holds no firmware block\n",
       1},
      {{"-U", "-d", "7E570001", "-f", broken},
       "Failed to load bird file\nReason: " + broken + " is not a BIRD file: Error (-3) decompressing bird file.\n",
       1},
      {{"-U", "-d", "7E570001", "-f", files / "missing.bird"},
       "Failed to load bird file\nReason: " + files / "missing.bird" + " does not exist\n",
       1},
      {{"-U", "-d", "7E570001", "-b", "1300"},
       "Failed to load bird file\nReason: build 1300 was never downloaded for device 7E570001 (get it with -G -d "
       "7E570001 -b 1300)\n",
       1},
      {{"-U", "-d", "7E570001", "-b", "1301"},
       "Failed to load bird file\nReason: " + home / "updater/7E570001/1301.bird" +
           " is not a BIRD file: bad header (it must begin with \"bird\" and two non-zero version bytes)\n",
       1},
      // The store searched is named, and what to do.
      {{"-U", "-d", "7E570001"},
       "Could not find valid build for this device.\nSearched the store " + home.path() +
           "/updater/7E570001: it records no downloaded or transferred build. Get one with -G -d 7E570001, or "
           "give a BIRD file with -f\n",
       1},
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

  // With -OVERRIDE every check still runs: each one that fails is named on a line of its own and the file
  // goes on the device all the same; a check that passes says nothing.
  const Firmware forModel = MakeFirmware("7E570001", "AnalogIn", 1, "2.11.3");
  const Firmware forOther = MakeFirmware("0F5849B0", "QuadHub", 1, "2.11.3");
  const Firmware forNeither = MakeFirmware("0F5849B0", "AnalogIn", 1, "2.11.3");
  const Firmware fits = MakeFirmware("7E570001", "QuadHub", 1, "2.11.3");
  struct OverrideCase {
    const Firmware* file;
    std::vector<std::string> device;  // more vdev options
    std::string err;
  };
  const std::string modelLine = "Override: device model QuadHub, file model AnalogIn\n";
  const std::string serialLine = "Override: device serial number 7E570001, file serial number 0F5849B0\n";
  const std::vector<OverrideCase> overrides = {
      {&forModel, {}, modelLine},
      {&forOther, {}, serialLine},
      {&forNeither, {}, serialLine + modelLine},
      // The device's system entity tells another serial number than the one it was found by, or none.
      {&fits,
       {"--fault", "option-value=3:9:0BADF00D"},
       "Override: device reports serial number 0BADF00D, expected 7E570001\n"},
      {&fits,
       {"--fault", "option-error=3:9:29"},
       "Override: the device did not tell its serial number [29, aErrInvalidOption]\n"},
      {&fits, {}, ""},
  };
  int number = 0;
  for (const OverrideCase& c : overrides) {
    SCOPED_TRACE(c.err);
    const std::string path = Write(files, "override" + std::to_string(number) + ".bird", c.file->file);
    const std::string dump = files / ("dump" + std::to_string(number++));
    std::vector<std::string> options = {"--serial", "7E570001", "--model", "4", "--module", "20", "--image-dump", dump};
    options.insert(options.end(), c.device.begin(), c.device.end());
    device = StartVdev(options);
    const ProcessResult r = RunUpdater({"-U", "-d", "7E570001", "-f", path, "-OVERRIDE"}, home.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
    EXPECT_EQ(device->Stop(), 0);
    EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(*c.file));
  }
  // Without -OVERRIDE the same device refuses the file that fits in all but the serial number it tells.
  device =
      StartVdev({"--serial", "7E570001", "--model", "4", "--module", "20", "--fault", "option-value=3:9:0BADF00D"});
  const std::string fitsPath = Write(files, "fits.bird", fits.file);
  const ProcessResult refused = RunUpdater({"-U", "-d", "7E570001", "-f", fitsPath}, home.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Birdfile failed validation\n");
  EXPECT_EQ(device->Stop(), 0);
}

// A file that does not parse whole is refused alike by the check (-C), by -U -f before the device is addressed,
// and by -G before anything is stored, each saying why.
TEST(UpdateCli, MalformedFilesAreRefusedByCheckUpdateAndDownload) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir files, home;
  const Firmware good = MakeFirmware("7E570001", "QuadHub", 1700, "2.12.7");
  auto changed = [&](const std::function<void(birdtool::Manifest&)>& change) {
    birdtool::Manifest m = good.manifest;
    change(m);
    return birdtool::BuildFile(m);
  };
  struct Case {
    const char* name;
    Bytes file;
    std::string check;     // the error line of -C
    std::string reason;    // after the path, for -U -f
    std::string download;  // the reason -G gives
  };
  const std::vector<Case> cases = {
      // The first firmware block's header announces 10 bytes where 1004 follow: the rest of its image is read as
      // further blocks.
      {"block shorter than its data", changed([](birdtool::Manifest& m) { m.blocks[2].length = 10; }),
       "Check failed: 2 block parsing mismatch(es)",
       " is not a BIRD file: 2 block parsing mismatch(es) (-C -f lists them)",
       "the file has 2 block parsing mismatch(es)"},
      {"block longer than the content", changed([](birdtool::Manifest& m) { m.blocks[3].length = 100000; }),
       "Check failed: 2 block parsing mismatch(es)",
       " is not a BIRD file: 2 block parsing mismatch(es) (-C -f lists them)",
       "the file has 2 block parsing mismatch(es)"},
      {"more blocks declared than held", changed([](birdtool::Manifest& m) { m.count = 5; }),
       "Check failed: 1 block parsing mismatch(es)",
       " is not a BIRD file: 1 block parsing mismatch(es) (-C -f lists them)",
       "the file has 1 block parsing mismatch(es)"},
      {"bytes after the checksum", changed([](birdtool::Manifest& m) {
         m.trailing = {0, 0};
       }),
       "Check failed: 1 block parsing mismatch(es)",
       " is not a BIRD file: 1 block parsing mismatch(es) (-C -f lists them)",
       "the file has 1 block parsing mismatch(es)"},
      {"another signature", changed([](birdtool::Manifest& m) { m.signature = "BIRD"; }),
       "Check failed: invalid header (expected \"bird\" and a non-zero version)",
       " is not a BIRD file: bad header (it must begin with \"bird\" and two non-zero version bytes)",
       "the file has no BIRD header"},
      {"cut short", changed([](birdtool::Manifest& m) { m.truncate = 500; }),
       "Check failed: Error (-3) decompressing bird file.", " is not a BIRD file: Error (-3) decompressing bird file.",
       "the file does not load: Error (-3) decompressing bird file."},
  };
  auto device = StartVdev({"--serial", "7E570001", "--model", "4", "--module", "20"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(files, c.name, c.file);
    ProcessResult r = RunUpdater({"-C", "-f", path}, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.check + "\n"), std::string::npos) << r.err;

    r = RunUpdater({"-U", "-d", "7E570001", "-f", path, "-u", "http://127.0.0.1:9/cgi/u"}, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to load bird file\nReason: " + path + c.reason + "\n");

    TestRepository repo;
    repo.Device("7E570001", "current", "1700\nFW1\n");
    repo.Device("7E570001", "builds", "1700;2.12.7\n");
    repo.Device("7E570001", "1700.bird", std::string(c.file.begin(), c.file.end()));
    ReferenceServer server(repo.path());
    ASSERT_TRUE(server.ok());
    r = RunUpdater({"-G", "-d", "7E570001", "-u", server.url()}, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to retrieve a valid BIRD file\nReason: " + c.download + "\n");
    EXPECT_FALSE(std::filesystem::exists(home / "updater/7E570001/1700.bird"));
  }
  EXPECT_EQ(device->Stop(), 0);
  vdevtest::VdevStats stats;
  ASSERT_TRUE(device->Stats(&stats));
  EXPECT_EQ(stats.upgradeRequests, 0u);
  EXPECT_EQ(Attributes(home.path(), "7E570001").find("LATEST_"), std::string::npos);
}

// -U -f and -C -f with a path that is no regular file: refused at once, naming the path and what it is, and
// never read (a FIFO would keep the tool waiting for a writer for ever).
TEST(UpdateCli, PathsThatAreNoRegularFilesAreRefused) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir files, home;
  const std::string fifo = files / "fifo.bird", folder = files / "folder.bird", socketPath = files / "socket.bird";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::filesystem::create_directory(folder);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Case {
    std::string path, kind;
  };
  const std::vector<Case> cases = {
      {fifo, "a FIFO"}, {folder, "a directory"}, {"/dev/null", "a character device"}, {socketPath, "a socket"}};
  auto device = StartVdev({"--serial", "7E570001", "--model", "4", "--module", "20"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string why = c.path + " is " + c.kind + ", not a regular file\n";
    ProcessResult r = RunUpdater({"-U", "-d", "7E570001", "-f", c.path, "-u", "http://127.0.0.1:9/cgi/u"}, home.path());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to load bird file\nReason: " + why);
    r = RunUpdater({"-C", "-f", c.path}, home.path());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Check failed: " + why);
  }
  close(listener);
  EXPECT_EQ(device->Stop(), 0);
  vdevtest::VdevStats stats;
  ASSERT_TRUE(device->Stats(&stats));
  EXPECT_EQ(stats.upgradeRequests, 0u);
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
  // LOAD carried out by both runs: the first starts the loader unless a loader block failed; the second does not
  // when the first left the device in its loader (its loader runs: only the firmware goes again).
  uint64_t loaderStarts = 2;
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
    EXPECT_EQ(stats.loaderStarts, c.loaderStarts);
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
        FaultCase{"ack-short@1..10", {}, 1, "Loader transfer to device [7E570001] failed [24, ", "", true, 1},
        FaultCase{"sum-wrong@1", {}, 1, LoaderSumFailure(), "", true, 1},
        FaultCase{"prepare-refused=7@1", {}, 1, "Loader transfer to device [7E570001] failed [29, ", "", true, 1},
        // INIT answered from another module address: no answer, and the loader is never started.
        FaultCase{"reply-from=22@1",
                  {},
                  1,
                  "Loader transfer to device [7E570001] failed [24, aErrPacket]: the reply came from module 16, not "
                  "from the device's module 14\n",
                  "",
                  true,
                  1},
        // The link drops in the middle of the loader.
        FaultCase{"drop-loader-data@3", {}, 1, "Loader transfer to device [7E570001] failed [", "", true, 1},
        // A loader that does not answer LOAD: the reconnection, then the time-out that counts as started.
        FaultCase{"load-silent@1", {}, 0, "", ""},
        // The answer to LOAD comes only after the device restarted and the host reconnected.
        FaultCase{"load-late@1", {}, 0, "", ""}),
    FaultCaseName);

INSTANTIATE_TEST_SUITE_P(
    FirmwarePhase, UpdateCliFaults,
    testing::Values(
        FaultCase{"sum-wrong@2", {}, 0, "", "  Retry 1"}, FaultCase{"sum-wrong@2", {"-m", "0"}, 0, "", "  Retry 1"},
        FaultCase{"write-refused=5@1", {}, 0, "", "  Retry 1"},
        // Block size 0 fails the attempt; the next PREPARE announces the real one.
        FaultCase{"block-size-zero@2", {}, 0, "", "  Retry 1"},
        // A refused PREPARE ends the block at once (no retry); the device is left in its loader.
        FaultCase{"prepare-refused=9@2", {}, 1, "Firmware transfer to device [7E570001] failed [29, ", "", true, 1},
        // Four failed attempts, the fifth goes through.
        FaultCase{"sum-wrong@2..5", {}, 0, "", "  Retry 4"},
        // The five attempts fail on the block's first unit: its sums are shown; the device is left
        // in its loader.
        FaultCase{"sum-wrong@2..6", {}, 1, FirmwareSumFailure(), "  Retry 4", true, 1},
        // The first unit's sum comes from another module address (20 answered from 22): not the answer, so
        // the attempt fails and the next goes through; five times, and the block fails saying so.
        FaultCase{"reply-from=22:4@2", {}, 0, "", "  Retry 1"},
        FaultCase{"reply-from=22:4@2..6",
                  {},
                  1,
                  "Firmware transfer to device [7E570001] failed [24, aErrPacket]: the reply came from module 16, not "
                  "from the device's module 14\n",
                  "  Retry 4",
                  true,
                  1},
        // The link drops while the firmware goes out; the device restarts into its loader.
        FaultCase{"drop-firmware-data@2", {}, 1, "Firmware transfer to device [7E570001] failed [", "", true, 1},
        FaultCase{"ack-short@9..18", {"-m", "0"}, 0, "", "  Retry 1"}),
    FaultCaseName);

INSTANTIATE_TEST_SUITE_P(
    Restart, UpdateCliFaults,
    testing::Values(
        // The device ignores REBOOT: the link does not drop within the bound, and its loader still runs.
        FaultCase{"reboot-stays@1",
                  {},
                  1,
                  "Device [7E570001] did not restart into its new firmware: its boot loader still runs",
                  "",
                  true,
                  1},
        // The device restarts, but into the firmware it had: what it runs is read back, and is not the file's.
        FaultCase{"reboot-old@1",
                  {},
                  1,
                  "Device [7E570001] does not run what it was sent: it runs version 2.11.3, build 1234 (sent: "
                  "version 2.12.7, build 1700)",
                  ""},
        // The loader never comes back after LOAD.
        FaultCase{"load-gone@1", {}, 1, "Device [7E570001] did not come back after its loader started", "", false}),
    FaultCaseName);

// A module behind a router that does not restart into what it received (it ignores REBOOT and keeps running its
// loader, or it restarts into the firmware it had) is never reported updated, whatever -D would show; one more
// run puts the file on it.
TEST(UpdateCli, RoutedModuleThatDoesNotRestartIsNoSuccess) {
  PRIVATE_NETWORK_OR_SKIP();
  struct Case {
    std::string fault;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"reboot-stays@1",
       "Device [2181F0EF] did not restart into its new firmware: its boot loader still runs\n"
       "Device [2181F0EF] is left in its boot loader: run -U again to finish the update\n"},
      {"reboot-old@1",
       "Device [2181F0EF] does not run what it was sent: it runs version 2.11.3, build 1234 (sent: version 2.11.5, "
       "build 1600)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir files, home;
    const std::string dump = files / "module";
    const Firmware f = MakeFirmware("2181F0EF", "OctoHub", 1600, "2.11.5");
    const std::string path = Write(files, "module.bird", f.file);
    UsbTestbed usb(
        {"serial=D272031D,model=23,module=4,bus-module=6:2181F0EF:5,bus-module-option=6:restart-ms=50,"
         "bus-module-option=6:image-dump=" +
         dump + ",bus-module-option=6:fault=" + c.fault});
    ASSERT_TRUE(usb.ready());
    const std::vector<std::string> args = {"-U", "-d", "2181F0EF", "-r", "D272031D", "-f", path};
    ProcessResult r = RunUpdater(args, home.path(), usb.env());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Update time: "), std::string::npos) << r.out;
    EXPECT_EQ(Attributes(home.path(), "2181F0EF").find("LATEST_TRANSFER"), std::string::npos);

    r = RunUpdater(args, home.path(), usb.env());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Device [2181F0EF] now runs version 2.11.5, build 1600"), std::string::npos) << r.out;
    EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(f));
  }
}

// A device that answers every upgrade packet late would keep an update busy for a very long time: the update ends
// at its deadline (--deadline) with the reason and where the device is left, and a later run without the
// slowness puts the file on it. A deadline that is not a number fails the command line.
TEST(UpdateCli, DeadlineEndsASlowUpdate) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir files, home;
  const Firmware f = MakeFirmware("7E570001", "QuadHub", 1700, "2.12.7");
  const std::string path = Write(files, "f.bird", f.file);
  const std::string dump = files / "dump";
  // The first 40 upgrade packets are answered 300 ms late (the first run sends fewer before its deadline).
  auto device = StartVdev({"--serial", "7E570001", "--model", "4", "--module", "20", "--image-dump", dump, "--fault",
                           "slow-upgrade=300@1..40"});
  ProcessResult r = RunUpdater({"-U", "-d", "7E570001", "-f", path, "--deadline", "2"}, home.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Update of device [7E570001] stopped: not done within its deadline of 2 s (--deadline sets "
                       "another)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Update time: "), std::string::npos) << r.out;

  ASSERT_TRUE(vdevtest::AwaitDeviceUp(testsupport::kPrivateAddressA, device->Port()));
  r = RunUpdater({"-U", "-d", "7E570001", "-f", path, "--deadline=0"}, home.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(device->Stop(), 0);
  EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(f));

  r = RunUpdater({"-U", "-d", "7E570001", "-f", path, "--deadline", "soon"}, home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Invalid deadline [soon], must be a number of seconds (0: no limit)\n"), std::string::npos)
      << r.err;
}

// A user the system does not let open the device's USB node (no udev rule, not in plugdev): after the
// connection failure, the same advice -D gives. Root, who may open it, updates the device.
TEST(UpdateCli, DeviceRefusedToTheUserIsExplained) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  PRIVATE_NETWORK_OR_SKIP();
  namespace fs = std::filesystem;
  TempDir files, home;
  const Firmware f = MakeFirmware("40F5849A", "QuadHub", 1300, "2.12.0");
  const std::string path = Write(files, "f.bird", f.file);
  const std::string dump = files / "dump";
  UsbTestbed usb({"serial=40F5849A,model=4,module=6,restart-ms=20,image-dump=" + dump});
  ASSERT_TRUE(usb.ready());
  ASSERT_TRUE(updatertest::RestrictDeviceNodes(usb));
  for (const std::string& dir : {files.path(), home.path()})
    fs::permissions(dir, fs::perms::all, fs::perm_options::add);
  fs::permissions(path, fs::perms::all, fs::perm_options::add);
  ProcessOptions options;
  options.env = usb.env();
  options.uid = 54321;
  options.timeoutMs = 120000;
  ProcessResult r = testsupport::RunProcess({kUpdater, "-U", "-d", "40F5849A", "-f", path, "-i", home.path()}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Failed to connect to module [40F5849A]\n"
                        "Permission denied: 1 device(s) on USB could not be opened and may include the device asked "
                        "for\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("/usr/lib/udev/rules.d/60-updater.rules"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sudo usermod -aG plugdev $USER"), std::string::npos) << r.err;

  r = RunUpdater({"-U", "-d", "40F5849A", "-f", path}, home.path(), usb.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(f));

  // A device that is simply not there: no advice.
  r = RunUpdater({"-U", "-d", "0BADF00D", "-f", path}, home.path(), usb.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to connect to module [0BADF00D]\n");
}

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

// Replies sent again by the boot loader at every step: an earlier reply just before the answer (stale-reply, its
// previous reply of any kind or, with :OF, its last answer to sub-command OF) or the answer twice
// (duplicate-reply), alone or with a refusal of the same request. The first run either puts the file on the
// device byte for byte or fails; never does it succeed with the device holding something else. A second run
// puts the file on.
struct ReplyCase {
  std::string name;
  std::vector<std::string> faults;
  std::string mode;  // -m: 1 units as byte payloads, 0 as DATA packets (the loader always goes as DATA packets)
  int status;        // of the first run; -1: either (which of two replies the host meets first is a race)
  std::string out;   // a line its standard output holds ("" for no check)
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdateCliReplies : public testing::TestWithParam<ReplyCase> {};

TEST_P(UpdateCliReplies, NeverASuccessWithAnotherImage) {
  PRIVATE_NETWORK_OR_SKIP();
  const ReplyCase& c = GetParam();
  TempDir files, home;
  const Firmware f = MakeFirmware("7E570001", "QuadHub", 1700, "2.12.7");
  const std::string path = Write(files, "f.bird", f.file);
  const std::string dump = home / "dump";
  std::vector<std::string> options = {"--serial", "7E570001", "--model", "4", "--module", "20", "--image-dump", dump};
  for (const std::string& fault : c.faults) options.insert(options.end(), {"--fault", fault});
  auto device = StartVdev(options);
  ProcessResult r = RunUpdater({"-U", "-d", "7E570001", "-f", path, "-m", c.mode}, home.path());
  if (c.status >= 0) {
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
  }
  ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status;
  const bool recorded = Attributes(home.path(), "7E570001").find("LATEST_TRANSFER") != std::string::npos;
  EXPECT_EQ(recorded, r.status == 0);
  if (r.status == 0) {
    EXPECT_EQ(r.err.find("to device [7E570001] failed"), std::string::npos) << r.err;
    EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(f)) << "a success with the device holding another image";
  } else {
    EXPECT_NE(r.err.find("to device [7E570001] failed ["), std::string::npos) << r.err;
  }
  if (!c.out.empty()) {
    EXPECT_NE(r.out.find("\n" + c.out + "\n"), std::string::npos) << r.out;
  }
  ASSERT_TRUE(vdevtest::AwaitDeviceUp(testsupport::kPrivateAddressA, device->Port()))
      << "the device did not take a host again within 10 s of the first run";
  r = RunUpdater({"-U", "-d", "7E570001", "-f", path, "-m", c.mode}, home.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(device->Stop(), 0);
  EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(f));
  vdevtest::VdevStats stats;
  ASSERT_TRUE(device->Stats(&stats));
  EXPECT_GE(stats.faultsPlayed, c.faults.size());
}

// Occasions of the test file: INIT, LOAD 1; PREPARE 1 the loader block's, 2 and 3 the firmware blocks'; the
// loader's 200 bytes are DATA 1 to 8 (7 x 26 + 18); SUM 1 is the loader's. Firmware block 1 (1000 bytes) goes in
// units 256, 256, 256, 232 (SUM 2-5, WRITE 1-4, byte payloads 1-4 or DATA 9-18 for the first unit), block 2
// (600 bytes) in 256, 256, 88 (SUM 6-8, WRITE 5-7, byte payloads 5-7).
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Steps, UpdateCliReplies,
    testing::Values(
        ReplyCase{"InitTwice", {"duplicate-reply=0@1"}, "1", 0, ""},
        // The previous count answers a packet first; the count is the same, the bytes got there.
        ReplyCase{"DataPreviousAck", {"stale-reply=1@2"}, "1", -1, ""},
        // ... but the packet was refused: the loader is never started with a hole in it.
        ReplyCase{"DataPreviousAckBeforeARefusal", {"stale-reply=1@2", "ack-short@2"}, "1", 1, ""},
        // The last loader packet (18 bytes) answered by the previous one's count (26) first.
        ReplyCase{"DataPreviousAckOfAnotherCount", {"stale-reply=1@8"}, "1", 1, ""},
        ReplyCase{"LoaderSumTwice", {"duplicate-reply=4@1"}, "1", 0, ""},
        ReplyCase{"LoadAfterTheSumReply", {"stale-reply=2@1"}, "1", 0, ""},
        ReplyCase{"PrepareTwice", {"duplicate-reply=3@2"}, "0", 0, ""},
        ReplyCase{"PrepareAfterTheLastWrite", {"stale-reply=3@3"}, "0", 0, ""},
        ReplyCase{"FirmwareDataTwice", {"duplicate-reply=1@9"}, "0", 0, ""},
        ReplyCase{"FirmwareDataPreviousAckBeforeARefusal", {"stale-reply=1@10", "ack-short@10"}, "0", 0, "  Retry 1"},
        // SUM answered first by the previous unit's sum: a mismatch, the block again.
        ReplyCase{"SumPreviousSum", {"stale-reply=4:4@3"}, "1", 0, "  Retry 1"},
        ReplyCase{"SumPreviousSumDataPackets", {"stale-reply=4:4@3"}, "0", 0, "  Retry 1"},
        // A refused WRITE (the unit dropped) just after a copy of the last SUM reply: sent before the answer, or
        // as the SUM's answer twice.
        ReplyCase{"WriteRefusedAfterTheSumReply", {"stale-reply=5@1", "write-refused=14@1"}, "1", 0, "  Retry 1"},
        ReplyCase{"WriteRefusedAfterTheSumReplyDataPackets", {"stale-reply=5@1", "write-refused=14@1"}, "0", 0,
                  "  Retry 1"},
        ReplyCase{"WriteRefusedAfterASumTwice", {"duplicate-reply=4@2", "write-refused=14@1"}, "1", 0, "  Retry 1"},
        ReplyCase{"WriteRefusedAfterASumTwiceDataPackets", {"duplicate-reply=4@2", "write-refused=14@1"}, "0", 0,
                  "  Retry 1"},
        // The previous WRITE's success just before a refusal: the next unit's SUM finds the refusal.
        ReplyCase{"WriteRefusedAfterAnEarlierSuccess", {"stale-reply=5:5@2", "write-refused=14@2"}, "1", 0,
                  "  Retry 1"},
        // ... of a block's last unit: the end of the block or the next PREPARE finds it.
        ReplyCase{"LastWriteOfABlockRefusedAfterAnEarlierSuccess", {"stale-reply=5:5@4", "write-refused=14@4"}, "1",
                  -1, ""},
        // ... of the file's last unit: the end of the block or the wait before REBOOT finds it.
        ReplyCase{"LastWriteRefusedAfterAnEarlierSuccess", {"stale-reply=5:5@7", "write-refused=14@7"}, "0", -1, ""},
        ReplyCase{"WriteTwice", {"duplicate-reply=5@4"}, "1", 0, ""},
        ReplyCase{"PayloadAfterAWrite", {"stale-reply=10@2"}, "1", 0, ""},
        ReplyCase{"PayloadTwice", {"duplicate-reply=10@1"}, "1", 0, ""},
        ReplyCase{"PayloadPreviousAck", {"stale-reply=10:10@2"}, "1", 0, ""}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });
// clang-format on

// The progress bar of each firmware block on a terminal: the share of the block's data sent, its 4 address
// bytes counted from the start. 1004 bytes in units of 256 give 260, 516, 772, 1004 of 1004 (17, 35, 53 and 69
// '=' of 69), 604 bytes 260, 516, 604 of 604.
TEST(UpdateCli, ProgressBarOnATerminal) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir files, home;
  const Firmware f = MakeFirmware("7E570001", "QuadHub", 1700, "2.12.7");
  const std::string path = Write(files, "f.bird", f.file);
  auto device = StartVdev({"--serial", "7E570001", "--model", "4", "--module", "20"});
  ProcessOptions options;
  options.stdoutOnPty = true;
  options.timeoutMs = 120000;
  const ProcessResult r =
      testsupport::RunProcess({kUpdater, "-U", "-d", "7E570001", "-f", path, "-m", "0", "-i", home.path()}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> bars;
  const std::regex bar("\r\\[=*> *\\] \\( *[0-9]+% \\) ");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), bar); it != std::sregex_iterator(); ++it) {
    bars.push_back(it->str());
  }
  auto drawn = [](int sent, int length) {
    const int filled = 69 * sent / length;
    const std::string padding(static_cast<size_t>(filled == 69 ? 1 : 68 - filled), ' ');
    char percent[16];
    snprintf(percent, sizeof percent, "(%3d%% ) ", 100 * sent / length);
    return "\r[" + std::string(static_cast<size_t>(filled), '=') + ">" + padding + "] " + percent;
  };
  const std::vector<std::string> expected = {drawn(260, 1004), drawn(516, 1004), drawn(772, 1004), drawn(1004, 1004),
                                             drawn(260, 604),  drawn(516, 604),  drawn(604, 604)};
  EXPECT_EQ(bars, expected);
  EXPECT_EQ(bars.at(2), "\r[" + std::string(53, '=') + ">" + std::string(15, ' ') + "] ( 76% ) ");
  EXPECT_EQ(device->Stop(), 0);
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
  UsbTestbed usb(
      {"serial=7E570001,model=4,module=20,restart-ms=1000,block-size=64,fault=slow-bytes-ack=400,"
       "image-dump=" +
       files.dump});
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
       {kLinkshare, "serve", "--tcp",
        std::string(testsupport::kPrivateAddressA) + ":" + std::to_string(tcpDevice->Port())},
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
    server.reset();                    // SIGTERM: the server ends, and its lock with it
    r = RunUpdater({"-U", "-d", c.serial, "-f", path, "-OVERRIDE"}, home.path(), c.env);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(tcpDevice->Stop(), 0);
}

}  // namespace
