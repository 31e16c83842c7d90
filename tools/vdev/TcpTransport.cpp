#include "tools/vdev/TcpTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "tools/simpty/SimPty.h"
#include "tools/vdev/DiscoveryResponder.h"
#include "tools/vdev/FdPump.h"

namespace vdev {

TcpTransport::~TcpTransport() {
  if (listenFd_ >= 0) close(listenFd_);
}

bool TcpTransport::Open(std::string& error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  if (inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) {
    error = "not an IPv4 address: " + address_;
    return false;
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) {
    error = std::string("socket: ") + strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = "bind " + address_ + ":" + std::to_string(port_) + ": " + strerror(errno);
    return false;
  }
  if (listen(listenFd_, 4) != 0) {
    error = std::string("listen: ") + strerror(errno);
    return false;
  }
  socklen_t length = sizeof addr;
  if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    error = std::string("getsockname: ") + strerror(errno);
    return false;
  }
  port_ = ntohs(addr.sin_port);
  return true;
}

std::string TcpTransport::Announcement() const {
  return "listening " + address_ + ":" + std::to_string(port_);
}

int TcpTransport::Serve(VirtualDevice& device, int stopFd, int controlFd, std::string& error) {
  int hostFd = -1;
  std::optional<FdPump> pump;
  uint64_t linkDrops = device.LinkDrops();
  uint64_t linkCuts = device.LinkCuts();
  auto dropHost = [&] {
    close(hostFd);
    hostFd = -1;
    pump.reset();
    device.Reset();
  };

  for (;;) {
    // The discovery socket, when there is one, takes the slot after the listener's; a negative descriptor is
    // passed over by poll().
    pollfd fds[5] = {{stopFd, POLLIN, 0}, {listenFd_, POLLIN, 0}, {-1, 0, 0}, {controlFd, POLLIN, 0}, {hostFd, 0, 0}};
    nfds_t count = 4;
    int timeoutMs = PollTimeoutMs(device, MonotonicMs());
    if (discovery_ != nullptr) {
      fds[2] = {discovery_->Fd(), POLLIN, 0};
      const int discoveryMs = discovery_->TimeoutMs(MonotonicMs());
      if (discoveryMs >= 0 && (timeoutMs < 0 || discoveryMs < timeoutMs)) timeoutMs = discoveryMs;
    }
    if (hostFd >= 0) {
      fds[4].events = pump->Events();
      count = 5;
    }
    const int ready = poll(fds, count, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      error = std::string("poll: ") + strerror(errno);
      if (hostFd >= 0) dropHost();
      return 1;
    }
    // Time first, so that a host heard now is timed from now.
    device.Tick(MonotonicMs());
    if (discovery_ != nullptr) discovery_->Handle(ready > 0 ? fds[2].revents : 0, MonotonicMs());
    if (ready > 0 && (fds[3].revents & POLLIN)) ApplyControlSignal(device, simpty::TakeControlSignal());

    // The host before the stop request, so that what it sent before the stop is counted; and before the
    // listener, so that a host that has just left makes room for one waiting in the same round.
    if (hostFd >= 0) {
      const FdPump::Status status = ready > 0 ? pump->Handle(fds[4].revents) : pump->Flush();
      // A closed or broken connection ends that host's session, not the device.
      if (status != FdPump::Status::kOpen) dropHost();
    }
    // The device restarted: what it said before is sent as far as the socket takes it at once, then its host is
    // closed, as a device that resets closes its connections.
    if (device.LinkDrops() != linkDrops) {
      linkDrops = device.LinkDrops();
      if (hostFd >= 0) {
        pump->Flush();
        dropHost();
      }
    }
    // The link was cut: the connection closes, the device runs on.
    if (device.LinkCuts() != linkCuts) {
      linkCuts = device.LinkCuts();
      if (hostFd >= 0) dropHost();
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) break;

    if (ready > 0 && (fds[1].revents & POLLIN)) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (hostFd >= 0 || !device.LinkUp()) {
          close(fd);  // one host at a time, and none while the device restarts
        } else {
          const int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          hostFd = fd;
          pump.emplace(device, hostFd);
        }
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
                 errno != EPROTO) {
        error = std::string("accept: ") + strerror(errno);
        if (hostFd >= 0) dropHost();
        return 1;
      }
    }
  }
  if (hostFd >= 0) dropHost();
  return 0;
}

}  // namespace vdev
