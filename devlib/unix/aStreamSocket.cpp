// TCP client streams.
//
// The link engine reads a socket stream from one thread and writes it from another, and either may
// find the connection reset and reconnect on the spot. Reconnections are serialised by the record's
// lock, and a generation count keeps a thread from reconnecting again a connection the other
// thread has just made. The socket keeps one descriptor number for the life of the record: a new
// connection replaces the old one under that number (dup2), so a thread that took the number just
// before a reconnection never reaches a descriptor that belongs to someone else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "devlib/common/aStream.h"

namespace {

constexpr uint16_t kSocketMagic = 0xDEAD;
constexpr uint32_t kConnected = 1u << 0;

// How long a read waits for a byte before it answers aErrNotReady.
constexpr int kReadWaitMs = 100;
// Pause after closing a connection before the next one is made.
constexpr useconds_t kReconnectPauseUs = 10 * 1000;
// Pause between write attempts, and the attempts without progress after which a write gives up.
constexpr int kWritePauseMs = 60;
constexpr int kWriteAttempts = 10;

// Bytes taken from the socket per receive; a reply of several packets costs one system call.
constexpr size_t kReadBufferSize = 1024;

struct SocketStream {
  uint16_t port = 0;  // host order
  struct sockaddr_in address {};
  int connectWaitMs = aSTREAM_SOCKET_CONNECT_MS;  // each connect's bound; fixed at creation
  std::mutex lock;          // guards fd, flags and generation; held across a reconnection
  int fd = -1;              // -1 until the first socket is made; then fixed until delete
  uint32_t flags = 0;       // kConnected
  uint64_t generation = 0;  // counts connection attempts
  // Bytes received but not yet handed out; touched by the reading side only. They belong to the
  // connection of readGeneration and are dropped when another connection has been made since.
  uint8_t readBuffer[kReadBufferSize] = {};
  uint16_t readStart = 0;
  uint16_t readEnd = 0;
  uint64_t readGeneration = 0;
  uint16_t magic = 0;  // kSocketMagic while valid
};

bool IsValid(const SocketStream* socket) {
  return socket != nullptr && socket->magic == kSocketMagic;
}

void PauseMs(int ms) {
  usleep(static_cast<useconds_t>(ms) * 1000);
}

aErr MapConnectError(int error) {
  switch (error) {
    case EAGAIN:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED:
      return aErrConnection;
    default:
      return aErrIO;
  }
}

// Connects fd without blocking for longer than waitMs; a connect still under way then counts as
// refused.
aErr ConnectBounded(int fd, const struct sockaddr_in* address, int waitMs) {
  if (connect(fd, reinterpret_cast<const struct sockaddr*>(address), sizeof(*address)) == 0) return aErrNone;
  if (errno != EINPROGRESS && errno != EINTR) return MapConnectError(errno);
  struct pollfd wait = {fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&wait, 1, waitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return aErrConnection;
  if (ready < 0) return aErrIO;
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return aErrIO;
  return error == 0 ? aErrNone : MapConnectError(error);
}

aErr ApplyOptions(int fd) {
  int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) return aErrIO;
  struct timeval none = {0, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none)) != 0) return aErrIO;
  // Closing resets the connection at once instead of lingering.
  struct linger linger = {1, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger)) != 0) return aErrIO;
  int nonBlocking = 1;
  if (ioctl(fd, FIONBIO, &nonBlocking) != 0) return aErrIO;
  return aErrNone;
}

// Drops any connection and makes a new one. Called with the lock held.
aErr Reset(SocketStream* socket) {
  ++socket->generation;
  socket->flags &= ~kConnected;
  int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fresh < 0) return aErrIO;
  if (socket->fd < 0) {
    socket->fd = fresh;
  } else {
    // The old connection goes (reset, through its zero linger) and the fresh socket takes its
    // descriptor number.
    int taken = dup2(fresh, socket->fd);
    close(fresh);
    if (taken < 0) return aErrIO;
    usleep(kReconnectPauseUs);
  }
  aErr err = ConnectBounded(socket->fd, &socket->address, socket->connectWaitMs);
  if (err != aErrNone) return err;
  socket->flags |= kConnected;
  return ApplyOptions(socket->fd);
}

// Reconnects unless another thread did since `seen` was taken. Afterwards *fd and *seen describe
// the current connection.
aErr Reconnect(SocketStream* socket, int* fd, uint64_t* seen) {
  std::lock_guard<std::mutex> lock(socket->lock);
  aErr err;
  if (socket->generation != *seen) {
    err = (socket->flags & kConnected) != 0 ? aErrNone : aErrConnection;
  } else {
    err = Reset(socket);
  }
  *fd = socket->fd;
  *seen = socket->generation;
  return err;
}

// The descriptor and generation of a connected stream; false when it is not connected.
bool Snapshot(SocketStream* socket, int* fd, uint64_t* seen) {
  std::lock_guard<std::mutex> lock(socket->lock);
  *fd = socket->fd;
  *seen = socket->generation;
  return (socket->flags & kConnected) != 0;
}

bool LostConnection(int error) {
  return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT;
}

enum class Peek { kByte, kNothing, kClosed, kError };

