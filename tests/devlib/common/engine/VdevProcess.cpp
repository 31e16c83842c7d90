/*
 * Runs the vdev program as a child with its standard output and error on pipes, and reads its
 * first output line to learn either a loopback TCP port or a pseudo-terminal path. Stop ends the
 * child with SIGTERM, reaps it and keeps its whole standard error. Stats parses the counter line
 * the program wrote there, so it has something to read only after Stop. The destructor calls Stop,
 * which returns at once after the child has been reaped.
 */
#include "tests/devlib/common/engine/VdevProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace enginetest {

std::string VdevProcess::ProgramPath() {
  return std::string(UPDATER_BIN_DIR) + "/vdev";
}

VdevProcess::VdevProcess(const std::vector<std::string>& args) {
  int pipeFds[2];
  int errFds[2];
  // Close-on-exec keeps these pipe ends out of the program; dup2 clears the flag on the copies it
  // makes, so the program gets only its standard output and error.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  if (pipe2(errFds, O_CLOEXEC) != 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    error_ = "pipe failed";
    return;
  }
  std::vector<std::string> argv{ProgramPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(errFds[1], STDERR_FILENO);
    execv(raw[0], raw.data());
    // Reached only when execv fails; the parent then reads end of file with no first line, and
    // Stop returns 127.
    _exit(127);
  }
  // Unless the parent closes its own write ends, it would never read end of file from either pipe.
  close(pipeFds[1]);
  close(errFds[1]);
  out_ = pipeFds[0];
  err_ = errFds[0];
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  // Reads the first line, 10 s at most.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls in 100 ms slices until a newline arrives or 10 s pass; a read that returns zero means
  // the program ended.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{out_, POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char chunk[256];
    ssize_t got = read(out_, chunk, sizeof chunk);
    if (got <= 0) break;
    line.append(chunk, static_cast<size_t>(got));
  }
  line = line.substr(0, line.find('\n'));
  const std::string listening = "listening 127.0.0.1:";
  const std::string pty = "pty ";
  if (line.rfind(listening, 0) == 0) {
    port_ = static_cast<uint16_t>(std::stoul(line.substr(listening.size())));
  } else if (line.rfind(pty, 0) == 0) {
    ptyPath_ = line.substr(pty.size());
  } else {
    error_ = "unexpected first line from vdev: \"" + line + "\"";
  }
}

int VdevProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (out_ >= 0) close(out_);
  out_ = -1;
  // The program has ended: its standard error is complete.
  char chunk[512];
  ssize_t got = 0;
  while (err_ >= 0 && (got = read(err_, chunk, sizeof chunk)) > 0) errorOutput_.append(chunk, static_cast<size_t>(got));
  if (err_ >= 0) close(err_);
  err_ = -1;
  // If SIGTERM kills the program, the result is 128 + 15 = 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

VdevProcess::~VdevProcess() {
  Stop();
}

bool VdevProcess::Stats(VdevStats* stats) const {
  // Only the last such line counts, and all eight numbers must match.
  const size_t at = errorOutput_.rfind("vdev: packets in ");
  if (at == std::string::npos) return false;
  unsigned long long v[8];
  const int got = std::sscanf(errorOutput_.c_str() + at,
                              "vdev: packets in %llu out %llu, bad bytes %llu, sync requests %llu, route packets %llu, "
                              "heartbeats sent %llu answered ok %llu bad %llu",
                              &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
  if (got != 8) return false;
  *stats = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
  return true;
}

uint32_t Loopback() {
  return htonl(INADDR_LOOPBACK);
}

}  // namespace enginetest
