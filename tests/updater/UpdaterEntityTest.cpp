// The upgrade entity against a scripted device on a real TCP socket: replies that are too short, replies
// left over from an earlier exchange, acknowledgements that never carry the right count and a block size of
// 0. The device answers each upgrade request with what the case's script gives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// One packet from the module at address: address, size, data.
Bytes PacketFrom(uint8_t address, const Bytes& data) {
  Bytes p = {address, static_cast<uint8_t>(data.size())};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// One packet from the device.
Bytes Packet(const Bytes& data) {
  return PacketFrom(kAddress, data);
}

// The replies of a well-behaved loader, with the byte sum of the DATA since the last SUM, the unit taken since
// the last WRITE and the block written since the last PREPARE. refuse: the request is refused (a DATA packet
// acknowledged with its count - 1 and not taken, a WRITE answered 14 and its unit dropped, a byte payload
// answered with error 15 and not taken).
struct Loader {
  uint32_t sum = 0;
  uint16_t blockSize = 256;
  Bytes unit;
  Bytes written;
  Bytes operator()(const Bytes& d, bool refuse = false) {
    switch (d.size() > 1 ? d[1] : 0xFF) {
      case UpdaterEntity::val_UPGRADE_INIT:
        return Packet({95, 0, 0x20, 0, 0, 0});
      case UpdaterEntity::val_UPGRADE_DATA:
        if (refuse) return Packet({95, 1, static_cast<uint8_t>(d.size() - 3)});
        Take(d.begin() + 2, d.end());
        return Packet({95, 1, static_cast<uint8_t>(d.size() - 2)});
      case 0x80 | UpdaterEntity::val_UPGRADE_DATA_UEI:  // a set of option 10: payload, then the sequence byte
        if (!refuse) Take(d.begin() + 3, d.end() - 1);
        if ((d.back() & 0x80) != 0) return {};
        return refuse ? Packet({95, 0xCA, 0x80, 15}) : Packet({95, 0xCA, 0});
      case UpdaterEntity::val_UPGRADE_PREPARE:
        sum = 0;
        unit.clear();
        written.clear();
        return Packet({95, 7, 0, static_cast<uint8_t>(blockSize >> 8), static_cast<uint8_t>(blockSize)});
      case UpdaterEntity::val_UPGRADE_SUM: {
        const uint32_t s = sum;
        sum = 0;
        return Packet({95, 7, 0, static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16),
                       static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)});
      }
      case UpdaterEntity::val_UPGRADE_WRITE:
        if (!refuse) written.insert(written.end(), unit.begin(), unit.end());
        unit.clear();
        sum = 0;
        return Packet({95, 7, static_cast<uint8_t>(refuse ? 14 : 0)});
      default:
        return {};
    }
  }

 private:
  void Take(Bytes::const_iterator begin, Bytes::const_iterator end) {
    for (auto it = begin; it != end; ++it) sum += *it;
    unit.insert(unit.end(), begin, end);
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

  // INIT, then the block's PREPARE and its firmware transfer, as far as each succeeds: the first failure.
  aErr InitAndTransfer(const Bytes& block) {
    uint16_t blockSize = 0;
    aErr result = entity_.LoaderInit();
    if (result == aErrNone) {
      result = entity_.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, blockSize);
    }
    if (result == aErrNone) {
      result = entity_.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), blockSize, display_);
    }
    return result;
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
// nothing is read beyond a reply's data size. A reply whose size is not that of the request's answer is
// not its answer (a 3-byte status 0 is WRITE's): the wait runs out and gives aErrPacket.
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
      {"prepare without status", UpdaterEntity::val_UPGRADE_PREPARE, {95, 7}, aErrPacket},
      {"data ack without a count", UpdaterEntity::val_UPGRADE_DATA, {95, 1}, aErrPacket},
      {"sum without the sum", UpdaterEntity::val_UPGRADE_SUM, {95, 7, 0}, aErrPacket},
      {"sum with three bytes of it", UpdaterEntity::val_UPGRADE_SUM, {95, 7, 0, 0, 0, 0}, aErrPacket},
      {"sum refused", UpdaterEntity::val_UPGRADE_SUM, {95, 7, 9}, aErrInvalidOption},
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

// Keeps the progress bar's fractions.
class ProgressDisplay final : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double fraction, const char*) override { fractions.push_back(fraction); }
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char*) override {}
  std::vector<double> fractions;
};

