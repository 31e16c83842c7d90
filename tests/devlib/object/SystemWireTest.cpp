// The system and I2C entities on the wire, against a scripted device.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devlib/I2CClass.h"
#include "devlib/Module.h"
#include "devlib/SystemClass.h"
#include "tests/devlib/object/ObjectTestSupport.h"
#include "tests/devlib/object/ScriptedDevice.h"

namespace objecttest {
namespace {

using Halvorix::Corvantis::I2CClass;
using Halvorix::Corvantis::Module;
using Halvorix::Corvantis::SystemClass;

class ModuleOnScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.ok());
    ASSERT_EQ(module_.setConfig(Unshared()), aErrNone);
    ASSERT_EQ(module_.connectFromSpec(device_.Spec()), aErrNone);
  }
  std::vector<Bytes> Requests() const {
    std::vector<Bytes> requests;
    for (const WirePacket& packet : device_.Received()) requests.push_back(packet.data);
    return requests;
  }

  ScriptedDevice device_;
  Module module_{6, false, 0};
};

// Answers system gets with a value of the size stored for the option and sets with their
// acknowledgement.
std::vector<WirePacket> SystemAnswer(const WirePacket& packet, const std::map<uint8_t, Bytes>& values) {
  const Bytes& d = packet.data;
  if (d.size() < 3 || d[0] != 3) return {};
  // The low six bits hold the option. Bit 0x40 marks a get and bit 0x80 a set, as the request
  // table below shows.
  const uint8_t option = d[1] & 0x3F;
  if ((d[1] & 0x40) != 0) {
    Bytes reply{3, option, 0};
    auto value = values.find(option);
    // An option with no stored value gets a reply with only the three header bytes.
    if (value != values.end()) reply.insert(reply.end(), value->second.begin(), value->second.end());
    return {From(6, reply)};
  }
  // A set is acknowledged by echoing the option with 0xC0 and a zero status.
  return {From(6, {3, static_cast<uint8_t>(option | 0xC0), 0})};
}

