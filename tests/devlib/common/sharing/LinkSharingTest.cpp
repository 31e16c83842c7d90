// The link-sharing server over a vdev program's TCP link: raw ZeroMQ clients check the frames and
// their routing, client links and linkshare client processes check the whole path.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devlib/Link.h"
#include "devlib/common/aLink.h"
#include "devlib/common/aPacket.h"
#include "devlib/common/aServer.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vdevtest::VdevProcess;
using vdevtest::VdevStats;

constexpr uint8_t kModule = 6;
constexpr uint8_t kEcho = 23;

uint32_t Loopback() {
  return htonl(INADDR_LOOPBACK);
}

Bytes Echo(uint8_t client, uint8_t sequence) {
  return {kModule, 3, kEcho, client, sequence};
}

// A raw client of the server: one DEALER socket, frames as they are on the wire.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(zsock_new_dealer(nullptr)) {
    if (socket_ != nullptr) {
      zsock_set_linger(socket_, 0);
      zsock_connect(socket_, "tcp://127.0.0.1:%u", unsigned{port});
    }
  }
  ~RawClient() { zsock_destroy(&socket_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return socket_ != nullptr; }
  bool Send(const Bytes& frame) {
    zframe_t* f = zframe_new(frame.data(), frame.size());
    if (zframe_send(&f, socket_, 0) == 0) return true;
    zframe_destroy(&f);
    return false;
  }
  std::optional<Bytes> Receive(int timeoutMs = 5000) {
    zsock_set_rcvtimeo(socket_, timeoutMs);
    zframe_t* frame = zframe_recv(socket_);
    if (frame == nullptr) return std::nullopt;
    Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
    zframe_destroy(&frame);
    return bytes;
  }

 private:
  zsock_t* socket_;
};

// A ZeroMQ DEALER peer spoken by hand (ZMTP 3.0, NULL security) over a plain TCP socket, for frame
// headers no ZeroMQ socket would send: a frame announced larger than anything it then sends.
class ZmtpPeer {
 public:
  ZmtpPeer() = default;
  ~ZmtpPeer() {
    if (fd_ >= 0) close(fd_);
  }
  ZmtpPeer(const ZmtpPeer&) = delete;
  ZmtpPeer& operator=(const ZmtpPeer&) = delete;

  const std::string& error() const { return error_; }

