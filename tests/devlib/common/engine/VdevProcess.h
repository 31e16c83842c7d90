// The virtual device program (tools/vdev) running as a child process for the length of a test,
// serving one device over TCP loopback or a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace enginetest {

// The device's counters, as the program reports them when it ends.
struct VdevStats {
  uint64_t packetsIn = 0, packetsOut = 0, badBytes = 0, syncRequests = 0, routePackets = 0;
  uint64_t heartbeatsSent = 0, heartbeatsOk = 0, heartbeatsBad = 0;
};

class VdevProcess {
 public:
  // Starts "vdev <args...>" and waits for its first line ("listening 127.0.0.1:<port>" or
  // "pty <path>"). ok() tells whether that worked.
  explicit VdevProcess(const std::vector<std::string>& args);
  ~VdevProcess();
  VdevProcess(const VdevProcess&) = delete;
  VdevProcess& operator=(const VdevProcess&) = delete;

  bool ok() const { return pid_ > 0 && (port_ != 0 || !ptyPath_.empty()); }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  const std::string& ptyPath() const { return ptyPath_; }
  // Ends the program (SIGTERM, then waits); returns its exit status, or 128 + signal.
  int Stop();
  // After Stop: the counters the program reported (false when it reported none).
  bool Stats(VdevStats* stats) const;
  const std::string& errorOutput() const { return errorOutput_; }

  static std::string ProgramPath();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string errorOutput_;
  uint16_t port_ = 0;
  std::string ptyPath_;
  std::string error_;
};

// 127.0.0.1 in network byte order, as the link constructors take it.
uint32_t Loopback();

}  // namespace enginetest
