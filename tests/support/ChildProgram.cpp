/*
 * Starts a program with fork and execve, with its standard output and error on close-on-exec pipes
 * and an environment that carries this test program's lock directory, then blocks until the first
 * output line arrives and keeps it as the announcement. Later queries read that line or the
 * child's /proc stat entry. Stop sends SIGTERM, drains standard error and reaps the child, all by
 * one deadline. pid_ drops to -1 once the child is reaped, so the destructor only kills and reaps
 * a child that is still unreaped, and it closes both read ends.
 */
#include "tests/support/ChildProgram.h"

#include "tests/support/PrivateLockDirectory.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// A poll timeout in milliseconds, clamped at 0 so that a passed deadline polls without waiting
// instead of handing poll a negative timeout, which would wait forever.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reaps the child when it ends before the deadline: a pid descriptor signals its end, so nothing polls
// on a timer. True with its wait status when it was reaped.
bool ReapBy(pid_t pid, Clock::time_point deadline, int* status) {
  // When no pid descriptor can be opened, the single WNOHANG waitpid below reaps only a child that
  // has already ended.
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd >= 0) {
    pollfd fd = {pidFd, POLLIN, 0};
    int ready;
    while ((ready = poll(&fd, 1, MsLeft(deadline))) < 0 && errno == EINTR) {
    }
    close(pidFd);
    // Zero from poll means the deadline passed with the child still running; returning here avoids
    // a waitpid that would block.
    if (ready <= 0) return false;
  }
  // A readable pid descriptor means the child has ended, so the blocking waitpid returns at once.
  return waitpid(pid, status, pidFd >= 0 ? 0 : WNOHANG) == pid;
}

}  // namespace

ChildProgram::ChildProgram(const std::string& path, const std::vector<std::string>& args) : name_(path) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; the dup2 copies on descriptors 1
  // and 2 do not carry the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    close(out[0]);
    close(out[1]);
    return;
  }
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The environment with the test's own lock directory, made before the fork.
  const std::string lockDirectory = LockDirectoryAssignment();
  // Keeps the text up to and including '=', so every inherited entry with that name is dropped and
  // the child sees exactly one assignment.
  const std::string lockVariable = lockDirectory.substr(0, lockDirectory.find('=') + 1);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, lockVariable.c_str(), lockVariable.size()) != 0) envp.push_back(*e);
  }
  envp.push_back(const_cast<char*>(lockDirectory.c_str()));
  envp.push_back(nullptr);

  // Everything the child needs is built before the fork, so the child only calls dup2, execve and
  // _exit.
  pid_ = fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    return;
  }
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(cargv[0], cargv.data(), envp.data());
    // When execve fails, the parent sees end of file on standard output and reports that no line
    // was printed.
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];

  // Reads up to 256 bytes per poll until a newline arrives, or until end of file, an error or 10
  // s; bytes after the first newline are read but dropped.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string text;
  while (text.find('\n') == std::string::npos) {
    pollfd fd = {outFd_, POLLIN, 0};
    const int ready = poll(&fd, 1, MsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[256];
    const ssize_t n = read(outFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  const size_t end = text.find('\n');
  if (end == std::string::npos) {
    ADD_FAILURE() << name_ << " printed no line within 10 s: \"" << text << "\"";
    // line_ stays empty, so started() is false, while pid_ stays set so that the destructor still
    // kills the child.
    return;
  }
  line_ = text.substr(0, end);
}

ChildProgram::~ChildProgram() {
  if (pid_ > 0) {
    // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows ends.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

std::string ChildProgram::PtyPath() const {
  const std::string prefix = "pty ";
  // rfind at position 0 tests for a prefix: "pty /dev/pts/3" gives "/dev/pts/3".
  return line_.rfind(prefix, 0) == 0 ? line_.substr(prefix.size()) : std::string();
}

long ChildProgram::CpuTicks() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses; utime and stime are fields 14 and 15.
  const size_t close = content.rfind(')');
  if (close == std::string::npos || close + 2 > content.size()) return -1;
  std::istringstream rest(content.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields are counted from 3, so i of 14 is utime and 15 is stime; a file with fewer fields
  // leaves them at 0.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

int ChildProgram::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Collect standard error until the program closes it by exiting.
  for (;;) {
    pollfd fd = {errFd_, POLLIN, 0};
    // Ends at end of file, which comes once the child and any other holder of the write end have
    // closed it, or on an error or at the deadline.
    const int ready = poll(&fd, 1, MsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[1024];
    const ssize_t n = read(errFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    err_.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  if (!ReapBy(pid_, deadline, &status)) {
    ADD_FAILURE() << name_ << " (pid " << pid_ << ") did not end within 10 s of SIGTERM";
    return -1;  // the destructor kills it
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a child ended by SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace testsupport