TEST_F(ModuleOnScript, SystemOptionsAndTheirValues) {
  // Values are big-endian on the wire. FF FF FF F6 comes back as temperature -10, and 00 00 04 D2
  // as build 1234.
  const std::map<uint8_t, Bytes> values = {
      {1, {6}},
      {7, {0x02, 0x0B, 0x00, 0x03}},
      {8, {4}},
      {9, {0x40, 0xF5, 0x84, 0x9A}},
      {27, {0xFF, 0xFF, 0xFF, 0xF6}},
      {43, {0, 0, 0x04, 0xD2}},
      {45, {0, 0, 0, 5}},
  };
  ScriptedDevice::Answering answering(device_, [&](const WirePacket& packet) { return SystemAnswer(packet, values); });
  SystemClass system;
  ASSERT_EQ(system.init(&module_, 0), aErrNone);

  uint8_t u8 = 0;
  uint32_t u32 = 0;
  int32_t i32 = 0;
  EXPECT_EQ(system.getModule(&u8), aErrNone);
  EXPECT_EQ(u8, 6);
  EXPECT_EQ(system.getVersion(&u32), aErrNone);
  EXPECT_EQ(u32, 0x020B0003u);
  EXPECT_EQ(system.getModel(&u8), aErrNone);
  EXPECT_EQ(u8, 4);
  EXPECT_EQ(system.getSerialNumber(&u32), aErrNone);
  EXPECT_EQ(u32, 0x40F5849Au);
  EXPECT_EQ(system.getTemperature(&i32), aErrNone);
  EXPECT_EQ(i32, -10);
  EXPECT_EQ(system.getBuild(&u32), aErrNone);
  EXPECT_EQ(u32, 1234u);
  EXPECT_EQ(system.getProtocolFeatures(&u32), aErrNone);
  EXPECT_EQ(u32, 5u);
  // A null output pointer is rejected with aErrParam.
  EXPECT_EQ(system.getTemperature(nullptr), aErrParam);

  // Each operation names its option: the request's option byte, get or set.
  struct Case {
    const char* what;
    std::function<aErr()> call;
    Bytes request;
  };
  // Gets carry 0x40 plus the option, sets 0x80 plus the option, then 0x20 and any argument most
  // significant byte first. For example, setPowerLimitMax(0x01020304) sends 1, 2, 3, 4.
  const Case cases[] = {
      {"getRouter", [&] { return system.getRouter(&u8); }, {3, 0x42, 0x20}},
      {"setRouter", [&] { return system.setRouter(8); }, {3, 0x82, 0x20, 8}},
      {"setHBInterval", [&] { return system.setHBInterval(5); }, {3, 0x83, 0x20, 5}},
      {"setLED", [&] { return system.setLED(1); }, {3, 0x84, 0x20, 1}},
      {"setBootSlot", [&] { return system.setBootSlot(2); }, {3, 0x86, 0x20, 2}},
      {"save", [&] { return system.save(); }, {3, 0x8A, 0x20}},
      {"reset", [&] { return system.reset(); }, {3, 0x8B, 0x20}},
      {"getInputVoltage", [&] { return system.getInputVoltage(&u32); }, {3, 0x4C, 0x20}},
      {"setModuleSoftwareOffset", [&] { return system.setModuleSoftwareOffset(3); }, {3, 0x8F, 0x20, 3}},
      {"getRouterAddressSetting", [&] { return system.getRouterAddressSetting(&u8); }, {3, 0x50, 0x20}},
      {"routeToMe", [&] { return system.routeToMe(1); }, {3, 0x94, 0x20, 1}},
      {"getUptime", [&] { return system.getUptime(&u32); }, {3, 0x56, 0x20}},
      {"getMaximumTemperature", [&] { return system.getMaximumTemperature(&i32); }, {3, 0x57, 0x20}},
      {"logEvents", [&] { return system.logEvents(); }, {3, 0x98, 0x20}},
      {"getMinimumTemperature", [&] { return system.getMinimumTemperature(&i32); }, {3, 0x5C, 0x20}},
      {"setInputPowerBehavior", [&] { return system.setInputPowerBehavior(2); }, {3, 0x9E, 0x20, 2}},
      {"setPowerLimitMax", [&] { return system.setPowerLimitMax(0x01020304); }, {3, 0xA2, 0x20, 1, 2, 3, 4}},
      {"resetEntityToFactoryDefaults", [&] { return system.resetEntityToFactoryDefaults(); }, {3, 0xA4, 0x20}},
      {"resetDeviceToFactoryDefaults", [&] { return system.resetDeviceToFactoryDefaults(); }, {3, 0xA5, 0x20}},
      {"setLinkInterface", [&] { return system.setLinkInterface(1); }, {3, 0xA6, 0x20, 1}},
      {"getHardwareVersion", [&] { return system.getHardwareVersion(&u32); }, {3, 0x68, 0x20}},
      {"getErrors", [&] { return system.getErrors(&u32); }, {3, 0x69, 0x20}},
      {"setLEDMaxBrightness", [&] { return system.setLEDMaxBrightness(9); }, {3, 0xAA, 0x20, 9}},
  };
  for (const Case& c : cases) {
    // The received list is cleared so each call is checked to send exactly one request.
    device_.ClearReceived();
    EXPECT_EQ(c.call(), aErrNone) << c.what;
    EXPECT_EQ(Requests(), std::vector<Bytes>{c.request}) << c.what;
  }
}

