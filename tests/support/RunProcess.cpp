/*
 * Runs a program as a child with standard input, output and error on pipes (output optionally on a
 * raw pseudo-terminal), writes the input and then collects output and error in one poll loop until
 * both close or the timeout kills the child; it then reaps the child and maps its wait status.
 * ChildExec is the child's side between fork and execve: redirection, the environment changes in
 * order, the working directory and the user id. The lock directory assignment is put first among
 * the changes, so each child shares this program's lock directory.
 */
#include "tests/support/RunProcess.h"

#include "tests/support/PrivateLockDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

void SetCloexec(int fd) {
  // Close-on-exec keeps stray pipe ends out of the executed program; an inherited write end of its
  // own standard input, for example, would keep it from ever seeing end of file.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void ChildExec(const std::vector<std::string>& argv, const ProcessOptions& options, int in, int out,
                            int err) {
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  for (const std::string& change : options.env) {
    // Changes are applied in order, so a later entry wins: a caller's own "UPDATER_LOCK_DIR=..."
    // replaces the one put first, and "-UPDATER_LOCK_DIR" removes it. An entry with neither a
    // leading '-' nor an '=' is ignored.
    if (!change.empty() && change[0] == '-') {
      unsetenv(change.c_str() + 1);
    } else if (auto eq = change.find('='); eq != std::string::npos) {
      setenv(change.substr(0, eq).c_str(), change.c_str() + eq + 1, 1);
    }
  }
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
  if (options.uid >= 0) {
    // setgroups and setgid must come before setuid, which gives up the right to change them; the
    // same number serves as the group id. Any failure exits with 127 instead of running under the
    // wrong ids.
    if (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 || setuid(options.uid) != 0) _exit(127);
  }
  std::vector<char*> args;
  if (!options.emptyArgv) {
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  // environ carries the setenv changes made above; with emptyArgv, args is just the terminating
  // null, so argc is 0.
  execve(argv[0].c_str(), args.data(), environ);
  _exit(127);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    ADD_FAILURE() << "RunProcess without a program";
    return result;
  }
  int inPipe[2], outPipe[2] = {-1, -1}, errPipe[2];
  int master = -1, slave = -1;
  if (pipe(inPipe) != 0 || pipe(errPipe) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return result;
  }
  if (options.stdoutOnPty) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << strerror(errno);
      return result;
    }
    termios tio{};
    // Raw mode is set on the slave before the fork, so the child's first write already goes out
    // unchanged.
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);  // exact bytes: no CR added to LF, no echo
    tcsetattr(slave, TCSANOW, &tio);
  } else if (pipe(outPipe) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return result;
  }
  for (int fd : {inPipe[0], inPipe[1], errPipe[0], errPipe[1], outPipe[0], outPipe[1], master, slave}) {
    if (fd >= 0) SetCloexec(fd);
  }

  // The test's own lock directory first: a change the caller asks for still wins.
  ProcessOptions childOptions = options;
  childOptions.env.insert(childOptions.env.begin(), LockDirectoryAssignment());

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return result;
  }
  if (pid == 0) {
    ChildExec(argv, childOptions, inPipe[0], options.stdoutOnPty ? slave : outPipe[1], errPipe[1]);
  }
  // Runs before the input is written and before any output is read, so a signal sent from this
  // callback may reach the child while it is still reading its input.
  if (options.started) options.started(pid);
  close(inPipe[0]);
  close(errPipe[1]);
  int outRead = options.stdoutOnPty ? master : outPipe[0];
  if (options.stdoutOnPty) {
    close(slave);
  } else {
    close(outPipe[1]);
  }

  // Feed standard input (small inputs only: it is written before reading begins).
  if (!options.input.empty()) {
    ssize_t ignored = write(inPipe[1], options.input.data(), options.input.size());
    (void)ignored;
  }
  // Closing the write end gives the child end of file on standard input.
  close(inPipe[1]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
  bool outOpen = true, errOpen = true;
  char buffer[4096];
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{outOpen ? outRead : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    // Waits at most 200 ms so the pseudo-terminal case rechecks the child regularly; poll ignores
    // an entry whose descriptor is -1.
    int ready = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 200)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      // A pseudo-terminal master stays open after the child exits only while a grandchild holds the
      // slave; the child's exit ends the wait for it.
      if (options.stdoutOnPty && waitpid(pid, nullptr, WNOHANG | WNOWAIT) == pid) {
        // Drain whatever is still buffered, then stop.
        ssize_t n;
        while (outOpen && (n = read(outRead, buffer, sizeof buffer)) > 0) result.out.append(buffer, n);
        outOpen = false;
      }
      continue;
    }
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(outRead, buffer, sizeof buffer);
      if (n > 0) {
        result.out.append(buffer, n);
      } else if (n == 0 || errno != EINTR) {
        outOpen = false;  // EOF, or EIO from a pty master once the slave side is closed
      }
    }
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(errPipe[0], buffer, sizeof buffer);
      if (n > 0) {
        result.err.append(buffer, n);
      } else if (n == 0 || errno != EINTR) {
        errOpen = false;
      }
    }
  }
  close(outRead);
  close(errPipe[0]);
  int wstatus = 0;
  // A blocking wait; after a timeout, the SIGKILL sent above makes sure it returns.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // For example, a child killed by the timeout's SIGKILL (9) gives 137.
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

}  // namespace testsupport
