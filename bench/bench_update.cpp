// Time to put 256 KiB of firmware on a device over TCP (the virtual device program on loopback): raw data
// packets, each acknowledged before the next goes, against byte-payload units (-m) with pooled packets, next
// to the stop-and-wait bound computed from the link's round trips measured in the same run.
//
// The bound is the number of request/reply exchanges the raw transfer needs (one per data packet of at most
// 26 bytes, plus PREPARE, and SUM and WRITE per unit) times the mean round trip of an echo packet of the same
// size on the same link. Raw mode can at best reach it; byte payloads need one acknowledgement per unit.
//
//   bench_update [--firmware-kib N] [--block-size N] [--runs N]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/Log.h"
#include "app/UpdaterDisplayInterface.h"
#include "bench/BenchDevice.h"
#include "devlib/Module.h"
#include "devlib/common/aThread.h"
#include "store/BirdFile.h"
#include "tools/birdtool/BirdBuilder.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"

using Halvorix::Corvantis::Module;

namespace {

using benchsupport::VdevDevice;

class QuietDisplay final : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char* text) override { fprintf(stderr, "%s\n", text); }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Connects, retrying while the device is away restarting (bounded: 10 s).
bool Connect(Module& module, const linkSpec& spec) {
  const uint64_t start = aTime_GetMSTicks();
  while (aTime_GetMSTicks() - start < 10000) {
    if (module.connectFromSpec(spec) == aErrNone) return true;
    module.disconnect();
    aTime_MSSleep(5);
  }
  fprintf(stderr, "bench_update: the device did not come back within 10 s\n");
  return false;
}

// Waits (bounded: 5 s) for the device to drop the link when it restarts.
bool AwaitDrop(Module& module) {
  const uint64_t start = aTime_GetMSTicks();
  while (module.isConnected()) {
    if (aTime_GetMSTicks() - start > 5000) return false;
    aTime_MSSleep(1);
  }
  return true;
}

struct Run {
  double seconds = 0;        // every firmware block (PREPARE, units, SUM, WRITE)
  double rebootSeconds = 0;  // REBOOT until the link dropped
  double rttUs = 0;          // mean echo round trip on the same link, just before
  bool ok = false;
};

