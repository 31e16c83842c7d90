// Entity messages on the wire: the request forms of every exchange kind, the replies a device may
// give (values of each size, error replies with and without their code, sizes that announce no
// value), byte payloads in both directions and their faults, time-outs and draining. Against a
// scripted device, so that every byte is the test's choice.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "devlib/EntityClass.h"
#include "devlib/Link.h"
#include "devlib/Module.h"
#include "tests/devlib/object/ObjectTestSupport.h"
#include "tests/devlib/object/ScriptedDevice.h"

namespace objecttest {
namespace {

using Halvorix::Corvantis::EntityClass;
using Halvorix::Corvantis::Link;
using Halvorix::Corvantis::Module;

constexpr uint8_t kCommand = 18;
constexpr uint8_t kIndex = 1;

// A module whose link could not be made.
class LinklessModule : public Module {
 public:
  LinklessModule() : Module(6, false, 0, nullptr) {}
};

// The device's answers to entity requests of kCommand: gets are answered with the bytes stored for
// the option (none stored: no answer), sets and calls with their acknowledgement. A byte payload is
// acknowledged after its last packet.
class EntityScript {
 public:
  void SetReply(uint8_t option, Bytes value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[option] = std::move(value);
  }
  // Further packets sent in answer to a get of option, instead of a value.
  void SetSeries(uint8_t option, std::vector<Bytes> packets) {
    std::lock_guard<std::mutex> lock(mutex_);
    series_[option] = std::move(packets);
  }
  void SilenceSets(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silentSets_ = silent;
  }

  std::vector<WirePacket> operator()(const WirePacket& packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (packet.data.size() < 3 || packet.data[0] != kCommand) return {};
    const uint8_t option = packet.data[1] & 0x3F;
    const uint8_t index = packet.data[2] & 0x1F;
    if ((packet.data[1] & 0x40) != 0) {
      if (auto series = series_.find(option); series != series_.end()) {
        std::vector<WirePacket> replies;
        for (const Bytes& data : series->second) replies.push_back(From(6, data));
        return replies;
      }
      auto value = values_.find(option);
      if (value == values_.end()) return {};
      Bytes reply{kCommand, option, index};
      reply.insert(reply.end(), value->second.begin(), value->second.end());
      return {From(6, reply)};
    }
    if ((packet.data[1] & 0x80) != 0 && !silentSets_) {
      // A byte payload is acknowledged once its last packet (continue bit clear) arrived; a packet
      // of another kind at once.
      const bool payloadGoesOn = packet.data.size() >= 28 && (packet.data.back() & 0x80) != 0;
      if (payloadGoesOn) return {};
      return {From(6, {kCommand, static_cast<uint8_t>(option | 0xC0), index})};
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<uint8_t, Bytes> values_;
  std::map<uint8_t, std::vector<Bytes>> series_;
  bool silentSets_ = false;
};

class EntityWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.ok());
    device_.SetHandler([this](const WirePacket& packet) { return script_(packet); });
    ASSERT_EQ(module_.setConfig(Unshared()), aErrNone);
    ASSERT_EQ(module_.connectFromSpec(device_.Spec()), aErrNone);
    ASSERT_EQ(entity_.init(&module_, kCommand, kIndex), aErrNone);
  }
  // The packets the device received from the call on, each as its data bytes.
  std::vector<Bytes> Requests() {
    std::vector<Bytes> requests;
    for (const WirePacket& packet : device_.Received()) {
      EXPECT_EQ(packet.address, 6);
      requests.push_back(packet.data);
    }
    return requests;
  }

