// Module: connecting (from a specifier, again, through a router's link), auto-networking, the
// module-information queries and the echo test, against a scripted device.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "devlib/Module.h"
#include "devlib/common/aLink.h"
#include "tests/devlib/object/ObjectTestSupport.h"
#include "tests/devlib/object/ScriptedDevice.h"

namespace objecttest {
namespace {

using Halvorix::Corvantis::Link;
using Halvorix::Corvantis::Module;

// Reads the use count of the registry entry for a TCP link to this loopback port, or 0 when no
// entry exists. The looked-up entry is released again after the count is read, because every
// lookup here is paired with sReleaseEntry.
int16_t TcpUseCount(uint16_t port) {
  aLinkEntry* entry = sLookupEntryByIdentifier(Loopback(), port, TCPIP);
  if (entry == nullptr) return 0;
  const int16_t count = sGetUseCount(entry);
  sReleaseEntry(&entry);
  return count;
}

// A module built with a null last constructor argument. WithoutALink shows this leaves it with no
// link: connects give aErrInitialization and the configuration calls give aErrNotReady.
class LinklessModule : public Module {
 public:
  LinklessModule() : Module(6, true, 0, nullptr) {}
};

// The module starts at address 6, and the scripted device answers the address question with 0x0C.
// One question during connect is enough for the module to take that address. A second
// connectFromSpec while connected is refused with aErrBusy.
TEST(ModuleConnect, AutoNetworkingTakesTheDevicesAddress) {
  ScriptedDevice device(0x0C);
  ASSERT_TRUE(device.ok());
  Module module(6, 0);
  ASSERT_EQ(module.setConfig(Unshared()), aErrNone);
  ASSERT_EQ(module.connectFromSpec(device.Spec()), aErrNone);
  EXPECT_EQ(module.getModuleAddress(), 0x0C);
  EXPECT_EQ(device.AddressQuestions(), 1u);
  EXPECT_TRUE(module.isConnected());
  EXPECT_EQ(module.getStatus(), static_cast<uint32_t>(aLinkStatusRunning));
  EXPECT_EQ(module.connectFromSpec(device.Spec()), aErrBusy);
  linkSpec spec{};
  ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.t.ip.ipPort, device.port());

  // Reconnecting runs it again.
  ASSERT_EQ(module.disconnect(), aErrNone);
  EXPECT_FALSE(module.isConnected());
  // The address is set back to 6 first, so reading 0x0C after reconnect proves that reconnect
  // asked again; the question count rises to 2.
  module.setModuleAddress(6);
  ASSERT_EQ(module.reconnect(), aErrNone);
  EXPECT_EQ(module.getModuleAddress(), 0x0C);
  EXPECT_EQ(device.AddressQuestions(), 2u);

