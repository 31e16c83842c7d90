// Socket streams against real TCP listeners on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devlib/common/aStream.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

uint32_t Loopback() {
  return htonl(INADDR_LOOPBACK);
}

// A listening socket on 127.0.0.1 with a port of the system's choosing.
class Listener {
 public:
  // The address is zeroed, so its port is 0 and the system picks one, which getsockname reads back
  // into port_. A positive receiveBuffer sets SO_RCVBUF on the listening socket before bind.
  explicit Listener(int backlog = 8, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = Loopback();
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(fd_, backlog), 0);
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    // Descriptors given up through Reset are stored as -1 and skipped here.
    for (int fd : accepted_) {
      if (fd >= 0) close(fd);
    }
    Close();
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    // Setting fd_ to -1 makes a second Close, or the destructor after an early Close, do nothing.
    fd_ = -1;
  }
  uint16_t port() const { return port_; }
  // The next connection, or -1 when none came within the time-out. The listener closes it.
  int Accept(int timeoutMs = 3000) {
    struct pollfd wait = {fd_, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) != 1) return -1;
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }
  // Closes an accepted connection with a reset instead of the orderly shutdown.
  void Reset(int fd) {
    // Linger on with a zero time makes close send a reset and drop any unsent data.
    struct linger linger = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
    for (int& owned : accepted_) {
      // Ownership is released before closing, so the destructor cannot close a later descriptor
      // that reused the same number.
      if (owned == fd) owned = -1;
    }
    close(fd);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// Reads until n bytes arrived or the time runs out, retrying on aErrNotReady.
aErr ReadSome(aStream* stream, std::string* out, size_t n, int timeoutMs = 3000) {
  // The time-out is measured from the first call and checked only on aErrNotReady, so a steady
  // flow of bytes is never cut off. Any other error returns at once, and bytes already read stay
  // in *out.
  Clock::time_point start = Clock::now();
  while (out->size() < n) {
    uint8_t byte;
    aErr err = aStream_Read(stream, &byte, 1);
    if (err == aErrNone) {
      out->push_back(static_cast<char>(byte));
    } else if (err != aErrNotReady || MsSince(start) > timeoutMs) {
      return err;
    }
  }
  return aErrNone;
}

// Reads up to n bytes from a raw socket, waiting at most 3 s for each chunk, and returns whatever
// arrived.
std::string Receive(int fd, size_t n) {
  std::string got;
  while (got.size() < n) {
    char buffer[256];
    struct pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 3000) != 1) break;
    ssize_t r = recv(fd, buffer, std::min(sizeof(buffer), n - got.size()), 0);
    if (r <= 0) break;
    got.append(buffer, static_cast<size_t>(r));
  }
  return got;
}

struct StreamCloser {
  void operator()(aStream* stream) const { aStream_Destroy(&stream); }
};
using StreamHandle = std::unique_ptr<aStream, StreamCloser>;

StreamHandle Connect(uint16_t port) {
  aStream* stream = nullptr;
  // On failure the expectation is recorded and an empty handle comes back; each caller asserts it
  // is non-null.
  EXPECT_EQ(aStream_CreateSocket(Loopback(), port, &stream), aErrNone);
  return StreamHandle(stream);
}

TEST(SocketStream, BytesFlowBothWays) {
  Listener listener;
  StreamHandle stream = Connect(listener.port());
  ASSERT_NE(stream, nullptr);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  ASSERT_EQ(send(peer, "hello", 5, 0), 5);
  std::string got;
  EXPECT_EQ(ReadSome(stream.get(), &got, 5), aErrNone);
  EXPECT_EQ(got, "hello");

  // A one-byte write and a four-byte write, so both sizes reach the peer as one "world".
  EXPECT_EQ(aStream_Write(stream.get(), "w", 1), aErrNone);
  EXPECT_EQ(aStream_Write(stream.get(), "orld", 4), aErrNone);
  EXPECT_EQ(Receive(peer, 5), "world");
}