  EntityScript script_;  // outlives the device, whose thread calls it
  ScriptedDevice device_;
  Module module_{6, false, 0};
  EntityClass entity_;
};

TEST_F(EntityWire, RequestFormOfEveryExchangeKind) {
  script_.SetReply(5, {0x7A});
  struct Case {
    const char* what;
    std::function<aErr(EntityClass&)> call;
    Bytes request;
  };
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  const Case cases[] = {
      {"get", [&](EntityClass& e) { return e.getUEI8(5, &u8); }, {18, 0x45, 0x21}},
      {"get with subindex", [&](EntityClass& e) { return e.getUEI16(5, 3, &u16); }, {18, 0x45, 0x21, 3}},
      {"set byte", [](EntityClass& e) { return e.setUEI8(6, 0x11); }, {18, 0x86, 0x21, 0x11}},
      {"set 16 bits", [](EntityClass& e) { return e.setUEI16(6, 0x1234); }, {18, 0x86, 0x21, 0x12, 0x34}},
      {"set 32 bits",
       [](EntityClass& e) { return e.setUEI32(6, 0xA1B2C3D4); },
       {18, 0x86, 0x21, 0xA1, 0xB2, 0xC3, 0xD4}},
      {"set byte with subindex", [](EntityClass& e) { return e.setUEI8(6, 2, 0x11); }, {18, 0x86, 0x21, 2, 0x11}},
      {"set 16 bits with subindex",
       [](EntityClass& e) { return e.setUEI16(6, 2, 0x1234); },
       {18, 0x86, 0x21, 2, 0x12, 0x34}},
      {"set 32 bits with subindex",
       [](EntityClass& e) { return e.setUEI32(6, 2, 0xA1B2C3D4); },
       {18, 0x86, 0x21, 2, 0xA1, 0xB2, 0xC3, 0xD4}},
      {"call", [](EntityClass& e) { return e.callUEI(9); }, {18, 0x89, 0x21}},
      {"get of 32 bits", [&](EntityClass& e) { return e.getUEI32(5, &u32); }, {18, 0x45, 0x21}},
  };
  for (const Case& c : cases) {
    device_.ClearReceived();
    EXPECT_EQ(c.call(entity_), aErrNone) << c.what;
    EXPECT_EQ(Requests(), std::vector<Bytes>{c.request}) << c.what;
  }
}

TEST_F(EntityWire, ValuesOfEachReplySize) {
  struct Case {
    const char* what;
    Bytes reply;
    uint32_t expected;  // as read with getUEI32
  };
  const Case cases[] = {
      {"byte", {0x7A}, 0x7A},
      {"16 bits", {0x12, 0x34}, 0x1234},
      {"32 bits", {0xA1, 0xB2, 0xC3, 0xD4}, 0xA1B2C3D4},
  };
  for (const Case& c : cases) {
    script_.SetReply(5, c.reply);
    uint32_t u32 = 0;
    EXPECT_EQ(entity_.getUEI32(5, &u32), aErrNone) << c.what;
    EXPECT_EQ(u32, c.expected) << c.what;
    uint16_t u16 = 0;
    EXPECT_EQ(entity_.getUEI16(5, &u16), aErrNone) << c.what;
    EXPECT_EQ(u16, static_cast<uint16_t>(c.expected)) << c.what;
    uint8_t u8 = 0;
    EXPECT_EQ(entity_.getUEI8(5, &u8), aErrNone) << c.what;
    EXPECT_EQ(u8, static_cast<uint8_t>(c.expected)) << c.what;
  }

  // The generic get describes the reply's kind.
  script_.SetReply(5, {0x12, 0x34});
  uei message{};
  ASSERT_EQ(entity_.getUEI(5, &message), aErrNone);
  EXPECT_EQ(message.type, static_cast<uint32_t>(UEI_SHORT));
  EXPECT_EQ(message.value.shortVal, 0x1234);
  script_.SetReply(5, {});
  ASSERT_EQ(entity_.getUEI(5, &message), aErrNone);
  EXPECT_EQ(message.type, static_cast<uint32_t>(UEI_VOID));
}

TEST_F(EntityWire, RepliesWithoutValueLeaveTheOutputAlone) {
  // Data size 6 announces no kind of value; data size 3 carries none.
  for (const Bytes& reply : {Bytes{0x01, 0x02, 0x03}, Bytes{}}) {
    script_.SetReply(5, reply);
    uint32_t u32 = 0xDEADBEEF;
    EXPECT_EQ(entity_.getUEI32(5, &u32), aErrNone) << reply.size();
    EXPECT_EQ(u32, 0xDEADBEEFu) << reply.size();
    // Nor is the request's subindex handed back as the value.
    uint8_t u8 = 0x55;
    EXPECT_EQ(entity_.getUEI8(5, 9, &u8), aErrNone) << reply.size();
    EXPECT_EQ(u8, 0x55) << reply.size();
  }
}

TEST_F(EntityWire, ErrorReplies) {
  struct Case {
    const char* what;
    Bytes reply;  // after command and option
    aErr expected;
  };
  const Case cases[] = {
      {"unimplemented", {kIndex | 0x80, aErrUnimplemented}, aErrUnimplemented},
      {"invalid option", {kIndex | 0x80, aErrInvalidOption}, aErrInvalidOption},
      // A failure is never read as success.
      {"no error byte", {kIndex | 0x80}, aErrUnknown},
      {"code 0", {kIndex | 0x80, 0}, aErrUnknown},
      {"unknown code", {kIndex | 0x80, 200}, aErrUnknown},
  };
  for (const Case& c : cases) {
    Bytes get{kCommand, 5};
    get.insert(get.end(), c.reply.begin(), c.reply.end());
    Bytes set{kCommand, 0xC6};
    set.insert(set.end(), c.reply.begin(), c.reply.end());
    script_.SetSeries(5, {get});
    uint32_t u32 = 0x1111;
    EXPECT_EQ(entity_.getUEI32(5, &u32), c.expected) << c.what;
    EXPECT_EQ(u32, 0x1111u) << c.what;
    uint8_t bytes[8];
    size_t length = 99;
    EXPECT_EQ(entity_.getUEIBytes(5, bytes, sizeof bytes, &length), c.expected) << c.what;
    EXPECT_EQ(length, 0u) << c.what;

    // The set's error reply, sent by the test in place of the device's acknowledgement.
    script_.SilenceSets(true);
    device_.ClearReceived();
    auto sent = std::async(std::launch::async, [&] {
      EXPECT_TRUE(device_.WaitReceived(1));
      device_.Send(From(6, set));
    });
    EXPECT_EQ(entity_.setUEI8(6, 1), c.expected) << c.what;
    sent.get();
    script_.SilenceSets(false);
  }
}

TEST_F(EntityWire, RepliesOfOtherEntitiesAreNotTaken) {
  // Another index, command or option, or a packet without an index byte: none of them answers this
  // get; the last one does (index bits beyond 0-4 are not compared).
  script_.SetSeries(5, {{kCommand, 5, 2, 0x01},
                        {19, 5, kIndex, 0x02},
                        {kCommand, 4, kIndex, 0x03},
                        {kCommand, 0x45, kIndex, 0x04},
                        {kCommand, 5},
                        {kCommand, 5, kIndex | 0x20, 0x05}});
  uint8_t u8 = 0;
  EXPECT_EQ(entity_.getUEI8(5, &u8), aErrNone);
  EXPECT_EQ(u8, 0x05);
  device_.Send(From(8, {kCommand, 5, kIndex, 0x06}));
  script_.SetSeries(5, {});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(entity_.getUEI8(5, &u8), aErrTimeout);
  EXPECT_GE(MsSince(start), 900);
  EXPECT_EQ(u8, 0x05);
}

TEST_F(EntityWire, BytePayloadSetForms) {
  struct Case {
    size_t length;
    std::vector<std::pair<size_t, uint8_t>> packets;  // data size and sequence byte of each
  };
  const Case cases[] = {
      {0, {{4, 0x00}}},
      {24, {{28, 0x00}}},
      {25, {{28, 0x80}, {5, 0x01}}},
      {48, {{28, 0x80}, {28, 0x01}}},
  };
  for (const Case& c : cases) {
    device_.ClearReceived();
    const Bytes data = Pattern(c.length, 3);
    ASSERT_EQ(entity_.setUEIBytes(7, data.data(), data.size()), aErrNone) << c.length;
    const std::vector<Bytes> requests = Requests();
    ASSERT_EQ(requests.size(), c.packets.size()) << c.length;
    Bytes carried;
    for (size_t i = 0; i < requests.size(); ++i) {
      const Bytes& packet = requests[i];
      ASSERT_EQ(packet.size(), c.packets[i].first) << c.length << " packet " << i;
      EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 3), (Bytes{kCommand, 0x87, 0x21}));
      EXPECT_EQ(packet.back(), c.packets[i].second) << c.length << " packet " << i;
      carried.insert(carried.end(), packet.begin() + 3, packet.end() - 1);
    }
    EXPECT_EQ(carried, data) << c.length;
  }
  EXPECT_EQ(entity_.setUEIBytes(7, nullptr, 1), aErrParam);
}