  bool Connect(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = Loopback();
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return Fail("connect");
    }
    // Greeting: signature, version 3.0, mechanism NULL, not the server, filler.
    Bytes greeting(64, 0);
    greeting[0] = 0xFF;
    greeting[9] = 0x7F;
    greeting[10] = 3;
    std::memcpy(greeting.data() + 12, "NULL", 4);
    if (!SendBytes(greeting)) return Fail("greeting");
    Bytes theirs;
    if (!Read(64, &theirs) || theirs[0] != 0xFF || theirs[9] != 0x7F) return Fail("their greeting");
    // READY with the property Socket-Type = DEALER.
    Bytes ready = {0x04, 0, 5, 'R', 'E', 'A', 'D', 'Y', 11};
    for (char ch : std::string("Socket-Type")) ready.push_back(static_cast<uint8_t>(ch));
    ready.insert(ready.end(), {0, 0, 0, 6});
    for (char ch : std::string("DEALER")) ready.push_back(static_cast<uint8_t>(ch));
    ready[1] = static_cast<uint8_t>(ready.size() - 2);
    if (!SendBytes(ready)) return Fail("ready");
    Bytes command;
    if (!ReadFrame(&command, nullptr) || command.size() < 6 || std::memcmp(command.data() + 1, "READY", 5) != 0) {
      return Fail("their ready");
    }
    return true;
  }
  bool SendFrame(const Bytes& frame) {
    Bytes wire = {0x00, static_cast<uint8_t>(frame.size())};
    wire.insert(wire.end(), frame.begin(), frame.end());
    return frame.size() < 256 && SendBytes(wire);
  }
  // A long frame's header, announcing size bytes.
  bool SendFrameHeader(uint64_t size) {
    Bytes header = {0x02};
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<uint8_t>(size >> shift));
    return SendBytes(header);
  }
  bool SendBytes(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The next message frame (commands are skipped), or nullopt.
  std::optional<Bytes> ReceiveFrame() {
    for (;;) {
      Bytes frame;
      bool isCommand = false;
      if (!ReadFrame(&frame, &isCommand)) return std::nullopt;
      if (!isCommand) return frame;
    }
  }
  // Whether the server closes the connection within the time: whatever it still sends is read and
  // passed over.
  bool ClosedByServer(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd item{fd_, POLLIN, 0};
      if (poll(&item, 1, static_cast<int>(left)) <= 0) return false;
      uint8_t buffer[256];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool Fail(const char* what) {
    error_ = std::string(what) + ": " + std::strerror(errno);
    return false;
  }
  bool Read(size_t size, Bytes* bytes) {
    bytes->assign(size, 0);
    size_t done = 0;
    while (done < size) {
      pollfd item{fd_, POLLIN, 0};
      if (poll(&item, 1, 5000) <= 0) return false;
      const ssize_t n = recv(fd_, bytes->data() + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool ReadFrame(Bytes* frame, bool* isCommand) {
    Bytes flags;
    if (!Read(1, &flags)) return false;
    if (isCommand != nullptr) *isCommand = (flags[0] & 0x04) != 0;
    Bytes size;
    uint64_t length = 0;
    if ((flags[0] & 0x02) != 0) {
      if (!Read(8, &size)) return false;
      for (uint8_t byte : size) length = (length << 8) | byte;
    } else {
      if (!Read(1, &size)) return false;
      length = size[0];
    }
    return length <= 65536 && Read(static_cast<size_t>(length), frame);
  }

  int fd_ = -1;
  std::string error_;
};

// A vdev program on TCP loopback, its link in this process and a server sharing it.
class SharedDevice : public testing::Test {
 protected:
  void Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--tcp", "127.0.0.1:0"});
    device_ = std::make_unique<VdevProcess>(args);
    ASSERT_TRUE(device_->started()) << device_->line();
    const uint32_t served = aLink_CreateTCPIP(Loopback(), device_->Port());
    ASSERT_NE(served, 0u);
    uint32_t interface = 0;
    client_ = aLink_ShareLink(served, &port_, &interface, 1);
    ASSERT_NE(client_, 0u);
    EXPECT_EQ(interface, Loopback());
    EXPECT_NE(port_, 0);
  }
  void TearDown() override {
    if (client_ != 0) {
      EXPECT_EQ(aLink_Destroy(&client_), aErrNone);
    }
  }
  // Ends the server and the device; the device's counters.
  VdevStats StopAll() {
    if (client_ != 0) aLink_Destroy(&client_);
    device_->Stop();
    VdevStats stats;
    EXPECT_TRUE(device_->Stats(&stats)) << device_->stderrText();
    return stats;
  }

  std::unique_ptr<VdevProcess> device_;
  uint32_t client_ = 0;
  uint16_t port_ = 0;
};

TEST_F(SharedDevice, EachClientGetsItsOwnRepliesInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient a(port_), b(port_), c(port_);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // Interleaved and without waiting: the server queues them and routes each reply back.
  for (uint8_t round = 0; round < 20; ++round) {
    ASSERT_TRUE(a.Send(Echo('a', round)));
    ASSERT_TRUE(b.Send(Echo('b', round)));
    ASSERT_TRUE(a.Send(Echo('a', static_cast<uint8_t>(round + 100))));
    ASSERT_TRUE(c.Send(Echo('c', round)));
  }
  for (uint8_t round = 0; round < 20; ++round) {
    EXPECT_EQ(a.Receive(), Echo('a', round));
    EXPECT_EQ(a.Receive(), Echo('a', static_cast<uint8_t>(round + 100)));
    EXPECT_EQ(b.Receive(), Echo('b', round));
    EXPECT_EQ(c.Receive(), Echo('c', round));
  }
  EXPECT_FALSE(a.Receive(200).has_value());
}

TEST_F(SharedDevice, OneDataByteRepliesAndReplyGroupsReachTheirClient) {
  // A name of 60 bytes comes back in three packets, the first two full with the continue bit.
  const std::string name(60, 'n');
  ASSERT_NO_FATAL_FAILURE(Start({"--name", name}));
  RawClient a(port_), b(port_);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.Send({kModule, 1, kEcho}));         // its answer is a 3-byte frame
  ASSERT_TRUE(b.Send({kModule, 3, 3, 0x60, 0x20}));  // get the name (system option 32)
  ASSERT_TRUE(a.Send(Echo('a', 1)));
  EXPECT_EQ(a.Receive(), (Bytes{kModule, 1, kEcho}));
  EXPECT_EQ(a.Receive(), Echo('a', 1));
  std::string got;
  for (int packet = 0; packet < 3; ++packet) {
    auto reply = b.Receive();
    ASSERT_TRUE(reply.has_value()) << "packet " << packet;
    ASSERT_GE(reply->size(), 6u);
    ASSERT_EQ(reply->size(), size_t{(*reply)[1]} + 2);
    got.append(reply->begin() + 5, reply->end() - 1);
    EXPECT_EQ(reply->back() & 0x7F, packet);
  }
  EXPECT_EQ(got, name);
}

TEST_F(SharedDevice, MalformedFramesAreDropped) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient a(port_);
  ASSERT_TRUE(a.ok());
  const std::vector<Bytes> bad = {
      {kModule},                        // no data size
      {kModule, 5, kEcho, 1},           // shorter than its data size
      {kModule, 1, kEcho, 1, 2},        // longer than its data size
      Bytes(31, 0x1D),                  // data size 29
  };
  for (const Bytes& frame : bad) ASSERT_TRUE(a.Send(frame));
  ASSERT_TRUE(a.Send(Echo('a', 7)));
  EXPECT_EQ(a.Receive(), Echo('a', 7));
  EXPECT_FALSE(a.Receive(300).has_value());
}

TEST_F(SharedDevice, ForceRoutePacketNeverReachesTheDevice) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient a(port_);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a.Send({0xAF, 1, 0}));
  ASSERT_TRUE(a.Send({0xAF, 1, 1}));
  ASSERT_TRUE(a.Send(Echo('a', 1)));
  EXPECT_EQ(a.Receive(), Echo('a', 1));
  // Only the served link's own start and stop.
  EXPECT_EQ(StopAll().routePackets, 2u);
}

