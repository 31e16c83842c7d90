// -U for several devices through the real binary: emulated USB devices (usbsim), vdev programs on TCP/IP and two
// modules behind one router, all in a private network namespace, updated side by side from one command line.
// What each device received is read back from its image dump; the attributes, the progress lines and the
// summary are checked, on a pipe and once on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/server/ReferenceServer.h"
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
using updatertest::kSerialTextOffset;
using updatertest::kSerialWordOffset;
using updatertest::UsbTestbed;
using vdevtest::VdevProcess;

const std::string kUpdater = UPDATER_BIN_DIR "/updater";

constexpr uint32_t kBuild = 1500;
constexpr uint32_t kBuildBefore = 1234;  // what a vdev device reports unless told otherwise

// One generic QuadHub image for every device: a loader block, then two firmware blocks, the first with the version
// record the device reports once it runs the image, and the places where each device's serial number is written in.
Firmware GenericFirmware() {
  Firmware f;
  f.manifest.blocks.push_back(birdtool::DescriptorBlock(std::to_string(kBuild), "2.14.0", "00000000", "QuadHub"));
  f.manifest.blocks.push_back(
      birdtool::SerialOffsetsBlock(kFirmwareAddress + kSerialWordOffset, kFirmwareAddress + kSerialTextOffset));
  f.manifest.blocks.push_back(birdtool::ImageBlock(0, kLoaderAddress, birdtool::RandomBytes(200, 1), 2));
  Bytes first = birdtool::RandomBytes(1000, 2);
  const Bytes record = birdtool::VersionRecord(birdtool::VersionWord("2.14.0"), kBuild);
  std::copy(record.begin(), record.end(), first.begin() + 16);
  const Bytes placeholder = birdtool::Utf16Le("FFFFFFFF");
  std::copy(placeholder.begin(), placeholder.end(), first.begin() + kSerialTextOffset);
  for (int i = 0; i < 4; ++i) first[kSerialWordOffset + i] = 0xFF;
  f.manifest.blocks.push_back(birdtool::ImageBlock(1, kFirmwareAddress, first, 1));
  f.manifest.blocks.push_back(birdtool::ImageBlock(1, 0x00020000, birdtool::RandomBytes(600, 3)));
  f.file = birdtool::BuildFile(f.manifest);
  return f;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Hex(uint32_t serial) {
  char text[9];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

std::string Attributes(const std::string& home, uint32_t serial) {
  const std::string path = home + "/updater/" + Hex(serial) + "/.settings";
  return std::filesystem::exists(path) ? testsupport::ReadFile(path) : std::string();
}

// Eight devices: three on emulated USB, three vdev programs on TCP/IP, two modules behind a USB router.
struct Bench {
  static constexpr uint32_t kRouter = 0xD272031D;
  std::vector<uint32_t> usb = {0x40F58491, 0x40F58492, 0x40F58493};
  std::vector<uint32_t> tcp = {0x7E570001, 0x7E570002, 0x7E570003};
  std::vector<uint32_t> routed = {0x2181F0E1, 0x2181F0E2};
  TempDir files;
  std::unique_ptr<UsbTestbed> testbed;
  std::vector<std::unique_ptr<VdevProcess>> vdevs;

  std::string Dump(uint32_t serial) const { return files / ("dump-" + Hex(serial)); }
  std::vector<uint32_t> All() const {
    std::vector<uint32_t> all = usb;
    all.insert(all.end(), tcp.begin(), tcp.end());
    all.insert(all.end(), routed.begin(), routed.end());
    return all;
  }
  // faults: extra vdev options by serial number (TCP/IP devices only).
  explicit Bench(const std::map<uint32_t, std::vector<std::string>>& faults = {}) {
    std::vector<std::string> devices;
    for (uint32_t serial : usb) {
      devices.push_back("serial=" + Hex(serial) + ",model=4,module=6,restart-ms=20,image-dump=" + Dump(serial));
    }
    std::string router = "serial=" + Hex(kRouter) + ",model=23,module=4";
    uint32_t address = 6;
    for (uint32_t serial : routed) {
      const std::string a = std::to_string(address);
      router += ",bus-module=" + a + ":" + Hex(serial) + ":4,bus-module-option=" + a +
                ":restart-ms=50,bus-module-option=" + a + ":image-dump=" + Dump(serial);
      address += 2;
    }
    devices.push_back(router);
    testbed = std::make_unique<UsbTestbed>(devices);
    for (uint32_t serial : tcp) {
      std::vector<std::string> args = {"--tcp",       std::string(testsupport::kPrivateAddressA) + ":0",
                                       "--discovery", "--restart-ms",
                                       "50",          "--serial",
                                       Hex(serial),   "--model",
                                       "4",           "--module",
                                       "20",          "--image-dump",
                                       Dump(serial)};
      if (auto it = faults.find(serial); it != faults.end())
        args.insert(args.end(), it->second.begin(), it->second.end());
      vdevs.push_back(std::make_unique<VdevProcess>(args));
      EXPECT_NE(vdevs.back()->Port(), 0) << vdevs.back()->line();
    }
  }
  bool ready() const { return testbed->ready(); }
  void StopVdevs() {
    for (auto& vdev : vdevs) EXPECT_EQ(vdev->Stop(), 0);
  }
};

ProcessResult RunUpdater(const std::vector<std::string>& args, const std::string& home,
                         const std::vector<std::string>& env, bool onPty = false) {
  ProcessOptions options;
  options.env = env;
  options.stdoutOnPty = onPty;
  return updatertest::RunUpdaterIn(home, args, options);
}

// A QuadHub on TCP/IP that answers discovery, restarts quickly and dumps what it receives.
std::unique_ptr<VdevProcess> TcpDevice(uint32_t serial, const std::string& dump) {
  return std::make_unique<VdevProcess>(std::vector<std::string>{
      "--tcp", std::string(testsupport::kPrivateAddressA) + ":0", "--discovery", "--restart-ms", "50", "--serial",
      Hex(serial), "--model", "4", "--module", "20", "--image-dump", dump});
}

std::string SerialList(const std::vector<uint32_t>& serials) {
  std::string list;
  for (uint32_t serial : serials) list += (list.empty() ? "" : ",") + Hex(serial);
  return list;
}

// The plain progress lines of each device, in order; fails the test on any line that is neither a whole progress
// line nor one of the run's own lines (a line broken into by another device's would be neither).
std::map<std::string, std::vector<std::string>> PhasesBySerial(const std::string& out, size_t devices) {
  static const std::regex progress(R"(^\[([0-9A-F]{8})\] (.*)$)");
  static const std::regex phase(
      R"(^(waiting|connecting|loader|restarting|firmware [0-9]+/[0-9]+|firmware [0-9]+ retry [0-9]+|rebooting|done|failed)$)");
  static const std::regex summaryRow(
      R"(^[0-9A-F]{8}  +(-|[0-9]+)  +(-|[0-9]+)  (ok    |FAILED)  +[0-9]+\.[0-9]{2} s.*$)");
  std::map<std::string, std::vector<std::string>> phases;
  for (const std::string& line : Lines(out)) {
    std::smatch m;
    if (std::regex_match(line, m, progress)) {
      EXPECT_TRUE(std::regex_match(m[2].str(), phase)) << "not a whole progress line: [" << line << "]";
      phases[m[1]].push_back(m[2]);
    } else {
      const bool own =
          line.rfind("Updater (Version: ", 0) == 0 ||
          std::regex_match(line, std::regex("Updating " + std::to_string(devices) + " devices, [1-9][0-9]* at once")) ||
          line == "Searching for Corvantis devices" || line == "Device    Build before   Build after  Result  Time" ||
          std::regex_match(line, summaryRow) || line.rfind("Updated ", 0) == 0;
      EXPECT_TRUE(own) << "unexpected line: [" << line << "]";
    }
  }
  return phases;
}

const std::vector<std::string> kUpdatePhases = {"connecting",   "loader",    "restarting", "firmware 1/2",
                                                "firmware 2/2", "rebooting", "done"};

std::string SummaryRow(uint32_t serial, uint32_t before, uint32_t after, const char* result) {
  char row[96];
  snprintf(row, sizeof row, "%08X  %12u  %12s  %-6s", serial, before, after == 0 ? "-" : std::to_string(after).c_str(),
           result);
  return row;
}

// A list naming all eight: each device's image is the generic file with its own serial number, each device's
// attributes record the transfer, and the output is one whole line per device and phase, then the summary.
TEST(ManyCli, EightDevicesFromAListSideBySide) {
  PRIVATE_NETWORK_OR_SKIP();
  Bench bench;
  ASSERT_TRUE(bench.ready());
  TempDir home;
  const Firmware f = GenericFirmware();
  const std::string path = bench.files / "generic.bird";
  testsupport::WriteFile(path, std::string(f.file.begin(), f.file.end()));

  const ProcessResult r = RunUpdater({"-U", "-d", SerialList(bench.All()), "-r", Hex(Bench::kRouter), "-f", path},
                                     home.path(), bench.testbed->env());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  bench.StopVdevs();

  const auto phases = PhasesBySerial(r.out, 8);
  EXPECT_EQ(phases.size(), 8u);
  for (uint32_t serial : bench.All()) {
    SCOPED_TRACE(Hex(serial));
    EXPECT_EQ(DumpBlocks(bench.Dump(serial)), ExpectedBlocks(f, serial));
    EXPECT_NE(Attributes(home.path(), serial).find("LATEST_TRANSFER=" + path + "\n"), std::string::npos);
    EXPECT_NE(Attributes(home.path(), serial).find("LAST_TRANSFER_DATE="), std::string::npos);
    auto it = phases.find(Hex(serial));
    ASSERT_NE(it, phases.end());
    EXPECT_EQ(it->second, kUpdatePhases);
    EXPECT_NE(r.out.find("\n" + SummaryRow(serial, kBuildBefore, kBuild, "ok")), std::string::npos) << r.out;
  }
  EXPECT_NE(r.out.find("\nUpdated 8 of 8 devices\n"), std::string::npos) << r.out;
  // The router carried its modules' updates and was itself left alone.
  EXPECT_EQ(r.out.find(Hex(Bench::kRouter)), std::string::npos);
}

// "all" of one model (the router, another model, is left out) while one device drops its link in the middle of its
// firmware: the others finish, the run fails, and the summary names the device and why.
TEST(ManyCli, OneDeviceFailingLeavesTheOthersUpdated) {
  PRIVATE_NETWORK_OR_SKIP();
  const uint32_t failing = 0x7E570002;
  Bench bench({{failing, {"--fault", "drop-firmware-data@2"}}});
  ASSERT_TRUE(bench.ready());
  TempDir home;
  const Firmware f = GenericFirmware();
  const std::string path = bench.files / "generic.bird";
  testsupport::WriteFile(path, std::string(f.file.begin(), f.file.end()));

  const ProcessResult r = RunUpdater({"-U", "-d", "all:quadhub", "-f", path}, home.path(), bench.testbed->env());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  bench.StopVdevs();

  std::vector<uint32_t> direct = bench.usb;
  direct.insert(direct.end(), bench.tcp.begin(), bench.tcp.end());
  const auto phases = PhasesBySerial(r.out, direct.size());
  EXPECT_EQ(phases.size(), direct.size());
  for (uint32_t serial : direct) {
    SCOPED_TRACE(Hex(serial));
    if (serial == failing) {
      EXPECT_EQ(Attributes(home.path(), serial).find("LATEST_TRANSFER"), std::string::npos);
      EXPECT_NE(r.out.find("\n" + SummaryRow(serial, kBuildBefore, 0, "FAILED")), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Firmware transfer to device [7E570002] failed ["), std::string::npos) << r.out;
      EXPECT_EQ(phases.at(Hex(serial)).back(), "failed");
      // Its errors went to standard error as whole lines of its own.
      EXPECT_NE(r.err.find("[7E570002] Firmware transfer to device [7E570002] failed ["), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(DumpBlocks(bench.Dump(serial)), ExpectedBlocks(f, serial));
      EXPECT_NE(Attributes(home.path(), serial).find("LATEST_TRANSFER=" + path + "\n"), std::string::npos);
      EXPECT_EQ(phases.at(Hex(serial)), kUpdatePhases);
    }
  }
  // Only the failing device wrote to standard error: its errors, and the boot loader's own lines of the retries
  // (written whole by the debug log, which names no device).
  for (const std::string& line : Lines(r.err)) {
    EXPECT_TRUE(line.rfind("[7E570002] ", 0) == 0 || line.rfind("NETWORK: ", 0) == 0) << line;
  }
  EXPECT_NE(r.out.find("\nUpdated 5 of 6 devices\n"), std::string::npos) << r.out;
  // Neither the router nor its modules were chosen.
  for (uint32_t serial : {Bench::kRouter, bench.routed[0], bench.routed[1]}) {
    EXPECT_EQ(r.out.find(Hex(serial)), std::string::npos) << Hex(serial);
  }
}

// On a terminal the rows are drawn once and then redrawn in place: the cursor goes back up over them, every row is
// cleared before it is written again, and the last drawing shows every device done.
TEST(ManyCli, TerminalRowsAreRedrawnInPlace) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir files, home;
  const Firmware f = GenericFirmware();
  const std::string path = files / "generic.bird";
  testsupport::WriteFile(path, std::string(f.file.begin(), f.file.end()));
  std::vector<std::unique_ptr<VdevProcess>> vdevs;
  for (const char* serial : {"7E570011", "7E570012"}) {
    vdevs.push_back(std::make_unique<VdevProcess>(
        std::vector<std::string>{"--tcp", std::string(testsupport::kPrivateAddressA) + ":0", "--discovery",
                                 "--restart-ms", "50", "--serial", serial, "--model", "4", "--module", "20"}));
  }
  const ProcessResult r = RunUpdater({"-U", "-d", "7E570011,7E570012", "-f", path}, home.path(), {}, true);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // No plain progress lines on a terminal.
  EXPECT_EQ(r.out.find("[7E570011]"), std::string::npos) << r.out;
  // Redrawn: cursor up over the two rows, each row cleared first.
  const std::string frameStart = "\x1b[2A\r\x1b[2K7E570011  ";
  EXPECT_NE(r.out.find(frameStart), std::string::npos) << r.out;
  const size_t last = r.out.rfind(frameStart);
  ASSERT_NE(last, std::string::npos);
  const std::string finalFrame = r.out.substr(last);
  EXPECT_NE(finalFrame.find("\r\x1b[2K7E570011  done"), std::string::npos) << finalFrame;
  EXPECT_NE(finalFrame.find("\r\x1b[2K7E570012  done"), std::string::npos) << finalFrame;
  // A firmware row carries its percentage and rate while it runs.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("7E57001[12]  firmware [12]/2 +[ 0-9]{3}%  +[0-9]+\\.[0-9] KiB/s")))
      << r.out;
  EXPECT_NE(finalFrame.find("Updated 2 of 2 devices"), std::string::npos) << finalFrame;
  for (auto& vdev : vdevs) EXPECT_EQ(vdev->Stop(), 0);
}

// -G -U for a list: each device's current build is downloaded into its own entry, then put on it; the entry then
// records both the download and the transfer.
TEST(ManyCli, GetThenUpdateEachDevice) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir files, home;
  const std::vector<std::pair<uint32_t, uint32_t>> devices = {{0x7E570021, 1601}, {0x7E570022, 1602}};
  TestRepository repo;
  std::vector<std::unique_ptr<VdevProcess>> vdevs;
  std::map<uint32_t, Firmware> firmware;
  for (const auto& [serial, build] : devices) {
    Firmware f;
    f.manifest.blocks.push_back(birdtool::DescriptorBlock(std::to_string(build), "2.14.0", Hex(serial), "QuadHub"));
    f.manifest.blocks.push_back(birdtool::ImageBlock(0, kLoaderAddress, birdtool::RandomBytes(200, build), 2));
    Bytes image = birdtool::RandomBytes(700, build + 1);
    const Bytes record = birdtool::VersionRecord(birdtool::VersionWord("2.14.0"), build);
    std::copy(record.begin(), record.end(), image.begin() + 16);
    f.manifest.blocks.push_back(birdtool::ImageBlock(1, kFirmwareAddress, image, 1));
    f.file = birdtool::BuildFile(f.manifest);
    repo.Device(Hex(serial), "current", std::to_string(build) + "\nFW1\n");
    repo.Device(Hex(serial), "builds", std::to_string(build) + ";2.14.0\n");
    repo.Device(Hex(serial), std::to_string(build) + ".bird", std::string(f.file.begin(), f.file.end()));
    firmware[serial] = f;
    vdevs.push_back(TcpDevice(serial, files / Hex(serial)));
  }
  ReferenceServer server(repo.path());
  ASSERT_TRUE(server.ok());
  const ProcessResult r = RunUpdater({"-G", "-U", "-d", "7E570021,7E570022", "-u", server.url()}, home.path(), {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Retrieving firmware for 2 devices, 2 at once\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nDownloaded for 2 of 2 devices\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nUpdated 2 of 2 devices\n"), std::string::npos) << r.out;
  for (auto& vdev : vdevs) EXPECT_EQ(vdev->Stop(), 0);
  for (const auto& [serial, build] : devices) {
    SCOPED_TRACE(Hex(serial));
    char row[64];
    snprintf(row, sizeof row, "\n%08X  %12u  ok", serial, build);
    EXPECT_NE(r.out.find(row), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n" + SummaryRow(serial, kBuildBefore, build, "ok")), std::string::npos) << r.out;
    EXPECT_EQ(DumpBlocks(files / Hex(serial)), ExpectedBlocks(firmware[serial], 0));
    const std::string attributes = Attributes(home.path(), serial);
    EXPECT_NE(attributes.find("LATEST_DOWNLOAD=" + std::to_string(build) + ".bird\n"), std::string::npos);
    EXPECT_NE(attributes.find("LATEST_TRANSFER=" + std::to_string(build) + ".bird\n"), std::string::npos);
  }
}

// A device another process holds (here a link-sharing server serves it) fails at once with the busy message; the
// other devices of the run are updated all the same.
TEST(ManyCli, BusyDeviceFailsAndTheOthersGoOn) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir files, home;
  const Firmware f = GenericFirmware();
  const std::string path = files / "generic.bird";
  testsupport::WriteFile(path, std::string(f.file.begin(), f.file.end()));
  const uint32_t busy = 0x7E570031, free = 0x7E570032;
  std::vector<std::unique_ptr<VdevProcess>> vdevs;
  for (uint32_t serial : {busy, free}) {
    vdevs.push_back(TcpDevice(serial, files / Hex(serial)));
    ASSERT_NE(vdevs.back()->Port(), 0) << vdevs.back()->line();
  }
  updatertest::Background server({UPDATER_BIN_DIR "/linkshare", "serve", "--tcp",
                                  std::string(testsupport::kPrivateAddressA) + ":" + std::to_string(vdevs[0]->Port())},
                                 {});
  ASSERT_EQ(server.ReadLine().rfind("serving ", 0), 0u) << "linkshare did not serve the device";
  const std::string refusal = "Device [7E570031] is being updated by process " + std::to_string(server.pid());

  const ProcessResult r = RunUpdater({"-U", "-d", SerialList({busy, free}), "-f", path}, home.path(), {});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "[7E570031] " + refusal + "\n");
  const auto phases = PhasesBySerial(r.out, 2);
  EXPECT_EQ(phases.at(Hex(busy)), (std::vector<std::string>{"connecting", "failed"}));
  EXPECT_EQ(phases.at(Hex(free)), kUpdatePhases);
  bool summarised = false;
  for (const std::string& line : Lines(r.out)) {
    summarised = summarised || (line.rfind("7E570031   ", 0) == 0 && line.find("  FAILED  ") != std::string::npos &&
                                line.size() > refusal.size() && line.substr(line.size() - refusal.size()) == refusal);
  }
  EXPECT_TRUE(summarised) << r.out;
  EXPECT_NE(r.out.find("\n" + SummaryRow(free, kBuildBefore, kBuild, "ok")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nUpdated 1 of 2 devices\n"), std::string::npos) << r.out;
  for (auto& vdev : vdevs) EXPECT_EQ(vdev->Stop(), 0);
  EXPECT_EQ(DumpBlocks(files / Hex(free)), ExpectedBlocks(f, free));
  EXPECT_TRUE(DumpBlocks(files / Hex(busy)).empty());
}

// "all" with nothing to find (the private network holds no device) is a failure, not an empty success.
TEST(ManyCli, AllWithNothingFoundFails) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir home;
  const ProcessResult r = RunUpdater({"-U", "-d", "all", "-t", "TCP", "-f", home / "none.bird"}, home.path(), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No devices found\n");
  EXPECT_EQ(r.out.find("Updated"), std::string::npos) << r.out;
}

// "all" over TCP/IP takes each device that answered once, however often it answers, and never a device that an
// answer only claims: a device whose every answer claims another serial number (each a device of its own that does
// not exist, all leading to its link) is neither taken as the devices claimed nor updated itself.
TEST(ManyCli, AllTakesEachDeviceOnceAndNoClaimedOne) {
  PRIVATE_NETWORK_OR_SKIP();
  TempDir home;
  TempDir files;
  constexpr uint32_t kQuiet = 0x7E570050;
  constexpr uint32_t kRepeating = 0x7E570051;
  constexpr uint32_t kClaiming = 0x7E570060;
  auto quiet = TcpDevice(kQuiet, files / Hex(kQuiet));
  ASSERT_NE(quiet->Port(), 0) << quiet->line();
  auto device = [&](uint32_t serial, const char* fault) {
    auto made = std::make_unique<VdevProcess>(std::vector<std::string>{
        "--tcp", std::string(testsupport::kPrivateAddressA) + ":0", "--discovery-fault", fault, "--restart-ms", "50",
        "--serial", Hex(serial), "--model", "4", "--module", "20", "--image-dump", files / Hex(serial)});
    EXPECT_NE(made->Port(), 0) << made->line();
    return made;
  };
  auto repeating = device(kRepeating, "flood=200");
  auto claiming = device(kClaiming, "flood=40,every=10,distinct");
  const Firmware f = GenericFirmware();
  const std::string path = files / "generic.bird";
  testsupport::WriteFile(path, std::string(f.file.begin(), f.file.end()));

  const ProcessResult r = RunUpdater({"-U", "-d", "all", "-t", "TCP", "-f", path}, home.path(), {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const auto phases = PhasesBySerial(r.out, 2);
  EXPECT_EQ(phases.size(), 2u) << r.out;
  for (uint32_t serial : {kQuiet, kRepeating}) {
    SCOPED_TRACE(Hex(serial));
    auto it = phases.find(Hex(serial));
    ASSERT_NE(it, phases.end());
    EXPECT_EQ(it->second, kUpdatePhases);
  }
  EXPECT_NE(r.out.find("\nUpdated 2 of 2 devices\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("7E57006"), std::string::npos) << "a claimed device, or the claiming one, was taken";
  for (VdevProcess* vdev : {quiet.get(), repeating.get(), claiming.get()}) EXPECT_EQ(vdev->Stop(), 0);
  EXPECT_EQ(DumpBlocks(files / Hex(kQuiet)), ExpectedBlocks(f, kQuiet));
  EXPECT_EQ(DumpBlocks(files / Hex(kRepeating)), ExpectedBlocks(f, kRepeating));
  EXPECT_TRUE(DumpBlocks(files / Hex(kClaiming)).empty());
}

// Device sets and limits the command line refuses: the message, then the usage, exit status 1.
TEST(ManyCli, RefusedSelections) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-U", "-d", "40F5849A,xyz"}, "Invalid serial number obtained from argument [xyz]\n"},
      {{"-U", "-d", "40F5849A,"}, "Invalid serial number obtained from argument []\n"},
      {{"-U", "-d", "all:"}, "Invalid serial number obtained from argument [all:]\n"},
      {{"-U", "-d", "all", "-P", "0"}, "Invalid number of devices at once [0], must be 1 to 32\n"},
      {{"-U", "-d", "all", "-P", "33"}, "Invalid number of devices at once [33], must be 1 to 32\n"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    const ProcessResult r = RunUpdater(c.args, home.path(), {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
}

}  // namespace