TEST_F(EntityWire, BytePayloadCounterWrapsAfter127) {
  const Bytes data = Pattern(24 * 129 + 5, 1);  // 130 packets
  ASSERT_EQ(entity_.setUEIBytes(7, data.data(), data.size()), aErrNone);
  const std::vector<Bytes> requests = Requests();
  ASSERT_EQ(requests.size(), 130u);
  EXPECT_EQ(requests[127].back(), 0x80 | 127);
  EXPECT_EQ(requests[128].back(), 0x80 | 0);
  EXPECT_EQ(requests[129].back(), 0x01);
  EXPECT_EQ(requests[129].size(), 4u + 5);
}

// A get of a byte payload answered by the packets of data, 24 bytes each, counted from first.
std::vector<Bytes> Series(const Bytes& data, uint8_t first = 0) {
  std::vector<Bytes> packets;
  size_t offset = 0;
  uint8_t counter = first;
  do {
    const size_t chunk = std::min<size_t>(24, data.size() - offset);
    Bytes packet{kCommand, 5, kIndex};
    packet.insert(packet.end(), data.begin() + offset, data.begin() + offset + chunk);
    offset += chunk;
    packet.push_back(static_cast<uint8_t>((offset < data.size() ? 0x80 : 0) | counter++));
    packets.push_back(packet);
  } while (offset < data.size());
  return packets;
}