  // Off: the address stays and nothing is asked.
  ASSERT_EQ(module.disconnect(), aErrNone);
  // With auto-networking off, the 6 set before reconnect survives and the count stays at 2, so no
  // question was sent.
  module.setNetworkingMode(false);
  module.setModuleAddress(6);
  ASSERT_EQ(module.reconnect(), aErrNone);
  EXPECT_EQ(module.getModuleAddress(), 6);
  EXPECT_EQ(device.AddressQuestions(), 2u);
}

// The device never answers. The connect takes at least 3.9 s and asks 4 times, about one wait of
// just under a second per question, and then gives aErrNotReady. The link it made stays up, and
// the address keeps its starting value of 6.
TEST(ModuleConnect, UnansweredAddressQuestionFailsTheConnectButKeepsTheLink) {
  ScriptedDevice device(0x0C);
  ASSERT_TRUE(device.ok());
  device.SetAnswersAddress(false);
  Module module(6, 0);
  ASSERT_EQ(module.setConfig(Unshared()), aErrNone);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(module.connectFromSpec(device.Spec()), aErrNotReady);
  EXPECT_GE(MsSince(start), 3900);
  EXPECT_EQ(device.AddressQuestions(), 4u);
  EXPECT_EQ(module.getModuleAddress(), 6);
  EXPECT_TRUE(module.isConnected());
}

// Argument checks come before the link check: getBuild(nullptr) gives aErrParam, while a valid
// pointer gives aErrInitialization. The device queries (hasUEI, classQuantity, debug) fail with
// aErrConnection instead.
TEST(ModuleConnect, WithoutALink) {
  LinklessModule module;
  linkSpec spec = TcpSpec(1);
  VelnetConfig config;
  EXPECT_EQ(module.connectFromSpec(spec), aErrInitialization);
  EXPECT_EQ(module.reconnect(), aErrInitialization);
  EXPECT_EQ(module.disconnect(), aErrInitialization);
  EXPECT_EQ(module.connectThroughLinkModule(&module), aErrInitialization);
  EXPECT_FALSE(module.isConnected());
  EXPECT_EQ(module.getStatus(), static_cast<uint32_t>(aLinkStatusError));
  EXPECT_EQ(module.getLinkSpecifier(&spec), aErrNotReady);
  EXPECT_EQ(module.getConfig(&config), aErrNotReady);
  EXPECT_EQ(module.setConfig(config), aErrNotReady);
  uint32_t build = 0;
  uint8_t count = 0;
  EXPECT_EQ(module.getBuild(&build), aErrInitialization);
  EXPECT_EQ(module.getBuild(nullptr), aErrParam);
  EXPECT_EQ(module.hasUEI(3, 1, 0, 0), aErrConnection);
  EXPECT_EQ(module.classQuantity(3, &count), aErrConnection);
  EXPECT_EQ(module.debug(nullptr, 0), aErrConnection);

  // An ordinary module has a link but no specifier yet. Reading the specifier gives aErrNotFound,
  // and reconnect has nothing to connect with, so it gives aErrConfiguration.
  Module normal(6, 0);
  EXPECT_EQ(normal.getConfig(nullptr), aErrParam);
  EXPECT_EQ(normal.getLinkSpecifier(&spec), aErrNotFound);
  EXPECT_NE(normal.getLink(), nullptr);
  EXPECT_EQ(normal.reconnect(), aErrConfiguration);
}

// The router connects with auto-networking and takes 0x0C. The module behind it then uses the
// router's link, so the registry use count goes to 2 while the device still sees a single TCP
// connection.
TEST(ModuleConnect, ThroughALinkModuleSharesOneConnection) {
  ScriptedDevice device(0x0C);
  ASSERT_TRUE(device.ok());
  Module router(6, 0);
  ASSERT_EQ(router.setConfig(Unshared()), aErrNone);
  ASSERT_EQ(router.connectFromSpec(device.Spec()), aErrNone);
  ASSERT_EQ(router.getModuleAddress(), 0x0C);
  ASSERT_EQ(TcpUseCount(device.port()), 1);

  Module behind(0x22, 0);
  ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
  EXPECT_TRUE(behind.isConnected());
  EXPECT_EQ(behind.getModuleAddress(), 0x22);  // not asked: auto-networking is off now
  EXPECT_EQ(device.AddressQuestions(), 1u);
  EXPECT_EQ(TcpUseCount(device.port()), 2);
  EXPECT_EQ(device.Connections(), 1u);
  VelnetConfig config;
  ASSERT_EQ(behind.getConfig(&config), aErrNone);
  EXPECT_FALSE(config.enabled);  // the router's configuration
  // Already connected: nothing happens.
  EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
  EXPECT_EQ(TcpUseCount(device.port()), 2);
  // Its auto-networking stays off for later connects.
  ASSERT_EQ(behind.disconnect(), aErrNone);
  EXPECT_EQ(TcpUseCount(device.port()), 1);
  // Reconnecting on its own, the module behind keeps 0x22 and asks nothing. The device's question
  // count is still the 1 from the router's connect.
  ASSERT_EQ(behind.reconnect(), aErrNone);
  EXPECT_EQ(behind.getModuleAddress(), 0x22);
  EXPECT_EQ(device.AddressQuestions(), 1u);

  // Both modules talk over the one connection.
  const uint8_t echo[] = {1, 2, 3};
  // The handler echoes each packet back to the address it was sent to, so each debug call gets its
  // own echo back. The address of the last received packet shows which module sent it.
  device.SetHandler(
      [](const WirePacket& packet) { return std::vector<WirePacket>{From(packet.address, packet.data)}; });
  EXPECT_EQ(behind.debug(echo, sizeof echo), aErrNone);
  EXPECT_EQ(device.Received().back().address, 0x22);
  EXPECT_EQ(router.debug(echo, sizeof echo), aErrNone);
  EXPECT_EQ(device.Received().back().address, 0x0C);
  EXPECT_EQ(device.Connections(), 1u);

  // The router's link stays up when the module behind it goes.
  ASSERT_EQ(behind.disconnect(), aErrNone);
  // Dropping the module behind took the use count from 2 to 1 without touching the router's
  // connection.
  EXPECT_TRUE(router.isConnected());
  EXPECT_EQ(router.debug(echo, sizeof echo), aErrNone);
}

// Unlike the other tests, the router keeps its default configuration, which has sharing enabled
// (config.enabled is checked below).
TEST(ModuleConnect, ThroughALinkModuleWithSharingOn) {
  ScriptedDevice device;
  ASSERT_TRUE(device.ok());
  Module router(6, false, 0);
  Module behind(0x22, 0);
  // The router has no specifier yet.
  EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNotFound);
  // The two refusals differ: a null router gives aErrInitialization, while a router without a
  // specifier gives aErrNotFound.
  EXPECT_EQ(behind.connectThroughLinkModule(nullptr), aErrInitialization);

