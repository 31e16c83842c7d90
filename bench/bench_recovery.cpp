// LPC recovery through lpcsim pacing its line at 115200 baud: a 256 KiB image put into flash by the
// recovery step itself (unlock, prepare, erase, then RAM writes of UU lines and copies to flash, then
// the start of the firmware),
// against the time the UU-encoded data lines alone take on the line. A measuring program: it prints the
// figures and exits 1 when the flash does not hold the image afterwards.
//
//   build/bin/bench_recovery [image KiB, default 256]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/UpdaterDisplayInterface.h"
#include "store/BirdFile.h"
#include "tools/birdtool/BirdBuilder.h"
#include "updater/Recovery.h"

namespace {

constexpr uint32_t kBaud = 115200;
constexpr double kBitsPerByte = 10.0;  // start, eight data bits, stop

class QuietDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char* text) override { fprintf(stderr, "%s\n", text); }
};

// Characters of the UU data lines for count bytes: per line a length character, four characters for
// every three bytes, CR LF.
uint64_t UuLineCharacters(uint64_t count) {
  uint64_t chars = 0;
  while (count > 0) {
    const uint64_t take = count < 45 ? count : 45;
    chars += 1 + 4 * ((take + 2) / 3) + 2;
    count -= take;
  }
  return chars;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t kib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 256;
  const size_t size = kib * 1024;
  const std::string dump = "/tmp/bench_recovery_flash." + std::to_string(getpid());

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 1;
  const pid_t sim = fork();
  if (sim == 0) {
    dup2(out[1], STDOUT_FILENO);
    const std::string path = std::string(UPDATER_BIN_DIR) + "/lpcsim";
    execl(path.c_str(), path.c_str(), "--pace", "--flash-dump", dump.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  if (line.rfind("pty ", 0) != 0) {
    fprintf(stderr, "lpcsim did not start\n");
    return 1;
  }
  const std::string port = line.substr(4);

  const birdtool::Bytes image = birdtool::RandomBytes(size, 42);
  birdtool::Manifest manifest;
  manifest.blocks.push_back(birdtool::ImageBlock(1, 0, image));
  const birdtool::Bytes file = birdtool::BuildFile(manifest);
  BirdFile bird;
  if (!bird.LoadFromMemory(file.data(), file.size())) {
    fprintf(stderr, "file did not load\n");
    return 1;
  }
  QuietDisplay display;
  Fingerprint fingerprint;
  // The handshake and the identification first, as a recovery reads the fingerprint before it flashes;
  // not part of the figure.
  if (!_get_fingerprint_lpc(port, kBaud, fingerprint)) {
    fprintf(stderr, "no fingerprint from lpcsim\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const bool ok = _recover_firmware_lpc(display, bird, port, kBaud, fingerprint);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  kill(sim, SIGTERM);
  waitpid(sim, nullptr, 0);
  std::ifstream flash(dump, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(flash)), std::istreambuf_iterator<char>());
  unlink(dump.c_str());
  const bool intact = ok && bytes.size() >= size && std::equal(image.begin(), image.end(), bytes.begin());

  // The bound: the data lines alone at the line rate (no commands, checksums, replies or waits).
  const uint64_t chars = UuLineCharacters(size);
  const double bound = static_cast<double>(chars) * kBitsPerByte / kBaud;
  printf("LPC recovery of %zu KiB at %u baud (paced): %.2f s, %.0f bytes/s of image\n", kib, kBaud, seconds,
         static_cast<double>(size) / seconds);
  printf("UU line-rate bound: %llu line characters, %.2f s; ratio bound/measured %.3f\n",
         static_cast<unsigned long long>(chars), bound, bound / seconds);
  printf("flash %s\n", intact ? "holds the image" : "DOES NOT hold the image");
  return intact ? 0 : 1;
}
