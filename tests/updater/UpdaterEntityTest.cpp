// The upgrade entity against a scripted device on a real TCP socket: replies that are too short, replies
// left over from an earlier exchange, acknowledgements that never carry the right count and a block size of
// 0. The device answers each upgrade request with what the case's script gives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "devlib/Module.h"
#include "tests/support/RecordingDisplay.h"
#include "updater/UpdaterEntity.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Halvorix::Corvantis::Module;

constexpr uint8_t kAddress = 6;

// A device on 127.0.0.1 that answers synchronisation and hands every other packet's data to the script,
// whose result (whole packets, back to back) is written back. One host; stopped by the destructor through
// a pipe that its poll watches.
class ScriptedDevice {
 public:
  using Script = std::function<Bytes(const Bytes& data)>;

  explicit ScriptedDevice(Script script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe(stop_) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedDevice() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  uint16_t port() const { return port_; }
  // The data of every upgrade request received so far.
  std::vector<Bytes> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    int host = -1;
    Bytes pending;
    for (;;) {
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {host >= 0 ? host : listener_, POLLIN, 0}};
      if (poll(fds, 2, 30000) <= 0 || (fds[0].revents & POLLIN) != 0) break;
      if (host < 0) {
        host = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      uint8_t chunk[512];
      const ssize_t n = read(host, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.insert(pending.end(), chunk, chunk + n);
      Bytes out;
      while (!pending.empty()) {
        const uint8_t first = pending[0];
        if (first == 0xAD) {  // synchronisation and module address question
          if (pending.size() < 2) break;
          pending.erase(pending.begin(), pending.begin() + 2);
          out.insert(out.end(), {kAddress, 0});
        } else if (first == 0xAF) {  // route packet
          if (pending.size() < 3) break;
          pending.erase(pending.begin(), pending.begin() + 3);
        } else {
          if (pending.size() < 2 || pending.size() < 2u + pending[1]) break;
          const Bytes data(pending.begin() + 2, pending.begin() + 2 + pending[1]);
          pending.erase(pending.begin(), pending.begin() + 2 + data.size());
          if (!data.empty() && data[0] == UpdaterEntity::cmdUPGRADE) {
            {
              std::lock_guard<std::mutex> lock(mu_);
              requests_.push_back(data);
            }
            const Bytes reply = script_(data);
            out.insert(out.end(), reply.begin(), reply.end());
          }
        }
      }
      if (!out.empty() && write(host, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
    }
    if (host >= 0) close(host);
  }

  Script script_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Bytes> requests_;  // guarded by mu_
};

// One packet from the device: address, size, data.
Bytes Packet(const Bytes& data) {
  Bytes p = {kAddress, static_cast<uint8_t>(data.size())};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// The replies of a well-behaved loader, with the byte sum of the DATA since the last SUM.
struct Loader {
  uint32_t sum = 0;
  uint16_t blockSize = 256;
  Bytes operator()(const Bytes& d) {
    switch (d.size() > 1 ? d[1] : 0xFF) {
      case UpdaterEntity::val_UPGRADE_INIT:
        return Packet({95, 0, 0x20, 0, 0, 0});
      case UpdaterEntity::val_UPGRADE_DATA:
        for (size_t i = 2; i < d.size(); ++i) sum += d[i];
        return Packet({95, 1, static_cast<uint8_t>(d.size() - 2)});
      case UpdaterEntity::val_UPGRADE_PREPARE:
        sum = 0;
        return Packet({95, 7, 0, static_cast<uint8_t>(blockSize >> 8), static_cast<uint8_t>(blockSize)});
      case UpdaterEntity::val_UPGRADE_SUM: {
        const uint32_t s = sum;
        sum = 0;
        return Packet({95, 7, 0, static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16),
                       static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)});
      }
      case UpdaterEntity::val_UPGRADE_WRITE:
        return Packet({95, 7, 0});
      default:
        return {};
    }
  }
};

class UpgradeEntity : public ::testing::Test {
 protected:
  // Connects a module to the device and binds the entity (direct, sum verified).
  void Connect(ScriptedDevice& device) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = 0x40F5849A;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = device.port();
    VelnetConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    ASSERT_EQ(module_.setConfig(config), aErrNone);
    ASSERT_EQ(module_.connectFromSpec(spec), aErrNone);
    ASSERT_EQ(entity_.init(&module_, 0, true, false), aErrNone);
  }

  Module module_{0, 0};
  UpdaterEntity entity_;
  testsupport::RecordingDisplay display_;
};

// A block with its load address: 4 address bytes, then the image.
Bytes Block(size_t imageSize) {
  Bytes block = {0x00, 0x01, 0x00, 0x00};
  for (size_t i = 0; i < imageSize; ++i) block.push_back(static_cast<uint8_t>(i * 7 + 3));
  return block;
}

TEST_F(UpgradeEntity, ReplyLeftFromAnEarlierExchangeDoesNotAnswerTheNextRequest) {
  Loader loader;
  // A status reply that came late (a block size of 16) reaches the host before the answer to INIT.
  ScriptedDevice device([&loader](const Bytes& d) {
    Bytes out;
    if (d[1] == UpdaterEntity::val_UPGRADE_INIT) out = Packet({95, 7, 0, 0, 16});
    const Bytes reply = loader(d);
    out.insert(out.end(), reply.begin(), reply.end());
    return out;
  });
  Connect(device);
  ASSERT_EQ(entity_.LoaderInit(), aErrNone);
  const Bytes block = Block(100);
  uint16_t blockSize = 0;
  ASSERT_EQ(entity_.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, blockSize), aErrNone);
  EXPECT_EQ(blockSize, 256);
  EXPECT_EQ(entity_.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), blockSize, display_), aErrNone);
}