TEST_F(SharedDevice, StreamBundlesReachOnlyStreamingClients) {
  ASSERT_NO_FATAL_FAILURE(Start({"--heartbeat-ms", "20", "--stream-ms", "5"}));
  RawClient streaming(port_), quiet(port_);
  ASSERT_TRUE(streaming.ok() && quiet.ok());
  // Enable streams of system option 8 (the model).
  ASSERT_TRUE(streaming.Send({kModule, 7, 93, 0x81, 0x20, kModule, 3, 8, 0}));
  ASSERT_TRUE(quiet.Send(Echo('q', 1)));
  EXPECT_EQ(streaming.Receive(), (Bytes{kModule, 3, 93, 0xC1, 0}));
  EXPECT_EQ(quiet.Receive(), Echo('q', 1));
  int bundles = 0;
  size_t samples = 0;
  while (bundles < 3) {
    auto frame = streaming.Receive();
    ASSERT_TRUE(frame.has_value()) << "after " << bundles << " bundles";
    ++bundles;
    for (size_t at = 0; at < frame->size();) {
      ASSERT_LE(at + 2, frame->size());
      const size_t size = (*frame)[at + 1];
      ASSERT_LE(at + 2 + size, frame->size());
      ASSERT_GE(size, 4u);
      EXPECT_EQ((*frame)[at + 2], 3);
      EXPECT_EQ((*frame)[at + 4] & 0x40, 0x40);  // a stream sample
      ++samples;
      at += 2 + size;
    }
  }
  EXPECT_GE(samples, 3u);
  EXPECT_FALSE(quiet.Receive(300).has_value());
  // The device still answers requests between the samples.
  ASSERT_TRUE(quiet.Send(Echo('q', 2)));
  EXPECT_EQ(quiet.Receive(), Echo('q', 2));
}

// A set of the name (system option 32) as a byte payload of three packets.
std::vector<Bytes> NameSet(const std::string& name) {
  std::vector<Bytes> packets;
  uint8_t sequence = 0;
  for (size_t at = 0; at < name.size(); at += 24, ++sequence) {
    const size_t n = std::min<size_t>(24, name.size() - at);
    const bool more = at + n < name.size();
    Bytes p = {kModule, static_cast<uint8_t>(n + 4), 3, 0xA0, 0x20};
    p.insert(p.end(), name.begin() + long(at), name.begin() + long(at + n));
    p.push_back(static_cast<uint8_t>(sequence | (more ? 0x80 : 0)));
    packets.push_back(p);
  }
  return packets;
}

