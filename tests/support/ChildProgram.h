// A program run as a child by a test: started with fork/exec, its first line of standard output read
// (its announcement: "listening ADDRESS:PORT", "pty PATH", ...), stopped with SIGTERM by its pid; what it
// wrote on standard error is kept. The simulators' launchers build on it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class ChildProgram {
 public:
  // Starts path with args and waits (up to 10 s) for its first line of standard output.
  ChildProgram(const std::string& path, const std::vector<std::string>& args);
  ~ChildProgram();  // kills a still running program (SIGKILL, by pid)
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return !line_.empty(); }
  const std::string& line() const { return line_; }  // the announcement, without the line end
  pid_t pid() const { return pid_; }
  // The path of "pty PATH", empty when the line is not that.
  std::string PtyPath() const;
  // CPU time (user + system) the program has used, in clock ticks; -1 when it cannot be read.
  long CpuTicks() const;

  // Sends SIGTERM and waits up to 10 s for the program to end; returns its exit status (128 + signal, -1
  // when it did not end in time: the destructor then kills it). stderrText() holds what it wrote there.
  int Stop();
  const std::string& stderrText() const { return err_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string line_;
  std::string err_;
};

}  // namespace testsupport