TEST_F(EntityWire, BytePayloadGets) {
  for (size_t size : {0, 1, 24, 25, 1000, 1001, 3072}) {
    const Bytes data = Pattern(size, 7);
    script_.SetSeries(5, Series(data));
    Bytes buffer(4096, 0xEE);
    size_t length = 12345;
    ASSERT_EQ(entity_.getUEIBytes(5, buffer.data(), buffer.size(), &length), aErrNone) << size;
    ASSERT_EQ(length, size);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(size)), data) << size;
    EXPECT_EQ(buffer[size], 0xEE) << size;
  }
  // The request is a get without a value.
  device_.ClearReceived();
  script_.SetSeries(5, Series({1, 2}));
  uint8_t two[2];
  size_t length = 0;
  ASSERT_EQ(entity_.getUEIBytes(5, two, 2, &length), aErrNone);
  EXPECT_EQ(Requests(), std::vector<Bytes>{(Bytes{kCommand, 0x45, 0x21})});
}

TEST_F(EntityWire, BytePayloadGetArgumentsAndFaults) {
  uint8_t buffer[64];
  size_t length = 7;
  EXPECT_EQ(entity_.getUEIBytes(5, nullptr, 4, &length), aErrParam);
  EXPECT_EQ(entity_.getUEIBytes(5, buffer, 4, nullptr), aErrParam);
  EXPECT_EQ(entity_.getUEIBytes(5, buffer, 0, &length), aErrParam);
  EXPECT_TRUE(device_.Received().empty());

  // More than the buffer holds.
  script_.SetSeries(5, Series(Pattern(40)));
  EXPECT_EQ(entity_.getUEIBytes(5, buffer, 30, &length), aErrMemory);
  EXPECT_EQ(length, 24u);
  entity_.drainUEI(5);

  // A packet too short to carry a sequence byte.
  script_.SetSeries(5, {Series(Pattern(30))[0], {kCommand, 5, kIndex}});
  EXPECT_EQ(entity_.getUEIBytes(5, buffer, sizeof buffer, &length), aErrPacket);
  EXPECT_EQ(length, 24u);

  // The second packet counts 2 instead of 1: it is not taken and stays queued.
  std::vector<Bytes> skipped = Series(Pattern(40));
  skipped[1].back() = 0x02;
  script_.SetSeries(5, skipped);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(entity_.getUEIBytes(5, buffer, sizeof buffer, &length), aErrTimeout);
  EXPECT_GE(MsSince(start), 900);
  EXPECT_EQ(length, 24u);
  uei left{};
  Link* link = module_.getLink();
  ASSERT_EQ(link->receiveUEI(6, kCommand, 5, kIndex, &left, nullptr, 100), aErrNone);
  EXPECT_EQ(left.type, static_cast<uint32_t>(UEI_VOID));  // data size 20 announces no value
}

