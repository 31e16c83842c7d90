#include "tests/tools/vdev/VdevProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vdevtest {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::string VdevPath() {
  return std::string(UPDATER_BIN_DIR) + "/vdev";
}

VdevProcess::VdevProcess(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  std::vector<std::string> argv = {VdevPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return;
  }
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string text;
  while (text.find('\n') == std::string::npos) {
    pollfd fd = {outFd_, POLLIN, 0};
    const int ready = poll(&fd, 1, MsLeft(deadline));
    if (ready <= 0) break;
    char buffer[256];
    const ssize_t n = read(outFd_, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  const size_t end = text.find('\n');
  if (end == std::string::npos) {
    ADD_FAILURE() << "vdev printed no line: \"" << text << "\"";
    return;
  }
  line_ = text.substr(0, end);
}

VdevProcess::~VdevProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

uint16_t VdevProcess::Port() const {
  const std::string prefix = "listening ";
  if (line_.rfind(prefix, 0) != 0) return 0;
  const size_t colon = line_.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoul(line_.substr(colon + 1)));
}

std::string VdevProcess::PtyPath() const {
  const std::string prefix = "pty ";
  return line_.rfind(prefix, 0) == 0 ? line_.substr(prefix.size()) : std::string();
}

long VdevProcess::CpuTicks() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses; utime and stime are fields 14 and 15.
  const size_t close = content.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(content.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

int VdevProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Collect standard error until the program closes it by exiting.
  for (;;) {
    pollfd fd = {errFd_, POLLIN, 0};
    if (poll(&fd, 1, MsLeft(deadline)) <= 0) break;
    char buffer[1024];
    const ssize_t n = read(errFd_, buffer, sizeof buffer);
    if (n <= 0) break;
    err_.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && MsLeft(deadline) > 0) {
    usleep(10000);
  }
  if (done != pid_) return -1;  // the destructor kills it
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool VdevProcess::Stats(VdevStats* stats) const {
  const size_t at = err_.rfind("vdev: packets in ");
  if (at == std::string::npos) return false;
  unsigned long long v[17];
  const int got = std::sscanf(err_.c_str() + at,
                              "vdev: packets in %llu out %llu, bad bytes %llu, sync requests %llu, route packets %llu, "
                              "heartbeats sent %llu answered ok %llu bad %llu, entity requests %llu, calls %llu, "
                              "info requests %llu, echo requests %llu, i2c requests %llu, slot requests %llu, "
                              "factory requests %llu, error replies %llu, faults played %llu",
                              &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11],
                              &v[12], &v[13], &v[14], &v[15], &v[16]);
  if (got != 17) return false;
  *stats = {v[0], v[1],  v[2],  v[3],  v[4],  v[5],  v[6],  v[7], v[8],
            v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16]};
  return true;
}

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Bytes ReadBytes(int fd, size_t count, int timeoutMs) {
  Bytes got;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < count) {
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, MsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    uint8_t buffer[256];
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

bool StaysQuiet(int fd, int waitMs) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, waitMs) == 0;
}

bool SeesEof(int fd, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    uint8_t buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0 && errno == ECONNRESET) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace vdevtest
