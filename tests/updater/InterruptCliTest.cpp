// An update cut short at any point must leave a device that one more -U brings to the file's images, byte for
// byte. Every way an update can be cut (the user's Ctrl-C or SIGTERM, kill -9, the link breaking, the device's
// power cut) at every phase (the loader going out, after the loader started, the firmware going out, the
// device restarting into it), over TCP/IP and over emulated USB, with files of the size real devices take:
// the first run ends (and never claims a success the device does not hold), the second puts the file on.
//
// The device tells the test when to strike through its events file: a stall at a chosen data packet keeps it
// busy for a moment (the tool waits for the answer meanwhile), a restart keeps it away for a moment (the tool
// waits for it to come back).
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PrivateNetwork.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"
#include "tests/tools/vdev/VdevProcess.h"
#include "tests/updater/CliFixtures.h"
#include "tests/updater/DeviceEvents.h"
#include "tests/updater/FirmwareImages.h"
#include "tools/birdtool/BirdBuilder.h"

namespace {

using birdtool::Bytes;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::TempDir;
using updatertest::DeviceEvents;
using updatertest::DumpBlocks;
using updatertest::ExpectedBlocks;
using updatertest::Firmware;
using updatertest::kFirmwareAddress;
using updatertest::kLoaderAddress;
using updatertest::kSecondFirmwareAddress;
using updatertest::UsbTestbed;
using vdevtest::VdevProcess;

const std::string kUpdater = UPDATER_BIN_DIR "/updater";
const std::string kSerial = "7E570001";

// A file of the sizes the maker's devices take: a loader of loaderSize bytes (more than one of the loader's
// units, so a device left in its loader cannot take it as a unit), a firmware block of firmwareSize bytes that
// begins with the version record the device reports after rebooting, and a second firmware block.
Firmware MakeFile(size_t loaderSize, size_t firmwareSize, uint32_t build, const std::string& version) {
  Firmware f;
  f.manifest.blocks.push_back(birdtool::DescriptorBlock(std::to_string(build), version, kSerial, "QuadHub"));
  f.manifest.blocks.push_back(birdtool::ImageBlock(0, kLoaderAddress, birdtool::RandomBytes(loaderSize, build), 1));
  Bytes first = birdtool::RandomBytes(firmwareSize, build + 1);
  const Bytes record = birdtool::VersionRecord(birdtool::VersionWord(version), build);
  std::copy(record.begin(), record.end(), first.begin() + 16);
  f.manifest.blocks.push_back(birdtool::ImageBlock(1, kFirmwareAddress, first, 2));
  f.manifest.blocks.push_back(birdtool::ImageBlock(1, kSecondFirmwareAddress, birdtool::RandomBytes(4096, build + 2)));
  f.file = birdtool::BuildFile(f.manifest);
  return f;
}

enum class Link { kTcp, kUsb };
enum class Phase { kLoader, kAfterLoad, kFirmware, kRestart };
enum class Cut { kSigint, kSigterm, kKill, kLinkCut, kPowerCycle };

struct InterruptCase {
  Link link;
  Phase phase;
  Cut cut;
};

const char* Name(Link l) {
  return l == Link::kTcp ? "Tcp" : "Usb";
}
const char* Name(Phase p) {
  static const char* const kNames[] = {"Loader", "AfterLoad", "Firmware", "Restart"};
  return kNames[static_cast<int>(p)];
}
const char* Name(Cut c) {
  static const char* const kNames[] = {"Sigint", "Sigterm", "Kill", "LinkCut", "PowerCycle"};
  return kNames[static_cast<int>(c)];
}

void PrintTo(const InterruptCase& c, std::ostream* os) {
  *os << Name(c.link) << "/" << Name(c.phase) << "/" << Name(c.cut);
}

// The fault that makes the device stall where the phase is struck ("" for the phases struck at a restart),
// and the event the test strikes at.
std::string StallFault(Phase phase) {
  // The loader's 2048 bytes are 79 data packets; the firmware's units of 256 bytes are 11 byte-payload packets
  // each. A stall shorter than the tool's reply wait (1 s): the tool is still waiting when the strike lands.
  if (phase == Phase::kLoader) return "stall-loader-data=700@40";
  if (phase == Phase::kFirmware) return "stall-firmware-data=700@200";
  return "";
}
std::string StrikeEvent(Phase phase) {
  static const char* const kEvents[] = {"stall loader-data", "restart loader", "stall firmware-data",
                                        "restart firmware"};
  return kEvents[static_cast<int>(phase)];
}

// The device the case updates, on its link, telling its events to events.
class TestDevice {
 public:
  TestDevice(Link link, const std::string& dump, const std::string& events, const std::string& fault,
             uint16_t blockSize) {
    // Restarts long enough for a strike to land while the tool waits for the device to come back.
    const std::string restartMs = "800";
    if (link == Link::kTcp) {
      std::vector<std::string> args = {"--tcp",
                                       std::string(testsupport::kPrivateAddressA) + ":0",
                                       "--discovery",
                                       "--restart-ms",
                                       restartMs,
                                       "--serial",
                                       kSerial,
                                       "--model",
                                       "4",
                                       "--module",
                                       "20",
                                       "--image-dump",
                                       dump,
                                       "--events",
                                       events,
                                       "--block-size",
                                       std::to_string(blockSize)};
      if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
      vdev_ = std::make_unique<VdevProcess>(args);
      ok_ = vdev_->Port() != 0;
    } else {
      std::string spec = "serial=" + kSerial + ",model=4,module=20,restart-ms=" + restartMs + ",image-dump=" + dump +
                         ",events=" + events + ",block-size=" + std::to_string(blockSize);
      if (!fault.empty()) spec += ",fault=" + fault;
      usb_ = std::make_unique<UsbTestbed>(std::vector<std::string>{spec});
      ok_ = usb_->ready();
    }
  }
  bool ok() const { return ok_; }
  std::vector<std::string> env() const { return usb_ ? usb_->env() : std::vector<std::string>{}; }
  // SIGUSR1: the power is cut; SIGUSR2: the link is cut.
  void Signal(int signal) const {
    if (usb_) {
      usb_->Signal(signal);
    } else {
      kill(vdev_->pid(), signal);
    }
  }
  // Waits until a host can have the device again: a TCP device refuses hosts while it restarts; a USB device is
  // plugged back a moment after it is up, and listed once the host's enumeration sees it (asked at most 20 times).
  bool AwaitHost(const std::string& home) const {
    if (vdev_) return vdevtest::AwaitDeviceUp(testsupport::kPrivateAddressA, vdev_->Port(), 20000);
    for (int attempt = 0; attempt < 20; ++attempt) {
      ProcessOptions options;
      options.env = usb_->env();
      const ProcessResult r = testsupport::RunProcess({kUpdater, "-D", "-i", home}, options);
      if (r.out.find("    " + kSerial + "  ") != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<VdevProcess> vdev_;
  std::unique_ptr<UsbTestbed> usb_;
  bool ok_ = false;
};

ProcessResult RunUpdater(const std::vector<std::string>& args, const std::string& home,
                         const std::vector<std::string>& env, std::function<void(pid_t)> started = nullptr) {
  ProcessOptions options;
  options.env = env;
  options.started = std::move(started);
  return updatertest::RunUpdaterIn(home, args, options);
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The first run, struck when the device reports the phase's event; then a second run, which must finish it.
void CutAndFinish(const InterruptCase& c, const Firmware& f, uint16_t blockSize) {
  TempDir files, home;
  const std::string path = files / "f.bird";
  testsupport::WriteFile(path, std::string(f.file.begin(), f.file.end()));
  const std::string dump = files / "dump";
  DeviceEvents events(files / "events");
  ASSERT_TRUE(events.ok());
  TestDevice device(c.link, dump, events.path(), StallFault(c.phase), blockSize);
  ASSERT_TRUE(device.ok());
  const std::vector<std::string> args = {"-U", "-d", kSerial, "-f", path};

  std::promise<pid_t> started;
  std::future<pid_t> pid = started.get_future();
  std::future<ProcessResult> first = std::async(std::launch::async, [&] {
    return RunUpdater(args, home.path(), device.env(), [&](pid_t p) { started.set_value(p); });
  });
  ASSERT_TRUE(events.Await(StrikeEvent(c.phase), 120000))
      << "the device never reported " << StrikeEvent(c.phase) << "; it reported:\n"
      << events.SeenText();
  switch (c.cut) {
    case Cut::kSigint:
      kill(pid.get(), SIGINT);
      break;
    case Cut::kSigterm:
      kill(pid.get(), SIGTERM);
      break;
    case Cut::kKill:
      kill(pid.get(), SIGKILL);
      break;
    case Cut::kLinkCut:
      device.Signal(SIGUSR2);
      break;
    case Cut::kPowerCycle:
      device.Signal(SIGUSR1);
      break;
  }
  const ProcessResult r = first.get();
  SCOPED_TRACE("first run:\n" + r.out + r.err + "device events:\n" + events.SeenText());
  ASSERT_FALSE(r.timedOut);
  // Never a success the device does not hold.
  if (r.status == 0) {
    EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(f));
  }
  if (c.cut == Cut::kKill) {
    EXPECT_EQ(r.status, 128 + SIGKILL);
  }
  if (c.cut == Cut::kSigint || c.cut == Cut::kSigterm) {
    // Stopped where the device can take the update again, with the state it is left in.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "Update of device [" + kSerial + "] interrupted")) << r.err;
    const char* state = c.phase == Phase::kLoader    ? "was not changed: it still runs its firmware"
                        : c.phase == Phase::kRestart ? "received the whole firmware and was told to restart"
                                                     : "is left in its boot loader: run -U again to finish the update";
    EXPECT_TRUE(Has(r.err, state)) << r.err;
  }

  ASSERT_TRUE(events.AwaitUp(30000)) << "the device did not come back";
  ASSERT_TRUE(device.AwaitHost(home.path())) << "the device did not take a host again";
  const ProcessResult second = RunUpdater(args, home.path(), device.env());
  EXPECT_EQ(second.status, 0) << "second run:\n" << second.out << second.err;
  EXPECT_TRUE(Has(second.out, "now runs version 2.12.0, build 1300")) << second.out;
  if (Has(r.err, "is left in its boot loader")) {
    EXPECT_TRUE(Has(second.out, "is in its boot loader (an earlier update did not finish)")) << second.out;
  }
  EXPECT_EQ(DumpBlocks(dump), ExpectedBlocks(f));
}

class UpdateInterrupted : public testing::TestWithParam<InterruptCase> {};

TEST_P(UpdateInterrupted, OneMoreUpdateFinishesIt) {
  PRIVATE_NETWORK_OR_SKIP();
  // The sizes of the demo's files: a loader of 2 KiB, firmware of 16 KiB and 4 KiB; the loader's unit is 256.
  CutAndFinish(GetParam(), MakeFile(2048, 16384, 1300, "2.12.0"), 256);
}

std::vector<InterruptCase> AllCases() {
  std::vector<InterruptCase> cases;
  for (Link link : {Link::kTcp, Link::kUsb}) {
    for (Phase phase : {Phase::kLoader, Phase::kAfterLoad, Phase::kFirmware, Phase::kRestart}) {
      for (Cut cut : {Cut::kSigint, Cut::kSigterm, Cut::kKill, Cut::kLinkCut, Cut::kPowerCycle}) {
        cases.push_back({link, phase, cut});
      }
    }
  }
  return cases;
}

std::string CaseName(const testing::TestParamInfo<InterruptCase>& info) {
  return std::string(Name(info.param.link)) + "_" + Name(info.param.phase) + "_" + Name(info.param.cut);
}

INSTANTIATE_TEST_SUITE_P(EveryCutAtEveryPhase, UpdateInterrupted, testing::ValuesIn(AllCases()), CaseName);

// The largest files the devices take: a loader of 64 KiB and 4 MiB of firmware (in the loader's units of 4 KiB),
// cut while the firmware goes out and while the loader goes out.
TEST(UpdateInterruptedLarge, BigFilesAreFinishedByOneMoreUpdate) {
  PRIVATE_NETWORK_OR_SKIP();
  const Firmware f = MakeFile(64 * 1024, 4 * 1024 * 1024 - 4096, 1300, "2.12.0");
  for (Phase phase : {Phase::kFirmware, Phase::kLoader}) {
    SCOPED_TRACE(Name(phase));
    CutAndFinish({Link::kTcp, phase, Cut::kSigint}, f, 4096);
  }
}

}  // namespace
