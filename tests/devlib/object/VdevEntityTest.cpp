// Entity exchanges against the vdev program over TCP loopback: every exchange kind on declared and
// system options, byte payloads both ways, error replies, sequence errors and the longer wait for a
// large payload's acknowledgement.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devlib/EntityClass.h"
#include "devlib/Module.h"
#include "devlib/SystemClass.h"
#include "tests/devlib/object/ObjectTestSupport.h"
#include "tests/devlib/object/VdevModuleTest.h"
#include "tests/tools/vdev/VdevProcess.h"

namespace objecttest {
namespace {

using Halvorix::Corvantis::EntityClass;
using Halvorix::Corvantis::Module;
using Halvorix::Corvantis::SystemClass;
using vdevtest::VdevProcess;
using vdevtest::VdevStats;

// The device and its module, with the module's system entity bound.
class OnVdev : public VdevModuleTest {
 protected:
  void Start(std::vector<std::string> args) {
    VdevModuleTest::Start(std::move(args));
    if (HasFatalFailure()) return;
    ASSERT_EQ(system_.init(&module_, 0), aErrNone);
  }

  SystemClass system_;
};

TEST_F(OnVdev, EveryExchangeKind) {
  Start({"--entity", "18:1:5:u8:7A", "--entity", "18:1:6:u16:1234", "--entity", "18:1:7:u32:A1B2C3D4", "--entity",
         "18:1:8:call", "--entity", "18:1:9:u16[]:0", "--entity", "18:1:10:bytes:0102"});
  EntityClass entity;
  ASSERT_EQ(entity.init(&module_, 18, 1), aErrNone);

  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  EXPECT_EQ(entity.getUEI8(5, &u8), aErrNone);
  EXPECT_EQ(u8, 0x7A);
  EXPECT_EQ(entity.getUEI16(6, &u16), aErrNone);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(entity.getUEI32(7, &u32), aErrNone);
  EXPECT_EQ(u32, 0xA1B2C3D4u);

  // Sets, read back.
  EXPECT_EQ(entity.setUEI8(5, 0x11), aErrNone);
  EXPECT_EQ(entity.setUEI16(6, 0xBEEF), aErrNone);
  EXPECT_EQ(entity.setUEI32(7, 0x01020304), aErrNone);
  EXPECT_EQ(entity.getUEI8(5, &u8), aErrNone);
  EXPECT_EQ(u8, 0x11);
  EXPECT_EQ(entity.getUEI16(6, &u16), aErrNone);
  EXPECT_EQ(u16, 0xBEEF);
  EXPECT_EQ(entity.getUEI32(7, &u32), aErrNone);
  EXPECT_EQ(u32, 0x01020304u);

  // A call (a set without a value).
  EXPECT_EQ(entity.callUEI(8), aErrNone);

  // One value per subindex.
  EXPECT_EQ(entity.setUEI16(9, 2, 0x2222), aErrNone);
  EXPECT_EQ(entity.setUEI16(9, 3, 0x3333), aErrNone);
  EXPECT_EQ(entity.getUEI16(9, 2, &u16), aErrNone);
  EXPECT_EQ(u16, 0x2222);
  EXPECT_EQ(entity.getUEI16(9, 3, &u16), aErrNone);
  EXPECT_EQ(u16, 0x3333);
  EXPECT_EQ(entity.getUEI16(9, 4, &u16), aErrNone);
  EXPECT_EQ(u16, 0);

  // A byte payload.
  uint8_t bytes[64];
  size_t length = 0;
  EXPECT_EQ(entity.getUEIBytes(10, bytes, sizeof bytes, &length), aErrNone);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), (std::vector<uint8_t>{1, 2}));
  const std::vector<uint8_t> payload = Pattern(40, 9);
  EXPECT_EQ(entity.setUEIBytes(10, payload.data(), payload.size()), aErrNone);
  EXPECT_EQ(entity.getUEIBytes(10, bytes, sizeof bytes, &length), aErrNone);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), payload);

  // Nothing is left behind to confuse a later exchange.
  EXPECT_EQ(entity.drainUEI(5), aErrNone);
  const VdevStats stats = Stop();
  EXPECT_EQ(stats.calls, 1u);
  EXPECT_EQ(stats.errorReplies, 0u);
  EXPECT_EQ(stats.entityRequests, 18u);
}

