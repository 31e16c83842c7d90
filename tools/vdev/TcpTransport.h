// The device on a TCP port: one host connection at a time. A second host that connects while one is served is
// refused (accepted and closed at once); when the host disconnects the device forgets it and waits for the next.
// When the device restarts (VirtualDevice::LinkDrops), its host's connection is closed, and hosts that connect
// while it is away are refused the same way until it is back (LinkUp).
// With a discovery responder, the same poll() loop answers the hosts' discovery questions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "tools/vdev/Transport.h"

namespace vdev {
class DiscoveryResponder;
}

namespace vdev {

class TcpTransport : public Transport {
 public:
  // address: dotted IPv4; port 0 lets the system pick one (see Announcement).
  TcpTransport(std::string address, uint16_t port) : address_(std::move(address)), port_(port) {}
  ~TcpTransport() override;

  bool Open(std::string& error) override;
  // "listening <address>:<port>" with the port actually bound.
  std::string Announcement() const override;
  int Serve(VirtualDevice& device, int stopFd, int controlFd, std::string& error) override;

  const std::string& Address() const { return address_; }
  // The port listened on: after Open, the one actually bound.
  uint16_t Port() const { return port_; }
  // Serve also runs this responder (owned by the caller, open, outliving Serve); null for none.
  void SetDiscoveryResponder(DiscoveryResponder* responder) { discovery_ = responder; }

 private:
  std::string address_;
  uint16_t port_;
  int listenFd_ = -1;
  DiscoveryResponder* discovery_ = nullptr;
};

}  // namespace vdev
