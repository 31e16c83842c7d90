// Eight devices updated by one run of the tool side by side (-U -d <list>), against the same eight one after
// another (-P 1), with the real program against virtual devices on TCP/IP. Each device restarts into its loader
// and back, so most of an update is waiting on the device: the side-by-side run should take little more than
// the slowest single update (goal: at least 5 times faster than one after another).
//
// Network discovery multicasts, so the program moves itself into a private network namespace first (as root;
// the one tests/support/netns-run sets up).
//
//   bench_many [--devices N] [--firmware-kib N] [--runs N]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchDevice.h"
#include "tools/birdtool/BirdBuilder.h"

namespace {

const std::string kBin = UPDATER_BIN_DIR;
constexpr const char* kAddress = "10.77.0.1";

// The arguments of one vdev program answering discovery.
std::vector<std::string> DeviceArgs(uint32_t serial, unsigned restartMs) {
  char hex[9];
  snprintf(hex, sizeof hex, "%08X", serial);
  return {"--tcp",
          std::string(kAddress) + ":0",
          "--discovery",
          "--serial",
          hex,
          "--model",
          "4",
          "--module",
          "20",
          "--pooled",
          "1",
          "--restart-ms",
          std::to_string(restartMs)};
}

// Runs the tool to its end (its output to /dev/null); the exit status, or -1.
int RunTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kBin + "/updater"};
  argv.insert(argv.end(), args.begin(), args.end());
  return benchsupport::RunProgram(argv, nullptr, getenv("BENCH_MANY_SHOW") != nullptr);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  unsigned devices = 8;
  size_t firmwareKiB = 256;  // as bench_update
  int runs = 3;
  unsigned restartMs = 250;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const unsigned long value = strtoul(argv[i + 1], nullptr, 10);
    if (option == "--devices") devices = static_cast<unsigned>(value);
    if (option == "--firmware-kib") firmwareKiB = value;
    if (option == "--runs") runs = static_cast<int>(value);
    if (option == "--restart-ms") restartMs = static_cast<unsigned>(value);
  }
  if (devices == 0 || devices > 32 || firmwareKiB == 0 || runs <= 0) {
    fprintf(stderr, "usage: bench_many [--devices 1..32] [--firmware-kib N] [--runs N] [--restart-ms N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!benchsupport::EnterPrivateNetwork("bench_many")) return 77;

  char home[] = "/tmp/bench_many.XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  const std::string file = std::string(home) + "/generic.bird";
  {
    birdtool::Manifest manifest;
    manifest.blocks.push_back(birdtool::DescriptorBlock("1500", "2.14.0", "00000000", "QuadHub"));
    manifest.blocks.push_back(birdtool::SerialOffsetsBlock(0x00010100, 0x00010200));
    manifest.blocks.push_back(birdtool::ImageBlock(0, 0x20000000, birdtool::RandomBytes(200, 1), 2));
    // The version record the devices report once they run the image: -U reads it back after the reboot.
    birdtool::Bytes image = birdtool::RandomBytes(firmwareKiB * 1024, 2);
    const birdtool::Bytes record = birdtool::VersionRecord(birdtool::VersionWord("2.14.0"), 1500);
    std::copy(record.begin(), record.end(), image.begin() + 16);
    manifest.blocks.push_back(birdtool::ImageBlock(1, 0x00010000, image, 1));
    const birdtool::Bytes bytes = birdtool::BuildFile(manifest);
    FILE* out = fopen(file.c_str(), "wb");
    if (out == nullptr || fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || fclose(out) != 0) {
      fprintf(stderr, "bench_many: cannot write %s\n", file.c_str());
      return 1;
    }
  }

  std::vector<std::unique_ptr<benchsupport::VdevDevice>> fleet;
  std::string list;
  for (unsigned i = 0; i < devices; ++i) {
    const uint32_t serial = 0x7E570100 + i;
    fleet.push_back(std::make_unique<benchsupport::VdevDevice>(DeviceArgs(serial, restartMs)));
    if (fleet.back()->port() == 0) {
      fprintf(stderr, "bench_many: vdev did not start\n");
      return 1;
    }
    char hex[9];
    snprintf(hex, sizeof hex, "%08X", serial);
    list += (list.empty() ? "" : ",") + std::string(hex);
  }

  std::vector<double> parallel, sequential;
  for (int run = 0; run < runs; ++run) {
    for (bool oneByOne : {false, true}) {
      std::vector<std::string> args{"-U", "-d", list, "-f", file, "-i", home};
      if (oneByOne) args.insert(args.end(), {"-P", "1"});
      // Every device rebooted at the end of the previous run: it is away for its restart time.
      std::this_thread::sleep_for(std::chrono::milliseconds(restartMs + 500));
      const auto start = std::chrono::steady_clock::now();
      const int status = RunTool(args);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (status != 0) {
        fprintf(stderr, "bench_many: the %s run failed (status %d)\n", oneByOne ? "one-by-one" : "side-by-side",
                status);
        return 1;
      }
      (oneByOne ? sequential : parallel).push_back(seconds);
    }
  }
  const std::string clean = std::string("rm -rf ") + home;
  if (system(clean.c_str()) != 0) fprintf(stderr, "bench_many: %s left behind\n", home);

  const double p = Median(parallel);
  const double s = Median(sequential);
  printf("%u devices on TCP/IP, firmware %zu KiB each, restart %u ms, %d runs each (medians)\n", devices, firmwareKiB,
         restartMs, runs);
  printf("side by side (-d list)      %8.3f s\n", p);
  printf("one after another (-P 1)    %8.3f s   %6.3f s per device\n", s, s / devices);
  printf("speed-up                    %8.2f x   (goal >= 5)\n", s / p);
  return 0;
}