// Replies too short for the field the host reads, and replies that refuse: each fails with its code and
// nothing is read beyond a reply's data size.
TEST_F(UpgradeEntity, RepliesAreReadOnlyWithinTheirSize) {
  struct Case {
    const char* name;
    uint8_t sub;    // the request whose reply is replaced
    Bytes reply;    // its data
    aErr expected;  // of the step that sends it
  };
  const std::vector<Case> cases = {
      {"init without the load base", UpdaterEntity::val_UPGRADE_INIT, {95, 0, 0x20, 0, 0}, aErrPacket},
      {"prepare without the block size", UpdaterEntity::val_UPGRADE_PREPARE, {95, 7, 0}, aErrPacket},
      {"prepare with half the block size", UpdaterEntity::val_UPGRADE_PREPARE, {95, 7, 0, 1}, aErrPacket},
      {"prepare refused", UpdaterEntity::val_UPGRADE_PREPARE, {95, 7, 3, 1, 0}, aErrInvalidOption},
      {"prepare without status", UpdaterEntity::val_UPGRADE_PREPARE, {95, 7}, aErrInvalidOption},
      {"data ack without a count", UpdaterEntity::val_UPGRADE_DATA, {95, 1}, aErrPacket},
      {"sum without the sum", UpdaterEntity::val_UPGRADE_SUM, {95, 7, 0}, aErrInvalidOption},
      {"sum with three bytes of it", UpdaterEntity::val_UPGRADE_SUM, {95, 7, 0, 0, 0, 0}, aErrInvalidOption},
      {"sum with a bad status", UpdaterEntity::val_UPGRADE_SUM, {95, 7, 1, 0, 0, 0, 0}, aErrInvalidOption},
      {"write without status", UpdaterEntity::val_UPGRADE_WRITE, {95, 7}, aErrInvalidOption},
      {"write refused", UpdaterEntity::val_UPGRADE_WRITE, {95, 7, 14}, aErrInvalidOption},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loader loader;
    ScriptedDevice device([&](const Bytes& d) {
      const Bytes good = loader(d);  // keeps the sum in step
      return d[1] == c.sub ? Packet(c.reply) : good;
    });
    module_.disconnect();
    Connect(device);
    aErr result = entity_.LoaderInit();
    const Bytes block = Block(60);
    uint16_t blockSize = 0;
    if (result == aErrNone) {
      result = entity_.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, blockSize);
    }
    if (result == aErrNone) {
      result = entity_.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), blockSize, display_);
    }
    EXPECT_EQ(result, c.expected);
  }
  module_.disconnect();
}

