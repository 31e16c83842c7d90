/*
 * Starts helper processes for benchmarks and times raw socket round trips. VdevDevice forks the
 * vdev program and reads the first line it writes to standard output to learn its TCP port or pty
 * path. Its destructor sends SIGTERM and reaps the child. SocketPingPong connects to that port on
 * loopback and exchanges one request and reply per iteration. EnterPrivateNetwork and RunProgram
 * run the namespace setup script and other programs, with RunProgram optionally capturing standard
 * output.
 */
#include "bench/BenchDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace benchsupport {

VdevDevice::VdevDevice(std::vector<std::string> args) {
  int out[2];
  // On pipe failure pid_ stays -1, port_ 0 and path_ empty, so the destructor does nothing.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv{std::string(UPDATER_BIN_DIR) + "/vdev"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // raw points into argv's strings, which stay alive until execv runs.
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    execv(raw[0], raw.data());
    // If exec fails, the child exits and the pipe closes, so the parent reads an empty line and
    // learns neither port nor path.
    _exit(127);
  }
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  // The announcement line, waited for at most 10 s.
  std::string line;
  char c = 0;
  pollfd wait{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&wait, 1, 10000) > 0 && read(out[0], &c, 1) == 1) line += c;
  close(out[0]);
  const size_t colon = line.rfind(':');
  if (line.rfind("listening ", 0) == 0 && colon != std::string::npos && colon + 1 < line.size()) {
    port_ = static_cast<uint16_t>(std::stoul(line.substr(colon + 1)));
  }
  // For "pty /dev/pts/3\n", the substring skips the four-byte prefix and drops the final newline.
  if (line.rfind("pty ", 0) == 0 && line.size() > 5) path_ = line.substr(4, line.size() - 5);
}

VdevDevice::~VdevDevice() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaping the child keeps it from lingering as a zombie.
    waitpid(pid_, nullptr, 0);
  }
}

void SocketPingPong(benchmark::State& state, uint16_t port, const std::vector<uint8_t>& request, size_t replySize) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const int on = 1;
  // With Nagle off, each small request goes out at once instead of waiting for an ACK.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("no connection to the device");
    close(fd);
    return;
  }
  std::vector<uint8_t> reply(replySize);
  for (auto _ : state) {
    // MSG_NOSIGNAL turns a closed peer into a send error instead of SIGPIPE.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("send failed");
      break;
    }
    size_t got = 0;
    // recv may return a partial reply, so it loops until replySize bytes arrive; 0 or an error
    // ends the loop short.
    while (got < reply.size()) {
      const ssize_t n = recv(fd, reply.data() + got, reply.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != reply.size()) {
      state.SkipWithError("short reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
}

bool EnterPrivateNetwork(const char* program) {
  if (unshare(CLONE_NEWNET) != 0) {
    fprintf(stderr, "%s: no private network namespace here (unshare: %s); run it as root\n", program, strerror(errno));
    return false;
  }
  const std::string configure = std::string(UPDATER_SOURCE_DIR) + "/tests/support/netns-run --configure";
  if (system(configure.c_str()) != 0) {
    fprintf(stderr, "%s: the private network namespace could not be set up\n", program);
    return false;
  }
  return true;
}

int RunProgram(std::vector<std::string> argv, std::string* out, bool showErrors) {
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (out != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(out != nullptr ? pipeFds[1] : null, STDOUT_FILENO);
    if (!showErrors) dup2(null, STDERR_FILENO);
    execv(raw[0], raw.data());
    _exit(127);
  }
  if (out != nullptr) {
    close(pipeFds[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) out->append(buffer, static_cast<size_t>(got));
    close(pipeFds[0]);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A failed fork or a child killed by a signal both yield -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace benchsupport