TEST_F(ModuleOnScript, SystemByteOptions) {
  // The power behaviour configuration and the name travel as byte payloads.
  Bytes stored;
  std::mutex mutex;
  ScriptedDevice::Answering answering(device_, [&](const WirePacket& packet) -> std::vector<WirePacket> {
    const Bytes& d = packet.data;
    if (d.size() < 4 || d[0] != 3) return {};
    std::lock_guard<std::mutex> lock(mutex);
    if ((d[1] & 0x80) != 0) {
      // The payload of each set packet sits between its three header bytes and its last byte, and
      // payloads from successive packets are appended.
      stored.insert(stored.end(), d.begin() + 3, d.end() - 1);
      // No acknowledgement is sent while the last byte has 0x80 set. Only a packet without it is
      // answered.
      if ((d.back() & 0x80) != 0) return {};
      return {From(6, {3, static_cast<uint8_t>(d[1] | 0x40), 0})};
    }
    return {};
  });
  SystemClass system;
  ASSERT_EQ(system.init(&module_, 0), aErrNone);
  const uint32_t words[3] = {0x01020304, 0x05060708, 0x090A0B0C};
  ASSERT_EQ(system.setInputPowerBehaviorConfig(words, 3), aErrNone);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(stored.size(), 12u);
    // The words are compared in memory order, so they travel as raw bytes with no byte swap.
    EXPECT_EQ(0, std::memcmp(stored.data(), words, 12));  // moved as bytes, unchanged
  }

  // 12 bytes are 3 words; 13 bytes are no whole number of words and stay a byte count.
  for (size_t size : {12, 13}) {
    Bytes reply{3, 31, 0};
    const Bytes payload = Pattern(size);
    reply.insert(reply.end(), payload.begin(), payload.end());
    reply.push_back(0);
    device_.SetHandler([reply](const WirePacket& packet) -> std::vector<WirePacket> {
      // 0x5F is a get of option 31, which is answered with the payload and a trailing zero.
      if (packet.data[1] == 0x5F) return {From(6, reply)};
      return {};
    });
    uint32_t got[8] = {};
    size_t count = 0;
    ASSERT_EQ(system.getInputPowerBehaviorConfig(got, 8, &count), aErrNone) << size;
    // A 12-byte payload fills three words and count is 3. The 13-byte payload is copied as bytes,
    // and count is 13.
    EXPECT_EQ(count, size == 12 ? 3u : 13u);
    EXPECT_EQ(0, std::memcmp(got, payload.data(), size));
  }
  uint32_t one = 0;
  size_t count = 0;
  // A zero capacity is refused, as is a null input to the setter.
  EXPECT_EQ(system.getInputPowerBehaviorConfig(&one, 0, &count), aErrParam);
  EXPECT_EQ(system.setInputPowerBehaviorConfig(nullptr, 1), aErrParam);

  device_.SetHandler([](const WirePacket& packet) -> std::vector<WirePacket> {
    // 0x60 is a get of option 32. The reply's trailing zero is not counted in the name's length.
    if (packet.data[1] == 0x60) return {From(6, {3, 32, 0, 'v', 'd', 'e', 'v', 0})};
    return {};
  });
  uint8_t name[16];
  size_t length = 0;
  ASSERT_EQ(system.getName(name, sizeof name, &length), aErrNone);
  EXPECT_EQ(std::string(name, name + length), "vdev");
}