  // A router whose configuration enables sharing is reached as a client of its server: a module
  // connecting through it shares the router's link number.
  ASSERT_EQ(router.connectFromSpec(device.Spec()), aErrNone);
  VelnetConfig config;
  ASSERT_EQ(router.getConfig(&config), aErrNone);
  ASSERT_TRUE(config.enabled);
  EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
  EXPECT_TRUE(behind.isConnected());
  linkSpec spec{};
  ASSERT_EQ(behind.getLinkSpecifier(&spec), aErrNone);
  // The module behind gets a VELNET specifier aimed at the router's interface and assigned port.
  // The device's TCP entry still counts 2, so both modules hold the one link number.
  EXPECT_EQ(spec.type, VELNET);
  EXPECT_EQ(spec.t.ip.ipAddress, config.networkInterface);
  EXPECT_EQ(spec.t.ip.ipPort, config.assignedPort);
  EXPECT_EQ(TcpUseCount(device.port()), 2);
  ASSERT_EQ(behind.disconnect(), aErrNone);
  EXPECT_EQ(TcpUseCount(device.port()), 1);
}

// Answers module-information requests as the test says.
class InfoScript {
 public:
  // Locked because the device's thread calls operator() while the test thread changes the reply.
  void Set(Bytes reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }
  // Command 23 packets are echoed from address 6 so that debug works. Command 73 gets the stored
  // reply. Anything else, or an empty reply, gets no answer, so the caller waits until its
  // time-out.
  std::vector<WirePacket> operator()(const WirePacket& packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (packet.data[0] == 23) return {From(6, packet.data)};
    if (packet.data[0] != 73 || reply_.empty()) return {};
    return {From(6, reply_)};
  }

 private:
  std::mutex mutex_;
  Bytes reply_;
};

// Each test gets a module connected with sharing off to a device whose replies the test sets
// through script_.
class ModuleInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.ok());
    // std::ref makes the device call this script_ and not a copy, so later Set calls change what
    // the device answers.
    device_.SetHandler(std::ref(script_));
    ASSERT_EQ(module_.setConfig(Unshared()), aErrNone);
    ASSERT_EQ(module_.connectFromSpec(device_.Spec()), aErrNone);
  }
  Bytes LastRequest() const { return device_.Received().back().data; }

  InfoScript script_;  // outlives the device, whose thread calls it
  ScriptedDevice device_;
  // Declared last, so it is destroyed before device_ and script_ because members are destroyed in
  // reverse order.
  Module module_{6, false, 0};
};

TEST_F(ModuleInfo, Build) {
  uint32_t build = 0;
  // The last four bytes are read big-endian: 0x0001E240 = 65536 + 57920 = 123456. The request
  // carries only the first two bytes.
  script_.Set({73, 0xFF, 0x00, 0x01, 0xE2, 0x40});
  ASSERT_EQ(module_.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 123456u);
  EXPECT_EQ(LastRequest(), (Bytes{73, 0xFF}));
  script_.Set({73, 0xFF, 0x00, 0x01, 0xE2});
  // A reply one byte short is refused with aErrSize and leaves the earlier build value in place.
  EXPECT_EQ(module_.getBuild(&build), aErrSize);
  EXPECT_EQ(build, 123456u);
  // A reply of another sub-command is not the build's.
  script_.Set({73, 0x04, 0x00, 0x01, 0xE2, 0x40});
  EXPECT_EQ(module_.getBuild(&build), aErrTimeout);
}

