// The wall time of one -D -t TCP run of the tool against one working device and N devices that answer discovery
// and never serve a host (vdev's --discovery-fault silent=N: every other one's connect never completes, the rest
// take the connection and never answer), for each N asked. The tool reads the devices side by side and bounds
// each wait of a read, so 100 such devices should cost only seconds more than one (goal: 100 within 10 s).
// Every run is checked: the working device listed with its version, each silent one with its error.
//
// Network discovery multicasts, so the program moves itself into a private network namespace first (as root;
// the one tests/support/netns-run sets up).
//
//   bench_discover [--silent N[,N...]] [--runs N] [--tool PATH]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchDevice.h"

namespace {

const std::string kBin = UPDATER_BIN_DIR;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Device lines of the list: the working device's (with its version) and the silent ones' (with an error).
void CountRows(const std::string& out, unsigned* working, unsigned* failed) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    7E570100  ", 0) == 0 && line.find("2.11.3") != std::string::npos) ++*working;
    if (line.find("[Error (") != std::string::npos) ++*failed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> silentCounts = {0, 1, 100};
  int runs = 3;
  std::string tool = kBin + "/updater";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--runs") runs = atoi(value.c_str());
    if (option == "--tool") tool = value;
    if (option == "--silent") {
      silentCounts.clear();
      std::istringstream list(value);
      for (std::string count; std::getline(list, count, ',');) silentCounts.push_back(std::stoul(count));
    }
  }
  if (runs <= 0 || silentCounts.empty() ||
      std::any_of(silentCounts.begin(), silentCounts.end(), [](unsigned n) { return n > 1000; })) {
    fprintf(stderr, "usage: bench_discover [--silent N[,N...] (0 to 1000)] [--runs N] [--tool PATH]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!benchsupport::EnterPrivateNetwork("bench_discover")) return 77;

  char home[] = "/tmp/bench_discover.XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  printf("-D -t TCP, one working device and N that never serve, %d runs each (medians, wall time)\n", runs);
  for (unsigned silent : silentCounts) {
    std::vector<std::string> args = {"--tcp",   "10.77.0.1:0", "--discovery", "--serial", "7E570100",
                                     "--model", "13",          "--module",    "20"};
    if (silent > 0) args.insert(args.end(), {"--discovery-fault", "silent=" + std::to_string(silent)});
    benchsupport::VdevDevice device(args);
    if (device.port() == 0) {
      fprintf(stderr, "bench_discover: vdev did not start\n");
      return 1;
    }
    std::vector<double> seconds;
    for (int run = 0; run < runs; ++run) {
      std::string out;
      const auto start = std::chrono::steady_clock::now();
      const int status = benchsupport::RunProgram({tool, "-D", "-t", "TCP", "-i", home}, &out);
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      unsigned working = 0;
      unsigned failed = 0;
      CountRows(out, &working, &failed);
      if (status != 0 || working != 1 || failed != silent) {
        fprintf(stderr, "bench_discover: run with %u silent devices: status %d, %u working and %u failed rows\n%s",
                silent, status, working, failed, out.c_str());
        return 1;
      }
    }
    printf("N = %4u   %8.3f s   (slowest %.3f s)\n", silent, Median(seconds),
           *std::max_element(seconds.begin(), seconds.end()));
  }
  const std::string clean = std::string("rm -rf ") + home;
  if (system(clean.c_str()) != 0) fprintf(stderr, "bench_discover: %s left behind\n", home);
  return 0;
}
