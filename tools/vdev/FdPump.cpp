/*
 * Glue between the virtual device and a poll() loop on one non-blocking descriptor. The time-out
 * helper tells the loop how long it may sleep before the device's next tick. FdPump hands each
 * read straight to Receive and drains the device's output in chunks, keeping a partly written
 * chunk in pending_ across calls so output stays in order when the descriptor fills.
 */
#include "tools/vdev/FdPump.h"

#include <signal.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace vdev {
namespace {

constexpr size_t kChunk = 4096;

}  // namespace

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and nanoseconds fold into whole milliseconds; e.g. 2 s and 750000000 ns give 2750.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void ApplyControlSignal(VirtualDevice& device, int signal) {
  if (signal == SIGUSR1) device.PowerCycle();
  if (signal == SIGUSR2) device.CutLink();
}

int PollTimeoutMs(const VirtualDevice& device, uint64_t nowMs) {
  const uint64_t next = device.NextTickMs();
  if (next == VirtualDevice::kNever) return -1;
  if (next <= nowMs) return 0;
  // e.g. a tick due at 1500 with now at 1200 waits 300 ms; longer waits are clamped because poll()
  // takes an int.
  const uint64_t wait = next - nowMs;
  return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

short FdPump::Events() const {
  short events = POLLIN;
  if (written_ < pending_.size() || device_.HasOutput()) events |= POLLOUT;
  return events;
}

FdPump::Status FdPump::Handle(short revents) {
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    uint8_t buffer[kChunk];
    // Read until the descriptor has nothing more; a hang-up is only final once everything sent before it is in.
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        device_.Receive(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return Status::kPeerClosed;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      lastErrno_ = errno;
      // A connection reset, or a pseudo-terminal without a slave, is the host going away.
      return (errno == ECONNRESET || errno == EIO) ? Status::kPeerClosed : Status::kFailed;
    }
    // A hang-up or error ends the session once the loop has drained what was readable.
    if (revents & (POLLHUP | POLLERR)) return Status::kPeerClosed;
  }
  return Flush();
}

FdPump::Status FdPump::Flush() {
  for (;;) {
    if (written_ == pending_.size()) {
      // The next chunk of at most 4096 bytes is taken only after the previous one is fully
      // written.
      pending_ = device_.TakeOutput(kChunk);
      written_ = 0;
      if (pending_.empty()) return Status::kOpen;
    }
    const ssize_t n = write(fd_, pending_.data() + written_, pending_.size() - written_);
    if (n > 0) {
      written_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Status::kOpen;
    // A write that returns 0 moved nothing; it is reported as EIO, so it counts as the host going
    // away.
    lastErrno_ = n < 0 ? errno : EIO;
    return (lastErrno_ == EPIPE || lastErrno_ == ECONNRESET || lastErrno_ == EIO) ? Status::kPeerClosed
                                                                                  : Status::kFailed;
  }
}

}  // namespace vdev
