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

}  // namespace benchsupport
