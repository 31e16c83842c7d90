// The device behind a pseudo-terminal, as a serial-attached device would be: the host opens the slave side
// (printed by Announcement) like a serial port. The slave is put in raw mode and kept open by the device itself,
// so a host may close and reopen it without the master seeing a hang-up. A serial line has no connection to drop:
// while the device restarts it just does not answer (the device drops the bytes that reach it).
#pragma once

#include <string>

#include "tools/vdev/Transport.h"

namespace vdev {

class PtyTransport : public Transport {
 public:
  PtyTransport() = default;
  ~PtyTransport() override;

  bool Open(std::string& error) override;
  // "pty <slave path>"
  std::string Announcement() const override;
  int Serve(VirtualDevice& device, int stopFd, int controlFd, std::string& error) override;

 private:
  int masterFd_ = -1;
  int slaveFd_ = -1;  // held open, never read
  std::string slavePath_;
};

}  // namespace vdev