TEST_F(EntityWire, LeftoversOfEarlierExchangesAreNotTaken) {
  // Queued before the requests: a late get reply of option 4, a late set acknowledgement of option
  // 6, and the last packet of an older byte payload of option 5. The marker after them shows they
  // all arrived.
  ASSERT_TRUE(device_.Send(From(6, {kCommand, 4, kIndex, 0x01})));
  ASSERT_TRUE(device_.Send(From(6, {kCommand, 0xC6, kIndex})));
  ASSERT_TRUE(device_.Send(From(6, {kCommand, 5, kIndex, 'o', 'l', 'd', 0x01})));
  ASSERT_TRUE(device_.Send(From(6, {23, 0x99})));
  const uint8_t marker[] = {23, 0x99};
  uint8_t buffer[28];
  uint8_t length = sizeof marker;
  ASSERT_EQ(module_.getLink()->receivePacket(6, marker, &length, buffer), aErrNone);

  script_.SetReply(4, {0x02});
  uint8_t u8 = 0;
  EXPECT_EQ(entity_.getUEI8(4, &u8), aErrNone);
  EXPECT_EQ(u8, 0x02);
  // A payload of two packets: the old last packet is not spliced in after the new first one.
  const Bytes fresh = Pattern(30, 4);
  script_.SetSeries(5, Series(fresh));
  Bytes got(64);
  size_t count = 0;
  ASSERT_EQ(entity_.getUEIBytes(5, got.data(), got.size(), &count), aErrNone);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<ptrdiff_t>(count)), fresh);
  // The late acknowledgement does not answer a set the device never acknowledged.
  script_.SilenceSets(true);
  EXPECT_EQ(entity_.setUEI8(6, 1), aErrTimeout);
}

TEST_F(EntityWire, LargePayloadAcknowledgementWaitsLonger) {
  // The acknowledgement comes 1.5 s after the last packet: in time for a payload above 1000 bytes,
  // too late for one of 1000.
  script_.SilenceSets(true);
  for (size_t size : {1001, 1000}) {
    device_.ClearReceived();
    const size_t packets = (size + 23) / 24;
    auto late = std::async(std::launch::async, [&] {
      if (!device_.WaitReceived(packets)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      device_.Send(From(6, {kCommand, 0xC7, kIndex}));
    });
    const Bytes data = Pattern(size);
    const aErr result = entity_.setUEIBytes(7, data.data(), data.size());
    late.get();
    EXPECT_EQ(result, size > 1000 ? aErrNone : aErrTimeout) << size;
    entity_.drainUEI(0xC7);
  }
}

TEST_F(EntityWire, AwaitingAValueWithoutAsking) {
  // Already there.
  ASSERT_TRUE(device_.Send(From(6, {kCommand, 11, kIndex, 0, 0, 1, 2})));
  uint32_t value = 0;
  EXPECT_EQ(entity_.awaitUEI32Val(11, &value, 0), aErrNone);
  EXPECT_EQ(value, 0x0102u);
  EXPECT_TRUE(device_.Received().empty());
  EXPECT_EQ(entity_.awaitUEI32Val(11, nullptr, 0), aErrParam);

  // Sent 1.5 s from now: a wait of 3 s sees it, the standard wait (0) does not.
  for (uint32_t timeout : {3000u, 0u}) {
    auto later = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      device_.Send(From(6, {kCommand, 11, kIndex, 0, 0, 0, 9}));
    });
    value = 0;
    const aErr result = entity_.awaitUEI32Val(11, &value, timeout);
    later.get();
    EXPECT_EQ(result, timeout == 0 ? aErrTimeout : aErrNone) << timeout;
    EXPECT_EQ(value, timeout == 0 ? 0u : 9u) << timeout;
  }
  // The one that came too late is still queued; an error reply gives its code.
  EXPECT_EQ(entity_.awaitUEI32Val(11, &value, 100), aErrNone);
  EXPECT_EQ(value, 9u);
  ASSERT_TRUE(device_.Send(From(6, {kCommand, 11, kIndex | 0x80, aErrBusy})));
  EXPECT_EQ(entity_.awaitUEI32Val(11, &value, 0), aErrBusy);
}

TEST_F(EntityWire, DrainingRemovesOnlyThatOption) {
  for (uint8_t v : {1, 2, 3}) ASSERT_TRUE(device_.Send(From(6, {kCommand, 5, kIndex, v})));
  ASSERT_TRUE(device_.Send(From(6, {kCommand, 4, kIndex, 0x44})));
  ASSERT_TRUE(device_.Send(From(6, {kCommand, 4, kIndex, 0x45})));
  // Packets are queued in the order they came: once the first of option 4 is there, so are the
  // three of option 5.
  Link* link = module_.getLink();
  uei probe{};
  ASSERT_EQ(link->receiveUEI(6, kCommand, 4, kIndex, &probe, nullptr, 2000), aErrNone);
  EXPECT_EQ(probe.value.byteVal, 0x44);

  EXPECT_EQ(entity_.drainUEI(5), aErrNone);
  script_.SetReply(5, {0x77});
  uint8_t u8 = 0;
  EXPECT_EQ(entity_.getUEI8(5, &u8), aErrNone);
  EXPECT_EQ(u8, 0x77);  // not one of the stale replies
  ASSERT_EQ(link->receiveUEI(6, kCommand, 4, kIndex, &probe, nullptr, 2000), aErrNone);
  EXPECT_EQ(probe.value.byteVal, 0x45);
  EXPECT_EQ(link->dropMatchingUEIPackets(7, kCommand, 4, kIndex), aErrPacket);
}

