// The wall time of one -D -t TCP run of the tool against one working device and N devices that answer discovery
// and never serve a host (vdev's --discovery-fault silent=N: every other one's connect never completes, the rest
// take the connection and never answer), for each N asked. The tool reads the devices side by side and bounds
// each wait of a read, so 100 such devices should cost only seconds more than one (goal: 100 within 10 s).
// Every run is checked: the working device listed with its version, each silent one with its error.
//
// The hostile case (--hostile) adds, beside the working device and 100 silent ones, a device that answers each
// question 5000 times and one that answers with a new device every 20 ms without end, each leading to its own
// link (so none is the device it claims). Checked: the working device and the repeating one listed once each,
// the silent ones with their errors, no other row.
//
// Network discovery multicasts, so the program moves itself into a private network namespace first (as root;
// the one tests/support/netns-run sets up).
//
//   bench_discover [--silent N[,N...]] [--runs N] [--tool PATH] [--hostile]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// Rows of the list whose serial number column is serial.
unsigned RowsOf(const std::string& out, const char* serial) {
  unsigned rows = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(std::string("    ") + serial + "  ", 0) == 0) ++rows;
  }
  return rows;
}

// Runs -D `runs` times against the devices; prints the median and slowest wall time under label. check says
// whether a run's list is right. False when a run failed.
bool Measure(const std::string& tool, const char* home, int runs, const char* label,
             const std::function<bool(const std::string& out)>& check) {
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    const int status = benchsupport::RunProgram({tool, "-D", "-t", "TCP", "-i", home}, &out);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (status != 0 || !check(out)) {
      fprintf(stderr, "bench_discover: %s: status %d, wrong list\n%s", label, status, out.c_str());
      return false;
    }
  }
  printf("%-10s %8.3f s   (slowest %.3f s)\n", label, Median(seconds), *std::max_element(seconds.begin(), seconds.end()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> silentCounts = {0, 1, 100};
  int runs = 3;
  std::string tool = kBin + "/updater";
  bool hostile = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--hostile") hostile = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--hostile") {
      --i;
      continue;
    }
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
    char label[16];
    snprintf(label, sizeof label, "N = %4u", silent);
    const bool measured = Measure(tool, home, runs, label, [silent](const std::string& out) {
      unsigned working = 0;
      unsigned failed = 0;
      CountRows(out, &working, &failed);
      return working == 1 && failed == silent;
    });
    if (!measured) return 1;
  }
  if (hostile) {
    benchsupport::VdevDevice working({"--tcp", "10.77.0.1:0", "--discovery-fault", "silent=100", "--serial", "7E570100",
                                      "--model", "13", "--module", "20"});
    benchsupport::VdevDevice repeating(
        {"--tcp", "10.77.0.2:0", "--discovery-fault", "flood=5000", "--serial", "7E570300", "--module", "20"});
    benchsupport::VdevDevice claiming({"--tcp", "10.77.0.2:0", "--discovery-fault", "flood=1000000,every=20,distinct",
                                       "--serial", "7E570400", "--module", "20"});
    if (working.port() == 0 || repeating.port() == 0 || claiming.port() == 0) {
      fprintf(stderr, "bench_discover: vdev did not start\n");
      return 1;
    }
    const bool measured = Measure(tool, home, runs, "hostile", [](const std::string& out) {
      unsigned working = 0;
      unsigned failed = 0;
      CountRows(out, &working, &failed);
      unsigned rows = 0;
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        const bool device = line.rfind("    ", 0) == 0 && line.size() > 14 && line.compare(12, 2, "  ") == 0 &&
                            std::all_of(line.begin() + 4, line.begin() + 12,
                                        [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; });
        if (device) ++rows;
      }
      return working == 1 && failed == 100 && RowsOf(out, "7E570300") == 1 && rows == 102;
    });
    if (!measured) return 1;
  }
  const std::string clean = std::string("rm -rf ") + home;
  if (system(clean.c_str()) != 0) fprintf(stderr, "bench_discover: %s left behind\n", home);
  return 0;
}