// The bar shows the share of the block's data sent, the 4 address bytes counted from the start: for 1004
// bytes in units of 256, 260, 516, 772 and 1004 of 1004 (772 of 1004 fills 53 of 69 places, 768 of 1000 52).
TEST_F(UpgradeEntity, ProgressIsTheShareOfTheBlocksDataSent) {
  Loader loader;
  ScriptedDevice device([&loader](const Bytes& d) { return loader(d); });
  Connect(device);
  const Bytes block = Block(1000);
  uint16_t blockSize = 0;
  ASSERT_EQ(entity_.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, blockSize), aErrNone);
  ProgressDisplay progress;
  ASSERT_EQ(entity_.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), blockSize, progress), aErrNone);
  const std::vector<double> expected = {260.0 / 1004, 516.0 / 1004, 772.0 / 1004, 1.0};
  EXPECT_EQ(progress.fractions, expected);
  EXPECT_EQ(static_cast<int>(69 * progress.fractions[2]), 53);
}

// A failed byte-sum check keeps the loader's sum and the host's for the user's message, until the next
// PREPARE; a sum the loader did not report (a refusal) keeps none.
TEST_F(UpgradeEntity, SumMismatchIsKeptUntilTheNextPrepare) {
  Loader loader;
  int sums = 0;
  ScriptedDevice device([&](const Bytes& d) {
    if (d[1] == UpdaterEntity::val_UPGRADE_SUM && ++sums == 2) {
      loader(d);
      return Packet({95, 7, 5});
    }
    Bytes reply = loader(d);
    if (d[1] == UpdaterEntity::val_UPGRADE_SUM) reply.back() ^= 0x10;  // the sum's low byte, wrong
    return reply;
  });
  Connect(device);
  const Bytes block = Block(100);
  uint32_t fileSum = 0;
  for (size_t i = 4; i < block.size(); ++i) fileSum += block[i];
  uint16_t blockSize = 0;
  ASSERT_EQ(entity_.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, blockSize), aErrNone);
  EXPECT_FALSE(entity_.lastSumMismatch());
  EXPECT_EQ(entity_.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), blockSize, display_),
            aErrInvalidOption);
  ASSERT_TRUE(entity_.lastSumMismatch());
  EXPECT_EQ(entity_.lastSumMismatch()->fileSum, fileSum);
  EXPECT_EQ(entity_.lastSumMismatch()->deviceSum, fileSum ^ 0x10);
  ASSERT_EQ(entity_.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, blockSize), aErrNone);
  EXPECT_FALSE(entity_.lastSumMismatch());
  EXPECT_EQ(entity_.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), blockSize, display_),
            aErrInvalidOption);
  EXPECT_FALSE(entity_.lastSumMismatch());  // refused, no sum reported
}

