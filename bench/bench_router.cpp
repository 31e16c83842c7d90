// The wall time of the tool's router scan against a router whose bus holds two modules and N plain I2C parts
// (EEPROMs, sensors: they acknowledge the scan's probe and never answer a module), for each N asked: one
// -D -t TCP -r run, and one -U of a module behind the router whose module address the scan finds. A plain part
// costs the scan no reply time-out of its own, so a full bus (123 plain parts beside the router and its two
// modules: every address probed acknowledges) should cost about a second more than none (goal: within 15 s).
// Every run is checked: -D lists the two modules, -U ends with success.
//
// Network discovery multicasts, so the program moves itself into a private network namespace first (as root;
// the one tests/support/netns-run sets up).
//
//   bench_router [--plain N[,N...]] [--runs N] [--tool PATH]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchDevice.h"
#include "tools/birdtool/BirdBuilder.h"

namespace {

const std::string kBin = UPDATER_BIN_DIR;

// The router and its two modules; the plain parts take the other even addresses from 2 up.
constexpr unsigned kRouterAddress = 12;
constexpr unsigned kModules[] = {20, 40};
constexpr unsigned kMaxPlain = 123;  // 2 to 252 less the router's address and the modules'

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::vector<std::string> RouterArgs(unsigned plain) {
  std::vector<std::string> args = {"--tcp",    "10.77.0.1:0", "--discovery", "--serial",     "7C9A0001",
                                   "--model",  "23",          "--module",    "12",           "--restart-ms",
                                   "50",       "--bus-module", "20:7C9A0014", "--bus-module", "40:7C9A0028"};
  for (unsigned address = 2; address <= 252 && plain > 0; address += 2) {
    if (address == kRouterAddress || address == kModules[0] || address == kModules[1]) continue;
    args.insert(args.end(), {"--i2c-device", std::to_string(address)});
    --plain;
  }
  return args;
}

unsigned ModuleRows(const std::string& out) {
  unsigned rows = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    7C9A0014  14 ", 0) == 0 || line.rfind("    7C9A0028  28 ", 0) == 0) ++rows;
  }
  return rows;
}

// A generic file for the modules (model 4) with the version record they report once they run it.
bool WriteFile(const std::string& path) {
  birdtool::Manifest manifest;
  manifest.blocks.push_back(birdtool::DescriptorBlock("1500", "2.14.0", "00000000", "QuadHub"));
  manifest.blocks.push_back(birdtool::SerialOffsetsBlock(0x00010100, 0x00010200));
  manifest.blocks.push_back(birdtool::ImageBlock(0, 0x20000000, birdtool::RandomBytes(200, 1), 2));
  birdtool::Bytes image = birdtool::RandomBytes(1024, 2);
  const birdtool::Bytes record = birdtool::VersionRecord(birdtool::VersionWord("2.14.0"), 1500);
  std::copy(record.begin(), record.end(), image.begin() + 16);
  manifest.blocks.push_back(birdtool::ImageBlock(1, 0x00010000, image, 1));
  const birdtool::Bytes bytes = birdtool::BuildFile(manifest);
  FILE* out = fopen(path.c_str(), "wb");
  return out != nullptr && fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && fclose(out) == 0;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> plainCounts = {0, 10, kMaxPlain};
  int runs = 3;
  std::string tool = kBin + "/updater";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--runs") runs = atoi(value.c_str());
    if (option == "--tool") tool = value;
    if (option == "--plain") {
      plainCounts.clear();
      std::istringstream list(value);
      for (std::string count; std::getline(list, count, ',');) plainCounts.push_back(std::stoul(count));
    }
  }
  if (runs <= 0 || plainCounts.empty() ||
      std::any_of(plainCounts.begin(), plainCounts.end(), [](unsigned n) { return n > kMaxPlain; })) {
    fprintf(stderr, "usage: bench_router [--plain N[,N...] (0 to %u)] [--runs N] [--tool PATH]\n", kMaxPlain);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!benchsupport::EnterPrivateNetwork("bench_router")) return 77;

  char home[] = "/tmp/bench_router.XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  const std::string file = std::string(home) + "/generic.bird";
  if (!WriteFile(file)) {
    fprintf(stderr, "bench_router: cannot write %s\n", file.c_str());
    return 1;
  }
  printf("a router with two modules and N plain I2C parts on its bus, %d runs each (medians, wall time)\n", runs);
  for (const unsigned plain : plainCounts) {
    benchsupport::VdevDevice router(RouterArgs(plain));
    if (router.port() == 0) {
      fprintf(stderr, "bench_router: vdev did not start\n");
      return 1;
    }
    std::vector<double> scans;
    std::vector<double> updates;
    for (int run = 0; run < runs; ++run) {
      std::string out;
      auto start = std::chrono::steady_clock::now();
      int status = benchsupport::RunProgram({tool, "-D", "-t", "TCP", "-r", "7C9A0001", "-i", home}, &out);
      scans.push_back(Seconds(start));
      if (status != 0 || ModuleRows(out) != 2) {
        fprintf(stderr, "bench_router: -D with %u plain parts: status %d\n%s", plain, status, out.c_str());
        return 1;
      }
      start = std::chrono::steady_clock::now();
      status = benchsupport::RunProgram({tool, "-U", "-d", "7C9A0014", "-r", "7C9A0001", "-f", file, "-i", home}, &out);
      updates.push_back(Seconds(start));
      if (status != 0) {
        fprintf(stderr, "bench_router: -U with %u plain parts: status %d\n%s", plain, status, out.c_str());
        return 1;
      }
    }
    printf("N = %3u   -D -r %7.3f s (slowest %.3f s)   -U %7.3f s (slowest %.3f s)\n", plain, Median(scans),
           *std::max_element(scans.begin(), scans.end()), Median(updates),
           *std::max_element(updates.begin(), updates.end()));
  }
  const std::string clean = std::string("rm -rf ") + home;
  if (system(clean.c_str()) != 0) fprintf(stderr, "bench_router: %s left behind\n", home);
  return 0;
}