TEST_F(SharedDevice, ByteTransferGoesOutInOneBurstWithOneReply) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient writer(port_), other(port_);
  ASSERT_TRUE(writer.ok() && other.ok());
  const std::string name = "a name long enough for three packets: 53 bytes total";
  const auto packets = NameSet(name);
  ASSERT_EQ(packets.size(), 3u);
  ASSERT_TRUE(writer.Send(packets[0]));
  ASSERT_TRUE(writer.Send(packets[1]));
  // Held back: nothing of the transfer reached the device, so the other client is answered first
  // and the writer gets nothing yet.
  ASSERT_TRUE(other.Send(Echo('o', 1)));
  EXPECT_EQ(other.Receive(), Echo('o', 1));
  EXPECT_FALSE(writer.Receive(300).has_value());
  ASSERT_TRUE(writer.Send(packets[2]));
  EXPECT_EQ(writer.Receive(), (Bytes{kModule, 3, 3, 0xE0, 0}));
  EXPECT_FALSE(writer.Receive(300).has_value());
  // The device took the whole name.
  ASSERT_TRUE(other.Send({kModule, 3, 3, 0x60, 0x20}));
  std::string got;
  for (int packet = 0; packet < 3; ++packet) {
    auto reply = other.Receive();
    ASSERT_TRUE(reply.has_value());
    ASSERT_GE(reply->size(), 6u);
    got.append(reply->begin() + 5, reply->end() - 1);
  }
  EXPECT_EQ(got, name);
  // The server's own serial number and model queries when it started, the set (counted once) and
  // the get.
  EXPECT_EQ(StopAll().entityRequests, 4u);
}

TEST_F(SharedDevice, TransferOutOfSequenceIsDropped) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient writer(port_);
  ASSERT_TRUE(writer.ok());
  auto packets = NameSet(std::string(53, 'x'));
  packets[1].back() = 0x85;  // sequence 5 instead of 1
  for (const Bytes& p : packets) ASSERT_TRUE(writer.Send(p));
  ASSERT_TRUE(writer.Send(Echo('w', 1)));
  EXPECT_EQ(writer.Receive(), Echo('w', 1));
  EXPECT_FALSE(writer.Receive(300).has_value());
  EXPECT_EQ(StopAll().entityRequests, 2u);  // the server's own serial number and model queries only
}

TEST_F(SharedDevice, LostReplyDropsOnlyItsRoute) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient silent(port_), other(port_);
  ASSERT_TRUE(silent.ok() && other.ok());
  // Command 9 carries no entity message: the device never answers it.
  ASSERT_TRUE(silent.Send({kModule, 1, 9}));
  ASSERT_TRUE(other.Send(Echo('o', 1)));
  ASSERT_TRUE(silent.Send(Echo('s', 1)));
  EXPECT_EQ(other.Receive(5000), Echo('o', 1));
  EXPECT_EQ(silent.Receive(5000), Echo('s', 1));
  EXPECT_FALSE(silent.Receive(200).has_value());
  EXPECT_FALSE(other.Receive(200).has_value());
}

TEST_F(SharedDevice, UnansweredTransferPacketOutsideAPoolTakesNoRoute) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient stray(port_), other(port_);
  ASSERT_TRUE(stray.ok() && other.ok());
  // A full byte-payload packet with more to come, but sequence 3: not pooled, passed on, and the
  // device waits for the rest, so it never answers. It must not take the next reply.
  Bytes packet = NameSet(std::string(53, 's'))[0];
  packet.back() = 0x83;
  ASSERT_TRUE(stray.Send(packet));
  ASSERT_TRUE(other.Send(Echo('o', 1)));
  EXPECT_EQ(other.Receive(), Echo('o', 1));
  EXPECT_FALSE(stray.Receive(300).has_value());
}

