/*
 * Helpers that run vdev as a child program and exchange bytes with it over a socket or terminal
 * descriptor. Port and Stats only parse text: Port reads the announcement line, and Stats reads
 * the counters line the program writes to standard error when it ends, so Stats means something
 * only after Stop. The read and wait helpers retry on EINTR and measure a single steady-clock
 * deadline across all their polls through MsLeft, so a call never waits longer than its timeout in
 * total. AwaitDeviceUp builds on SeesEof to tell a device that is serving from one that accepts a
 * connection and closes it at once.
 */
#include "tests/tools/vdev/VdevProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <string>

namespace vdevtest {
namespace {

using Clock = std::chrono::steady_clock;

// The result is clamped at 0, so a deadline already passed makes poll return at once; a negative
// timeout would make poll wait without limit.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::string VdevPath() {
  return std::string(UPDATER_BIN_DIR) + "/vdev";
}

uint16_t VdevProcess::Port() const {
  const std::string prefix = "listening ";
  if (line().rfind(prefix, 0) != 0) return 0;
  const size_t colon = line().rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoul(line().substr(colon + 1)));
}

bool VdevProcess::Stats(VdevStats* stats) const {
  const size_t at = stderrText().rfind("vdev: packets in ");
  if (at == std::string::npos) return false;
  unsigned long long v[17];
  // The 17 values fill VdevStats' members in declaration order, which is also the order of this
  // format, so the format and the struct must change together.
  const int got = std::sscanf(stderrText().c_str() + at,
                              "vdev: packets in %llu out %llu, bad bytes %llu, sync requests %llu, route packets %llu, "
                              "heartbeats sent %llu answered ok %llu bad %llu, entity requests %llu, calls %llu, "
                              "info requests %llu, echo requests %llu, i2c requests %llu, slot requests %llu, "
                              "factory requests %llu, error replies %llu, faults played %llu",
                              &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11],
                              &v[12], &v[13], &v[14], &v[15], &v[16]);
  if (got != 17) return false;
  *stats = VdevStats{};
  *stats = {v[0], v[1],  v[2],  v[3],  v[4],  v[5],  v[6],  v[7], v[8],
            v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16]};
  // The search starts at the counters line, so the loader part belongs to the same report. When
  // that part is missing, the call returns false with the first 17 counters already written.
  const size_t loader = stderrText().find(", upgrade requests ", at);
  if (loader == std::string::npos) return false;
  unsigned long long w[9];
  if (std::sscanf(
          stderrText().c_str() + loader,
          ", upgrade requests %llu, loader blocks %llu, firmware writes %llu, loader starts %llu, reboots %llu, "
          "restarts %llu, link drops %llu, bytes while away %llu, dump failures %llu",
          &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7], &w[8]) != 9) {
    return false;
  }
  stats->upgradeRequests = w[0];
  stats->loaderBlocks = w[1];
  stats->firmwareWrites = w[2];
  stats->loaderStarts = w[3];
  stats->reboots = w[4];
  stats->restarts = w[5];
  stats->linkDrops = w[6];
  stats->bytesWhileAway = w[7];
  stats->dumpFailures = w[8];
  return true;
}

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Partial writes are resumed and EINTR is retried. A zero-byte write counts as a failure, so the
// loop cannot spin. An empty vector returns true without writing anything.
bool WriteAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Bytes ReadBytes(int fd, size_t count, int timeoutMs) {
  Bytes got;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < count) {
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, MsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    uint8_t buffer[256];
    // It never asks for more than is still wanted, so bytes beyond count stay queued for the next
    // call; SyncBarrier's two-byte reads rely on this.
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

bool StaysQuiet(int fd, int waitMs) {
  pollfd p = {fd, POLLIN, 0};
  // poll returns 0 only on a time-out; data, EOF or an error all make the result false.
  return poll(&p, 1, waitMs) == 0;
}

bool SeesEof(int fd, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    // Any data that arrives is read and dropped until EOF or the deadline; ECONNRESET counts as
    // the peer closing.
    if (poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    uint8_t buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0 && errno == ECONNRESET) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool AwaitDeviceUp(const char* address, uint16_t port, int timeoutMs) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, address, &to.sin_addr) != 1) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The do-while makes at least one attempt even when timeoutMs is 0, and poll with no descriptors
  // serves as the 10 ms pause between attempts.
  do {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Up: the connection is still open 50 ms after it was taken.
    const bool up = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 && !SeesEof(fd, 50);
    close(fd);
    if (up) return true;
    // The device times its own restart and says nothing when it is over: look again shortly.
    poll(nullptr, 0, 10);
  } while (MsLeft(deadline) > 0);
  return false;
}

}  // namespace vdevtest