// Replies that are not the answer to the request in hand, sent by the device together with the answer: before
// it (a stale reply, or the previous reply of any kind again) or after it (the answer twice). A reply that does
// not answer the request is dropped and the answer taken; one that has the answer's form is held against it later.
// Whatever the order, the block is never reported written unless the loader holds exactly its image.
TEST_F(UpgradeEntity, StaleAndDuplicatedRepliesNeverMakeAFalseSuccess) {
  enum Extra { kPrevious, kGiven, kTwice };
  struct Case {
    const char* name;
    uint8_t sub;                // the request (0x8A: a set of option 10) ...
    int occasion;               // ... its n-th answer, from 1
    Extra extra;                // what comes with the answer
    Bytes given;                // kGiven: the reply sent just before the answer
    bool refuse;                // the loader refuses that request
    std::vector<aErr> results;  // of the update, all allowed (a race of the link's threads may pick one)
    bool uei = false;           // units as byte payloads
  };
  constexpr uint8_t kData = UpdaterEntity::val_UPGRADE_DATA, kPrepare = UpdaterEntity::val_UPGRADE_PREPARE,
                    kSum = UpdaterEntity::val_UPGRADE_SUM, kWrite = UpdaterEntity::val_UPGRADE_WRITE,
                    kInit = UpdaterEntity::val_UPGRADE_INIT, kPayload = 0x8A;
  // clang-format off
  const std::vector<Case> cases = {
      {"init: a reply without the load base first", kInit, 1, kGiven, {95, 0, 0x20}, false, {aErrNone}},
      {"init twice", kInit, 1, kTwice, {}, false, {aErrNone}},
      {"prepare: a write's success first", kPrepare, 1, kGiven, {95, 7, 0}, false, {aErrNone}},
      {"prepare twice", kPrepare, 1, kTwice, {}, false, {aErrNone}},
      {"data: the previous acknowledgement first", kData, 2, kPrevious, {}, false, {aErrNone}},
      // The earlier count is taken for a packet the loader refused: the refusal comes to light.
      {"data: the previous acknowledgement before a refusal", kData, 2, kPrevious, {}, true,
       {aErrDuplicate, aErrInvalidOption}},
      {"data twice", kData, 3, kTwice, {}, false, {aErrNone, aErrDuplicate, aErrInvalidOption}},
      // The unit's last packet (22 bytes) answered by the previous one's count (26) first.
      {"data: the last packet of a unit", kData, 10, kPrevious, {}, false, {aErrDuplicate, aErrInvalidOption}},
      {"sum: an acknowledgement first", kSum, 1, kPrevious, {}, false, {aErrNone}},
      {"sum: another unit's sum first", kSum, 2, kGiven, {95, 7, 0, 0, 0, 0, 1}, false, {aErrInvalidOption}},
      {"sum twice", kSum, 1, kTwice, {}, false, {aErrNone}},
      {"write: the last sum reply first", kWrite, 1, kPrevious, {}, false, {aErrNone}},
      // The case that made a refused unit read as written.
      {"write: the last sum reply before a refusal", kWrite, 1, kPrevious, {}, true, {aErrInvalidOption}},
      {"write: a prepare's answer first", kWrite, 1, kGiven, {95, 7, 0, 1, 0}, false, {aErrNone}},
      {"write twice", kWrite, 1, kTwice, {}, false, {aErrNone}},
      // The previous WRITE's success before this one's refusal: the next unit's SUM finds the refusal.
      {"write: an earlier success before a refusal", kWrite, 2, kGiven, {95, 7, 0}, true, {aErrDuplicate}},
      // ... of the block's last unit: the end of the transfer or the wait before REBOOT finds it.
      {"write: an earlier success before the last unit's refusal", kWrite, 4, kGiven, {95, 7, 0}, true,
       {aErrDuplicate}},
      {"payload: a write's success first", kPayload, 2, kPrevious, {}, false, {aErrNone}, true},
      {"payload twice", kPayload, 1, kTwice, {}, false, {aErrNone}, true},
      {"payload: an earlier acknowledgement before a refusal", kPayload, 2, kGiven, {95, 0xCA, 0}, true,
       {aErrDuplicate, aErrInvalidOption}, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loader loader;
    Bytes previous;
    int answers = 0;
    ScriptedDevice device([&](const Bytes& d) {
      const bool chosen = d.size() > 1 && d[1] == c.sub;
      Bytes reply = loader(d, chosen && answers + 1 == c.occasion && c.refuse);
      if (reply.empty()) return reply;
      Bytes out;
      if (chosen && ++answers == c.occasion) {
        if (c.extra == kPrevious) out = previous;
        if (c.extra == kGiven) out = Packet(c.given);
      }
      out.insert(out.end(), reply.begin(), reply.end());
      if (chosen && answers == c.occasion && c.extra == kTwice) out.insert(out.end(), reply.begin(), reply.end());
      previous = reply;
      return out;
    });
    module_.disconnect();
    Connect(device);
    ASSERT_EQ(entity_.init(&module_, 0, true, true), aErrNone);  // routed: REBOOT does not wait for a drop
    entity_.ueiData = c.uei;
    const Bytes block = Block(1000);
    aErr result = InitAndTransfer(block);
    if (result == aErrNone) result = entity_.LoaderReboot(display_);
    EXPECT_NE(std::find(c.results.begin(), c.results.end(), result), c.results.end()) << result;
    const bool rebooted = device.Requests().back() == Bytes{95, 6};
    EXPECT_EQ(rebooted, result == aErrNone);
    if (result == aErrNone) {
      EXPECT_EQ(loader.written, Bytes(block.begin() + 4, block.end()));
    }
  }
  module_.disconnect();
}

// Replies of another module on the same link (behind a router every module's replies come over it): the same
// bytes as an answer, from another address. One that comes before the answer is dropped and the answer taken, so a
// refusal is never read as the other module's success; when only such replies come, every step fails as one that
// got no answer (aErrPacket, within the reply time) and tells which module they came from.
TEST_F(UpgradeEntity, RepliesFromAnotherModuleAreNeverTaken) {
  constexpr uint8_t kOther = 8;
  struct Case {
    const char* name;
    uint8_t sub;     // the request whose n-th answer ...
    int occasion;    // ... (from 1) is preceded by another module's reply
    Bytes other;     // the other module's reply
    bool refuse;     // the loader refuses that request
    aErr expected;   // of the update
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"init", UpdaterEntity::val_UPGRADE_INIT, 1, {95, 0, 0x30, 0, 0, 0, 1}, false, aErrNone},
      {"prepare: a success before a refusal", UpdaterEntity::val_UPGRADE_PREPARE, 1, {95, 7, 0, 1, 0}, true,
       aErrInvalidOption},
      {"data: the full count before a refusal", UpdaterEntity::val_UPGRADE_DATA, 2, {95, 1, 26}, true, aErrNone},
      {"sum: the right sum before a refusal", UpdaterEntity::val_UPGRADE_SUM, 1, {}, true, aErrInvalidOption},
      {"write: a success before a refusal", UpdaterEntity::val_UPGRADE_WRITE, 2, {95, 7, 0}, true, aErrInvalidOption},
      {"write: a refusal before a success", UpdaterEntity::val_UPGRADE_WRITE, 2, {95, 7, 14}, false, aErrNone},
  };
  // clang-format on
  const Bytes block = Block(1000);
  uint32_t firstUnitSum = 0;
  for (size_t i = 4; i < 4 + 256; ++i) firstUnitSum += block[i];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loader loader;
    int answers = 0;
    ScriptedDevice device([&](const Bytes& d) {
      const bool chosen = d.size() > 1 && d[1] == c.sub && ++answers == c.occasion;
      Bytes reply = loader(d, chosen && c.refuse);
      if (!chosen || reply.empty()) return reply;
      // The script's loader refuses only data and writes; a refused PREPARE or SUM is a bare status.
      if (c.refuse && (d[1] == UpdaterEntity::val_UPGRADE_PREPARE || d[1] == UpdaterEntity::val_UPGRADE_SUM)) {
        reply = Packet({95, 7, 9});
      }
      // The sum of the unit, as the loader would tell it had it taken the unit.
      const Bytes other = !c.other.empty() ? c.other
                                           : Bytes{95, 7, 0, static_cast<uint8_t>(firstUnitSum >> 24),
                                                   static_cast<uint8_t>(firstUnitSum >> 16),
                                                   static_cast<uint8_t>(firstUnitSum >> 8),
                                                   static_cast<uint8_t>(firstUnitSum)};
      Bytes out = PacketFrom(kOther, other);
      out.insert(out.end(), reply.begin(), reply.end());
      return out;
    });
    module_.disconnect();
    Connect(device);
    ASSERT_EQ(entity_.init(&module_, 0, true, true), aErrNone);
    aErr result = InitAndTransfer(block);
    EXPECT_EQ(result, c.expected);
    EXPECT_FALSE(entity_.loaderRunning);  // the other module's INIT reply said its loader runs
    if (c.sub == UpdaterEntity::val_UPGRADE_DATA) {
      // The refused packet went out again and the block is whole.
      EXPECT_EQ(loader.written, Bytes(block.begin() + 4, block.end()));
    } else if (result != aErrNone) {
      EXPECT_NE(loader.written, Bytes(block.begin() + 4, block.end()));
    }
  }

  // Only another module answers: each step fails within its reply time and says whose replies came.
  Loader loader;
  ScriptedDevice device([&](const Bytes& d) {
    Bytes reply = loader(d);
    if (reply.size() > 2) reply[0] = kOther;
    return reply;
  });
  module_.disconnect();
  Connect(device);
  uint16_t blockSize = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(entity_.LoaderInit(), aErrPacket);
  ASSERT_TRUE(entity_.lastForeignReply());
  EXPECT_EQ(entity_.lastForeignReply()->from, kOther);
  EXPECT_EQ(entity_.lastForeignReply()->asked, kAddress);
  EXPECT_EQ(entity_.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, blockSize), aErrPacket);
  EXPECT_TRUE(entity_.lastForeignReply());
  EXPECT_EQ(entity_.LoaderTransfer(block.data(), static_cast<uint32_t>(block.size())), aErrPacket);
  EXPECT_TRUE(entity_.lastForeignReply());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  module_.disconnect();
}

}  // namespace