TEST(SocketStream, LargeBurstArrivesWholeAndInOrder) {
  Listener listener;
  StreamHandle stream = Connect(listener.port());
  ASSERT_NE(stream, nullptr);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  std::string sent;
  // Each byte depends on its position, so a dropped or reordered byte changes the comparison.
  for (int i = 0; i < 5000; ++i) sent.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
  ASSERT_EQ(send(peer, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  std::string got;
  EXPECT_EQ(ReadSome(stream.get(), &got, sent.size()), aErrNone);
  EXPECT_EQ(got, sent);
}

TEST(SocketStream, BytesOfAResetConnectionAreNotHandedOutAfterReconnecting) {
  Listener listener;
  StreamHandle stream = Connect(listener.port());
  ASSERT_NE(stream, nullptr);
  int first = listener.Accept();
  ASSERT_GE(first, 0);
  ASSERT_EQ(send(first, "abc", 3, 0), 3);
  std::string got;
  ASSERT_EQ(ReadSome(stream.get(), &got, 1), aErrNone);
  ASSERT_EQ(got, "a");
  // The connection goes; the write side makes a new one before "bc" was read.
  listener.Reset(first);
  // Gives the reset time to reach the stream's socket before the write runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(aStream_Write(stream.get(), "x", 1), aErrNone);
  int second = listener.Accept();
  ASSERT_GE(second, 0);
  ASSERT_EQ(send(second, "Z", 1, 0), 1);
  got.clear();
  EXPECT_EQ(ReadSome(stream.get(), &got, 1), aErrNone);
  // The peer sent "bc" on the first connection and then "Z" on the second; getting "Z" shows the
  // unread "bc" was thrown away at reconnection.
  EXPECT_EQ(got, "Z");
}

TEST(SocketStream, IdleReadWaitsBrieflyThenIsNotReady) {
  Listener listener;
  StreamHandle stream = Connect(listener.port());
  ASSERT_NE(stream, nullptr);
  ASSERT_GE(listener.Accept(), 0);
  // Each read waits up to about 100 ms for a byte instead of returning at once: five take a while.
  Clock::time_point start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    uint8_t byte;
    EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNotReady);
  }
  // 400 ms rather than 500 leaves slack for timer rounding across the five reads.
  EXPECT_GE(MsSince(start), 400);
}

TEST(SocketStream, OrderlyCloseByThePeerIsAnInputOutputError) {
  Listener listener;
  StreamHandle stream = Connect(listener.port());
  ASSERT_NE(stream, nullptr);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(send(peer, "z", 1, 0), 1);
  // The byte "z" is queued ahead of the orderly close, so it must still arrive before the close is
  // reported.
  shutdown(peer, SHUT_RDWR);
  std::string got;
  EXPECT_EQ(ReadSome(stream.get(), &got, 1), aErrNone);
  EXPECT_EQ(got, "z");
  uint8_t byte;
  // The close keeps being reported as aErrIO on each later read.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrIO);
}

TEST(SocketStream, ResetConnectionIsReconnectedOnTheSpot) {
  Listener listener;
  StreamHandle stream = Connect(listener.port());
  ASSERT_NE(stream, nullptr);
  int first = listener.Accept();
  ASSERT_GE(first, 0);
  listener.Reset(first);

  // The read that meets the reset reconnects; the listener sees the new connection.
  uint8_t byte;
  aErr err = aStream_Read(stream.get(), &byte, 1);
  // Either result is accepted, since a byte may or may not be ready right after reconnecting. On a
  // mismatch the error text is printed.
  EXPECT_TRUE(err == aErrNotReady || err == aErrNone) << aError_GetErrorText(err);
  // The second accept is what shows the read itself opened a new connection.
  int second = listener.Accept();
  ASSERT_GE(second, 0);
  ASSERT_EQ(send(second, "Z", 1, 0), 1);
  std::string got;
  EXPECT_EQ(ReadSome(stream.get(), &got, 1), aErrNone);
  EXPECT_EQ(got, "Z");
  EXPECT_EQ(aStream_Write(stream.get(), "ok", 2), aErrNone);
  EXPECT_EQ(Receive(second, 2), "ok");
}

