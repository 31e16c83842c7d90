// Runs a program as a child process and collects what it wrote, for tests that drive real binaries.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessOptions {
  // Environment changes: "NAME=value" sets, "-NAME" removes. The rest is inherited.
  std::vector<std::string> env;
  std::string cwd;           // empty: inherited
  std::string input;         // written to standard input, which is then closed
  int timeoutMs = 60000;     // the child is killed when it runs longer
  bool stdoutOnPty = false;  // standard output is a pseudo-terminal in raw mode instead of a pipe
  bool emptyArgv = false;    // exec the program with argc 0 (argv[0] is used only as the path)
  int uid = -1;              // when >= 0 (and we are root), the child runs with this user and group id
  // Called with the child's pid once it is started (on the calling thread, before its output is read), so
  // that a test running this on a thread of its own can signal the child while it runs.
  std::function<void(pid_t)> started;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  bool timedOut = false;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace testsupport
