// A simulator program (lpcsim, sdpsim) run as a child for the recovery tests: started with fork/exec,
// its first line ("pty PATH") read, stopped with SIGTERM by its pid; what it wrote on standard error
// is kept.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace recoverytest {

std::string BinPath(const std::string& program);

class SimProcess {
 public:
  SimProcess(const std::string& program, const std::vector<std::string>& args);
  ~SimProcess();  // kills a still running program (SIGKILL, by pid)
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool started() const { return !line_.empty(); }
  const std::string& line() const { return line_; }
  std::string PtyPath() const;  // of "pty PATH"; empty otherwise
  // SIGTERM, then waits up to 10 s; the exit status, -1 on time-out.
  int Stop();
  const std::string& stderrText() const { return err_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string line_;
  std::string err_;
};

// Reads a whole file; empty when it cannot be read.
std::vector<unsigned char> ReadFileBytes(const std::string& path);

}  // namespace recoverytest
