// Links over real transports to the virtual device program: TCP loopback and a pseudo-terminal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devlib/common/aLink.h"
#include "tests/devlib/common/engine/LinkThreads.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace enginetest {
namespace {

using vdevtest::VdevProcess;
using vdevtest::VdevStats;

// 127.0.0.1 in network byte order, as the link constructors take it.
uint32_t Loopback() {
  return htonl(INADDR_LOOPBACK);
}

using std::chrono::milliseconds;

template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

struct PacketDeleter {
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

uint8_t IsModelAnswer(const aPacket* packet, const void*) {
  return packet->dataSize == 4 && packet->data[0] == 3 ? 1 : 0;
}

uint8_t IsHeartbeat(const aPacket* packet, const void*) {
  return packet->dataSize == 2 && packet->data[0] == 0 ? 1 : 0;
}

uint8_t Everything(const aPacket*, const void*) {
  return 1;
}

// A TCP relay between a link and the device that can slip bytes into what the link receives.
class TcpProxy {
 public:
  explicit TcpProxy(uint16_t upstream) : upstream_(upstream) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_, 1) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TcpProxy() {
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_, wake_[0], wake_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  uint16_t port() const { return port_; }
  void Inject(const std::vector<uint8_t>& bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
    Wake();
  }

 private:
  void Wake() {
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  }
  static bool Relay(int from, int to) {
    uint8_t chunk[4096];
    const ssize_t got = read(from, chunk, sizeof chunk);
    return got > 0 && send(to, chunk, static_cast<size_t>(got), MSG_NOSIGNAL) == got;
  }
  void Run() {
    pollfd waitAccept[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stop_ && poll(waitAccept, 2, -1) >= 0 && !(waitAccept[0].revents & POLLIN)) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (stop_) return;
    const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    const int device = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(upstream_);
    if (client >= 0 && device >= 0 && connect(device, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      pollfd fds[3] = {{client, POLLIN, 0}, {device, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      while (!stop_ && poll(fds, 3, -1) >= 0) {
        if ((fds[0].revents & (POLLIN | POLLHUP)) && !Relay(client, device)) break;
        if ((fds[1].revents & (POLLIN | POLLHUP)) && !Relay(device, client)) break;
        if (fds[2].revents & POLLIN) {
          char drain[64];
          while (read(wake_[0], drain, sizeof drain) > 0) {
          }
          std::vector<uint8_t> bytes;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes.swap(pending_);
          }
          if (!bytes.empty()) send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
      }
    }
    if (client >= 0) close(client);
    if (device >= 0) close(device);
  }

  uint16_t upstream_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<uint8_t> pending_;  // guarded by mutex_
};

// The kinds of transport every behaviour below is run over.
enum class Transport { kTcp, kPty };

std::string Name(const testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kTcp ? "Tcp" : "Pty";
}

constexpr uint32_t kSerialIdentifier = 0x40F5849A;

class LinkTransport : public ::testing::TestWithParam<Transport> {
 protected:
  // Starts a device with these extra options and opens a link to it.
  void Open(std::vector<std::string> options = {}) {
    if (GetParam() == Transport::kTcp) {
      options.insert(options.begin(), {"--tcp", "127.0.0.1:0"});
    } else {
      options.insert(options.begin(), "--pty");
    }
    device_ = std::make_unique<VdevProcess>(options);
    ASSERT_TRUE(device_->started()) << device_->line();
    if (GetParam() == Transport::kTcp) {
      number_ = aLink_CreateTCPIP(Loopback(), device_->Port());
    } else {
      number_ = aLink_CreateSerial(kSerialIdentifier, device_->PtyPath().c_str(), 115200);
    }
    ASSERT_NE(number_, 0u);
  }
  void TearDown() override {
    if (number_ != 0) {
      EXPECT_EQ(aLink_Destroy(&number_), aErrNone);
    }
  }
  uint8_t QueryModel() {
    uint8_t model = 0;
    EXPECT_EQ(_aLink_GetModel(number_, 6, &model), aErrNone);
    return model;
  }

  std::unique_ptr<VdevProcess> device_;
  uint32_t number_ = 0;
};

TEST_P(LinkTransport, SynchronisesAndAnswersQueries) {
  Open({"--model", "13"});
  EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusRunning);
  ASSERT_EQ(aLink_Sync(number_), aErrNone);
  EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusRunning);
  PacketPtr surplus(aLink_GetPacket(number_));
  EXPECT_EQ(surplus, nullptr);
  uint8_t address = 0;
  ASSERT_EQ(_aLink_GetModuleAddress(number_, &address), aErrNone);
  EXPECT_EQ(address, 6);
  EXPECT_EQ(QueryModel(), 13);
}

TEST_P(LinkTransport, HeartbeatsAreAnsweredAndNeverQueued) {
  Open({"--heartbeat-ms", "20"});
  // Over half a second of heartbeats none reaches the queue, and queries go on working.
  PacketPtr heartbeat(aLink_AwaitFirst(number_, IsHeartbeat, nullptr, 500));
  EXPECT_EQ(heartbeat, nullptr);
  EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusRunning);
  EXPECT_EQ(QueryModel(), 4);
  // The device checked every answer.
  device_->Stop();
  VdevStats stats;
  ASSERT_TRUE(device_->Stats(&stats)) << device_->stderrText();
  EXPECT_GE(stats.heartbeatsSent, 5u);
  EXPECT_GE(stats.heartbeatsOk + 1, stats.heartbeatsSent);  // the last may still have been on its way
  EXPECT_EQ(stats.heartbeatsBad, 0u);
}

TEST_P(LinkTransport, PooledQueriesAllGetAnswers) {
  Open();
  ASSERT_EQ(aLink_EnablePooledPackets(number_, 1), aErrNone);
  const uint8_t query[] = {0x03, 0x48, 0x20};
  PacketPtr packet(aPacket_CreateWithData(6, sizeof query, query));
  constexpr int kQueries = 200;
  for (int i = 0; i < kQueries; ++i) ASSERT_EQ(aLink_PutPacket(number_, packet.get()), aErrNone);
  int answers = 0;
  while (answers < kQueries) {
    PacketPtr answer(aLink_AwaitFirst(number_, IsModelAnswer, nullptr, 5000));
    if (answer == nullptr) break;
    ++answers;
  }
  EXPECT_EQ(answers, kQueries);
  device_->Stop();
  VdevStats stats;
  ASSERT_TRUE(device_->Stats(&stats)) << device_->stderrText();
  EXPECT_EQ(stats.packetsIn, kQueries + 1u);  // and the route packet of the start
  EXPECT_EQ(stats.badBytes, 0u);
}

TEST_P(LinkTransport, RepeatedSyncsLeaveNothingQueued) {
  Open();
  // Every sync queues six requests and completes on the first two answers. The requests not yet
  // written are then dropped, and the answers to those that went out are awaited and dropped, so
  // each sync returns with nothing left over: the very next packet is the answer to the next
  // question. An answer that came in after the sync had returned would be taken for it.
  constexpr uint64_t kSyncs = 20;
  for (uint64_t i = 0; i < kSyncs; ++i) {
    SCOPED_TRACE(testing::Message() << "sync " << i);
    ASSERT_EQ(aLink_Sync(number_), aErrNone);
    ASSERT_EQ(aLink_DrainPackets(number_, Everything, nullptr), 0u);
    ASSERT_EQ(QueryModel(), 4);
  }
  device_->Stop();
  VdevStats stats;
  ASSERT_TRUE(device_->Stats(&stats)) << device_->stderrText();
  EXPECT_GE(stats.syncRequests, 2 * kSyncs);
  // The device answered every request and every query.
  EXPECT_EQ(stats.packetsOut, stats.syncRequests + kSyncs);
}

TEST_P(LinkTransport, DeviceGoneIsSeenAsIOError) {
  Open();
  EXPECT_EQ(QueryModel(), 4);
  device_->Stop();
  ASSERT_TRUE(WaitFor([&] { return aLink_GetStatus(number_) == aLinkStatusIOError; }))
      << "status " << aLink_GetStatus(number_);
  PacketPtr none(aLink_AwaitFirst(number_, Everything, nullptr, 60000));
  EXPECT_EQ(none, nullptr);
}

// A creation whose start times out returns 0 and leaves nothing behind: no thread, no registry
// entry, and no open stream (the device, which serves one host at a time over TCP, answers the
// next link made to it).
TEST_P(LinkTransport, CreationWhoseStartTimesOutLeavesNothingBehind) {
  std::vector<std::string> options = {"--pty"};
  if (GetParam() == Transport::kTcp) options = {"--tcp", "127.0.0.1:0"};
  device_ = std::make_unique<VdevProcess>(options);
  ASSERT_TRUE(device_->started()) << device_->line();
  const auto create = [&] {
    return GetParam() == Transport::kTcp ? aLink_CreateTCPIP(Loopback(), device_->Port())
                                         : aLink_CreateSerial(kSerialIdentifier, device_->PtyPath().c_str(), 115200);
  };
  const auto listed = [&] {
    aLinkEntry* entry = GetParam() == Transport::kTcp ? sLookupEntryByIdentifier(Loopback(), device_->Port(), TCPIP)
                                                      : sLookupEntryByIdentifier(kSerialIdentifier, 0, SERIAL);
    const bool found = entry != nullptr;
    if (found) sReleaseEntry(&entry);
    return found;
  };
  const size_t before = BaselineThreadCount();
  ASSERT_NE(before, 0u);
  for (const auto kind : {RefuseLinkThread::Kind::kReading, RefuseLinkThread::Kind::kWriting}) {
    SCOPED_TRACE(kind == RefuseLinkThread::Kind::kReading ? "reading thread refused" : "writing thread refused");
    {
      RefuseLinkThread refuse(kind);
      EXPECT_EQ(create(), 0u);
    }
    EXPECT_FALSE(listed());
    EXPECT_EQ(ThreadCount(), before);
  }
  number_ = create();
  ASSERT_NE(number_, 0u);
  EXPECT_EQ(QueryModel(), 4);
}

INSTANTIATE_TEST_SUITE_P(Vdev, LinkTransport, testing::Values(Transport::kTcp, Transport::kPty), Name);

TEST(LinkOverTcp, BadByteOnTheWireIsFollowedByAResync) {
  VdevProcess device({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(device.started()) << device.line();
  TcpProxy proxy(device.Port());
  ASSERT_NE(proxy.port(), 0);
  uint32_t number = aLink_CreateTCPIP(Loopback(), proxy.port());
  ASSERT_NE(number, 0u);
  uint8_t model = 0;
  ASSERT_EQ(_aLink_GetModel(number, 6, &model), aErrNone);
  // Odd bytes, a zero address and an oversized packet, each in turn.
  const std::vector<std::vector<uint8_t>> cases = {{0x01}, {0x00}, {0xAD}, {0x06, 0x1F}};
  for (const auto& bad : cases) {
    SCOPED_TRACE(testing::Message() << "first byte " << int(bad[0]));
    // Whatever the device sent before its last answer has arrived: nothing older is left behind.
    aLink_DrainPackets(number, Everything, nullptr);
    proxy.Inject(bad);
    // The device answers all six requests with 06 00; the link takes two pairs to get back in step
    // and queues the rest, so the first queued answer shows that the resync is complete (a reply to a
    // query sent before would have been eaten by the synchronisation).
    bool resynced = false;
    while (!resynced) {
      PacketPtr next(aLink_AwaitPacket(number, 5000));
      ASSERT_NE(next, nullptr);
      resynced = next->address == 6 && next->dataSize == 0;
    }
    EXPECT_EQ(aLink_GetStatus(number), aLinkStatusRunning);
    const uint8_t query[] = {0x03, 0x48, 0x20};
    PacketPtr packet(aPacket_CreateWithData(6, sizeof query, query));
    ASSERT_EQ(aLink_PutPacket(number, packet.get()), aErrNone);
    PacketPtr answer(aLink_AwaitFirst(number, IsModelAnswer, nullptr, 5000));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->data[3], 4);
  }
  EXPECT_EQ(aLink_Destroy(&number), aErrNone);
  device.Stop();
  VdevStats stats;
  ASSERT_TRUE(device.Stats(&stats)) << device.stderrText();
  EXPECT_GE(stats.syncRequests, 6u * cases.size());
}

// A wait for the link to leave "running" ends when the device goes away, not on a timer, and gives up
// after its bound while the device stays.
TEST(LinkOverTcp, AwaitStatusChangeEndsWhenTheDeviceGoes) {
  VdevProcess device({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(device.started()) << device.line();
  uint32_t number = aLink_CreateTCPIP(Loopback(), device.Port());
  ASSERT_NE(number, 0u);
  ASSERT_EQ(aLink_GetStatus(number), aLinkStatusRunning);
  EXPECT_EQ(aLink_AwaitStatusChange(number, aLinkStatusRunning, 200), aErrTimeout);
  EXPECT_EQ(aLink_GetStatus(number), aLinkStatusRunning);
  // A status it is not in: at once.
  EXPECT_EQ(aLink_AwaitStatusChange(number, aLinkStatusStopped, 60000), aErrNone);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(device.Stop(), 0);
  EXPECT_EQ(aLink_AwaitStatusChange(number, aLinkStatusRunning, 20000), aErrNone);
  EXPECT_NE(aLink_GetStatus(number), aLinkStatusRunning);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(aLink_Destroy(&number), aErrNone);
  // No link (any more): nothing to wait for.
  EXPECT_EQ(aLink_AwaitStatusChange(12345, aLinkStatusRunning, 60000), aErrNone);
}

TEST(LinkSharing, TcpLinksAreSharedPerAddressAndPortAndCounted) {
  VdevProcess first({"--tcp", "127.0.0.1:0"});
  VdevProcess second({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(first.started()) << first.line();
  ASSERT_TRUE(second.started()) << second.line();
  uint32_t a = aLink_CreateTCPIP(Loopback(), first.Port());
  ASSERT_NE(a, 0u);
  uint32_t again = aLink_CreateTCPIP(Loopback(), first.Port());
  EXPECT_EQ(again, a);
  uint32_t other = aLink_CreateTCPIP(Loopback(), second.Port());
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, a);
  // A USB serial number of the same value as the address is another device: no USB link exists for
  // it here, and the TCP link is not handed out.
  EXPECT_EQ(aLink_CreateUSB(Loopback()), 0u);

  aLinkEntry* entry = sLookupEntryByID(a);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(sGetUseCount(entry), 2);
  sReleaseEntry(&entry);

  EXPECT_EQ(aLink_Destroy(&again), aErrNone);
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(aLink_GetStatus(a), aLinkStatusRunning);
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(a, 6, &model), aErrNone);
  const uint32_t gone = a;
  EXPECT_EQ(aLink_Destroy(&a), aErrNone);
  EXPECT_EQ(aLink_GetStatus(gone), aLinkStatusInvalidStream);
  EXPECT_EQ(aLink_Destroy(&other), aErrNone);
}

TEST(LinkSharing, SerialLinksAreSharedPerIdentifier) {
  VdevProcess device({"--pty"});
  ASSERT_TRUE(device.started()) << device.line();
  uint32_t a = aLink_CreateSerial(0x1111, device.PtyPath().c_str(), 57600);
  ASSERT_NE(a, 0u);
  uint32_t b = aLink_CreateSerial(0x1111, "/path/never/opened", 57600);
  EXPECT_EQ(b, a);
  EXPECT_EQ(aLink_Destroy(&b), aErrNone);
  EXPECT_EQ(aLink_GetStatus(a), aLinkStatusRunning);
  EXPECT_EQ(aLink_Destroy(&a), aErrNone);
}

TEST(LinkCreation, FailuresLeaveNoEntryBehind) {
  VdevProcess device({"--pty"});
  ASSERT_TRUE(device.started()) << device.line();
  struct Case {
    const char* what;
    uint32_t identifier;
    std::string path;
    uint32_t baud;
  };
  const Case cases[] = {
      {"unsupported rate", 0x2222, device.PtyPath(), 14400},
      {"rate 0", 0x2223, device.PtyPath(), 0},
      {"missing port", 0x2224, "/dev/does-not-exist-here", 115200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(aLink_CreateSerial(c.identifier, c.path.c_str(), c.baud), 0u);
    EXPECT_EQ(sLookupEntryByIdentifier(c.identifier, 0, SERIAL), nullptr);
  }
  EXPECT_EQ(aLink_CreateSerial(0x2225, nullptr, 115200), 0u);
  EXPECT_EQ(sLookupEntryByIdentifier(0x2225, 0, SERIAL), nullptr);

  // Nobody listens on this port once the device has gone.
  VdevProcess closed({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(closed.started()) << closed.line();
  const uint16_t port = closed.Port();
  closed.Stop();
  EXPECT_EQ(aLink_CreateTCPIP(Loopback(), port), 0u);
  EXPECT_EQ(sLookupEntryByIdentifier(Loopback(), port, TCPIP), nullptr);

  EXPECT_EQ(aLink_CreateUSB(0x0BADF00D), 0u);
  EXPECT_EQ(sLookupEntryByIdentifier(0x0BADF00D, 0, USB), nullptr);
}

TEST(LinkReset, TcpLinkReconnectsToTheDeviceAgain) {
  VdevProcess device({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(device.started()) << device.line();
  uint32_t number = aLink_CreateTCPIP(Loopback(), device.Port());
  ASSERT_NE(number, 0u);
  ASSERT_EQ(aLink_EnablePooledPackets(number, 1), aErrNone);
  EXPECT_EQ(aLink_Reset(number), aErrNone);
  EXPECT_EQ(aLink_GetStatus(number), aLinkStatusRunning);
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(number, 6, &model), aErrNone);
  EXPECT_EQ(model, 4);
  EXPECT_EQ(aLink_Destroy(&number), aErrNone);
}

TEST(LinkReset, SerialLinkReopensItsPort) {
  VdevProcess device({"--pty"});
  ASSERT_TRUE(device.started()) << device.line();
  uint32_t number = aLink_CreateSerial(0x3333, device.PtyPath().c_str(), 115200);
  ASSERT_NE(number, 0u);
  EXPECT_EQ(aLink_Reset(number), aErrNone);
  EXPECT_EQ(aLink_GetStatus(number), aLinkStatusRunning);
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(number, 6, &model), aErrNone);
  EXPECT_EQ(aLink_Destroy(&number), aErrNone);
}

}  // namespace
}  // namespace enginetest
