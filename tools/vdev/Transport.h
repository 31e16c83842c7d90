// How the vdev program carries one device's bytes to a host: a TCP listener or a pseudo-terminal.
#pragma once

#include <string>

#include "tools/vdev/VirtualDevice.h"

namespace vdev {

class Transport {
 public:
  virtual ~Transport() = default;
  // Makes the transport ready for a host (binds and listens, or opens the pseudo-terminal). On failure returns
  // false with a message in error.
  virtual bool Open(std::string& error) = 0;
  // The line printed once the transport is open, telling a host where to find the device.
  virtual std::string Announcement() const = 0;
  // Serves the device until stopFd becomes readable (clean stop: 0) or the transport fails (1, message in
  // error). When controlFd (-1: none) becomes readable, simpty::TakeControlSignal says what befalls the device:
  // SIGUSR1 cuts its power (VirtualDevice::PowerCycle), SIGUSR2 its link (VirtualDevice::CutLink).
  virtual int Serve(VirtualDevice& device, int stopFd, int controlFd, std::string& error) = 0;
};

}  // namespace vdev
