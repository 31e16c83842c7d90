// The boot loader of the virtual device and of the modules behind it, driven through Receive/TakeOutput. The
// device's time is the test's: a host written here from the upgrade protocol advances it while it waits, so a
// restart of 100 ms costs no real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/tools/vdev/HostPackets.h"
#include "tools/birdtool/BirdBuilder.h"
#include "tools/vdev/DeviceOptions.h"
#include "tools/vdev/VirtualDevice.h"

namespace vdev {
namespace {

using vdevtest::Bytes;
using vdevtest::Cat;
using vdevtest::HexText;
using vdevtest::Wire;

constexpr uint8_t kA = 0x06;
constexpr uint32_t kRestartMs = 100;
constexpr uint64_t kReplyMs = 1000;  // how long a host waits for a reply

DeviceConfig Config(const std::vector<std::string>& options) {
  DeviceConfig config;
  for (const std::string& text : options) {
    const size_t eq = text.find('=');
    std::string error;
    EXPECT_EQ(ApplyDeviceOption(config, text.substr(0, eq), text.substr(eq + 1), error), OptionStatus::kApplied)
        << text << ": " << error;
  }
  std::string error;
  EXPECT_TRUE(CheckConfig(config, error)) << error;
  return config;
}

uint32_t ByteSum(const Bytes& bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  return sum;
}

uint32_t BigEndian(const Bytes& bytes, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) value = value << 8 | bytes.at(at + i);
  return value;
}

template <typename T>
std::vector<T> Joined(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Image(const birdtool::Block& block) {
  return Bytes(block.data.begin() + 4, block.data.end());
}

// ---------------------------------------------------------------------------------------------------------------
// A host of the upgrade entity: the packets, waits, retries and reconnections the update tool makes, over one
// device's Receive/TakeOutput, its time advanced by Tick while it waits.

class UpgradeHost {
 public:
  struct Run {
    std::string failure;  // empty: the update went through
    int resends = 0;      // data packets sent again after a wrong acknowledgement
    int retries = 0;      // firmware block attempts after the first
    int reconnects = 0;
    std::string loadReply;  // "at once", "after reconnecting" or "none"
    bool loaderWasRunning = false;  // INIT said the loader runs: no loader was sent
  };

  // address: the module to update; routed: it is behind the device, whose link stays up when it restarts. Hosts
  // of one device share its time through clock (null: a clock of its own).
  UpgradeHost(VirtualDevice& device, uint8_t address, bool routed = false, uint64_t* clock = nullptr)
      : device_(device),
        address_(address),
        routed_(routed),
        now_(clock ? *clock : ownClock_),
        drops_(device.LinkDrops()) {}

  uint64_t now() const { return now_; }

  // The whole update of a BIRD file's loader and firmware blocks, in the update tool's order. A device whose
  // loader already runs (INIT says so) gets the firmware only.
  Run Update(const std::vector<birdtool::Block>& blocks, bool askForUei = false) {
    run_ = Run{};
    ueiData_ = false;
    const std::optional<Bytes> init = Request({95, 0}, {95, 0});
    if (!init || init->size() <= 5) return Fail("init");
    run_.loaderWasRunning = init->size() > 6 && (*init)[6] == 1;
    std::string failure;
    for (const birdtool::Block& block : blocks) {
      if (block.type != 0 || run_.loaderWasRunning) continue;
      uint16_t blockSize = 0;
      failure = Prepare(block, blockSize);
      if (!failure.empty()) return Fail(failure);
      failure = Transfer(Image(block));  // a failed loader block does not stop the others
    }
    if (!failure.empty()) return Fail(failure);
    if (!run_.loaderWasRunning) {
      run_.loadReply = "at once";
      if (!Request({95, 2}, {95, 2}) && !routed_) {
        // The loader may have restarted the link before its reply: reconnect, then one more wait.
        Reconnect();
        run_.loadReply = Await({95, 2}) ? "after reconnecting" : "none";
      }
      if (!connected_ && !Reconnect(15000)) return Fail("device did not come back after the loader start");
    }

    if (askForUei) {
      const std::optional<Bytes> has = Request({73, 1, 95, 10, 0, 0x80}, {73, 1});
      ueiData_ = has && has->size() == 6 && (*has)[5] == 0;
    }
    for (const birdtool::Block& block : blocks) {
      if (block.type != 1) continue;
      for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) ++run_.retries;
        uint16_t blockSize = 0;
        failure = Prepare(block, blockSize);
        if (!failure.empty()) return Fail(failure);  // not retried
        if (blockSize == 0) return Fail("block size 0");
        failure = FirmwareTransfer(Image(block), blockSize);
        if (failure.empty()) break;
      }
      if (!failure.empty()) return Fail(failure);
    }
    return Reboot() ? run_ : Fail("reboot: the link did not drop");
  }

  // Sends one request; the first reply that starts with takenBy, within the reply time.
  std::optional<Bytes> Request(const Bytes& data, const Bytes& takenBy) {
    Send(Wire(address_, data));
    return Await(takenBy);
  }

  void Send(const Bytes& wire) {
    if (!connected_) return;
    device_.Receive(wire.data(), wire.size());
    Collect();
  }

