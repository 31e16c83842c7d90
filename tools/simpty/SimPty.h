// The pseudo-terminal a boot-ROM simulator serves on: the host opens its far side as a serial port.
// The simulator keeps the far side open itself, so that the host may close and reopen the port without
// the near side seeing a hang-up, and reads the line speed the host set from it. The stop signals are taken
// here for vdev too.
#pragma once

#include <termios.h>

#include <string>

namespace simpty {

struct Pty {
  int master = -1;  // non-blocking; the simulator reads and writes here
  int slave = -1;   // held open, raw
  std::string name;
};

// Opens a pseudo-terminal with its far side raw at speed (0: left as it is). On failure says why on
// standard error, prefixed with program, and returns false.
bool Open(const char* program, speed_t speed, Pty* pty);
void Close(Pty* pty);

// SIGTERM and SIGINT ask the simulator to stop: they are blocked and StopRequested() looks whether one has
// come (no handler, so none is lost whenever it comes). SIGPIPE is ignored. On failure says why on standard
// error, prefixed with program, and returns false.
bool CatchStopSignals(const char* program);
bool StopRequested();
// The descriptor that becomes readable when a stop signal has come (-1 before CatchStopSignals), for a
// simulator that waits in poll().
int StopSignalFd();
// SIGUSR1 and SIGUSR2 are blocked as well and read from this descriptor (-1 before CatchStopSignals): a
// simulated device takes them as "the power is cut" and "the link is cut". TakeControlSignal returns the
// next one that came (0: none).
int ControlSignalFd();
int TakeControlSignal();

// Writes all bytes to the non-blocking descriptor, waiting for room when the host does not read; gives
// up (false) after 10 s without progress or on an error.
bool WriteAll(int fd, const void* bytes, size_t size);

}  // namespace simpty