TEST_F(SharedDevice, ClientLinksAndTheObjectLayerShareTheDevice) {
  ASSERT_NO_FATAL_FAILURE(Start());
  uint32_t second = aLink_CreateClient(Loopback(), port_, 0);
  ASSERT_NE(second, 0u);
  uint32_t shared = aLink_CreateClient(Loopback(), port_, second);  // a reference adds a use
  EXPECT_EQ(shared, second);
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(second, kModule, &model), aErrNone);
  EXPECT_EQ(model, 4);
  EXPECT_EQ(_aLink_GetModel(client_, kModule, &model), aErrNone);
  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(_aLink_GetModel(shared, kModule, &model), aErrNone);  // one use left
  const uint32_t number = shared;
  EXPECT_EQ(aLink_Destroy(&shared), aErrNone);
  EXPECT_EQ(aLink_GetStatus(number), static_cast<uint32_t>(aLinkStatusInvalidStream));  // ended

  using Halvorix::Corvantis::Link;
  linkSpec spec{};
  spec.type = VELNET;
  spec.t.ip.ipAddress = Loopback();
  spec.t.ip.ipPort = port_;
  Link link(spec, "velnet");
  ASSERT_EQ(link.connect(), aErrNone);
  EXPECT_TRUE(link.isConnected());
  const uint8_t payload[] = {'v', 'n'};
  ASSERT_EQ(link.sendPacket(kModule, kEcho, sizeof payload, payload), aErrNone);
  const uint8_t match[] = {kEcho};
  uint8_t length = sizeof match;
  uint8_t buffer[aPACKET_MAX_DATA] = {};
  ASSERT_EQ(link.receivePacket(kModule, match, &length, buffer), aErrNone);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(buffer[2], 'n');
  EXPECT_EQ(link.disconnect(), aErrNone);
}

TEST_F(SharedDevice, LastClientEndsTheServedLink) {
  ASSERT_NO_FATAL_FAILURE(Start());
  uint32_t second = aLink_CreateClient(Loopback(), port_, 0);
  ASSERT_NE(second, 0u);
  ASSERT_EQ(aLink_Destroy(&client_), aErrNone);
  // Another client does not keep the served link: it belongs to the link made with the server.
  EXPECT_EQ(sLookupEntryByIdentifier(Loopback(), device_->Port(), TCPIP), nullptr);
  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(StopAll().routePackets, 2u);  // the served link's start and stop
}

// A byte-payload set that the device answers 2.5 s late: its wait has run out by then, and the late
// reply answers nothing asked later.
TEST_F(SharedDevice, LateReplyReachesNobodyAndLaterRepliesStayWithTheirRequesters) {
  ASSERT_NO_FATAL_FAILURE(Start({"--fault", "slow-bytes-ack=2500"}));
  RawClient writer(port_), a(port_), b(port_);
  ASSERT_TRUE(writer.ok() && a.ok() && b.ok());
  for (const Bytes& p : NameSet(std::string(53, 'L'))) ASSERT_TRUE(writer.Send(p));
  const auto sent = std::chrono::steady_clock::now();
  // Requests one after another from two clients, from before the late reply until well after it.
  unsigned round = 0;
  unsigned afterLate = 0;
  while (afterLate < 200) {
    const uint8_t n = static_cast<uint8_t>(round++);
    ASSERT_TRUE(a.Send(Echo('a', n)));
    ASSERT_TRUE(b.Send(Echo('b', n)));
    ASSERT_EQ(a.Receive(1000), Echo('a', n)) << "round " << round;
    ASSERT_EQ(b.Receive(1000), Echo('b', n)) << "round " << round;
    if (std::chrono::steady_clock::now() - sent > std::chrono::milliseconds(3000)) ++afterLate;
  }
  // The set's reply went to nobody, the writer included (its wait ran out at the server).
  EXPECT_FALSE(writer.Receive(300).has_value());
  EXPECT_FALSE(a.Receive(0).has_value());
  EXPECT_FALSE(b.Receive(0).has_value());
  // A client link through the server is answered as usual.
  uint32_t link = aLink_CreateClient(Loopback(), port_, 0);
  ASSERT_NE(link, 0u);
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(link, kModule, &model), aErrNone);
  EXPECT_EQ(model, 4);
  EXPECT_EQ(aLink_Destroy(&link), aErrNone);
  VdevStats stats = StopAll();
  EXPECT_EQ(stats.faultsPlayed, 1u);  // the late reply was sent
}