// Waits up to kReadWaitMs for the socket to become readable, then peeks at one byte.
Peek PeekByte(int fd, int* error) {
  struct pollfd wait = {fd, POLLIN, 0};
  int ready = poll(&wait, 1, kReadWaitMs);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return Peek::kNothing;
  uint8_t byte;
  ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) return Peek::kByte;
  if (got == 0) return Peek::kClosed;
  *error = errno;
  if (*error == EAGAIN || *error == EWOULDBLOCK || *error == EINTR) return Peek::kNothing;
  return Peek::kError;
}

aErr SocketGet(uint8_t* byte, void* reference) {
  SocketStream* socket = static_cast<SocketStream*>(reference);
  if (!IsValid(socket)) return aErrParam;
  int fd;
  uint64_t seen;
  if (!Snapshot(socket, &fd, &seen)) return aErrConnection;
  if (socket->readGeneration != seen) {
    socket->readStart = socket->readEnd = 0;
    socket->readGeneration = seen;
  }
  if (socket->readStart < socket->readEnd) {
    *byte = socket->readBuffer[socket->readStart++];
    return aErrNone;
  }
  int error = 0;
  Peek peek = PeekByte(fd, &error);
  if (peek == Peek::kError && LostConnection(error)) {
    aErr err = Reconnect(socket, &fd, &seen);
    if (err != aErrNone) return err;
    peek = PeekByte(fd, &error);
  }
  switch (peek) {
    case Peek::kNothing:
      return aErrNotReady;
    case Peek::kClosed:
      // The peer closed the connection in the orderly way: the device is gone.
      return aErrIO;
    case Peek::kError:
      return aErrConnection;
    case Peek::kByte:
      break;
  }
  // Everything that has arrived, up to the buffer's size, is taken at once.
  ssize_t got = recv(fd, socket->readBuffer, sizeof socket->readBuffer, MSG_DONTWAIT);
  if (got > 0) {
    socket->readGeneration = seen;
    socket->readStart = 1;
    socket->readEnd = static_cast<uint16_t>(got);
    *byte = socket->readBuffer[0];
    return aErrNone;
  }
  if (got == 0) return aErrIO;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return aErrEOF;
  if (LostConnection(errno)) return aErrNotReady;
  return aErrIO;
}

aErr SocketWrite(const uint8_t* data, uint64_t length, void* reference) {
  SocketStream* socket = static_cast<SocketStream*>(reference);
  if (!IsValid(socket)) return aErrParam;
  int fd;
  uint64_t seen;
  if (!Snapshot(socket, &fd, &seen)) return aErrConnection;
  int attempts = 0;
  while (length > 0) {
    ssize_t sent = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      length -= static_cast<uint64_t>(sent);
      if (length > 0) {
        attempts = 1;
        // Wait for room rather than for the full pause when the peer reads on.
        struct pollfd wait = {fd, POLLOUT, 0};
        poll(&wait, 1, kWritePauseMs);
      }
      continue;
    }
    int error = sent == 0 ? EAGAIN : errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (++attempts >= kWriteAttempts) return aErrBusy;
      PauseMs(kWritePauseMs);
    } else if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
      aErr err = Reconnect(socket, &fd, &seen);
      if (err != aErrNone) return err;
      if (++attempts >= kWriteAttempts) return aErrBusy;
      PauseMs(kWritePauseMs);
    } else {
      return aErrIO;
    }
  }
  return aErrNone;
}

aErr SocketPut(const uint8_t* byte, void* reference) {
  return SocketWrite(byte, 1, reference);
}

aErr SocketDelete(void* reference) {
  SocketStream* socket = static_cast<SocketStream*>(reference);
  if (!IsValid(socket)) return aErrParam;
  if (socket->fd >= 0) close(socket->fd);
  socket->fd = -1;
  socket->flags = 0;
  socket->magic = 0;
  delete socket;
  return aErrNone;
}

}  // namespace

extern "C" {

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream) {
  return aStream_CreateSocketWithin(address, port, aSTREAM_SOCKET_CONNECT_MS, stream);
}

aErr aStream_CreateSocketWithin(uint32_t address, uint16_t port, uint32_t connectTimeoutMs, aStream** stream) {
  if (stream == nullptr) return aErrParam;
  *stream = nullptr;
  SocketStream* socket = new (std::nothrow) SocketStream;
  if (socket == nullptr) return aErrResource;
  socket->port = port;
  if (connectTimeoutMs != 0) socket->connectWaitMs = static_cast<int>(std::min<uint32_t>(connectTimeoutMs, INT_MAX));
  socket->address.sin_family = AF_INET;
  socket->address.sin_port = htons(port);
  socket->address.sin_addr.s_addr = address;  // already in network order
  socket->magic = kSocketMagic;
  aErr err;
  {
    std::lock_guard<std::mutex> lock(socket->lock);
    err = Reset(socket);
  }
  aStream* made = nullptr;
  if (err == aErrNone) made = aStream_Create(SocketGet, SocketPut, SocketWrite, SocketDelete, socket);
  if (made == nullptr) {
    SocketDelete(socket);
    return aErrResource;
  }
  *stream = made;
  return aErrNone;
}

}  // extern "C"