  std::optional<Bytes> Await(const Bytes& takenBy, uint64_t waitMs = kReplyMs) {
    const uint64_t deadline = now_ + waitMs;
    for (;;) {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if (it->size() >= takenBy.size() && std::equal(takenBy.begin(), takenBy.end(), it->begin())) {
          Bytes reply = *it;
          inbox_.erase(it);
          return reply;
        }
      }
      if (now_ >= deadline) return std::nullopt;
      Advance(deadline);
    }
  }

  // As the update tool does after a dropped link: tries again until the device is back (the transport lets a
  // host in only then), at most maxMs, and synchronises.
  bool Reconnect(uint64_t maxMs = 2500) {
    const uint64_t deadline = now_ + maxMs;
    while (!device_.LinkUp()) {
      if (now_ >= deadline) return false;
      Advance(deadline);
    }
    device_.Reset();  // a new connection
    connected_ = true;
    drops_ = device_.LinkDrops();
    inbox_.clear();
    ++run_.reconnects;
    Send({0xAD, 0x00});
    inbox_.erase(std::remove(inbox_.begin(), inbox_.end(), Bytes{}), inbox_.end());  // the sync answer
    return true;
  }

  bool connected() const { return connected_; }

 private:
  Run Fail(const std::string& failure) {
    run_.failure = failure;
    return run_;
  }

  // Moves the device's time to its next Tick, or to until when nothing is due before.
  void Advance(uint64_t until) {
    const uint64_t next = device_.NextTickMs();
    now_ = next <= now_ ? now_ : std::min(next, until);
    device_.Tick(now_);
    Collect();
    if (next > until || next == VirtualDevice::kNever) now_ = std::max(now_, until);
  }

  // Takes the device's output; a dropped link closes the connection (the transport flushes what the device said
  // before, and the device forgets the host).
  void Collect() {
    if (!connected_) return;
    const Bytes out = device_.TakeOutput();
    size_t at = 0;
    while (at + 2 <= out.size()) {
      const size_t size = out[at + 1];
      if (out[at] == address_) inbox_.push_back(Bytes(out.begin() + at + 2, out.begin() + at + 2 + size));
      at += 2 + size;
    }
    if (!routed_ && device_.LinkDrops() != drops_) {
      connected_ = false;
      device_.Reset();
    }
  }

  std::string Prepare(const birdtool::Block& block, uint16_t& blockSize) {
    const std::optional<Bytes> reply =
        Request(Cat({{95, 3, block.flags}, Bytes(block.data.begin(), block.data.begin() + 4)}), {95, 7});
    if (!reply || reply->size() < 5 || (*reply)[2] != 0) return "prepare";
    blockSize = static_cast<uint16_t>(BigEndian(*reply, 3, 2));
    return "";
  }

  std::string Transfer(const Bytes& image) {
    uint32_t sum = 0;
    if (ueiData_) {
      Send(vdevtest::BytesSet(address_, 95, 10, 0, image));
      const std::optional<Bytes> ack = Await({95, 0xCA});
      if (!ack || ack->size() != 3 || (*ack)[2] != 0) return "byte payload";
      sum = ByteSum(image);
    } else {
      int resends = 0;
      for (size_t at = 0; at < image.size();) {
        const Bytes chunk(image.begin() + at, image.begin() + std::min(image.size(), at + 26));
        const std::optional<Bytes> ack = Request(Cat({{95, 1}, chunk}), {95, 1});
        if (!ack) return "no data acknowledgement";
        if (ack->size() < 3 || (*ack)[2] != chunk.size()) {
          // The same bytes again; a bound keeps a device that never agrees from holding the host for ever.
          ++run_.resends;
          if (++resends > 10) return "acknowledgement counts";
          continue;
        }
        sum += ByteSum(chunk);
        at += chunk.size();
      }
    }
    const std::optional<Bytes> reply = Request({95, 4}, {95, 7});
    if (!reply || reply->size() < 7 || (*reply)[2] != 0 || BigEndian(*reply, 3, 4) != sum) return "sum";
    return "";
  }

  std::string FirmwareTransfer(const Bytes& image, uint16_t blockSize) {
    for (size_t at = 0; at < image.size(); at += blockSize) {
      const size_t unit = std::min<size_t>(blockSize, image.size() - at);
      const std::string failure = Transfer(Bytes(image.begin() + at, image.begin() + at + unit));
      if (!failure.empty()) return failure;
      const std::optional<Bytes> reply =
          Request({95, 5, static_cast<uint8_t>(unit >> 8), static_cast<uint8_t>(unit)}, {95, 7});
      if (!reply || reply->size() < 3 || (*reply)[2] != 0) return "write";
    }
    return "";
  }

  // REBOOT, then the wait for the link to drop: a routed module's host waits one pass and leaves.
  bool Reboot() {
    Send(Wire(address_, {95, 6}));
    if (routed_) {
      Advance(now_ + 250);
      return true;
    }
    const uint64_t deadline = now_ + 2000;
    while (connected_ && now_ < deadline) Advance(deadline);
    return !connected_;
  }

  VirtualDevice& device_;
  const uint8_t address_;
  const bool routed_;
  uint64_t ownClock_ = 1000;
  uint64_t& now_;
  bool connected_ = true;
  uint64_t drops_;
  bool ueiData_ = false;
  std::deque<Bytes> inbox_;  // replies from the module, oldest first
  Run run_;
};

// A small update: two loader blocks and two firmware blocks, one of them carrying the version record. With
// block size 64 it makes 5 loader data packets and 2 loader sums, then 24 firmware data packets, 9 sums and 9
// writes.
std::vector<birdtool::Block> SmallUpdate(uint32_t seed = 1, uint32_t version = 0x2C000000, uint32_t build = 1300) {
  return {
      birdtool::ImageBlock(0, 0x20000000, birdtool::RandomBytes(60, seed), 1),
      birdtool::ImageBlock(0, 0x20000400, birdtool::RandomBytes(30, seed + 1)),
      birdtool::ImageBlock(1, 0x00010000,
                           Cat({birdtool::RandomBytes(200, seed + 2), birdtool::VersionRecord(version, build),
                                birdtool::RandomBytes(184, seed + 3)}),
                           2),
      birdtool::ImageBlock(1, 0x00020000, birdtool::RandomBytes(100, seed + 4)),
  };
}

// The blocks as the device holds them, BIRD-shaped: type, flags, address and image.
std::vector<birdtool::Block> Received(const std::vector<ImageBlock>& blocks) {
  std::vector<birdtool::Block> out;
  for (const ImageBlock& b : blocks) out.push_back(birdtool::ImageBlock(b.type, b.address, b.bytes, b.flags));
  return out;
}

std::vector<birdtool::Block> OfType(const std::vector<birdtool::Block>& blocks, uint8_t type) {
  std::vector<birdtool::Block> out;
  std::copy_if(blocks.begin(), blocks.end(), std::back_inserter(out),
               [type](const birdtool::Block& b) { return b.type == type; });
  return out;
}

bool SameBlocks(const std::vector<birdtool::Block>& a, const std::vector<birdtool::Block>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].flags != b[i].flags || a[i].data != b[i].data) return false;
  }
  return true;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------------------------------------------