TEST_F(OnVdev, SystemOptions) {
  Start({"--serial", "0F5849B0", "--model", "17", "--module", "8", "--version", "030C0004", "--build", "4321",
         "--features", "5", "--hardware", "0x21", "--router", "4"});
  EXPECT_EQ(module_.getModuleAddress(), 8);  // auto-networking asked the device
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  int32_t i32 = -1;
  EXPECT_EQ(system_.getModule(&u8), aErrNone);
  EXPECT_EQ(u8, 8);
  EXPECT_EQ(system_.getModel(&u8), aErrNone);
  EXPECT_EQ(u8, 17);
  EXPECT_EQ(system_.getSerialNumber(&u32), aErrNone);
  EXPECT_EQ(u32, 0x0F5849B0u);
  EXPECT_EQ(system_.getVersion(&u32), aErrNone);
  EXPECT_EQ(u32, 0x030C0004u);
  EXPECT_EQ(system_.getBuild(&u32), aErrNone);
  EXPECT_EQ(u32, 4321u);
  EXPECT_EQ(system_.getProtocolFeatures(&u32), aErrNone);
  EXPECT_EQ(u32, 5u);
  EXPECT_EQ(system_.getHardwareVersion(&u32), aErrNone);
  EXPECT_EQ(u32, 0x21u);
  EXPECT_EQ(system_.getRouter(&u8), aErrNone);
  EXPECT_EQ(u8, 4);
  EXPECT_EQ(system_.setRouter(10), aErrNone);
  EXPECT_EQ(system_.getRouter(&u8), aErrNone);
  EXPECT_EQ(u8, 10);
  EXPECT_EQ(system_.getTemperature(&i32), aErrNone);
  EXPECT_EQ(i32, 0);
  EXPECT_EQ(system_.setLED(1), aErrNone);
  EXPECT_EQ(system_.getLED(&u8), aErrNone);
  EXPECT_EQ(u8, 1);
  EXPECT_EQ(system_.setPowerLimitMax(0x10000), aErrNone);
  EXPECT_EQ(system_.getPowerLimitMax(&u32), aErrNone);
  EXPECT_EQ(u32, 0x10000u);
  EXPECT_EQ(system_.save(), aErrNone);
  EXPECT_EQ(system_.logEvents(), aErrNone);
  EXPECT_EQ(system_.resetEntityToFactoryDefaults(), aErrNone);

  const uint32_t words[3] = {0x01020304, 0x05060708, 0x090A0B0C};
  ASSERT_EQ(system_.setInputPowerBehaviorConfig(words, 3), aErrNone);
  uint32_t back[8] = {};
  size_t count = 0;
  ASSERT_EQ(system_.getInputPowerBehaviorConfig(back, 8, &count), aErrNone);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::vector<uint32_t>(back, back + 3), std::vector<uint32_t>(words, words + 3));

  const VdevStats stats = Stop();
  EXPECT_EQ(stats.calls, 3u);
}

TEST_F(OnVdev, BytePayloadsBothWays) {
  Start({});
  uint8_t name[4096];
  size_t length = 0;
  ASSERT_EQ(system_.getName(name, sizeof name, &length), aErrNone);
  EXPECT_EQ(std::string(name, name + length), "vdev");
  for (size_t size : {0, 24, 25, 1000, 1001, 3072}) {
    const std::vector<uint8_t> sent = Pattern(size, static_cast<uint8_t>(size));
    ASSERT_EQ(system_.setName(sent.data(), sent.size()), aErrNone) << size;
    length = 12345;
    ASSERT_EQ(system_.getName(name, sizeof name, &length), aErrNone) << size;
    EXPECT_EQ(std::vector<uint8_t>(name, name + length), sent) << size;
  }

  // A buffer too small for the name.
  const std::vector<uint8_t> thirty = Pattern(30);
  ASSERT_EQ(system_.setName(thirty.data(), thirty.size()), aErrNone);
  EXPECT_EQ(system_.getName(name, 10, &length), aErrMemory);
  EXPECT_EQ(length, 0u);
  // What the device sent beyond that is not spliced into the next read.
  ASSERT_EQ(system_.getName(name, sizeof name, &length), aErrNone);
  EXPECT_EQ(std::vector<uint8_t>(name, name + length), thirty);
  // The device sends 129 packets for a name of 3073 bytes: a read takes 128 packets at most.
  const std::vector<uint8_t> longer = Pattern(3073);
  ASSERT_EQ(system_.setName(longer.data(), longer.size()), aErrNone);
  EXPECT_EQ(system_.getName(name, sizeof name, &length), aErrTimeout);
  EXPECT_EQ(length, 3072u);
  EXPECT_EQ(Stop().errorReplies, 0u);
}

