// lpcsim: a simulated LPC17xx chip in its boot ROM's in-system-programming mode, behind a
// pseudo-terminal. Prints "pty <path>" on standard output, then serves until SIGTERM or SIGINT; at the
// end it writes the flash image (--flash-dump) and its counters on standard error. README.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tools/lpcsim/LpcChip.h"
#include "tools/simpty/SimPty.h"

namespace {

using Clock = std::chrono::steady_clock;

uint32_t SpeedValue(speed_t speed) {
  switch (speed) {
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
  }
}

bool ParseWords(const char* text, uint32_t words[4]) {
  char* end = nullptr;
  for (int i = 0; i < 4; ++i) {
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || end == text || v > 0xFFFFFFFFull) return false;
    words[i] = static_cast<uint32_t>(v);
    if (i < 3) {
      if (*end != ',') return false;
      text = end + 1;
    }
  }
  return *end == '\0';
}

int Usage() {
  fprintf(stderr,
          "usage: lpcsim [--serial W0,W1,W2,W3] [--part N] [--boot MAJOR.MINOR] [--pace] [--error LETTER=CODE[@N]]...\n"
          "              [--resend-writes N] [--corrupt-reads N] [--ram-fill BYTE] [--silent] [--garbled-id]\n"
          "              [--flash-dump FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lpcsim::ChipConfig config;
  bool pace = false;
  std::string dumpPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--pace") {
      pace = true;
    } else if (arg == "--silent") {
      config.silent = true;
    } else if (arg == "--garbled-id") {
      config.garbledId = "12345\r\nnot a number\r\n";
    } else if (value == nullptr) {
      return Usage();
    } else if (arg == "--serial") {
      if (!ParseWords(value, config.serial)) return Usage();
      ++i;
    } else if (arg == "--part") {
      config.partId = static_cast<uint32_t>(strtoul(value, nullptr, 0));
      ++i;
    } else if (arg == "--boot") {
      if (sscanf(value, "%u.%u", &config.bootMajor, &config.bootMinor) != 2) return Usage();
      ++i;
    } else if (arg == "--error") {
      // L=CODE, or L=CODE@N: from the Nth L on.
      lpcsim::ChipConfig::ForcedError forced;
      char* end = nullptr;
      if (strlen(value) < 3 || value[1] != '=') return Usage();
      forced.code = static_cast<int>(strtol(value + 2, &end, 10));
      if (end == value + 2) return Usage();
      if (*end == '@') {
        const char* from = end + 1;
        forced.from = strtoull(from, &end, 10);
        if (end == from || forced.from == 0) return Usage();
      }
      if (*end != '\0') return Usage();
      config.errors[value[0]] = forced;
      ++i;
    } else if (arg == "--resend-writes") {
      config.resendWrites = atoi(value);
      ++i;
    } else if (arg == "--corrupt-reads") {
      config.corruptReads = atoi(value);
      ++i;
    } else if (arg == "--ram-fill") {
      config.ramFill = static_cast<uint8_t>(strtoul(value, nullptr, 0));
      ++i;
    } else if (arg == "--flash-dump") {
      dumpPath = value;
      ++i;
    } else {
      return Usage();
    }
  }

  simpty::Pty pty;
  if (!simpty::Open("lpcsim", B115200, &pty)) return 1;
  const int master = pty.master;
  if (!simpty::CatchStopSignals("lpcsim")) return 1;

  printf("pty %s\n", pty.name.c_str());
  fflush(stdout);

  lpcsim::LpcChip chip(config);
  // Pacing: a byte takes ten bit times (start, eight data, stop) at the speed the host set. Bytes from
  // the host count as arrived only once the line could have carried them; bytes to the host are handed
  // over once the line has carried them.
  Clock::time_point rxFree = Clock::now(), txFree = Clock::now();
  std::string out;
  while (!simpty::StopRequested()) {
    pollfd fd = {master, POLLIN, 0};
    const int ready = poll(&fd, 1, 200);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    uint8_t buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) {
      // EIO: no slave open besides ours cannot happen; anything else ends the run.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0 && errno == EIO) continue;
      break;
    }
    termios now{};
    tcgetattr(pty.slave, &now);
    const uint32_t speed = SpeedValue(cfgetospeed(&now));
    const auto byteTime = std::chrono::nanoseconds(speed ? 10'000'000'000LL / speed : 0);
    for (ssize_t i = 0; i < n; ++i) {
      if (pace) {
        rxFree = std::max(rxFree, Clock::now()) + byteTime;
        // Whole lines of the host's are carried before they are looked at; single bytes are not waited
        // for one by one.
        if (buffer[i] == '\n' || i + 1 == n || buffer[i] == '?') std::this_thread::sleep_until(rxFree);
      }
      chip.Receive(buffer[i], speed, out);
      if (!out.empty() && (buffer[i] == '\n' || i + 1 == n || buffer[i] == '?')) {
        if (pace) {
          txFree = std::max(txFree, Clock::now()) + byteTime * static_cast<long>(out.size());
          std::this_thread::sleep_until(txFree);
        }
        simpty::WriteAll(master, out.data(), out.size());
        out.clear();
      }
    }
  }

  if (!dumpPath.empty()) {
    FILE* dump = fopen(dumpPath.c_str(), "wb");
    if (dump == nullptr || fwrite(chip.flash().data(), 1, chip.flash().size(), dump) != chip.flash().size()) {
      fprintf(stderr, "lpcsim: cannot write %s\n", dumpPath.c_str());
    }
    if (dump != nullptr) fclose(dump);
  }
  const lpcsim::ChipStats& s = chip.stats();
  auto speeds = [](const std::set<uint32_t>& set) {
    std::string text;
    for (uint32_t v : set) text += (text.empty() ? "" : ",") + std::to_string(v);
    return text.empty() ? std::string("-") : text;
  };
  fprintf(stderr,
          "lpcsim: syncs %llu, commands %llu, error replies %llu, resends %llu, erases %llu, copies %llu, goes %llu, "
          "sync speeds %s, flash speeds %s\n",
          static_cast<unsigned long long>(s.syncs), static_cast<unsigned long long>(s.commands),
          static_cast<unsigned long long>(s.errorReplies), static_cast<unsigned long long>(s.resends),
          static_cast<unsigned long long>(s.erases), static_cast<unsigned long long>(s.copies),
          static_cast<unsigned long long>(s.goes), speeds(s.syncSpeeds).c_str(), speeds(s.flashSpeeds).c_str());
  simpty::Close(&pty);
  return 0;
}
