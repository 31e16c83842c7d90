// Moves bytes between one non-blocking file descriptor and a device, inside a poll() loop.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/vdev/VirtualDevice.h"

namespace vdev {

// Milliseconds on the monotonic clock.
uint64_t MonotonicMs();

// poll() time-out until the device's next Tick is due: -1 when nothing is due, else 0 or more.
int PollTimeoutMs(const VirtualDevice& device, uint64_t nowMs);

// Applies what a control signal does to the device: SIGUSR1 cuts its power, SIGUSR2 its link; others are passed
// over.
void ApplyControlSignal(VirtualDevice& device, int signal);

// Makes fd non-blocking; false on failure.
bool SetNonBlocking(int fd);

class FdPump {
 public:
  enum class Status { kOpen, kPeerClosed, kFailed };

  FdPump(VirtualDevice& device, int fd) : device_(device), fd_(fd) {}

  // Events to poll fd for: always input, output while bytes wait for the host.
  short Events() const;
  // Handles what poll() reported for fd: reads what the host sent into the device, then writes what the device
  // has for the host as far as the descriptor takes it. For kFailed, lastErrno() tells why.
  Status Handle(short revents);
  // Writes what the device has for the host without waiting for poll (after a Tick produced output).
  Status Flush();
  int lastErrno() const { return lastErrno_; }

 private:
  VirtualDevice& device_;
  int fd_;
  std::vector<uint8_t> pending_;  // taken from the device, not yet written
  size_t written_ = 0;            // bytes of pending_ already written
  int lastErrno_ = 0;
};

}  // namespace vdev