// The happy path's wire: a 60-byte loader image in packets of 26, 26 and 8 bytes, then one SUM; a firmware
// image of 1000 bytes in units of 256, 256, 256 and 232, each committed with a WRITE of its length.
TEST_F(UpgradeEntity, BlocksGoOutInPacketsAndUnits) {
  Loader loader;
  ScriptedDevice device([&loader](const Bytes& d) { return loader(d); });
  Connect(device);
  const Bytes small = Block(60);
  ASSERT_EQ(entity_.LoaderTransfer(small.data(), static_cast<uint32_t>(small.size())), aErrNone);
  std::vector<Bytes> requests = device.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].size(), 28u);
  EXPECT_EQ(requests[1].size(), 28u);
  EXPECT_EQ(requests[2].size(), 10u);
  EXPECT_EQ(requests[3], (Bytes{95, 4}));

  const Bytes big = Block(1000);
  uint16_t blockSize = 0;
  ASSERT_EQ(entity_.TransferPrepare(big.data(), static_cast<uint32_t>(big.size()), 5, blockSize), aErrNone);
  ASSERT_EQ(entity_.FirmwareTransfer(big.data(), static_cast<uint32_t>(big.size()), blockSize, display_), aErrNone);
  requests = device.Requests();
  EXPECT_EQ(requests[4], (Bytes{95, 3, 5, 0x00, 0x01, 0x00, 0x00}));
  std::vector<Bytes> writes;
  for (const Bytes& r : requests) {
    if (r[1] == UpdaterEntity::val_UPGRADE_WRITE) writes.push_back(r);
  }
  EXPECT_EQ(writes, (std::vector<Bytes>{{95, 5, 1, 0}, {95, 5, 1, 0}, {95, 5, 1, 0}, {95, 5, 0, 232}}));
}

// An acknowledgement that keeps carrying another count: the packet goes out 10 times, then the transfer
// fails; one wrong count is answered by sending the same bytes again.
TEST_F(UpgradeEntity, DataPacketIsSentAtMostTenTimes) {
  for (int wrong : {1, 9, 10, 1000}) {
    SCOPED_TRACE(wrong);
    Loader loader;
    int dataPackets = 0;
    ScriptedDevice device([&](const Bytes& d) {
      if (d[1] == UpdaterEntity::val_UPGRADE_DATA && ++dataPackets <= wrong) {
        return Packet({95, 1, static_cast<uint8_t>(d.size() - 3)});
      }
      return loader(d);
    });
    module_.disconnect();
    Connect(device);
    const Bytes block = Block(20);
    const aErr result = entity_.LoaderTransfer(block.data(), static_cast<uint32_t>(block.size()));
    std::vector<Bytes> data;
    for (const Bytes& r : device.Requests()) {
      if (r[1] == UpdaterEntity::val_UPGRADE_DATA) data.push_back(r);
    }
    if (wrong < 10) {
      EXPECT_EQ(result, aErrNone);
      EXPECT_EQ(data.size(), static_cast<size_t>(wrong + 1));
    } else {
      EXPECT_EQ(result, aErrPacket);
      EXPECT_EQ(data.size(), 10u);
    }
    for (const Bytes& d : data) EXPECT_EQ(d, data[0]);  // always the same bytes
  }
  module_.disconnect();
}

// A loader that announces a block size of 0 fails the block at once instead of sending nothing forever.
TEST_F(UpgradeEntity, BlockSizeZeroFailsTheBlock) {
  Loader loader;
  loader.blockSize = 0;
  ScriptedDevice device([&loader](const Bytes& d) { return loader(d); });
  Connect(device);
  const Bytes block = Block(100);
  uint16_t blockSize = 77;
  ASSERT_EQ(entity_.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, blockSize), aErrNone);
  EXPECT_EQ(blockSize, 0);
  EXPECT_EQ(entity_.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), blockSize, display_), aErrSize);
  EXPECT_EQ(device.Requests().size(), 1u);  // the PREPARE only
}

// Through a router the link stays up when the device reboots: one pass, then success.
TEST_F(UpgradeEntity, RoutedRebootDoesNotWaitForTheLinkToDrop) {
  Loader loader;
  ScriptedDevice device([&loader](const Bytes& d) { return loader(d); });
  Connect(device);
  ASSERT_EQ(entity_.init(&module_, 0, true, true), aErrNone);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(entity_.LoaderReboot(display_), aErrNone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(module_.isConnected());
  EXPECT_EQ(device.Requests().back(), (Bytes{95, 6}));
}

}  // namespace
