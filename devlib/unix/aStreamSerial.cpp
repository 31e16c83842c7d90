// Serial port streams: raw 8N1-style settings, reads that never wait.
//
// The descriptor is blocking but VMIN and VTIME are 0, so a read returns at once with or without a
// byte. The recovery loaders rely on that: they poll the port themselves.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devlib/common/aStream.h"

namespace {

constexpr uint16_t kSerialMagic = 0xBEEF;
constexpr size_t kMaxPath = 4096;

struct SerialStream {
  uint32_t baudIndex;
  char path[kMaxPath + 1];
  int fd;                   // -1 while not open
  bool saved;               // `original` holds the settings found at open
  struct termios original;  // restored at close
  struct termios applied;
  uint16_t magic;  // kSerialMagic while valid
};

bool IsValid(const SerialStream* serial) {
  return serial != nullptr && serial->magic == kSerialMagic;
}

speed_t SpeedOf(uint32_t baudIndex) {
  static const speed_t kSpeeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
  return baudIndex < sizeof(kSpeeds) / sizeof(kSpeeds[0]) ? kSpeeds[baudIndex] : B0;
}

aErr Open(SerialStream* serial, uint8_t parity, uint32_t dataBits, uint32_t stopBits) {
  serial->fd = open(serial->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (serial->fd < 0) {
    if (errno == ENOENT) return aErrNotFound;
    if (errno == EACCES) return aErrPermission;
    return aErrIO;
  }
  // O_NONBLOCK only kept the open from waiting for carrier; from here on VMIN/VTIME decide.
  if (fcntl(serial->fd, F_SETFL, 0) != 0) return aErrIO;
  if (tcgetattr(serial->fd, &serial->original) != 0) return aErrIO;
  serial->saved = true;

  struct termios settings = serial->original;
  settings.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
  settings.c_oflag = 0;
  settings.c_lflag = 0;
  settings.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0);
  switch (dataBits) {
    case 0:
      settings.c_cflag |= CS8;
      break;
    case 1:
      settings.c_cflag |= CS7;
      break;
    default:
      return aErrParam;
  }
  switch (stopBits) {
    case 0:
      break;
    case 1:
      settings.c_cflag |= CSTOPB;
      break;
    default:
      return aErrParam;
  }
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  speed_t speed = SpeedOf(serial->baudIndex);
  cfsetispeed(&settings, speed);
  cfsetospeed(&settings, speed);
  if (tcsetattr(serial->fd, TCSANOW, &settings) != 0) return aErrIO;
  if (tcflush(serial->fd, TCIOFLUSH) != 0) return aErrIO;
  serial->applied = settings;
  return aErrNone;
}

aErr SerialGet(uint8_t* byte, void* reference) {
  SerialStream* serial = static_cast<SerialStream*>(reference);
  if (!IsValid(serial) || serial->fd < 0) return aErrParam;
  ssize_t got = read(serial->fd, byte, 1);
  if (got == 1) return aErrNone;
  if (got == 0) {
    // A terminal that hung up (adapter unplugged, other side of a pseudo-terminal closed) also
    // reads as nothing; only its poll state tells it apart from an idle line.
    struct pollfd state = {serial->fd, POLLIN, 0};
    if (poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0) return aErrIO;
    return aErrNotReady;
  }
  // Nothing to read is not a failure, however the system puts it.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return aErrNotReady;
  return aErrIO;
}

aErr SerialWrite(const uint8_t* data, uint64_t length, void* reference) {
  SerialStream* serial = static_cast<SerialStream*>(reference);
  if (!IsValid(serial) || serial->fd < 0) return aErrParam;
  ssize_t written = write(serial->fd, data, length);
  if (written < 0 || static_cast<uint64_t>(written) != length) return aErrIO;
  if (tcdrain(serial->fd) != 0) return aErrIO;
  return aErrNone;
}

aErr SerialPut(const uint8_t* byte, void* reference) {
  return SerialWrite(byte, 1, reference);
}

aErr SerialDelete(void* reference) {
  SerialStream* serial = static_cast<SerialStream*>(reference);
  if (!IsValid(serial)) return aErrParam;
  if (serial->fd >= 0) {
    if (serial->saved) tcsetattr(serial->fd, TCSANOW, &serial->original);
    close(serial->fd);
    serial->fd = -1;
  }
  serial->magic = 0;
  free(serial);
  return aErrNone;
}

}  // namespace

extern "C" {

aErr aStream_CreateSerial(const char* path, uint32_t baudIndex, uint8_t parity, uint32_t dataBits, uint32_t stopBits,
                          aStream** stream) {
  if (stream != nullptr) *stream = nullptr;
  if (path == nullptr || stream == nullptr || dataBits > 1 || stopBits > 1) return aErrResource;
  // A longer path is refused rather than cut: a cut path could name another device.
  size_t length = strnlen(path, kMaxPath + 1);
  if (length > kMaxPath) return aErrFileNameLength;
  SerialStream* serial = static_cast<SerialStream*>(calloc(1, sizeof(SerialStream)));
  if (serial == nullptr) return aErrResource;
  serial->baudIndex = baudIndex;
  memcpy(serial->path, path, length);
  serial->path[length] = '\0';
  serial->fd = -1;
  serial->magic = kSerialMagic;
  aStream* made = aStream_Create(SerialGet, SerialPut, SerialWrite, SerialDelete, serial);
  if (made == nullptr) {
    SerialDelete(serial);
    return aErrResource;
  }
  aErr err = Open(serial, parity, dataBits, stopBits);
  if (err != aErrNone) {
    aStream_Destroy(&made);
    return err;
  }
  *stream = made;
  return aErrNone;
}

}  // extern "C"