TEST(SocketStream, WriteAfterResetReconnectsAndDelivers) {
  Listener listener;
  StreamHandle stream = Connect(listener.port());
  ASSERT_NE(stream, nullptr);
  int first = listener.Accept();
  ASSERT_GE(first, 0);
  listener.Reset(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the reset arrive
  // The write that meets the reset has to reconnect and send all five bytes on the new connection.
  EXPECT_EQ(aStream_Write(stream.get(), "again", 5), aErrNone);
  int second = listener.Accept();
  ASSERT_GE(second, 0);
  EXPECT_EQ(Receive(second, 5), "again");
}

TEST(SocketStream, RefusedConnectionMakesNoStream) {
  uint16_t port;
  {
    Listener gone;
    // The listener is destroyed here, so connecting to its port is refused.
    port = gone.port();
  }
  aStream* stream = reinterpret_cast<aStream*>(&port);
  EXPECT_EQ(aStream_CreateSocket(Loopback(), port, &stream), aErrResource);
  EXPECT_EQ(stream, nullptr);
  // A null output is refused with aErrParam by both create functions.
  EXPECT_EQ(aStream_CreateSocket(Loopback(), port, nullptr), aErrParam);
  EXPECT_EQ(aStream_CreateSocketWithin(Loopback(), port, 300, nullptr), aErrParam);
}

TEST(SocketStream, ConnectThatGetsNoAnswerGivesUpInsteadOfHanging) {
  struct Case {
    uint32_t boundMs;   // 0: aStream_CreateSocket and its default bound
    long long limitMs;  // the give-up comes well before this
  };
  // With a bound of 0 the default create call must give up within 15 s. With 300 ms the bounded
  // call must give up before aSTREAM_SOCKET_CONNECT_MS.
  const Case cases[] = {{0, 15000}, {300, aSTREAM_SOCKET_CONNECT_MS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boundMs);
    // A listener whose accept queue is full drops further connection requests unanswered.
    Listener listener(0);
    // The filler connection is kept open for the whole case to take up the listener's queue.
    StreamHandle filler = Connect(listener.port());
    ASSERT_NE(filler, nullptr);
    Clock::time_point start = Clock::now();
    aStream* stream = nullptr;
    EXPECT_EQ(c.boundMs == 0 ? aStream_CreateSocket(Loopback(), listener.port(), &stream)
                             : aStream_CreateSocketWithin(Loopback(), listener.port(), c.boundMs, &stream),
              aErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_LT(MsSince(start), c.limitMs);
  }
}

TEST(SocketStream, WriteToAPeerThatNeverReadsEndsBusy) {
  // The small receive buffer on the listener, a peer that never reads and a 32 MiB block together
  // make the write run out of room.
  Listener listener(8, 4096);
  StreamHandle stream = Connect(listener.port());
  ASSERT_NE(stream, nullptr);
  ASSERT_GE(listener.Accept(), 0);
  std::string block(32 << 20, 'b');
  Clock::time_point start = Clock::now();
  EXPECT_EQ(aStream_Write(stream.get(), block.data(), block.size()), aErrBusy);
  // Ten attempts 60 ms apart: the write gives up after about 600 ms rather than blocking.
  EXPECT_GE(MsSince(start), 500);
}

// One stream is shared by a reader thread and the main thread's writes. When the peer resets the
// first connection, both sides meet the failure, yet the peer must see exactly two connections in
// all.
TEST(SocketStream, ReaderAndWriterThreadsShareOneReconnection) {
  Listener listener;
  StreamHandle stream = Connect(listener.port());
  ASSERT_NE(stream, nullptr);
  std::atomic<int> connections{0};
  std::atomic<bool> stop{false};
  // The peer resets the first connection after 100 bytes and echoes everything on the next ones.
  std::thread peer([&] {
    // The first connection is reset after 100 bytes, that is after ten of the ten-byte writes
    // below.
    int first = listener.Accept();
    if (first < 0) return;
    ++connections;
    Receive(first, 100);
    listener.Reset(first);
    while (!stop) {
      // A 100 ms accept timeout and a 50 ms poll keep both loops checking stop, so join below
      // returns soon after stop is set.
      int next = listener.Accept(100);
      if (next < 0) continue;
      ++connections;
      char buffer[512];
      while (!stop) {
        struct pollfd wait = {next, POLLIN, 0};
        if (poll(&wait, 1, 50) != 1) continue;
        ssize_t r = recv(next, buffer, sizeof(buffer), 0);
        if (r <= 0) break;
        // MSG_NOSIGNAL keeps a send on a closed connection from raising SIGPIPE in the test
        // process.
        send(next, buffer, static_cast<size_t>(r), MSG_NOSIGNAL);
      }
    }
  });

  std::mutex lock;
  std::string echoed;
  std::thread reader([&] {
    while (!stop) {
      uint8_t byte;
      // The reader polls without sleeping; echoed bytes are appended under the lock because the
      // main thread reads the string.
      if (aStream_Read(stream.get(), &byte, 1) == aErrNone) {
        std::lock_guard<std::mutex> hold(lock);
        echoed.push_back(static_cast<char>(byte));
      }
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Return values are ignored because writes around the reset may fail before the stream
    // reconnects.
    aStream_Write(stream.get(), "0123456789", 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // After the reset, one new connection carries the traffic both ways.
  EXPECT_EQ(aStream_Write(stream.get(), "PING!", 5), aErrNone);
  Clock::time_point start = Clock::now();
  bool seen = false;
  // Waits up to 5 s for the echo to end in "PING!".
  while (!seen && MsSince(start) < 5000) {
    {
      std::lock_guard<std::mutex> hold(lock);
      seen = echoed.size() >= 5 && echoed.compare(echoed.size() - 5, 5, "PING!") == 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  reader.join();
  peer.join();
  EXPECT_TRUE(seen);
  // Exactly two means the reader and the writer did not each open their own replacement
  // connection.
  EXPECT_EQ(connections.load(), 2);
}

}  // namespace