// Sub-commands one by one: request data in, reply data out. A step without request is a restart passed: the
// device's time moves past its restart time, and a host connects again.

struct Step {
  Bytes request;
  std::vector<Bytes> replies;
};

struct ScriptCase {
  std::string name;
  std::vector<std::string> options;
  std::vector<Step> steps;
};

class LoaderScriptTest : public testing::TestWithParam<ScriptCase> {};

TEST_P(LoaderScriptTest, Answers) {
  const ScriptCase& c = GetParam();
  VirtualDevice device(Config(Joined({"restart-ms=100"}, c.options)));
  uint64_t now = 0;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    if (step.request.empty()) {
      device.Tick(now);
      EXPECT_FALSE(device.LinkUp()) << "step " << i;
      now += kRestartMs;
      device.Tick(now);
      EXPECT_TRUE(device.LinkUp()) << "step " << i;
      device.Reset();
      continue;
    }
    const Bytes in = Wire(kA, step.request);
    device.Receive(in.data(), in.size());
    Bytes expected;
    for (const Bytes& reply : step.replies) expected = Cat({expected, Wire(kA, reply)});
    EXPECT_EQ(HexText(device.TakeOutput()), HexText(expected)) << "step " << i << ": " << HexText(step.request);
  }
}

const Bytes kPrepare = {95, 3, 0, 0x00, 0x01, 0x00, 0x00};  // flags 0, address 0x00010000
const Step kStart = {{95, 2}, {{95, 2}}};
const Step kRestart = {{}, {}};

// clang-format off
INSTANTIATE_TEST_SUITE_P(SubCommands, LoaderScriptTest, testing::Values(
    // The load base, then who answers: 0 the firmware, 1 the loader (which also starts its firmware transfer over).
    ScriptCase{"InitAnswersTheLoadBase", {"load-base=12345678"}, {{{95, 0}, {{95, 0, 0x12, 0x34, 0x56, 0x78, 0}}},
                                                                  kStart, kRestart,
                                                                  {{95, 0}, {{95, 0, 0x12, 0x34, 0x56, 0x78, 1}}}}},
    ScriptCase{"PrepareAnswersTheBlockSize", {"block-size=300"}, {{kPrepare, {{95, 7, 0, 0x01, 0x2C}}}}},
    ScriptCase{"PrepareOfTheWrongLength", {}, {{{95, 3, 0, 1}, {{95, 7, 27}}},
                                               {{95, 3, 0, 0, 0, 0, 0, 0}, {{95, 7, 14}}}}},
    ScriptCase{"DataWithoutPrepareIsRefused", {}, {{{95, 1, 1, 2, 3}, {{95, 1, 0}}}}},
    // The sum covers the bytes since the last PREPARE or SUM.
    ScriptCase{"SumSincePrepareOrSum", {}, {{kPrepare, {{95, 7, 0, 1, 0}}}, {{95, 1, 1, 2, 3}, {{95, 1, 3}}},
                                            {{95, 1, 0xFF}, {{95, 1, 1}}}, {{95, 4}, {{95, 7, 0, 0, 0, 0x01, 0x05}}},
                                            {{95, 1, 5}, {{95, 1, 1}}}, {{95, 4}, {{95, 7, 0, 0, 0, 0, 5}}},
                                            {{95, 4}, {{95, 7, 0, 0, 0, 0, 0}}}, {kPrepare, {{95, 7, 0, 1, 0}}},
                                            {{95, 4}, {{95, 7, 0, 0, 0, 0, 0}}}}},
    // Firmware is written only by the loader.
    ScriptCase{"WriteWhileTheFirmwareRuns", {}, {{kPrepare, {{95, 7, 0, 1, 0}}}, {{95, 1, 1, 2}, {{95, 1, 2}}},
                                                 {{95, 5, 0, 2}, {{95, 7, 7}}}}},
    ScriptCase{"WriteInTheLoader", {"block-size=4"}, {
        kStart, kRestart,
        {{95, 5, 0, 0}, {{95, 7, 7}}},  // nothing prepared
        {kPrepare, {{95, 7, 0, 0, 4}}},
        {{95, 1, 1, 2, 3}, {{95, 1, 3}}},
        {{95, 1, 4, 5}, {{95, 1, 0}}},  // beyond the block size: refused whole
        {{95, 5, 0, 2}, {{95, 7, 14}}},  // not the length received: refused, the unit is dropped
        {{95, 1, 1, 2, 3}, {{95, 1, 3}}}, {{95, 1, 4}, {{95, 1, 1}}},
        {{95, 5, 0, 4}, {{95, 7, 0}}},
        {{95, 1, 9}, {{95, 1, 1}}}, {{95, 5, 0}, {{95, 7, 27}}},  // a WRITE without its length
        {{95, 5, 0, 0}, {{95, 7, 14}}}}},
    ScriptCase{"RebootStatusAndOtherSubCommandsAreNotAnswered", {}, {{{95, 7, 0}, {}}, {{95, 8}, {}}, {{95}, {}},
                                                                     {{95, 6}, {}}, kRestart, {{95, 0x10}, {}}}},
    // Option 10 takes a unit as a byte payload; it is only set.
    ScriptCase{"ByteOptionOffered", {}, {{{73, 1, 95, 10, 0, 0x80}, {{73, 1, 95, 10, 0, 0}}},
                                         {{73, 1, 95, 10, 0, 0x40}, {{73, 1, 95, 10, 0, 12}}},
                                         {{95, 0x4A, 0x20}, {{95, 0x0A, 0x80, 12}}}}},
    ScriptCase{"ByteOptionNotOffered", {"upgrade-uei=0"}, {{{73, 1, 95, 10, 0, 0x80}, {{73, 1, 95, 10, 0, 28}}},
                                                          {{95, 0x8A, 0x20, 1, 0}, {{95, 0xCA, 0x80, 28}}}}},
    ScriptCase{"BytePayloadUnit", {"block-size=30"}, {
        {{95, 0x8A, 0x20, 1, 2, 0}, {{95, 0xCA, 0x80, 7}}},  // nothing prepared
        kStart, kRestart, {kPrepare, {{95, 7, 0, 0, 30}}},
        {Cat({{95, 0x8A, 0x20}, Bytes(24, 1), {0x80}}), {}}, {{95, 0x8A, 0x20, 2, 2, 2, 2, 2, 2, 1}, {{95, 0xCA, 0}}},
        {{95, 4}, {{95, 7, 0, 0, 0, 0, 24 + 12}}},
        {Cat({{95, 0x8A, 0x20}, Bytes(24, 1), {0x80}}), {}}, {{95, 0x8A, 0x20, 1, 1, 1, 1, 1, 1, 1, 1}, {{95, 0xCA, 0x80, 15}}},
        {{95, 5, 0, 30}, {{95, 7, 0}}}}},
    // Replies sent again: the loader's previous reply before the answer (none before the first), or the last
    // answer to another sub-command; an answer twice. The loader's own state does not change.
    ScriptCase{"StaleReplyBeforeTheAnswer", {"fault=stale-reply=0", "fault=stale-reply=5@1"}, {
        {{95, 0}, {{95, 0, 0x20, 0, 0, 0, 0}}},
        kStart, kRestart, {kPrepare, {{95, 7, 0, 1, 0}}},
        {{95, 1, 1, 2}, {{95, 1, 2}}}, {{95, 4}, {{95, 7, 0, 0, 0, 0, 3}}},
        {{95, 5, 0, 2}, {{95, 7, 0, 0, 0, 0, 3}, {95, 7, 0}}},
        {{95, 0}, {{95, 7, 0}, {95, 0, 0x20, 0, 0, 0, 1}}}}},
    ScriptCase{"StaleReplyOfAnotherSubCommand", {"fault=stale-reply=5:5@2", "fault=write-refused=14@2"}, {
        kStart, kRestart, {kPrepare, {{95, 7, 0, 1, 0}}},
        {{95, 1, 1, 2}, {{95, 1, 2}}}, {{95, 5, 0, 2}, {{95, 7, 0}}},
        {{95, 1, 3}, {{95, 1, 1}}}, {{95, 4}, {{95, 7, 0, 0, 0, 0, 3}}},
        {{95, 5, 0, 1}, {{95, 7, 0}, {95, 7, 14}}}}},
    ScriptCase{"DuplicateReply", {"fault=duplicate-reply=1@2", "fault=duplicate-reply=4"}, {
        {kPrepare, {{95, 7, 0, 1, 0}}}, {{95, 1, 1}, {{95, 1, 1}}}, {{95, 1, 2, 3}, {{95, 1, 2}, {95, 1, 2}}},
        {{95, 1, 4}, {{95, 1, 1}}}, {{95, 4}, {{95, 7, 0, 0, 0, 0, 10}, {95, 7, 0, 0, 0, 0, 10}}}}},
    ScriptCase{"DuplicateAndStaleBytePayloadAcknowledgement",
               {"block-size=30", "fault=duplicate-reply=10@1", "fault=stale-reply=10:10@2"}, {
        kStart, kRestart, {kPrepare, {{95, 7, 0, 0, 30}}},
        {{95, 0x8A, 0x20, 1, 2, 0}, {{95, 0xCA, 0}, {95, 0xCA, 0}}}, {{95, 5, 0, 2}, {{95, 7, 0}}},
        {Cat({{95, 0x8A, 0x20}, Bytes(24, 1), {0x80}}), {}},
        {{95, 0x8A, 0x20, 1, 1, 1, 1, 1, 1, 1, 1}, {{95, 0xCA, 0}, {95, 0xCA, 0x80, 15}}}}},
    ScriptCase{"PooledPacketsInTheFeatures", {"pooled=1", "features=5"}, {{{3, 0x6D, 0x20}, {{3, 45, 0, 0x80, 0, 0, 5}}}}},
    ScriptCase{"FeaturesWithoutPooledPackets", {"features=5"}, {{{3, 0x6D, 0x20}, {{3, 45, 0, 0, 0, 0, 5}}}}}),
    [](const testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });
