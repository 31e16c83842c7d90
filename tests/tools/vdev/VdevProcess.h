// A running vdev program for tests (a child program, tests/support/ChildProgram.h), and small byte helpers
// for talking to it over a descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ChildProgram.h"

namespace vdevtest {

using Bytes = std::vector<uint8_t>;

// The device's counters, as the program reports them on standard error when it ends.
struct VdevStats {
  uint64_t packetsIn = 0, packetsOut = 0, badBytes = 0, syncRequests = 0, routePackets = 0;
  uint64_t heartbeatsSent = 0, heartbeatsOk = 0, heartbeatsBad = 0;
  uint64_t entityRequests = 0, calls = 0, infoRequests = 0, echoRequests = 0, i2cRequests = 0, slotRequests = 0;
  uint64_t factoryRequests = 0, errorReplies = 0, faultsPlayed = 0;
  uint64_t upgradeRequests = 0, loaderBlocks = 0, firmwareWrites = 0, loaderStarts = 0, reboots = 0, restarts = 0;
  uint64_t linkDrops = 0, bytesWhileAway = 0, dumpFailures = 0;
};

std::string VdevPath();

// bin/vdev as a child program; its announcement is "listening ADDRESS:PORT" or "pty PATH".
class VdevProcess : public testsupport::ChildProgram {
 public:
  explicit VdevProcess(const std::vector<std::string>& args) : ChildProgram(VdevPath(), args) {}

  // The port of "listening ADDRESS:PORT", 0 when the line is not that.
  uint16_t Port() const;
  // After Stop: the counters the program reported (false when it reported none).
  bool Stats(VdevStats* stats) const;
};

// Connects to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(uint16_t port);
// Writes all bytes; false on failure.
bool WriteAll(int fd, const Bytes& bytes);
// Reads exactly count bytes, waiting up to timeoutMs in all; returns what arrived (shorter on time-out or EOF).
Bytes ReadBytes(int fd, size_t count, int timeoutMs = 5000);
// True when nothing arrives within waitMs.
bool StaysQuiet(int fd, int waitMs);
// True when the peer closes the connection within timeoutMs.
bool SeesEof(int fd, int timeoutMs = 5000);
// Waits up to timeoutMs until the vdev listening on address:port keeps a host's connection (a device that
// is restarting closes each one at once); false when it never did.
bool AwaitDeviceUp(const char* address, uint16_t port, int timeoutMs = 10000);

}  // namespace vdevtest
