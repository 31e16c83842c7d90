// A running vdev program for tests: started with fork/exec, its announcement line read, stopped with SIGTERM by
// its pid. Plus small byte helpers for talking to it over a descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vdevtest {

using Bytes = std::vector<uint8_t>;

// The device's counters, as the program reports them on standard error when it ends.
struct VdevStats {
  uint64_t packetsIn = 0, packetsOut = 0, badBytes = 0, syncRequests = 0, routePackets = 0;
  uint64_t heartbeatsSent = 0, heartbeatsOk = 0, heartbeatsBad = 0;
  uint64_t entityRequests = 0, calls = 0, infoRequests = 0, echoRequests = 0, i2cRequests = 0, slotRequests = 0;
  uint64_t factoryRequests = 0, errorReplies = 0, faultsPlayed = 0;
};

std::string VdevPath();

class VdevProcess {
 public:
  // Starts bin/vdev with args and waits (up to 10 s) for its first line of standard output.
  explicit VdevProcess(const std::vector<std::string>& args);
  ~VdevProcess();  // kills a still running program (SIGKILL, by pid)
  VdevProcess(const VdevProcess&) = delete;
  VdevProcess& operator=(const VdevProcess&) = delete;

  bool started() const { return !line_.empty(); }
  const std::string& line() const { return line_; }  // the announcement, without the line end
  pid_t pid() const { return pid_; }
  // The port of "listening ADDRESS:PORT", 0 when the line is not that.
  uint16_t Port() const;
  // The path of "pty PATH", empty when the line is not that.
  std::string PtyPath() const;
  // CPU time (user + system) the program has used, in clock ticks.
  long CpuTicks() const;

  // Sends SIGTERM and waits up to 10 s; returns the exit status (128 + signal, -1 on time-out). stderr() then
  // holds what it wrote there.
  int Stop();
  const std::string& stderrText() const { return err_; }
  // After Stop: the counters the program reported (false when it reported none).
  bool Stats(VdevStats* stats) const;

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string line_;
  std::string err_;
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

}  // namespace vdevtest