TEST_F(ModuleOnScript, I2CRequestsAndReplies) {
  std::mutex mutex;
  Bytes next;
  // The handler answers every command 8 packet with the current next reply until answer replaces
  // it. Until the first answer call, nothing is answered.
  ScriptedDevice::Answering answering(device_, [&](const WirePacket& packet) -> std::vector<WirePacket> {
    std::lock_guard<std::mutex> lock(mutex);
    if (packet.data[0] != 8 || next.empty()) return {};
    return {From(6, next)};
  });
  auto answer = [&](Bytes reply) {
    std::lock_guard<std::mutex> lock(mutex);
    next = std::move(reply);
  };
  I2CClass i2c;
  ASSERT_EQ(i2c.init(&module_, 0), aErrNone);
  uint8_t speed = 9;
  EXPECT_EQ(i2c.getSpeed(&speed), aErrNone);
  // The speed reads 0 before any set. setSpeed(2) is accepted and setSpeed(4) is refused.
  EXPECT_EQ(speed, 0);
  EXPECT_EQ(i2c.setSpeed(2), aErrNone);
  EXPECT_EQ(i2c.setSpeed(4), aErrParam);
  EXPECT_EQ(i2c.getSpeed(&speed), aErrNone);
  EXPECT_EQ(speed, 2);

  uint8_t buffer[24] = {};
  // A read reply is 8, 0, the address with its low bit set, the length, a zero status, then the
  // data.
  answer({8, 0, 0xA1, 3, 0x00, 0x11, 0x22, 0x33});
  ASSERT_EQ(i2c.read(0xA0, 3, buffer), aErrNone);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x11, 0x22, 0x33}));
  // The read request carries address 0xA1 and length 3, followed by a 2.
  EXPECT_EQ(device_.Received().back().data, (Bytes{8, 0, 0xA1, 3, 2}));

  // The reply's length byte says 5 but it holds 2 bytes: only those are copied.
  std::fill(buffer, buffer + sizeof buffer, 0xEE);
  answer({8, 0, 0xA1, 5, 0x00, 0x44, 0x55});
  ASSERT_EQ(i2c.read(0xA0, 5, buffer), aErrNone);
  // Only the two bytes actually present are copied, so the third buffer byte keeps its 0xEE fill.
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x44, 0x55, 0xEE}));
  // It says 4 of the 2 asked for: 2 are copied.
  answer({8, 0, 0xA1, 4, 0x00, 0x66, 0x77, 0x88, 0x99});
  ASSERT_EQ(i2c.read(0xA0, 2, buffer), aErrNone);
  // Only the two bytes asked for are copied even though the reply holds four.
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x66, 0x77, 0xEE}));

  const Bytes data = Pattern(23);
  answer({8, 0, 0xA0, 0, 0x00});
  ASSERT_EQ(i2c.write(0xA0, 23, data.data()), aErrNone);
  // The write request carries address 0xA0, the length 23, a 2, then all 23 data bytes in one
  // packet.
  Bytes expected{8, 0, 0xA0, 23, 2};
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(device_.Received().back().data, expected);

  answer({8, 0, 1, 0, 0x00});
  ASSERT_EQ(i2c.setPullup(true), aErrNone);
  // The pull-up is sent as 8, 0, 1, then 1 or 0.
  EXPECT_EQ(device_.Received().back().data, (Bytes{8, 0, 1, 1}));
  ASSERT_EQ(i2c.setPullup(false), aErrNone);
  EXPECT_EQ(device_.Received().back().data, (Bytes{8, 0, 1, 0}));

  struct Case {
    const char* what;
    Bytes reply;
    aErr expected;
  };
  const Case cases[] = {
      {"no device at the address", {8, 0, 0xA1, 0, 0x83}, aErrNotFound},
      {"error status without code", {8, 0, 0xA1, 0, 0x80}, aErrUnknown},
      {"no status byte", {8, 0, 0xA1, 0}, aErrPacket},
  };
  for (const Case& c : cases) {
    answer(c.reply);
    EXPECT_EQ(i2c.read(0xA0, 1, buffer), c.expected) << c.what;
    Bytes writeReply = c.reply;
    // Each reply is given the byte that request kind expects in position 2: 0xA0 for a write and 1
    // for the pull-up. This way the same status is tested through all three calls.
    writeReply[2] = 0xA0;
    answer(writeReply);
    EXPECT_EQ(i2c.write(0xA0, 1, buffer), c.expected) << c.what;
    Bytes pullupReply = c.reply;
    pullupReply[2] = 1;
    answer(pullupReply);
    EXPECT_EQ(i2c.setPullup(true), c.expected) << c.what;
  }

  device_.ClearReceived();
  // 24 bytes exceed what one transfer carries (23 worked above), so both calls fail with aErrSize.
  EXPECT_EQ(i2c.read(0xA0, 24, buffer), aErrSize);
  EXPECT_EQ(i2c.write(0xA0, 24, buffer), aErrSize);
  EXPECT_EQ(i2c.read(0xA0, 1, nullptr), aErrParam);
  // None of the rejected calls sent anything to the device.
  EXPECT_TRUE(device_.Received().empty());
}

}  // namespace
}  // namespace objecttest
