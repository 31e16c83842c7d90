/*
 * Provides the pseudo-terminal that the simulators serve on, and the signals that stop or disturb
 * them. Open sets up a non-blocking master and a raw slave that stays open. CatchStopSignals must
 * run first: until it does, both signal descriptors are -1, so StopRequested is false and
 * TakeControlSignal returns 0. Signals are blocked and read through signalfd, so they are noticed
 * by polling, not by handlers. WriteAll pushes replies onto the master.
 */
#include "tools/simpty/SimPty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace simpty {
namespace {

// SIGTERM and SIGINT, blocked and read from here.
int g_stopFd = -1;
int g_controlFd = -1;

}  // namespace

bool Open(const char* program, speed_t speed, Pty* pty) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  // If any step fails, the master is closed again, and errno from the failing step is reported.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    fprintf(stderr, "%s: pseudo-terminal: %s\n", program, strerror(errno));
    if (master >= 0) close(master);
    return false;
  }
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (slave < 0 || tcgetattr(slave, &tio) != 0) {
    fprintf(stderr, "%s: %s: %s\n", program, name, strerror(errno));
    if (slave >= 0) close(slave);
    close(master);
    return false;
  }
  // Raw mode turns off echo, line editing and CR/LF translation, so bytes pass through unchanged
  // in both directions.
  cfmakeraw(&tio);
  if (speed != 0) {
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
  }
  tcsetattr(slave, TCSANOW, &tio);
  // Reads and writes on the master return EAGAIN instead of blocking, which WriteAll's wait for
  // room depends on.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  pty->master = master;
  pty->slave = slave;
  pty->name = name;
  return true;
}

void Close(Pty* pty) {
  if (pty->slave >= 0) close(pty->slave);
  if (pty->master >= 0) close(pty->master);
  // Setting both to -1 makes a second Close do nothing.
  pty->slave = pty->master = -1;
}

bool CatchStopSignals(const char* program) {
  sigset_t stops, controls, both;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigemptyset(&controls);
  sigaddset(&controls, SIGUSR1);
  sigaddset(&controls, SIGUSR2);
  sigemptyset(&both);
  sigorset(&both, &stops, &controls);
  // The signals must be blocked before signalfd is opened, so they are queued for it instead of
  // getting their default action; threads created later inherit this mask.
  if (sigprocmask(SIG_BLOCK, &both, nullptr) == 0) {
    g_stopFd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    g_controlFd = signalfd(-1, &controls, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  if (g_stopFd < 0 || g_controlFd < 0) {
    fprintf(stderr, "%s: stop signals: %s\n", program, strerror(errno));
    return false;
  }
  // A write to a closed peer then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

bool StopRequested() {
  pollfd fd = {g_stopFd, POLLIN, 0};
  // A zero-timeout poll only looks and does not read the signal, so once a stop signal has
  // arrived, every later call returns true.
  return g_stopFd >= 0 && poll(&fd, 1, 0) > 0;
}

int StopSignalFd() {
  return g_stopFd;
}

int ControlSignalFd() {
  return g_controlFd;
}

int TakeControlSignal() {
  signalfd_siginfo info;
  // Takes one queued signal; with none pending, the non-blocking read fails and 0 is returned.
  if (g_controlFd < 0 || read(g_controlFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

bool WriteAll(int fd, const void* bytes, size_t size) {
  const auto* data = static_cast<const unsigned char*>(bytes);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd wait = {fd, POLLOUT, 0};
      // Only a 10 s timeout gives up; room, an error or an interrupted poll all go round the loop
      // to try the write again.
      if (poll(&wait, 1, 10000) == 0) {
        fprintf(stderr, "simulator: the host took no byte for 10 s; %zu bytes dropped\n", size - done);
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace simpty