TEST_F(ModuleInfo, HasUEI) {
  script_.Set({73, 1, 3, 8, 0, 0});
  // The request repeats the four arguments after 73, 1. The reply's last byte is returned as the
  // result, so a reply ending in aErrInvalidOption gives that error.
  EXPECT_EQ(module_.hasUEI(3, 8, 0, 0), aErrNone);
  EXPECT_EQ(LastRequest(), (Bytes{73, 1, 3, 8, 0, 0}));
  EXPECT_EQ(module_.hasUEI(3, 8, 0, 0x40), aErrNone);
  EXPECT_EQ(LastRequest(), (Bytes{73, 1, 3, 8, 0, 0x40}));
  EXPECT_EQ(module_.hasUEI(3, 8, 0, 0x80), aErrNone);
  script_.Set({73, 1, 3, 8, 0, aErrInvalidOption});
  EXPECT_EQ(module_.hasUEI(3, 8, 0, 0), aErrInvalidOption);

  struct Case {
    const char* what;
    Bytes reply;
  };
  const Case mismatches[] = {
      {"another option", {73, 1, 3, 9, 0, 0}},
      {"another command", {73, 1, 4, 8, 0, 0}},
      {"short", {73, 1, 3, 8, 0}},
      {"long", {73, 1, 3, 8, 0, 0, 0}},
      {"answer beyond the codes", {73, 1, 3, 8, 0, 99}},
  };
  for (const Case& c : mismatches) {
    script_.Set(c.reply);
    EXPECT_EQ(module_.hasUEI(3, 8, 0, 0), aErrUnknown) << c.what;
  }

  // The sent count is taken first, so the check below shows the three refused flag values (0xC0,
  // 0x01, 0x20) sent nothing, while 0x40 and 0x80 were accepted above.
  const size_t sent = device_.Received().size();
  EXPECT_EQ(module_.hasUEI(3, 8, 0, 0xC0), aErrParam);
  EXPECT_EQ(module_.hasUEI(3, 8, 0, 0x01), aErrParam);
  EXPECT_EQ(module_.hasUEI(3, 8, 0, 0x20), aErrParam);
  EXPECT_EQ(device_.Received().size(), sent);
}

TEST_F(ModuleInfo, Quantities) {
  uint8_t value = 0;
  struct Case {
    const char* what;
    std::function<aErr(uint8_t*)> call;
    Bytes request;
    Bytes reply;
  };
  // Each request is its reply minus the last byte, which is the returned value; for example, class
  // 8 is asked with {73, 4, 8} and answered 2.
  const Case cases[] = {
      {"class", [&](uint8_t* v) { return module_.classQuantity(8, v); }, {73, 4, 8}, {73, 4, 8, 2}},
      {"sub-class", [&](uint8_t* v) { return module_.subClassQuantity(8, 1, v); }, {73, 5, 8, 1}, {73, 5, 8, 1, 3}},
      {"group", [&](uint8_t* v) { return module_.entityGroup(8, 1, v); }, {73, 6, 8, 1}, {73, 6, 8, 1, 4}},
  };
  for (const Case& c : cases) {
    script_.Set(c.reply);
    value = 0x55;
    ASSERT_EQ(c.call(&value), aErrNone) << c.what;
    EXPECT_EQ(value, c.reply.back()) << c.what;
    EXPECT_EQ(LastRequest(), c.request) << c.what;
    // A reply that lost its last byte: no value, and the output is 0.
    script_.Set(Bytes(c.reply.begin(), c.reply.end() - 1));
    value = 0x55;
    EXPECT_EQ(c.call(&value), aErrUnknown) << c.what;
    EXPECT_EQ(value, 0) << c.what;
    // Another type in the reply.
    Bytes other = c.reply;
    // Byte 2 carries the argument 8. Changing it to 9 makes the reply answer a different question,
    // so it is refused.
    other[2] = 9;
    script_.Set(other);
    EXPECT_EQ(c.call(&value), aErrUnknown) << c.what;
    EXPECT_EQ(c.call(nullptr), aErrParam) << c.what;
  }
}

TEST_F(ModuleInfo, Echo) {
  // The request is command 23 followed by the data, 27 bytes at most. A 28-byte call is refused
  // before sending, and a null pointer is accepted only with length 0.
  const Bytes data = Pattern(27, 1);
  EXPECT_EQ(module_.debug(data.data(), 27), aErrNone);
  Bytes expected{23};
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(LastRequest(), expected);
  EXPECT_EQ(module_.debug(nullptr, 0), aErrNone);
  EXPECT_EQ(module_.debug(data.data(), 28), aErrParam);
  EXPECT_EQ(module_.debug(nullptr, 1), aErrParam);

  device_.SetHandler([](const WirePacket& packet) {
    Bytes changed = packet.data;
    changed.back() ^= 1;
    return std::vector<WirePacket>{From(6, changed)};
  });
  // Both a changed last byte and a shortened echo fail the comparison with aErrIO, not a time-out.
  EXPECT_EQ(module_.debug(data.data(), 5), aErrIO);
  device_.SetHandler([](const WirePacket& packet) {
    Bytes shorter(packet.data.begin(), packet.data.end() - 1);
    return std::vector<WirePacket>{From(6, shorter)};
  });
  EXPECT_EQ(module_.debug(data.data(), 5), aErrIO);
}

}  // namespace
}  // namespace objecttest