// One client's requests that the device never answers, or a flood of them, hold another client's
// request for at most the documented bound: 500 ms for each other client with requests waiting.
// The honest client waits no longer than the library's own reply wait (1000 ms).
TEST_F(SharedDevice, HostileRequestsHoldOtherClientsAtMostTheBound) {
  struct Case {
    const char* name;
    Bytes request;
    int count;
    bool otherModuleEachTime;  // never the same request twice: none is known to go unanswered
  };
  const Case cases[] = {
      {"a module address that does not exist", {0x22, 3, kEcho, 'h', 0}, 20, false},
      {"a command the device never answers", {kModule, 1, 9}, 20, false},
      {"a flood of echo requests", Echo('h', 0), 20000, false},
      {"every time another module that does not exist", {0x22, 1, 9}, 20, true},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient hostile(port_), honest(port_);
    ASSERT_TRUE(hostile.ok() && honest.ok());
    for (int i = 0; i < c.count; ++i) {
      Bytes request = c.request;
      if (c.otherModuleEachTime) request[0] = static_cast<uint8_t>(0x22 + 2 * i);
      ASSERT_TRUE(hostile.Send(request));
    }
    for (uint8_t n = 0; n < 10; ++n) {
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(honest.Send(Echo('o', n)));
      ASSERT_EQ(honest.Receive(1000), Echo('o', n)) << "request " << int(n);
      const auto waited = std::chrono::steady_clock::now() - sent;
      EXPECT_LT(waited, std::chrono::milliseconds(1000)) << "request " << int(n);
    }
    // The hostile client gets what the device answered to it, and only that.
    for (auto reply = hostile.Receive(200); reply.has_value(); reply = hostile.Receive(200)) {
      ASSERT_FALSE(c.otherModuleEachTime);
      ASSERT_EQ(*reply, c.request);
    }
  }
}

// A peer that announces a frame larger than any the server takes is disconnected before the server
// holds any of it; the server goes on serving the others.
TEST_F(SharedDevice, OversizedFramesAreRefusedAndTheServerGoesOn) {
  struct Case {
    const char* name;
    uint64_t announced;
    size_t sent;
  };
  const Case cases[] = {
      {"just above the limit, sent whole", 8193, 8193},
      {"3 GiB announced", 3ull << 30, 4096},
      {"2^40 bytes announced", 1ull << 40, 0},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient honest(port_);
  ASSERT_TRUE(honest.ok());
  uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZmtpPeer peer;
    ASSERT_TRUE(peer.Connect(port_)) << peer.error();
    // The peer is a client like any other until it breaks the limit.
    ASSERT_TRUE(peer.SendFrame(Echo('z', 1)));
    ASSERT_EQ(peer.ReceiveFrame(), Echo('z', 1));
    ASSERT_TRUE(peer.SendFrameHeader(c.announced));
    peer.SendBytes(Bytes(c.sent, 0x5A));  // the server may have closed the connection already
    EXPECT_TRUE(peer.ClosedByServer(5000));
    ASSERT_TRUE(honest.Send(Echo('o', n)));
    EXPECT_EQ(honest.Receive(), Echo('o', n));
    ++n;
  }
}

TEST_F(SharedDevice, ThirtyTwoClientsAtOnceNothingMisrouted) {
  constexpr int kClients = 32;
  constexpr int kRequests = 50;
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->ok());
  }
  // Every client's requests are in before any reply is read.
  for (int r = 0; r < kRequests; ++r) {
    for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i]->Send(Echo(static_cast<uint8_t>(i), uint8_t(r))));
  }
  int misrouted = 0;
  int lost = 0;
  for (int i = 0; i < kClients; ++i) {
    for (int r = 0; r < kRequests; ++r) {
      auto reply = clients[i]->Receive();
      if (!reply.has_value()) {
        ++lost;
        break;
      }
      if (*reply != Echo(static_cast<uint8_t>(i), uint8_t(r))) ++misrouted;
    }
  }
  EXPECT_EQ(misrouted, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(StopAll().echoRequests, unsigned{kClients * kRequests});
}

TEST(LinkSharing, RefusalsWithoutAServer) {
  aStream* stream = nullptr;
  EXPECT_EQ(aStream_CreateClient(Loopback(), 1, nullptr), aErrParam);
  EXPECT_EQ(aStream_CreateClient(Loopback(), 1, &stream), aErrConnection);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(aLink_CreateClient(Loopback(), 1, 0), 0u);
  EXPECT_EQ(aLink_CreateClient(Loopback(), 1, 0xFFFFFF), 0u);
  uint16_t port = 0;
  uint32_t interface = 0;
  EXPECT_EQ(aLink_CreateServer(0x12345678, nullptr, &interface, 1), 0u);
  EXPECT_EQ(aLink_CreateServer(0x12345678, &port, nullptr, 1), 0u);
  EXPECT_EQ(aServer_Create(0xFFFFFF, 0, 1), nullptr);
  EXPECT_EQ(aServer_Start(nullptr), aErrParam);
  EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
  EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
}

}  // namespace