TEST(EntityBinding, WithoutModuleOrLinkEverythingIsAResourceError) {
  EntityClass unbound;
  LinklessModule linkless;
  EntityClass bound;
  ASSERT_EQ(bound.init(&linkless, kCommand, kIndex), aErrNone);
  EXPECT_EQ(bound.getIndex(), kIndex);
  EXPECT_EQ(unbound.init(nullptr, 1, 1), aErrParam);

  for (EntityClass* entity : {&unbound, &bound}) {
    uint8_t u8 = 0x42;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint8_t buffer[8];
    size_t length = 3;
    uei message{};
    EXPECT_EQ(entity->getUEI(5, &message), aErrResource);
    EXPECT_EQ(entity->setUEI(5, &message), aErrResource);
    EXPECT_EQ(entity->setUEI(5, 1, &message), aErrResource);
    EXPECT_EQ(entity->callUEI(5), aErrResource);
    EXPECT_EQ(entity->getUEI8(5, &u8), aErrResource);
    EXPECT_EQ(u8, 0x42);
    EXPECT_EQ(entity->getUEI16(5, &u16), aErrResource);
    EXPECT_EQ(entity->getUEI32(5, 1, &u32), aErrResource);
    EXPECT_EQ(entity->setUEI8(5, 1), aErrResource);
    EXPECT_EQ(entity->setUEI32(5, 1, 2), aErrResource);
    EXPECT_EQ(entity->setUEIBytes(5, buffer, 2), aErrResource);
    EXPECT_EQ(entity->getUEIBytes(5, buffer, sizeof buffer, &length), aErrResource);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(entity->awaitUEI32Val(5, &u32, 0), aErrResource);
    EXPECT_EQ(entity->drainUEI(5), aErrResource);
    EXPECT_EQ(entity->sendPacket(8, 1, buffer), aErrResource);
    EXPECT_EQ(entity->receivePacket(buffer, &u8, buffer), aErrResource);
  }
  EXPECT_EQ(unbound.getUEI8(5, nullptr), aErrParam);
}

TEST(EntityBinding, DisconnectedModuleAndBadAddress) {
  Module module(6, false, 0);
  EntityClass entity;
  ASSERT_EQ(entity.init(&module, kCommand, kIndex), aErrNone);
  uint8_t u8 = 0;
  EXPECT_EQ(entity.getUEI8(5, &u8), aErrConnection);
  EXPECT_EQ(entity.setUEI8(5, 1), aErrConnection);

  ScriptedDevice device;
  ASSERT_TRUE(device.ok());
  ASSERT_EQ(module.setConfig(Unshared()), aErrNone);
  ASSERT_EQ(module.connectFromSpec(device.Spec()), aErrNone);
  for (uint8_t address : {0, 7}) {
    module.setModuleAddress(address);
    EXPECT_EQ(entity.getUEI8(5, &u8), aErrPacket) << int(address);
    EXPECT_EQ(entity.callUEI(5), aErrPacket) << int(address);
  }
  EXPECT_TRUE(device.Received().empty());
}

TEST(EntityBinding, BytesCheckTurnsCountsIntoUnits) {
  struct Case {
    size_t count;
    size_t unit;
    int result;
    size_t after;
  };
  const Case cases[] = {{12, 4, 0, 3}, {13, 4, 1, 13}, {0, 4, 0, 0}, {0, 0, 0, 0}, {5, 0, 1, 5}, {7, 1, 0, 7}};
  for (const Case& c : cases) {
    size_t count = c.count;
    EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, c.unit), c.result) << c.count << "/" << c.unit;
    EXPECT_EQ(count, c.after) << c.count << "/" << c.unit;
  }
  EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), aErrParam);
}

}  // namespace
}  // namespace objecttest