// Starts the loader, then times the firmware phase of the file.
Run UpdateOnce(QuietDisplay& display, const linkSpec& spec, const BirdFile& file, bool uei) {
  Run run;
  Module module(0, 0);
  if (!Connect(module, spec)) return run;
  if (_transfer_loader(display, module, file) != aErrNone || !AwaitDrop(module)) {
    fprintf(stderr, "bench_update: the loader did not start\n");
    return run;
  }
  module.disconnect();
  if (!Connect(module, spec)) return run;
  // Round trips of a packet the size of a full data packet.
  uint8_t echo[26];
  memset(echo, 0x5A, sizeof echo);
  constexpr int kEchoes = 1000;
  const auto rttStart = std::chrono::steady_clock::now();
  for (int i = 0; i < kEchoes; ++i) {
    if (module.debug(echo, sizeof echo) != aErrNone) {
      fprintf(stderr, "bench_update: an echo failed\n");
      return run;
    }
  }
  run.rttUs = Seconds(rttStart) * 1e6 / kEchoes;
  // The firmware phase as the update runs it, with the blocks timed apart from the reboot (whose wait for
  // the link to drop polls every 250 ms).
  UpdaterEntity entity;
  aErr err = entity.init(&module, 0, true, false);
  if (uei && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  const auto start = std::chrono::steady_clock::now();
  for (const BirdBlock& block : file.FindBlocks(BLOCK_FIRMWARE)) {
    uint16_t blockSize = 0;
    if (err == aErrNone) err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    if (err == aErrNone) err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
  }
  run.seconds = Seconds(start);
  const auto reboot = std::chrono::steady_clock::now();
  if (err == aErrNone) err = entity.LoaderReboot(display);
  run.rebootSeconds = Seconds(reboot);
  run.ok = err == aErrNone;
  if (!run.ok) fprintf(stderr, "bench_update: firmware transfer failed [%d]\n", static_cast<int>(err));
  module.disconnect();
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t firmwareKiB = 256;
  unsigned blockSize = 256;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const unsigned long value = strtoul(argv[i + 1], nullptr, 10);
    if (option == "--firmware-kib") firmwareKiB = value;
    if (option == "--block-size") blockSize = static_cast<unsigned>(value);
    if (option == "--runs") runs = static_cast<int>(value);
  }
  if (firmwareKiB == 0 || blockSize == 0 || blockSize > 65535 || runs <= 0) {
    fprintf(stderr, "usage: bench_update [--firmware-kib N] [--block-size 1..65535] [--runs N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (getenv("BENCH_UPDATE_LOG") != nullptr) Log::ActivatePackage(DEBUG_Updater | DEBUG_Network_FIRM);
  const size_t bytes = firmwareKiB * 1024;
  birdtool::Manifest manifest;
  manifest.blocks.push_back(birdtool::ImageBlock(0, 0x20000000, birdtool::RandomBytes(64, 1)));
  manifest.blocks.push_back(birdtool::ImageBlock(1, 0x00010000, birdtool::RandomBytes(bytes, 2)));
  const birdtool::Bytes image = birdtool::BuildFile(manifest);
  BirdFile file;
  file.path = "bench";
  if (!file.LoadFromMemory(image.data(), image.size())) {
    fprintf(stderr, "bench_update: the test file does not load\n");
    return 1;
  }
  if (file.FindBlocks(BLOCK_FIRMWARE).empty()) {
    fprintf(stderr, "bench_update: the test file holds no firmware\n");
    return 1;
  }

  VdevDevice device(
      {"--tcp", "127.0.0.1:0", "--block-size", std::to_string(blockSize), "--pooled", "1", "--restart-ms", "1"});
  if (device.port() == 0) {
    fprintf(stderr, "bench_update: vdev did not start\n");
    return 1;
  }
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serialNumber = 0x40F5849A;
  spec.t.ip.ipAddress = aVELNET_LOOPBACK;
  spec.t.ip.ipPort = device.port();

  QuietDisplay display;
  std::vector<double> raw, uei, rtts, reboots;
  for (int i = 0; i < runs; ++i) {
    for (bool bytesMode : {false, true}) {
      const Run run = UpdateOnce(display, spec, file, bytesMode);
      if (!run.ok) return 1;
      (bytesMode ? uei : raw).push_back(run.seconds);
      rtts.push_back(run.rttUs);
      reboots.push_back(run.rebootSeconds);
    }
  }
  // Exchanges of the raw transfer: a data packet per 26 bytes of each unit, SUM and WRITE per unit, PREPARE.
  const size_t units = (bytes + blockSize - 1) / blockSize;
  size_t dataPackets = 0;
  for (size_t left = bytes; left > 0;) {
    const size_t unit = std::min<size_t>(left, blockSize);
    dataPackets += (unit + 25) / 26;
    left -= unit;
  }
  const size_t exchanges = dataPackets + 2 * units + 1;
  const double rtt = Median(rtts);
  const double bound = static_cast<double>(exchanges) * rtt / 1e6;
  const double rawTime = Median(raw);
  const double ueiTime = Median(uei);
  printf("firmware %zu KiB, block size %u, %d runs each (medians)\n", firmwareKiB, blockSize, runs);
  printf("echo round trip            %10.1f us\n", rtt);
  printf("raw exchanges              %10zu (data %zu, sum+write %zu, prepare 1)\n", exchanges, dataPackets, 2 * units);
  printf("stop-and-wait bound        %10.3f s\n", bound);
  printf("raw (-m 0)                 %10.3f s   %6.1f KiB/s   bound/raw %.2f (goal >= 0.90)\n", rawTime,
         static_cast<double>(firmwareKiB) / rawTime, bound / rawTime);
  printf("byte payloads (-m 1)       %10.3f s   %6.1f KiB/s   raw/(-m) %.1f x (goal >= 5)\n", ueiTime,
         static_cast<double>(firmwareKiB) / ueiTime, rawTime / ueiTime);
  printf("reboot until the link drops %9.3f s (either mode)\n", Median(reboots));
  return 0;
}
