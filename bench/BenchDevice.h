// What the benchmarks against the virtual device share: the vdev program run for the length of a
// benchmark, and a plain-socket ping-pong that shows what the transport alone costs.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace benchsupport {

// bin/vdev started with args (its standard error goes to /dev/null) and ended by its pid.
class VdevDevice {
 public:
  explicit VdevDevice(std::vector<std::string> args);
  ~VdevDevice();
  VdevDevice(const VdevDevice&) = delete;
  VdevDevice& operator=(const VdevDevice&) = delete;

  uint16_t port() const { return port_; }            // of "listening ADDRESS:PORT", else 0
  const std::string& path() const { return path_; }  // of "pty PATH", else empty

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string path_;
};

// Sends request and reads replySize bytes back over a blocking TCP socket to 127.0.0.1:port (Nagle off),
// once per iteration.
void SocketPingPong(benchmark::State& state, uint16_t port, const std::vector<uint8_t>& request, size_t replySize);

// Moves this process into a fresh private network namespace set up as tests/support/netns-run describes (va
// 10.77.0.1, vb 10.77.0.2), for measuring programs that multicast; needs root. On failure says why on standard
// error, naming the program, and returns false.
bool EnterPrivateNetwork(const char* program);

// Runs argv to its end; its standard output goes to *out (or /dev/null when out is null), its standard error to
// /dev/null unless showErrors. The exit status, or -1.
int RunProgram(std::vector<std::string> argv, std::string* out = nullptr, bool showErrors = false);

}  // namespace benchsupport