TEST_F(OnVdev, NameLongerThanTheDeviceTakes) {
  Start({"--name-capacity", "100"});
  const std::vector<uint8_t> name = Pattern(101);
  EXPECT_EQ(system_.setName(name.data(), name.size()), aErrOverrun);
  EXPECT_EQ(system_.setName(name.data(), 100), aErrNone);
  EXPECT_EQ(Stop().errorReplies, 1u);
}

TEST_F(OnVdev, ErrorReplies) {
  Start({"--fault", "option-error=3:22:21", "--fault", "reply-size6=3:12", "--entity", "18:1:5:u8:1"});
  uint32_t value = 0x5555;
  EXPECT_EQ(system_.getUptime(&value), aErrUnimplemented);
  EXPECT_EQ(value, 0x5555u);
  // A reply whose size announces no value: success, value untouched.
  EXPECT_EQ(system_.getInputVoltage(&value), aErrNone);
  EXPECT_EQ(value, 0x5555u);

  EntityClass system;
  ASSERT_EQ(system.init(&module_, 3, 0), aErrNone);
  uint8_t u8 = 0;
  EXPECT_EQ(system.getUEI8(50, &u8), aErrInvalidOption);
  EntityClass missing;
  ASSERT_EQ(missing.init(&module_, 18, 2), aErrNone);
  EXPECT_EQ(missing.getUEI8(5, &u8), aErrInvalidEntity);
  EXPECT_EQ(missing.setUEI8(5, 1), aErrInvalidEntity);
  const VdevStats stats = Stop();
  EXPECT_EQ(stats.errorReplies, 4u);
  EXPECT_EQ(stats.faultsPlayed, 2u);
}

TEST_F(OnVdev, ErrorReplyWithoutItsCodeIsAFailure) {
  Start({"--fault", "error-no-code", "--fault", "option-error=3:22:21"});
  uint32_t value = 0x5555;
  EXPECT_EQ(system_.getUptime(&value), aErrUnknown);
  EXPECT_EQ(value, 0x5555u);
  uint8_t u8 = 0;
  EntityClass system;
  ASSERT_EQ(system.init(&module_, 3, 0), aErrNone);
  EXPECT_EQ(system.getUEI8(50, &u8), aErrUnknown);
}

TEST_F(OnVdev, SequenceErrors) {
  struct Case {
    const char* fault;
    aErr expected;
  };
  const Case cases[] = {
      // The second packet counts 2: it is not taken, and the wait for packet 1 runs out.
      {"bytes-sequence-skip", aErrTimeout},
      // A packet without its sequence byte.
      {"bytes-short", aErrPacket},
  };
  for (const Case& c : cases) {
    Start({"--fault", c.fault, "--name", std::string(40, 'n')});
    uint8_t name[64];
    size_t length = 0;
    EXPECT_EQ(system_.getName(name, sizeof name, &length), c.expected) << c.fault;
    EXPECT_EQ(length, c.expected == aErrTimeout ? 24u : 0u) << c.fault;
    Stop();
  }
}

TEST_F(OnVdev, LargePayloadAcknowledgementWaitsUpToFourSeconds) {
  // The acknowledgement comes 1.5 s after the last packet: a set of 1001 bytes waits for it, one of
  // 1000 bytes does not (that one goes last: its late acknowledgement stays queued).
  Start({"--fault", "slow-bytes-ack=1500"});
  const std::vector<uint8_t> name = Pattern(1001);
  EXPECT_EQ(system_.setName(name.data(), 1001), aErrNone);
  EXPECT_EQ(system_.setName(name.data(), 1000), aErrTimeout);
}

}  // namespace
}  // namespace objecttest
