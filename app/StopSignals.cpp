#include "app/StopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <system_error>

namespace {

// The signals this process takes: those it was not started with set to be ignored (a job started in the
// background of a shell without job control ignores SIGINT, and must go on doing so).
sigset_t _stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction current;
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal);
  }
  return set;
}

void _write_stderr(const char* text) {
  (void)!write(STDERR_FILENO, text, strlen(text));
}

// Ends the process by the signal, as its default action does (the shell then sees 128 + signal).
[[noreturn]] void _die_by(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
  _exit(128 + signal);  // not reached: the default action of both signals ends the process
}

}  // namespace

void StopSignals::Block() {
  const sigset_t set = _stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(StopRequest& request) : request_(request) {
  const sigset_t set = _stop_signals();
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (signalFd_ >= 0 && wakeFd_ >= 0) {
    try {
      watcher_ = std::thread([this] { Watch(); });
      return;
    } catch (const std::system_error&) {
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignals::~StopSignals() {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    watcher_.join();
  }
  if (signalFd_ >= 0) close(signalFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void StopSignals::Watch() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;  // EINTR: no signal reaches this thread, but be safe
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info;
    if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signal = static_cast<int>(info.ssi_signo);
    if (!request_.Armed() || request_.Requested()) _die_by(signal);
    request_.Request();
    _write_stderr(signal == SIGINT ? "Interrupted: stopping where the devices can be updated again (Ctrl-C again "
                                     "ends at once)\n"
                                   : "Terminated: stopping where the devices can be updated again (a second signal "
                                     "ends at once)\n");
  }
}
