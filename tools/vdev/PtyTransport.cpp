#include "tools/vdev/PtyTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/simpty/SimPty.h"
#include "tools/vdev/FdPump.h"

namespace vdev {

PtyTransport::~PtyTransport() {
  if (slaveFd_ >= 0) close(slaveFd_);
  if (masterFd_ >= 0) close(masterFd_);
}

bool PtyTransport::Open(std::string& error) {
  masterFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (masterFd_ < 0) {
    error = std::string("posix_openpt: ") + strerror(errno);
    return false;
  }
  char name[128];
  if (grantpt(masterFd_) != 0 || unlockpt(masterFd_) != 0 || ptsname_r(masterFd_, name, sizeof name) != 0) {
    error = std::string("pseudo-terminal slave: ") + strerror(errno);
    return false;
  }
  slavePath_ = name;
  slaveFd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slaveFd_ < 0) {
    error = "open " + slavePath_ + ": " + strerror(errno);
    return false;
  }
  // Raw: no echo, no line editing, no translation of bytes such as 0x0D or 0x03, reads return what is there.
  termios tio{};
  if (tcgetattr(slaveFd_, &tio) != 0) {
    error = std::string("tcgetattr: ") + strerror(errno);
    return false;
  }
  cfmakeraw(&tio);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(slaveFd_, TCSANOW, &tio) != 0) {
    error = std::string("tcsetattr: ") + strerror(errno);
    return false;
  }
  if (!SetNonBlocking(masterFd_)) {
    error = std::string("fcntl: ") + strerror(errno);
    return false;
  }
  return true;
}

std::string PtyTransport::Announcement() const {
  return "pty " + slavePath_;
}

int PtyTransport::Serve(VirtualDevice& device, int stopFd, int controlFd, std::string& error) {
  FdPump pump(device, masterFd_);
  uint64_t linkCuts = device.LinkCuts();
  for (;;) {
    pollfd fds[3] = {{stopFd, POLLIN, 0}, {masterFd_, pump.Events(), 0}, {controlFd, POLLIN, 0}};
    const int ready = poll(fds, 3, PollTimeoutMs(device, MonotonicMs()));
    if (ready < 0 && errno != EINTR) {
      error = std::string("poll: ") + strerror(errno);
      return 1;
    }
    device.Tick(MonotonicMs());
    if (ready > 0 && (fds[2].revents & POLLIN)) ApplyControlSignal(device, simpty::TakeControlSignal());
    // A serial line cannot be cut; what the device was receiving and sending is lost all the same.
    if (device.LinkCuts() != linkCuts) {
      linkCuts = device.LinkCuts();
      device.Reset();
    }
    // The host's bytes before the stop request, so that what it sent before the stop is counted.
    const FdPump::Status status = ready > 0 ? pump.Handle(fds[1].revents) : pump.Flush();
    if (status != FdPump::Status::kOpen) {
      // The slave is held open here, so the master only fails for reasons that will not pass.
      error = std::string("pseudo-terminal: ") + strerror(pump.lastErrno() ? pump.lastErrno() : EIO);
      return 1;
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) return 0;
  }
}

}  // namespace vdev