// clang-format on

// Answers from another module address: to one sub-command on its occasions, or any answer on its occasions. The
// bytes are the answer's; only the address differs, and the loader's state goes on as if it had answered.
TEST(LoaderFaults, ReplyFromAnotherAddress) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<uint8_t> from;  // the address of the answers to the requests below, in order
  };
  const Bytes prepare = {95, 3, 0, 0, 1, 0, 0};
  const std::vector<Bytes> requests = {{95, 0}, prepare, {95, 1, 1, 2}, {95, 4}, {95, 0}, {95, 4}};
  const std::vector<Case> cases = {
      {"one sub-command", {"fault=reply-from=0x16:4@1", "fault=reply-from=0x18:0@2"}, {kA, kA, kA, 0x16, 0x18, kA}},
      {"every answer from the third", {"fault=reply-from=0x16@3.."}, {kA, kA, 0x16, 0x16, 0x16, 0x16}},
      {"the first fault that covers it", {"fault=reply-from=0x16:1", "fault=reply-from=0x18"},
       {0x18, 0x18, 0x16, 0x18, 0x18, 0x18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualDevice plain(Config({}));
    VirtualDevice faulty(Config(c.options));
    for (size_t i = 0; i < requests.size(); ++i) {
      const Bytes in = Wire(kA, requests[i]);
      plain.Receive(in.data(), in.size());
      faulty.Receive(in.data(), in.size());
      Bytes expected = plain.TakeOutput();
      ASSERT_FALSE(expected.empty()) << "request " << i;
      expected[0] = c.from[i];
      EXPECT_EQ(HexText(faulty.TakeOutput()), HexText(expected)) << "request " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// A whole update.

const std::vector<std::string> kLoader = {"restart-ms=100", "block-size=64"};

// The restart: the device asks its transport to drop the link, drops what reaches it meanwhile, and is back
// restartMs after the first Tick that follows; the loader answers as the firmware did.
TEST(LoaderRestart, AwayForTheRestartTimeFromTheNextTick) {
  VirtualDevice device(Config({"restart-ms=250"}));
  device.Tick(5000);
  const Bytes load = Cat({Wire(kA, {95, 2}), Wire(0xAD, {})});
  device.Receive(load.data(), load.size());
  EXPECT_EQ(device.TakeOutput(), Wire(kA, {95, 2}));  // the sync request behind it is not heard
  EXPECT_EQ(device.LinkDrops(), 1u);
  EXPECT_FALSE(device.LinkUp());
  EXPECT_EQ(device.NextTickMs(), 5000u);  // stamps the restart at once
  device.Tick(7000);
  EXPECT_EQ(device.NextTickMs(), 7250u);
  const Bytes sync = Wire(0xAD, {});
  device.Receive(sync.data(), sync.size());
  device.Tick(7249);
  EXPECT_FALSE(device.LinkUp());
  device.Tick(7250);
  EXPECT_TRUE(device.LinkUp());
  EXPECT_EQ(device.NextTickMs(), VirtualDevice::kNever);
  device.Receive(sync.data(), sync.size());
  EXPECT_EQ(device.TakeOutput(), Wire(kA, {}));
  EXPECT_EQ(device.GetStats().bytesWhileAway, 4u);
  EXPECT_TRUE(device.State(kA)->inLoader);
  EXPECT_EQ(device.LinkDrops(), 1u);
}

// A restart gives back the network a host had taken (route to me), with the open slots and held-back answers.
TEST(LoaderRestart, TheRouterGivesTheNetworkBack) {
  VirtualDevice device(Config({"restart-ms=0", "bus-module=0x20:1"}));
  const Bytes take = Cat({Wire(kA, {3, 0x94, 0x20, 1}), Wire(0x20, {23, 1})});
  device.Receive(take.data(), take.size());
  EXPECT_EQ(device.TakeOutput(), Cat({Wire(kA, {3, 0xD4, 0, 1}), Wire(0x20, {23, 1})}));
  const Bytes reboot = Wire(kA, {95, 6});
  device.Receive(reboot.data(), reboot.size());
  device.Tick(1);
  ASSERT_TRUE(device.LinkUp());
  const Bytes echo = Wire(0x20, {23, 1});
  device.Receive(echo.data(), echo.size());
  EXPECT_EQ(device.TakeOutput(), Bytes{});
}

// A device left in its loader (an update cut short after LOAD) says so to INIT, and starts its firmware transfer
// over: the firmware blocks it had are dropped, its loader blocks stay, and the firmware sent again is what it
// holds and boots. A loader image sent to it instead would be taken for firmware (and refused beyond one unit):
// the host must not send one.
TEST(LoaderRestart, ALoaderThatRunsSaysSoAndTakesTheFirmwareAgain) {
  VirtualDevice device(Config(Joined(kLoader, {"fault=reboot-stays@1"})));
  UpgradeHost host(device, kA);
  const std::vector<birdtool::Block> blocks = SmallUpdate();
  // Cut short after the whole firmware went out: the loader still runs with the firmware blocks.
  ASSERT_EQ(host.Update(blocks).failure, "reboot: the link did not drop");
  ASSERT_TRUE(device.State(kA)->inLoader);
  EXPECT_EQ(device.State(kA)->firmwareBlocks.size(), 2u);
  // An INIT that asks who answers changes nothing held; the first PREPARE after it starts the firmware over.
  EXPECT_EQ(host.Request({95, 0}, {95, 0}), (Bytes{95, 0, 0x20, 0, 0, 0, 1}));
  EXPECT_EQ(device.State(kA)->firmwareBlocks.size(), 2u);
  ASSERT_EQ(host.Request({95, 3, 0, 0x00, 0x02, 0x00, 0x00}, {95, 7}), (Bytes{95, 7, 0, 0, 64}));
  EXPECT_EQ(device.State(kA)->firmwareBlocks.size(), 1u);
  EXPECT_TRUE(device.State(kA)->firmwareBlocks[0].bytes.empty());
  EXPECT_TRUE(SameBlocks(Received(device.State(kA)->loaderBlocks), OfType(blocks, 0)));

  const UpgradeHost::Run run = host.Update(blocks);
  EXPECT_EQ(run.failure, "");
  EXPECT_TRUE(run.loaderWasRunning);
  ASSERT_TRUE(host.Reconnect());
  EXPECT_FALSE(device.State(kA)->inLoader);
  EXPECT_TRUE(SameBlocks(Received(device.State(kA)->firmwareBlocks), OfType(blocks, 1)));
  EXPECT_EQ(host.Request({3, 0x47, 0x20}, {3}), (Bytes{3, 7, 0, 0x2C, 0, 0, 0}));
  EXPECT_EQ(host.Request({95, 0}, {95, 0}), (Bytes{95, 0, 0x20, 0, 0, 0, 0}));
  EXPECT_EQ(device.GetStats().loaderStarts, 1u);
}

// What a test may do to a device from outside, and what the device tells it: a power cut restarts it in the mode
// it was in with the transfer lost (again when it is cut while starting); a cut link drops the host but not the
// device; the events file gets one line per event.
TEST(LoaderRestart, PowerCutsAndCutLinks) {
  testsupport::TempDir dir;
  const std::string events = dir / "events";
  VirtualDevice device(Config({"restart-ms=100", "block-size=64", "events=" + events}));
  device.Tick(1000);
  device.CutLink();
  EXPECT_EQ(device.LinkCuts(), 1u);
  EXPECT_EQ(device.LinkDrops(), 0u);
  EXPECT_TRUE(device.LinkUp());

  device.PowerCycle();
  EXPECT_EQ(device.LinkDrops(), 1u);
  EXPECT_FALSE(device.LinkUp());
  device.Tick(1050);    // stamped: back at 1150
  device.PowerCycle();  // cut again while it starts: back 100 ms after the next Tick
  EXPECT_EQ(device.LinkDrops(), 1u);
  device.Tick(1140);
  device.Tick(1239);
  EXPECT_FALSE(device.LinkUp());
  device.Tick(1240);
  EXPECT_TRUE(device.LinkUp());
  EXPECT_FALSE(device.State(kA)->inLoader);

  // In the loader, with a unit half received: back in the loader, the unit gone.
  UpgradeHost host(device, kA);
  ASSERT_TRUE(host.Request({95, 2}, {95, 2}));
  ASSERT_TRUE(host.Reconnect());
  ASSERT_TRUE(host.Request(kPrepare, {95, 7}));
  ASSERT_TRUE(host.Request({95, 1, 1, 2, 3}, {95, 1}));
  device.PowerCycle();
  ASSERT_TRUE(host.Reconnect());
  EXPECT_TRUE(device.State(kA)->inLoader);
  EXPECT_EQ(host.Request({95, 5, 0, 3}, {95, 7}), (Bytes{95, 7, 7}));  // nothing prepared any more
  EXPECT_EQ(testsupport::ReadFile(events),
            "6 link-cut\n6 power-cycle\n6 restart power-cycle\n6 power-cycle\n6 restart power-cycle\n6 up\n"
            "6 restart loader\n6 up\n6 power-cycle\n6 restart power-cycle\n6 up\n");
}

// Faults that make the device slow: a stall at a chosen data packet holds its answer back (the events file says
// when it began), slow-upgrade holds back every upgrade answer; reboot-old restarts into the firmware it had.
TEST(LoaderRestart, StallsSlowAnswersAndTheOldFirmware) {
  testsupport::TempDir dir;
  const std::string events = dir / "events";
  VirtualDevice device(Config({"restart-ms=100", "block-size=64", "events=" + events, "fault=stall-loader-data=300@2",
                               "fault=slow-upgrade=50@1..2", "fault=reboot-old"}));
  // A held-back answer is due its delay after the Tick that follows the packet (here: at the same time).
  uint64_t now = 1000;
  device.Tick(now);
  auto send = [&](const Bytes& data) {
    const Bytes wire = Wire(kA, data);
    device.Receive(wire.data(), wire.size());
    device.Tick(now);
  };
  send({95, 0});  // upgrade packet 1: 50 ms late
  EXPECT_EQ(device.TakeOutput(), Bytes{});
  device.Tick(1049);
  EXPECT_EQ(device.TakeOutput(), Bytes{});
  device.Tick(now = 1050);
  EXPECT_EQ(device.TakeOutput(), Wire(kA, {95, 0, 0x20, 0, 0, 0, 0}));
  send(kPrepare);  // packet 2: 50 ms late
  device.Tick(now = 1100);
  EXPECT_EQ(device.TakeOutput(), Wire(kA, {95, 7, 0, 0, 64}));
  send({95, 1, 1});  // loader data packet 1: at once
  EXPECT_EQ(device.TakeOutput(), Wire(kA, {95, 1, 1}));
  send({95, 1, 2});  // loader data packet 2: the stall
  device.Tick(1399);
  EXPECT_EQ(device.TakeOutput(), Bytes{});
  device.Tick(1400);
  EXPECT_EQ(device.TakeOutput(), Wire(kA, {95, 1, 1}));
  EXPECT_EQ(testsupport::ReadFile(events), "6 stall loader-data 2\n");

  // REBOOT from the loader, but the device comes back in the firmware it had: version and build stay.
  UpgradeHost host(device, kA);
  const UpgradeHost::Run run = host.Update(SmallUpdate());
  EXPECT_EQ(run.failure, "");
  ASSERT_TRUE(host.Reconnect());
  EXPECT_FALSE(device.State(kA)->inLoader);
  EXPECT_EQ(host.Request({3, 0x47, 0x20}, {3}), (Bytes{3, 7, 0, 0x2B, 0, 0, 3}));
  EXPECT_NE(testsupport::ReadFile(events).find("6 restart old-firmware\n"), std::string::npos);
}

// Firmware without a version record leaves the version and build as they were.
TEST(LoaderRestart, NoVersionRecordNoNewVersion) {
  VirtualDevice device(Config(kLoader));
  UpgradeHost host(device, kA);
  std::vector<birdtool::Block> blocks = SmallUpdate();
  blocks[2] = birdtool::ImageBlock(1, 0x00010000, birdtool::RandomBytes(400, 3));
  EXPECT_EQ(host.Update(blocks).failure, "");
  ASSERT_TRUE(host.Reconnect());
  EXPECT_EQ(host.Request({3, 0x47, 0x20}, {3}), (Bytes{3, 7, 0, 0x2B, 0, 0, 3}));
  EXPECT_EQ(host.Request({3, 0x6B, 0x20}, {3}), (Bytes{3, 43, 0, 0, 0, 0x04, 0xD2}));
  EXPECT_EQ(device.GetStats().reboots, 1u);
}

// The loader blocks and firmware blocks arrive as the file holds them; the device starts its loader (the link
// drops and comes back), takes the firmware unit by unit, and after the reboot reports the version and build of
// the record in it. The image dump holds the blocks in a BIRD file's block layout.
TEST(LoaderUpdate, LoaderAndFirmwareArriveAndTheNewVersionIsReported) {
  testsupport::TempDir dir;
  const std::string dump = dir / "image";
  for (const bool uei : {false, true}) {
    SCOPED_TRACE(uei ? "byte payloads" : "data packets");
    VirtualDevice device(Config({"restart-ms=100", "block-size=64", "image-dump=" + dump}));
    UpgradeHost host(device, kA);
    const std::vector<birdtool::Block> blocks = SmallUpdate();
    const UpgradeHost::Run run = host.Update(blocks, uei);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.resends + run.retries, 0);
    EXPECT_EQ(run.reconnects, 1);  // after the loader start

    ASSERT_TRUE(host.Reconnect());
    EXPECT_EQ(host.Request({3, 0x47, 0x20}, {3}), (Bytes{3, 7, 0, 0x2C, 0, 0, 0}));
    EXPECT_EQ(host.Request({3, 0x6B, 0x20}, {3}), (Bytes{3, 43, 0, 0, 0, 0x05, 0x14}));
    EXPECT_EQ(host.Request({73, 0xFF}, {73}), (Bytes{73, 0xFF, 0, 0, 0x05, 0x14}));

    const std::optional<VirtualDevice::ModuleState> state = device.State(kA);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->inLoader);
    EXPECT_TRUE(SameBlocks(Received(state->loaderBlocks), OfType(blocks, 0)));
    EXPECT_TRUE(SameBlocks(Received(state->firmwareBlocks), OfType(blocks, 1)));
    // The dump: "VDEVIMG1", then what a BIRD file's content holds for these blocks, without its checksum.
    birdtool::Manifest manifest;
    manifest.blocks = Joined(OfType(blocks, 0), OfType(blocks, 1));
    manifest.omitChecksum = true;
    EXPECT_EQ(ReadFile(dump), Cat({Bytes{'V', 'D', 'E', 'V', 'I', 'M', 'G', '1'}, birdtool::BuildContent(manifest)}));

    const VirtualDevice::Stats stats = device.GetStats();
    EXPECT_EQ(stats.loaderBlocks, 2u);
    EXPECT_EQ(stats.firmwareWrites, 7u + 2u);  // 400 bytes in units of 64, then 100
    EXPECT_EQ(stats.loaderStarts, 1u);
    EXPECT_EQ(stats.reboots, 1u);
    EXPECT_EQ(stats.linkDrops, 2u);
    EXPECT_EQ(stats.errorReplies, 0u);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Modules behind a router, each updated through the router's link while the host has the network.

const std::vector<std::string> kRouter = {"restart-ms=100",
                                          "block-size=64",
                                          "bus-module=0x20:0BEEF001:17:left",
                                          "bus-module=0x22:0BEEF002:18:right",
                                          "bus-module-option=0x22:restart-ms=300",
                                          "bus-module-option=0x22:version=1.2.3",
                                          "bus-module-option=0x22:build=7"};

Bytes Probe(VirtualDevice& device, uint8_t address) {
  const Bytes write = Wire(kA, {8, 0, address, 2, 3, 0, 0});
  device.Receive(write.data(), write.size());
  return device.TakeOutput();
}

TEST(LoaderRoutedModules, EachIsUpdatedThroughTheRoutersLink) {
  testsupport::TempDir dir;
  VirtualDevice device(Config(Joined(kRouter, {"bus-module-option=0x20:image-dump=" + dir / "left",
                                               "bus-module-option=0x22:image-dump=" + dir / "right"})));
  const Bytes take = Wire(kA, {3, 0x94, 0x20, 1});
  device.Receive(take.data(), take.size());
  device.TakeOutput();

  struct Module {
    uint8_t address;
    std::vector<birdtool::Block> blocks;
    Bytes version;  // its answer to a get of system option 7
    Bytes build;    // module information 0xFF
  };
  const std::vector<Module> modules = {
      {0x20, SmallUpdate(11, 0x2C000000, 1300), {3, 7, 0, 0x2C, 0, 0, 0}, {73, 0xFF, 0, 0, 0x05, 0x14}},
      {0x22, SmallUpdate(21, 0x2F020F01, 1400), {3, 7, 0, 0x2F, 0x02, 0x0F, 0x01}, {73, 0xFF, 0, 0, 0x05, 0x78}},
  };
  // Before: the router's version and build, or the module's own.
  uint64_t clock = 1000;
  UpgradeHost left(device, 0x20, true, &clock);
  UpgradeHost right(device, 0x22, true, &clock);
  EXPECT_EQ(left.Request({3, 0x47, 0x20}, {3}), (Bytes{3, 7, 0, 0x2B, 0, 0, 3}));
  EXPECT_EQ(right.Request({3, 0x47, 0x20}, {3}), (Bytes{3, 7, 0, 0x12, 0, 0, 3}));
  EXPECT_EQ(right.Request({73, 0xFF}, {73}), (Bytes{73, 0xFF, 0, 0, 0, 7}));

  for (const Module& m : modules) {
    SCOPED_TRACE(m.address);
    UpgradeHost host(device, m.address, true, &clock);
    const UpgradeHost::Run run = host.Update(m.blocks, m.address == 0x22);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.reconnects, 0);
    EXPECT_EQ(host.Request({3, 0x47, 0x20}, {3}), m.version);
    EXPECT_EQ(host.Request({73, 0xFF}, {73}), m.build);
    const std::optional<VirtualDevice::ModuleState> state = device.State(m.address);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->inLoader);
    EXPECT_TRUE(SameBlocks(Received(state->loaderBlocks), OfType(m.blocks, 0)));
    EXPECT_TRUE(SameBlocks(Received(state->firmwareBlocks), OfType(m.blocks, 1)));
    const Bytes dump = ReadFile(dir / (m.address == 0x20 ? "left" : "right"));
    ASSERT_GT(dump.size(), 12u);
    EXPECT_EQ(BigEndian(dump, 8, 4), 4u);  // two loader blocks, two firmware blocks
  }
  // The router itself neither restarted nor changed.
  EXPECT_EQ(device.LinkDrops(), 0u);
  EXPECT_EQ(device.State(kA)->version, 0x2B000003u);
  EXPECT_TRUE(device.State(kA)->loaderBlocks.empty());
  EXPECT_EQ(device.GetStats().loaderStarts, 2u);
  EXPECT_EQ(device.GetStats().reboots, 2u);
  EXPECT_EQ(device.GetStats().restarts, 4u);
}

// While a module restarts it does not answer the bus scan, and the router keeps the packets for it until it is
// back (within its restart time of 300 ms).
TEST(LoaderRoutedModules, ARestartingModuleIsOffTheBusAndItsPacketsWait) {
  VirtualDevice device(Config(kRouter));
  const Bytes take = Wire(kA, {3, 0x94, 0x20, 1});
  device.Receive(take.data(), take.size());
  device.TakeOutput();
  device.Tick(1000);
  const Bytes load = Cat({Wire(0x22, {95, 2}), Wire(0x22, {23, 1, 2}), Wire(0x20, {23, 3})});
  device.Receive(load.data(), load.size());
  EXPECT_EQ(device.TakeOutput(), Cat({Wire(0x22, {95, 2}), Wire(0x20, {23, 3})}));
  EXPECT_TRUE(device.LinkUp());
  EXPECT_EQ(Probe(device, 0x22), Wire(kA, {8, 0, 0x22, 0, 0x83}));
  EXPECT_EQ(Probe(device, 0x20), Wire(kA, {8, 0, 0x20, 0, 0}));
  device.Tick(1001);
  device.Tick(1300);
  EXPECT_EQ(device.TakeOutput(), Bytes{});
  device.Tick(1301);
  EXPECT_EQ(device.TakeOutput(), Wire(0x22, {23, 1, 2}));
  EXPECT_EQ(Probe(device, 0x22), Wire(kA, {8, 0, 0x22, 0, 0}));
  EXPECT_TRUE(device.State(0x22)->inLoader);
  EXPECT_FALSE(device.State(0x20)->inLoader);
}

// A module that never comes back from its loader start: its update fails, the bus scan no longer finds it, and
// the router and the other module go on.
TEST(LoaderRoutedModules, AModuleThatNeverComesBack) {
  VirtualDevice device(Config(Joined(kRouter, {"bus-module-option=0x20:fault=load-gone"})));
  const Bytes take = Wire(kA, {3, 0x94, 0x20, 1});
  device.Receive(take.data(), take.size());
  device.TakeOutput();
  uint64_t clock = 1000;
  UpgradeHost left(device, 0x20, true, &clock);
  EXPECT_EQ(left.Update(SmallUpdate()).failure, "prepare");
  EXPECT_EQ(Probe(device, 0x20), Wire(kA, {8, 0, 0x20, 0, 0x83}));
  EXPECT_TRUE(device.State(0x20)->gone);
  UpgradeHost right(device, 0x22, true, &clock);
  EXPECT_EQ(right.Update(SmallUpdate()).failure, "");
  EXPECT_EQ(device.LinkDrops(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// The faults, each played in one update, and what the host sees of it. A fault limited to some occasions plays
// there only: the next update goes through.

struct FaultCase {
  std::string name;
  std::vector<std::string> options;
  std::string failure;  // of the first update; empty: it went through
  int resends = 0;
  int retries = 0;
  std::string loadReply = "at once";
  bool back = true;        // the device answers again afterwards
  bool inLoader = false;   // and runs its loader
  bool newVersion = true;  // and reports the version of the update
  bool updatable = true;   // a second update goes through
};

class LoaderFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(LoaderFaultTest, HostSeesIt) {
  const FaultCase& c = GetParam();
  VirtualDevice device(Config(Joined(kLoader, c.options)));
  UpgradeHost host(device, kA);
  const UpgradeHost::Run run = host.Update(SmallUpdate());
  EXPECT_EQ(run.failure, c.failure);
  EXPECT_EQ(run.resends, c.resends);
  EXPECT_EQ(run.retries, c.retries);
  if (c.loadReply != "-") {
    EXPECT_EQ(run.loadReply, c.loadReply);
  }
  EXPECT_GE(device.GetStats().faultsPlayed, 1u);

  EXPECT_EQ(host.Reconnect(), c.back);
  const std::optional<VirtualDevice::ModuleState> state = device.State(kA);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->up, c.back);
  EXPECT_EQ(state->inLoader, c.inLoader);
  if (!c.back) return;
  // 2.12.0 from the update's version record, or still 2.11.3.
  const Bytes version = c.newVersion ? Bytes{3, 7, 0, 0x2C, 0, 0, 0} : Bytes{3, 7, 0, 0x2B, 0, 0, 3};
  EXPECT_EQ(host.Request({3, 0x47, 0x20}, {3}), version);

  const UpgradeHost::Run second = host.Update(SmallUpdate(9, 0x2F020F01, 1400));
  if (c.updatable) {
    EXPECT_EQ(second.failure, "");
    ASSERT_TRUE(host.Reconnect());
    EXPECT_EQ(host.Request({3, 0x47, 0x20}, {3}), (Bytes{3, 7, 0, 0x2F, 0x02, 0x0F, 0x01}));
  } else {
    EXPECT_NE(second.failure, "");
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Faults, LoaderFaultTest, testing::Values(
    // The second data packet is refused with a count the host did not send: it sends it again.
    FaultCase{"AckShortOnce", {"fault=ack-short@2"}, "", 1},
    // Every packet refused: the host gives up on the loader (after its bound of resends per packet).
    FaultCase{"AckShortAlways", {"fault=ack-short"}, "acknowledgement counts", 22, 0, "-", true, false, false, false},
    // Sums 1 and 2 are the loader blocks'; 3 is the first firmware unit's: that block is sent again.
    FaultCase{"SumWrongOnce", {"fault=sum-wrong@3"}, "", 0, 1},
    FaultCase{"SumWrongThreeTimes", {"fault=sum-wrong@3..5"}, "", 0, 3},
    FaultCase{"SumWrongForEverAfter", {"fault=sum-wrong@3.."}, "sum", 0, 4, "at once", true, true, false, false},
    // A refused prepare is not retried; a prepare announcing block size 0 is refused by the host.
    FaultCase{"PrepareRefused", {"fault=prepare-refused=9@3"}, "prepare", 0, 0, "at once", true, true, false},
    FaultCase{"BlockSizeZero", {"fault=block-size-zero@3"}, "block size 0", 0, 0, "at once", true, true, false},
    FaultCase{"WriteRefusedOnce", {"fault=write-refused=5@1"}, "", 0, 1},
    // LOAD without its reply: the host reconnects, waits once more, and goes on.
    FaultCase{"LoadSilent", {"fault=load-silent"}, "", 0, 0, "none"},
    FaultCase{"LoadReplyAfterTheRestart", {"fault=load-late"}, "", 0, 0, "after reconnecting"},
    FaultCase{"LoadNeverComesBack", {"fault=load-gone"}, "device did not come back after the loader start", 0, 0,
              "at once", false, true, false, false},
    // The link drops at the second loader data packet: the device comes back running its old firmware.
    FaultCase{"DropInLoaderData", {"fault=drop-loader-data@2"}, "prepare", 0, 0, "-", true, false, false},
    // ... at the fourth firmware data packet: the device comes back in its loader.
    FaultCase{"DropInFirmwareData", {"fault=drop-firmware-data@4"}, "prepare", 0, 1, "at once", true, true, false},
    // REBOOT is ignored: the link never drops (a host that waits for it without limit hangs).
    FaultCase{"RebootStays", {"fault=reboot-stays@1"}, "reboot: the link did not drop", 0, 0, "at once", true, true,
              false},
    FaultCase{"RebootNeverComesBack", {"fault=reboot-gone"}, "", 0, 0, "at once", false, false, true, false}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });
// clang-format on

}  // namespace
}  // namespace vdev
