// sdpsim: a simulated i.MX boot ROM in serial download mode behind a pseudo-terminal. Prints
// "pty <path>", serves until SIGTERM or SIGINT, then writes every loaded image (--dump-dir) and its
// counters on standard error. README.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/sdpsim/SdpDevice.h"
#include "tools/simpty/SimPty.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: sdpsim [--otp LOW,HIGH] [--silent] [--reject-write] [--talk-during-write] [--stall-after BYTES]\n"
          "              [--dump-dir DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sdpsim::SdpConfig config;
  std::string dumpDir;
  long stallAfter = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--silent") {
      config.silent = true;
    } else if (arg == "--reject-write") {
      config.rejectWrite = true;
    } else if (arg == "--talk-during-write") {
      config.talkDuringWrite = true;
    } else if (value == nullptr) {
      return Usage();
    } else if (arg == "--otp") {
      char* end = nullptr;
      config.otpLow = static_cast<uint32_t>(strtoul(value, &end, 0));
      if (*end != ',') return Usage();
      config.otpHigh = static_cast<uint32_t>(strtoul(end + 1, nullptr, 0));
      ++i;
    } else if (arg == "--stall-after") {
      stallAfter = atol(value);
      ++i;
    } else if (arg == "--dump-dir") {
      dumpDir = value;
      ++i;
    } else {
      return Usage();
    }
  }
  simpty::Pty pty;
  if (!simpty::Open("sdpsim", 0, &pty)) return 1;
  const int master = pty.master;
  if (!simpty::CatchStopSignals("sdpsim")) return 1;
  printf("pty %s\n", pty.name.c_str());
  fflush(stdout);

  sdpsim::SdpDevice device(config);
  std::string command;
  long dataSeen = 0;
  bool stalled = false;
  while (!simpty::StopRequested()) {
    pollfd fd = {master, static_cast<short>(stalled ? 0 : POLLIN), 0};
    const int ready = poll(&fd, 1, 200);
    if (ready == 0 && !command.empty()) {
      // A command's bytes come together; a fragment followed by silence (stray bytes from a host that
      // probed the port with another protocol) is dropped, as the boot ROM's receive time-out does.
      command.clear();
    }
    if (ready <= 0 || stalled) continue;
    uint8_t buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) continue;
    std::vector<uint32_t> answer;
    for (ssize_t i = 0; i < n;) {
      if (device.expectingData()) {
        if (stallAfter >= 0 && dataSeen >= stallAfter) {
          // The line stops taking bytes: what is left in the buffer and all that follows stays unread.
          stalled = true;
          break;
        }
        const size_t taken = device.Data(buffer + i, static_cast<size_t>(n - i), answer);
        dataSeen += static_cast<long>(taken);
        i += static_cast<ssize_t>(taken);
        continue;
      }
      command += static_cast<char>(buffer[i++]);
      if (command.size() == sdpsim::SdpDevice::kCommandSize) {
        device.Command(reinterpret_cast<const uint8_t*>(command.data()), answer);
        command.clear();
      }
    }
    std::string bytes;
    for (uint32_t w : answer) {
      for (int k = 0; k < 4; ++k) bytes += static_cast<char>(w >> (8 * k));
    }
    simpty::WriteAll(master, bytes.data(), bytes.size());
  }
  if (!dumpDir.empty()) {
    for (const sdpsim::LoadedImage& image : device.images()) {
      char path[4200];
      snprintf(path, sizeof path, "%s/%08X.bin", dumpDir.c_str(), image.address);
      FILE* f = fopen(path, "wb");
      if (f != nullptr) {
        fwrite(image.bytes.data(), 1, image.bytes.size(), f);
        fclose(f);
      }
    }
  }
  fprintf(stderr, "%s\n", device.StatsLine().c_str());
  simpty::Close(&pty);
  return 0;
}
