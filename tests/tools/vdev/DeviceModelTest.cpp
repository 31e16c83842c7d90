// The device's answers to entity messages, module information, echo, I2C, store slots and factory data, and the
// faults it plays, driven with hand-written wire bytes through Receive/TakeOutput.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/vdev/HostPackets.h"
#include "tools/vdev/DeviceOptions.h"
#include "tools/vdev/VirtualDevice.h"

namespace vdev {
namespace {

using vdevtest::Bytes;
using vdevtest::Cat;
using vdevtest::Counting;
using vdevtest::HexText;
using vdevtest::Slice;

constexpr uint8_t kA = 0x06;  // the module address of every device here

Bytes Wire(const Bytes& data) {
  return vdevtest::Wire(kA, data);
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> lists) {
  std::vector<std::string> all;
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

// Builds a device from option texts as vdev takes them ("name=abc", "fault=wrong-echo").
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

Bytes Exchange(VirtualDevice& device, const Bytes& in) {
  device.Receive(in.data(), in.size());
  return device.TakeOutput();
}

Bytes BytesSet(uint8_t command, uint8_t option, uint8_t index, const Bytes& value) {
  return vdevtest::BytesSet(kA, command, option, index, value);
}

std::vector<Bytes> Packets(const Bytes& out) {
  std::vector<Bytes> packets;
  EXPECT_TRUE(vdevtest::SplitPackets(out, kA, packets));
  return packets;
}

// ---------------------------------------------------------------------------------------------------------------
// Single exchanges: request data in, reply data out (empty: no reply), on a device made from option texts.

struct ExchangeCase {
  std::string name;
  std::vector<std::string> options;
  std::vector<Bytes> requests;  // data bytes of each request, sent in order
  std::vector<Bytes> replies;   // data bytes of every reply, in order
  uint64_t errorReplies = 0;
  uint64_t faultsPlayed = 0;
};

class ExchangeTest : public testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeTest, Answers) {
  const ExchangeCase& c = GetParam();
  VirtualDevice device(Config(c.options));
  Bytes in;
  for (const Bytes& request : c.requests) in = Cat({in, Wire(request)});
  Bytes expected;
  for (const Bytes& reply : c.replies) expected = Cat({expected, Wire(reply)});
  EXPECT_EQ(Exchange(device, in), expected);
  const VirtualDevice::Stats stats = device.GetStats();
  EXPECT_EQ(stats.errorReplies, c.errorReplies);
  EXPECT_EQ(stats.faultsPlayed, c.faultsPlayed);
}

std::string CaseName(const testing::TestParamInfo<ExchangeCase>& info) {
  return info.param.name;
}

const std::vector<std::string> kIdentity = {"router=0x0C", "version=2B000003", "build=0x01020304", "features=80000001",
                                            "hardware=A5"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(SystemEntity, ExchangeTest, testing::Values(
    // Identity options read from the configuration.
    ExchangeCase{"Module", kIdentity, {{3, 0x41, 0x20}}, {{3, 0x01, 0x00, kA}}},
    ExchangeCase{"Router", kIdentity, {{3, 0x42, 0x20}}, {{3, 0x02, 0x00, 0x0C}}},
    ExchangeCase{"Version", kIdentity, {{3, 0x47, 0x20}}, {{3, 0x07, 0x00, 0x2B, 0x00, 0x00, 0x03}}},
    ExchangeCase{"Model", kIdentity, {{3, 0x48, 0x20}}, {{3, 0x08, 0x00, 4}}},
    ExchangeCase{"Serial", kIdentity, {{3, 0x49, 0x20}}, {{3, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}}},
    ExchangeCase{"Hardware", kIdentity, {{3, 0x68, 0x20}}, {{3, 40, 0x00, 0, 0, 0, 0xA5}}},
    ExchangeCase{"Build", kIdentity, {{3, 0x6B, 0x20}}, {{3, 43, 0x00, 1, 2, 3, 4}}},
    ExchangeCase{"Features", kIdentity, {{3, 0x6D, 0x20}}, {{3, 45, 0x00, 0x80, 0, 0, 1}}},
    ExchangeCase{"DefaultVersionAndBuild", {}, {{3, 0x47, 0x20}, {3, 0x6B, 0x20}},
                 {{3, 7, 0, 0x2B, 0x00, 0x00, 0x03}, {3, 43, 0, 0, 0, 0x04, 0xD2}}},
    ExchangeCase{"NameAsOnePacket", {"name=abc"}, {{3, 0x60, 0x20}}, {{3, 32, 0, 'a', 'b', 'c', 0x00}}},
    ExchangeCase{"PowerConfigIsThreeWords", {}, {{3, 0x5F, 0x20}}, {Cat({{3, 31, 0}, Bytes(12, 0), {0x00}})}},
    // A get may carry one byte (a host's value record), which is passed over.
    ExchangeCase{"GetWithOneByteTooIsAnswered", {}, {{3, 0x48, 0x20, 0x99}}, {{3, 8, 0, 4}}},
    // Byte and 32-bit options the device only stores start at 0, in their size.
    ExchangeCase{"StoredByteOptions", {}, {{3, 0x43, 0x20}, {3, 0x44, 0x20}, {3, 0x46, 0x20}, {3, 0x4D, 0x20},
                 {3, 0x4E, 0x20}, {3, 0x4F, 0x20}, {3, 0x50, 0x20}, {3, 0x5D, 0x20}, {3, 0x5E, 0x20}, {3, 0x66, 0x20},
                 {3, 0x6A, 0x20}},
                 {{3, 3, 0, 0}, {3, 4, 0, 0}, {3, 6, 0, 0}, {3, 13, 0, 0}, {3, 14, 0, 0}, {3, 15, 0, 0}, {3, 16, 0, 0},
                  {3, 29, 0, 0}, {3, 30, 0, 0}, {3, 38, 0, 0}, {3, 42, 0, 0}}},
    ExchangeCase{"StoredWordOptions", {}, {{3, 0x4C, 0x20}, {3, 0x55, 0x20}, {3, 0x56, 0x20}, {3, 0x57, 0x20},
                 {3, 0x59, 0x20}, {3, 0x5A, 0x20}, {3, 0x5B, 0x20}, {3, 0x5C, 0x20}, {3, 0x61, 0x20}, {3, 0x62, 0x20},
                 {3, 0x63, 0x20}, {3, 0x69, 0x20}},
                 {{3, 12, 0, 0, 0, 0, 0}, {3, 21, 0, 0, 0, 0, 0}, {3, 22, 0, 0, 0, 0, 0}, {3, 23, 0, 0, 0, 0, 0},
                  {3, 25, 0, 0, 0, 0, 0}, {3, 26, 0, 0, 0, 0, 0}, {3, 27, 0, 0, 0, 0, 0}, {3, 28, 0, 0, 0, 0, 0},
                  {3, 33, 0, 0, 0, 0, 0}, {3, 34, 0, 0, 0, 0, 0}, {3, 35, 0, 0, 0, 0, 0}, {3, 41, 0, 0, 0, 0, 0}}},
    // Sets are answered with option + 0xC0 and the value now held; a later get gives it back.
    ExchangeCase{"SetRouterThenGet", {}, {{3, 0x82, 0x20, 0x10}, {3, 0x42, 0x20}},
                 {{3, 0xC2, 0x00, 0x10}, {3, 0x02, 0x00, 0x10}}},
    ExchangeCase{"SetPowerLimitMaxThenGet", {}, {{3, 0xA2, 0x20, 1, 2, 3, 4}, {3, 0x62, 0x20}},
                 {{3, 0xE2, 0x00, 1, 2, 3, 4}, {3, 34, 0x00, 1, 2, 3, 4}}},
    ExchangeCase{"RouteToMe", {}, {{3, 0x94, 0x20, 1}, {3, 0x94, 0x20, 0}}, {{3, 0xD4, 0, 1}, {3, 0xD4, 0, 0}}},
    // Calls: a set without value, answered without value.
    ExchangeCase{"Calls", {}, {{3, 0x8A, 0x20}, {3, 0x8B, 0x20}, {3, 0x98, 0x20}, {3, 0xA4, 0x20}, {3, 0xA5, 0x20}},
                 {{3, 0xCA, 0}, {3, 0xCB, 0}, {3, 0xD8, 0}, {3, 0xE4, 0}, {3, 0xE5, 0}}},
    // Error replies: index + 0x80 and the code.
    ExchangeCase{"UnknownEntity", {}, {{5, 0x41, 0x20}, {5, 0x81, 0x20, 1}}, {{5, 0x01, 0x80, 28}, {5, 0xC1, 0x80, 28}}, 2},
    ExchangeCase{"UnknownIndex", {}, {{3, 0x48, 0x21}}, {{3, 0x08, 0x81, 28}}, 1},
    ExchangeCase{"UnknownOption", {}, {{3, 0x45, 0x20}, {3, 0x51, 0x20}, {3, 0x7F, 0x20}},
                 {{3, 0x05, 0x80, 29}, {3, 0x11, 0x80, 29}, {3, 0x3F, 0x80, 29}}, 3},
    ExchangeCase{"SetOfReadOnlyOption", {}, {{3, 0x89, 0x20, 1, 2, 3, 4}}, {{3, 0xC9, 0x80, 12}}, 1},
    ExchangeCase{"GetOfCall", {}, {{3, 0x4B, 0x20}}, {{3, 0x0B, 0x80, 12}}, 1},
    ExchangeCase{"SetTooShort", {}, {{3, 0x82, 0x20}}, {{3, 0xC2, 0x80, 27}}, 1},
    ExchangeCase{"SetTooLong", {}, {{3, 0x82, 0x20, 1, 2}, {3, 0x8A, 0x20, 1}}, {{3, 0xC2, 0x80, 14}, {3, 0xCA, 0x80, 14}}, 2},
    ExchangeCase{"GetTooLong", {}, {{3, 0x48, 0x20, 1, 2}}, {{3, 0x08, 0x80, 14}}, 1},
    ExchangeCase{"ByteSetWithoutSequenceByte", {}, {{3, 0xA0, 0x20}}, {{3, 0xE0, 0x80, 27}}, 1},
    // Not requests: neither or both direction bits, no host bit in the index, the stream or error bit set.
    ExchangeCase{"NotRequestsAreNotAnswered", {},
                 {{3, 0x08, 0x20}, {3, 0xC8, 0x20}, {3, 0x48, 0x00}, {3, 0x48, 0x60}, {3, 0x48, 0xA0}, {3, 0x48}}, {}}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(DeclaredEntities, ExchangeTest, testing::Values(
    ExchangeCase{"ShortGetAndSet", {"entity=5:0:1:u16:1234"}, {{5, 0x41, 0x20}, {5, 0x81, 0x20, 0xAB, 0xCD}, {5, 0x41, 0x20}},
                 {{5, 0x01, 0x00, 0x12, 0x34}, {5, 0xC1, 0x00, 0xAB, 0xCD}, {5, 0x01, 0x00, 0xAB, 0xCD}}},
    ExchangeCase{"ByteDefault", {"entity=0x30:2:9"}, {{0x30, 0x49, 0x22}}, {{0x30, 0x09, 0x02, 0x00}}},
    ExchangeCase{"OtherIndexOfDeclaredCommand", {"entity=5:0:1"}, {{5, 0x41, 0x21}}, {{5, 0x01, 0x81, 28}}, 1},
    ExchangeCase{"OtherOptionOfDeclaredEntity", {"entity=5:0:1"}, {{5, 0x42, 0x20}}, {{5, 0x02, 0x80, 29}}, 1},
    // One value per subindex; subindices never set hold the initial value.
    ExchangeCase{"SubindexedWords", {"entity=5:0:2:u32[]:7"},
                 {{5, 0x82, 0x20, 3, 1, 2, 3, 4}, {5, 0x42, 0x20, 3}, {5, 0x42, 0x20, 4}},
                 {{5, 0xC2, 0x00, 1, 2, 3, 4}, {5, 0x02, 0x00, 1, 2, 3, 4}, {5, 0x02, 0x00, 0, 0, 0, 7}}},
    ExchangeCase{"SubindexedBytesOnIndexOne", {"entity=5:1:3:u8[]"},
                 {{5, 0x83, 0x21, 9, 0x55}, {5, 0x43, 0x21, 9}}, {{5, 0xC3, 0x01, 0x55}, {5, 0x03, 0x01, 0x55}}},
    ExchangeCase{"SubindexedShorts", {"entity=5:0:4:u16[]"}, {{5, 0x84, 0x20, 1, 0xBE, 0xEF}, {5, 0x44, 0x20, 1}},
                 {{5, 0xC4, 0x00, 0xBE, 0xEF}, {5, 0x04, 0x00, 0xBE, 0xEF}}},
    ExchangeCase{"SubindexedGetWithoutSubindex", {"entity=5:0:2:u32[]"}, {{5, 0x42, 0x20}}, {{5, 0x02, 0x80, 27}}, 1},
    ExchangeCase{"SubindexedCall", {"entity=5:0:6:call[]"}, {{5, 0x86, 0x20, 2}, {5, 0x86, 0x20}},
                 {{5, 0xC6, 0x00}, {5, 0xC6, 0x80, 27}}, 1},
    ExchangeCase{"DeclaredBytes", {"entity=5:0:7:bytes:C0FFEE"}, {{5, 0x47, 0x20}}, {{5, 0x07, 0x00, 0xC0, 0xFF, 0xEE, 0x00}}}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(ModuleInformation, ExchangeTest, testing::Values(
    ExchangeCase{"Build", {"build=0xA1B2C3D4"}, {{73, 0xFF}}, {{73, 0xFF, 0xA1, 0xB2, 0xC3, 0xD4}}},
    ExchangeCase{"HasUEI", {"entity=5:2:7:call"},
                 {{73, 1, 3, 8, 0, 0}, {73, 1, 3, 8, 0, 0x40}, {73, 1, 3, 8, 0, 0x80}, {73, 1, 3, 32, 0, 0x80},
                  {73, 1, 3, 5, 0, 0}, {73, 1, 3, 8, 1, 0}, {73, 1, 9, 1, 0, 0}, {73, 1, 3, 8, 0, 0xC0},
                  {73, 1, 8, 0, 0, 0}, {73, 1, 5, 7, 2, 0x80}, {73, 1, 5, 7, 2, 0x40}},
                 {{73, 1, 3, 8, 0, 0}, {73, 1, 3, 8, 0, 0}, {73, 1, 3, 8, 0, 12}, {73, 1, 3, 32, 0, 0},
                  {73, 1, 3, 5, 0, 29}, {73, 1, 3, 8, 1, 28}, {73, 1, 9, 1, 0, 28}, {73, 1, 3, 8, 0, 2},
                  {73, 1, 8, 0, 0, 0}, {73, 1, 5, 7, 2, 0}, {73, 1, 5, 7, 2, 12}}},
    ExchangeCase{"Quantities", {"entity=5:0:1", "entity=5:3:1", "entity=5:3:2", "entity=8:1:0"},
                 {{73, 4, 3}, {73, 4, 8}, {73, 4, 5}, {73, 4, 9}, {73, 5, 3, 0}, {73, 5, 5, 3}, {73, 5, 5, 1},
                  {73, 6, 3, 0}},
                 {{73, 4, 3, 1}, {73, 4, 8, 2}, {73, 4, 5, 2}, {73, 4, 9, 0}, {73, 5, 3, 0, 39}, {73, 5, 5, 3, 2},
                  {73, 5, 5, 1, 0}, {73, 6, 3, 0, 0}}},
    ExchangeCase{"MalformedNotAnswered", {}, {{73}, {73, 0xFF, 0}, {73, 1, 3, 8, 0}, {73, 4}, {73, 5, 3}, {73, 7, 1}}, {}},
    ExchangeCase{"Echo", {}, {{23, 1, 2, 3}, {23}, Cat({{23}, Counting(27)})},
                 {{23, 1, 2, 3}, {23}, Cat({{23}, Counting(27)})}}),
    CaseName);

// An I2C memory device at 0x50 (ten bytes), a device without memory at 0x20, nothing at 0x30.
const std::vector<std::string> kBus = {"i2c-device=0x50:00112233445566778899", "i2c-device=32"};

INSTANTIATE_TEST_SUITE_P(I2C, ExchangeTest, testing::Values(
    ExchangeCase{"WriteSetsPointerThenReadGoesOn", kBus,
                 {{8, 0, 0x50, 1, 3, 4}, {8, 0, 0x51, 3, 3}, {8, 0, 0x51, 2, 0}},
                 {{8, 0, 0x50, 0, 0}, {8, 0, 0x51, 3, 0, 0x44, 0x55, 0x66}, {8, 0, 0x51, 2, 0, 0x77, 0x88}}},
    ExchangeCase{"WriteStoresAfterPointerAndReadWraps", kBus,
                 {{8, 0, 0x50, 3, 3, 8, 0xAA, 0xBB}, {8, 0, 0x50, 1, 3, 8}, {8, 0, 0x51, 4, 3}},
                 {{8, 0, 0x50, 0, 0}, {8, 0, 0x50, 0, 0}, {8, 0, 0x51, 4, 0, 0xAA, 0xBB, 0x00, 0x11}}},
    ExchangeCase{"ProbeOfDeviceWithoutMemory", kBus, {{8, 0, 0x20, 2, 3, 0, 0}, {8, 0, 0x21, 2, 3}},
                 {{8, 0, 0x20, 0, 0}, {8, 0, 0x21, 2, 0, 0, 0}}},
    ExchangeCase{"LongestTransfers", kBus, {Cat({{8, 0, 0x20, 23, 0}, Counting(23)}), {8, 0, 0x21, 23, 0}},
                 {{8, 0, 0x20, 0, 0}, Cat({{8, 0, 0x21, 23, 0}, Bytes(23, 0)})}},
    ExchangeCase{"NoDeviceAtAddress", kBus, {{8, 0, 0x30, 2, 3, 0, 0}, {8, 0, 0x31, 1, 3}},
                 {{8, 0, 0x30, 0, 0x83}, {8, 0, 0x31, 0, 0x83}}, 2},
    ExchangeCase{"PullUp", kBus, {{8, 0, 1, 1}, {8, 0, 1, 0}, {8, 0, 1, 2}},
                 {{8, 0, 1, 0, 0}, {8, 0, 1, 0, 0}, {8, 0, 1, 0, 0x82}}, 1},
    ExchangeCase{"BadTransfers", kBus,
                 {{8, 0, 0x51, 24, 3}, {8, 0, 0x50, 2, 3, 0}, {8, 0, 0x51, 1, 4}, {8, 1, 0x51, 1, 3}, {8, 0, 0x51, 1}},
                 {{8, 0, 0x51, 0, 0x8E}, {8, 0, 0x50, 0, 0x8E}, {8, 0, 0x51, 0, 0x82}, {8, 1, 0x51, 0, 0x9C},
                  {8, 0, 0x51, 0, 0x9B}}, 5},
    ExchangeCase{"TooShortToAnswer", kBus, {{8, 0, 0x51}, {8}}, {}}),
    CaseName);

// Slot 1:2 holds 30 bytes of 60, slot 1:3 is empty with room for 10. Handles are handed out from 1 up.
const Bytes kSlotData = Counting(30, 0x40);
const std::vector<std::string> kSlots = {"slot=1:2:60:" + HexText(kSlotData), "slot=1:3:10"};

INSTANTIATE_TEST_SUITE_P(Slots, ExchangeTest, testing::Values(
    ExchangeCase{"CapacityAndSize", kSlots, {{4, 1, 1, 2}, {4, 2, 1, 2}, {4, 2, 1, 3}},
                 {{4, 1, 1, 2, 0, 60}, {4, 2, 1, 2, 0, 30}, {4, 2, 1, 3, 0, 0}}},
    ExchangeCase{"UnknownSlot", kSlots, {{4, 1, 9, 9}, {4, 3, 1, 4}}, {{4, 0x81, 9, 9, 3}, {4, 0x83, 1, 4, 3}}, 2},
    // 30 bytes: a piece of 25, one of 5, then the end; after the close the handle is gone.
    ExchangeCase{"ReadInPiecesThenEnd", kSlots, {{4, 3, 1, 2}, {4, 6, 1}, {4, 6, 1}, {4, 6, 1}, {4, 8, 1}, {4, 6, 1}},
                 {{4, 3, 1, 2, 1}, Cat({{4, 6, 1}, Slice(kSlotData, 0, 25)}), Cat({{4, 6, 1}, Slice(kSlotData, 25, 30)}),
                  {4, 0x86, 1, 10}, {4, 8, 1, 0}, {4, 0x86, 1, 3}}, 2},
    // Writing empties the slot; pieces are acknowledged with their 8-bit sum; the capacity is not overrun.
    ExchangeCase{"WriteInPiecesUpToCapacity", kSlots,
                 {{4, 4, 1, 3}, {4, 7, 1, 0x80, 0x90, 0x01, 0x02}, {4, 7, 1, 1, 2, 3, 4, 5, 6}, {4, 7, 1, 9},
                  {4, 2, 1, 3}, {4, 8, 1}},
                 {{4, 4, 1, 3, 1}, {4, 7, 1, 0x13}, {4, 7, 1, 21}, {4, 0x87, 1, 15}, {4, 2, 1, 3, 0, 10}, {4, 8, 1, 0}},
                 1},
    ExchangeCase{"LargestPiece", kSlots, {{4, 4, 1, 2}, Cat({{4, 7, 1}, Bytes(25, 0x11)})},
                 {{4, 4, 1, 2, 1}, {4, 7, 1, 0xA9}}},
    ExchangeCase{"OpenTwiceIsBusy", kSlots, {{4, 3, 1, 2}, {4, 4, 1, 2}}, {{4, 3, 1, 2, 1}, {4, 0x84, 1, 2, 5}}, 1},
    ExchangeCase{"UnknownHandle", kSlots, {{4, 6, 7}, {4, 7, 7, 1}, {4, 8, 7}},
                 {{4, 0x86, 7, 3}, {4, 0x87, 7, 3}, {4, 0x88, 7, 3}}, 3},
    ExchangeCase{"WrongDirection", kSlots, {{4, 3, 1, 2}, {4, 7, 1, 5}, {4, 4, 1, 3}, {4, 6, 2}},
                 {{4, 3, 1, 2, 1}, {4, 0x87, 1, 7}, {4, 4, 1, 3, 2}, {4, 0x86, 2, 7}}, 2},
    ExchangeCase{"OtherSubCommandsNotAnswered", kSlots, {{4, 5, 1}, {4, 9, 1}, {4, 1, 1}, {4, 6}, {4, 8, 1, 0}}, {}}),
    CaseName);

// Type 2: 34 bytes (a full packet of 26 and one of 8); type 3: 52 bytes (two full packets, then an empty one).
const Bytes kFactory2 = Counting(34, 1);
const Bytes kFactory3 = Counting(52, 2);
const std::vector<std::string> kFactory = {"factory=2:" + HexText(kFactory2), "factory=3:" + HexText(kFactory3),
                                           "factory=4:"};

INSTANTIATE_TEST_SUITE_P(FactoryData, ExchangeTest, testing::Values(
    ExchangeCase{"ReadFullThenShort", kFactory, {{0x5E, 0x42}, {0x5E, 0x02}, {0x5E, 0x20, 0, 34}},
                 {Cat({{0x5E, 2}, Slice(kFactory2, 0, 26)}), Cat({{0x5E, 2}, Slice(kFactory2, 26, 34)}), {0x5E, 0}}},
    ExchangeCase{"ReadMultipleOf26EndsEmpty", kFactory, {{0x5E, 0x43}, {0x5E, 0x03}, {0x5E, 0x03}, {0x5E, 0x20, 0, 52}},
                 {Cat({{0x5E, 3}, Slice(kFactory3, 0, 26)}), Cat({{0x5E, 3}, Slice(kFactory3, 26, 52)}), {0x5E, 3},
                  {0x5E, 0}}},
    ExchangeCase{"ReadEmptyBlock", kFactory, {{0x5E, 0x44}, {0x5E, 0x20, 0, 0}}, {{0x5E, 4}, {0x5E, 0}}},
    ExchangeCase{"FirstRequestStartsAgain", kFactory, {{0x5E, 0x42}, {0x5E, 0x42}},
                 {Cat({{0x5E, 2}, Slice(kFactory2, 0, 26)}), Cat({{0x5E, 2}, Slice(kFactory2, 0, 26)})}},
    ExchangeCase{"ClosingCountMustMatch", kFactory, {{0x5E, 0x42}, {0x5E, 0x20, 0, 34}, {0x5E, 0x20, 0, 0}},
                 {Cat({{0x5E, 2}, Slice(kFactory2, 0, 26)}), {0x5E, 0x80, 14}, {0x5E, 0x80, 7}}, 2},
    ExchangeCase{"UnknownType", kFactory, {{0x5E, 0x47}}, {{0x5E, 0x87, 3}}, 1},
    ExchangeCase{"ContinuationWithoutStart", kFactory, {{0x5E, 0x02}, {0x5E, 0x15, 1}}, {{0x5E, 0x82, 7}, {0x5E, 0x85, 7}}, 2},
    ExchangeCase{"UnknownFlags", kFactory, {{0x5E, 0x82}, {0x5E, 0x22}}, {{0x5E, 0x82, 2}, {0x5E, 0x82, 2}}, 2},
    ExchangeCase{"WriteThenReadBack", kFactory,
                 {Cat({{0x5E, 0x55}, Counting(26, 9)}), Cat({{0x5E, 0x15}, Counting(4, 35)}), {0x5E, 0x20, 0, 30},
                  {0x5E, 0x45}},
                 {{0x5E, 5}, {0x5E, 5}, {0x5E, 0}, Cat({{0x5E, 5}, Counting(26, 9)})}}),
    CaseName);
// clang-format on

// ---------------------------------------------------------------------------------------------------------------
// Byte payloads at the packet level, both ways.

struct PayloadCase {
  size_t size;
  size_t packets;    // packets of the get reply
  uint8_t lastSize;  // data size of its last packet
};

class BytePayloadTest : public testing::TestWithParam<PayloadCase> {};

// The name comes back in full packets of 24 bytes with the continue bit on all but the last; a value that is a
// multiple of 24 ends with a full packet whose continue bit is clear; an empty one is one packet of data size 4.
TEST_P(BytePayloadTest, GetSendsSequencedPackets) {
  const PayloadCase& c = GetParam();
  const Bytes name = Counting(c.size, 5);
  DeviceConfig config;
  config.name.assign(name.begin(), name.end());
  VirtualDevice device(config);
  const std::vector<Bytes> packets = Packets(Exchange(device, Wire({3, 0x60, 0x20})));
  ASSERT_EQ(packets.size(), c.packets);
  Bytes got;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Bytes& p = packets[i];
    const bool last = i + 1 == packets.size();
    ASSERT_EQ(p.size(), last ? c.lastSize : 28u) << "packet " << i;
    EXPECT_EQ(Slice(p, 0, 3), (Bytes{3, 32, 0})) << "packet " << i;
    EXPECT_EQ(p.back(), (last ? 0x00 : 0x80) | (i & 0x7F)) << "packet " << i;
    got = Cat({got, Slice(p, 3, p.size() - 1)});
  }
  EXPECT_EQ(got, name);
}

// A set's packets are taken in silently and acknowledged once, after the last; the name is then the new one.
TEST_P(BytePayloadTest, SetIsAcknowledgedOnceAfterItsLastPacket) {
  const PayloadCase& c = GetParam();
  const Bytes name = Counting(c.size, 11);
  VirtualDevice device({});
  const Bytes wire = BytesSet(3, 32, 0, name);
  const size_t lastPacket = wire.size() - 2 - c.lastSize;
  ASSERT_EQ(wire[lastPacket + 1], c.lastSize);
  EXPECT_EQ(Exchange(device, Slice(wire, 0, lastPacket)), Bytes{});
  EXPECT_EQ(device.GetStats().entityRequests, 0u);
  EXPECT_EQ(Exchange(device, Slice(wire, lastPacket, wire.size())), Wire({3, 0xE0, 0x00}));
  EXPECT_EQ(device.EntityBytes(3, 0, 32), name);
  EXPECT_EQ(device.GetStats().entityRequests, 1u);
  EXPECT_EQ(device.GetStats().packetsIn, c.packets);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BytePayloadTest,
                         testing::Values(PayloadCase{0, 1, 4}, PayloadCase{24, 1, 28}, PayloadCase{25, 2, 5},
                                         PayloadCase{1000, 42, 20}, PayloadCase{1001, 42, 21},
                                         PayloadCase{3072, 128, 28}),
                         [](const testing::TestParamInfo<PayloadCase>& info) {
                           return std::to_string(info.param.size);
                         });

// Past 128 packets the counter wraps to 0 as the host sends it, and the set goes on.
TEST(BytePayload, SequenceWrapsAfter127) {
  const Bytes name = Counting(4096, 3);
  VirtualDevice device({});
  EXPECT_EQ(Exchange(device, BytesSet(3, 32, 0, name)), Wire({3, 0xE0, 0x00}));
  EXPECT_EQ(device.EntityBytes(3, 0, 32), name);
  const std::vector<Bytes> packets = Packets(Exchange(device, Wire({3, 0x60, 0x20})));
  ASSERT_EQ(packets.size(), 171u);
  EXPECT_EQ(packets[127].back(), 0xFF);
  EXPECT_EQ(packets[128].back(), 0x80);
  EXPECT_EQ(packets[170].back(), 42);
}

struct BadSetCase {
  std::string name;
  std::vector<std::string> options;
  Bytes wire;
  Bytes reply;
  Bytes nameAfter;
};

class BadByteSetTest : public testing::TestWithParam<BadSetCase> {};

TEST_P(BadByteSetTest, OneErrorReplyAfterTheLastPacketAndTheNameStays) {
  const BadSetCase& c = GetParam();
  VirtualDevice device(Config(c.options));
  EXPECT_EQ(Exchange(device, c.wire), c.reply);
  EXPECT_EQ(device.EntityBytes(3, 0, 32), c.nameAfter);
  EXPECT_EQ(device.GetStats().errorReplies, 1u);
}

// A series whose second packet carries counter 2.
Bytes SkippedSequence() {
  return Cat({Wire(Cat({{3, 0xA0, 0x20}, Bytes(24, 'x'), {0x80}})), Wire({3, 0xA0, 0x20, 'y', 0x02})});
}

// A set that starts past counter 0.
Bytes LateStart() {
  return Wire({3, 0xA0, 0x20, 'y', 0x01});
}

const Bytes kVdev = {'v', 'd', 'e', 'v'};

INSTANTIATE_TEST_SUITE_P(
    Cases, BadByteSetTest,
    testing::Values(
        BadSetCase{
            "Overrun", {"name-capacity=100"}, BytesSet(3, 32, 0, Bytes(101, 'n')), Wire({3, 0xE0, 0x80, 15}), kVdev},
        BadSetCase{"SequenceSkipped", {}, SkippedSequence(), Wire({3, 0xE0, 0x80, 24}), kVdev},
        BadSetCase{"DoesNotStartAtZero", {}, LateStart(), Wire({3, 0xE0, 0x80, 24}), kVdev},
        BadSetCase{"OptionErrorFault",
                   {"fault=option-error=3:32:21"},
                   BytesSet(3, 32, 0, Bytes(30, 'n')),
                   Wire({3, 0xE0, 0x80, 21}),
                   kVdev}),
    [](const testing::TestParamInfo<BadSetCase>& info) { return info.param.name; });

// A name exactly as long as the capacity is taken.
TEST(BytePayload, NameOfCapacityIsTaken) {
  VirtualDevice device(Config({"name-capacity=100"}));
  EXPECT_EQ(Exchange(device, BytesSet(3, 32, 0, Bytes(100, 'n'))), Wire({3, 0xE0, 0x00}));
  EXPECT_EQ(device.EntityBytes(3, 0, 32), Bytes(100, 'n'));
}

// Counter 0 in the middle of a set starts a new one: the one broken off is never answered.
TEST(BytePayload, NewSetReplacesOneBrokenOff) {
  VirtualDevice device({});
  const Bytes first = BytesSet(3, 32, 0, Bytes(60, 'a'));
  EXPECT_EQ(Exchange(device, Slice(first, 0, 60)), Bytes{});  // two packets of three
  EXPECT_EQ(Exchange(device, BytesSet(3, 32, 0, {'b'})), Wire({3, 0xE0, 0x00}));
  EXPECT_EQ(device.EntityBytes(3, 0, 32), Bytes{'b'});
}

// Other requests may come between the packets of a set.
TEST(BytePayload, OtherRequestsBetweenPackets) {
  VirtualDevice device({});
  const Bytes set = BytesSet(3, 31, 0, Counting(30));
  EXPECT_EQ(Exchange(device, Cat({Slice(set, 0, 30), Wire({3, 0x48, 0x20}), {0xAD, 0x00}, Slice(set, 30, set.size())})),
            Cat({Wire({3, 8, 0, 4}), {kA, 0x00}, Wire({3, 0xDF, 0x00})}));
  EXPECT_EQ(device.EntityBytes(3, 0, 31), Counting(30));
}

// The link lost halfway through a set: what came before is forgotten.
TEST(BytePayload, ResetDropsASetInProgress) {
  VirtualDevice device({});
  const Bytes set = BytesSet(3, 32, 0, Bytes(30, 'a'));
  Exchange(device, Slice(set, 0, 30));
  device.Reset();
  EXPECT_EQ(Exchange(device, Slice(set, 30, set.size())), Wire({3, 0xE0, 0x80, 24}));
  EXPECT_EQ(device.EntityBytes(3, 0, 32), kVdev);
}

// ---------------------------------------------------------------------------------------------------------------
// Faults.

// clang-format off
INSTANTIATE_TEST_SUITE_P(Faults, ExchangeTest, testing::Values(
    ExchangeCase{"SilentCommand", {"fault=silent=3"}, {{3, 0x48, 0x20}, {3, 0x82, 0x20, 1}, {73, 0xFF}},
                 {{73, 0xFF, 0, 0, 0x04, 0xD2}}, 0, 2},
    ExchangeCase{"SilentOptionGetAndSet", {"fault=silent=3:8"}, {{3, 0x48, 0x20}, {3, 0x88, 0x20, 1}, {3, 0x49, 0x20}},
                 {{3, 9, 0, 0x40, 0xF5, 0x84, 0x9A}}, 0, 2},
    ExchangeCase{"SilentSecondByteAsItIs", {"fault=silent=3:0x48"}, {{3, 0x48, 0x20}, {3, 0x88, 0x20, 1}},
                 {{3, 0xC8, 0x80, 12}}, 1, 1},
    ExchangeCase{"SilentSubCommand", {"fault=silent=73:255"}, {{73, 0xFF}, {73, 4, 3}}, {{73, 4, 3, 1}}, 0, 1},
    ExchangeCase{"ErrorNoCode", {"fault=error-no-code", "slot=1:1:1"},
                 {{3, 0x45, 0x20}, {4, 1, 9, 9}, {4, 8, 7}, {0x5E, 0x47}},
                 {{3, 5, 0x80}, {4, 0x81, 9, 9}, {4, 0x88, 7}, {0x5E, 0x87}}, 4, 4},
    ExchangeCase{"BytesShort", {"fault=bytes-short"}, {{3, 0x60, 0x20}, {3, 0x48, 0x20}}, {{3, 32, 0}, {3, 8, 0, 4}}, 0, 1},
    ExchangeCase{"BytesSequenceSkip", {"fault=bytes-sequence-skip", "name=" + std::string(50, 'q')}, {{3, 0x60, 0x20}},
                 {Cat({{3, 32, 0}, Bytes(24, 'q'), {0x80}}), Cat({{3, 32, 0}, Bytes(24, 'q'), {0x82}}),
                  {3, 32, 0, 'q', 'q', 0x02}}, 0, 1},
    ExchangeCase{"BytesSequenceSkipNeedsTwoPackets", {"fault=bytes-sequence-skip"}, {{3, 0x60, 0x20}},
                 {{3, 32, 0, 'v', 'd', 'e', 'v', 0x00}}, 0, 0},
    ExchangeCase{"SlotBadSum", Join({kSlots, {"fault=slot-bad-sum"}}), {{4, 4, 1, 3}, {4, 7, 1, 1, 2}},
                 {{4, 4, 1, 3, 1}, {4, 7, 1, 4}}, 0, 1},
    ExchangeCase{"SlotOpenShort", Join({kSlots, {"fault=slot-open-short"}}), {{4, 3, 1, 2}, {4, 4, 1, 3}, {4, 6, 1}},
                 {{4, 3, 1, 2}, {4, 4, 1, 3}, {4, 0x86, 1, 3}}, 1, 2},
    // The second piece is held back; the next request gets what the second would have.
    ExchangeCase{"SlotTimeoutPiece", Join({kSlots, {"fault=slot-timeout-piece=2"}}),
                 {{4, 3, 1, 2}, {4, 6, 1}, {4, 6, 1}, {4, 6, 1}},
                 {{4, 3, 1, 2, 1}, Cat({{4, 6, 1}, Slice(kSlotData, 0, 25)}), Cat({{4, 6, 1}, Slice(kSlotData, 25, 30)})},
                 0, 1},
    ExchangeCase{"I2CStatus", Join({kBus, {"fault=i2c-status=83"}}), {{8, 0, 0x51, 2, 3}, {8, 0, 0x20, 0, 3}},
                 {{8, 0, 0x51, 0, 0x83}, {8, 0, 0x20, 0, 0x83}}, 2, 2},
    ExchangeCase{"I2CStatusWithoutErrorBit", Join({kBus, {"fault=i2c-status=0x01"}}), {{8, 0, 0x51, 2, 3}},
                 {{8, 0, 0x51, 2, 0x01, 0x00, 0x11}}, 0, 1},
    ExchangeCase{"FactoryError", Join({kFactory, {"fault=factory-error=21"}}), {{0x5E, 0x44}, {0x5E, 0x20, 0, 0}},
                 {{0x5E, 4}, {0x5E, 0x80, 21}}, 1, 1},
    ExchangeCase{"WrongEcho", {"fault=wrong-echo"}, {{23, 1, 2}, {23}}, {{23, 1, 0xFD}, {23, 0}}, 0, 2},
    ExchangeCase{"InfoShort", {"fault=info-short"}, {{73, 0xFF}, {73, 4, 3}}, {{73, 0xFF, 0, 0, 0x04}, {73, 4, 3}}, 0, 2},
    ExchangeCase{"OptionError", {"fault=option-error=3:8:21"}, {{3, 0x48, 0x20}, {3, 0x88, 0x20, 1}, {3, 0x49, 0x20}},
                 {{3, 8, 0x80, 21}, {3, 0xC8, 0x80, 21}, {3, 9, 0, 0x40, 0xF5, 0x84, 0x9A}}, 2, 2},
    ExchangeCase{"OptionErrorOnUnknownEntity", {"fault=option-error=5:1:9"}, {{5, 0x41, 0x20}}, {{5, 1, 0x80, 9}}, 1, 1},
    // Gets of the option answer the fault's value; other options keep theirs.
    ExchangeCase{"OptionValue", {"fault=option-value=3:9:0BADF00D"}, {{3, 0x49, 0x20}, {3, 0x48, 0x20}},
                 {{3, 9, 0, 0x0B, 0xAD, 0xF0, 0x0D}, {3, 8, 0, 4}}, 0, 1},
    ExchangeCase{"ReplySize6", {"fault=reply-size6=3:9"}, {{3, 0x49, 0x20}, {3, 0x48, 0x20}},
                 {{3, 9, 0, 0xF5, 0x84, 0x9A}, {3, 8, 0, 4}}, 0, 1}),
    CaseName);
// clang-format on

// silent=173 also silences the module address question (the same bytes as the synchronisation request).
TEST(Faults, SilentModuleAddressQuestion) {
  VirtualDevice device(Config({"fault=silent=173"}));
  EXPECT_EQ(Exchange(device, {0xAD, 0x00, 0xAD, 0x00}), Bytes{});
  EXPECT_EQ(device.GetStats().syncRequests, 2u);
  EXPECT_EQ(device.GetStats().faultsPlayed, 2u);
  EXPECT_EQ(Exchange(device, Wire({3, 0x48, 0x20})), Wire({3, 8, 0, 4}));
}

// The acknowledgement of a byte-payload set comes the given time after the first Tick that follows its last packet;
// the device asks for that Tick at once, and meanwhile answers other requests.
TEST(Faults, SlowBytesAckIsSentByTick) {
  VirtualDevice device(Config({"fault=slow-bytes-ack=1500"}));
  device.Tick(100);
  EXPECT_EQ(device.NextTickMs(), VirtualDevice::kNever);
  EXPECT_EQ(Exchange(device, BytesSet(3, 32, 0, Bytes(30, 'z'))), Bytes{});
  EXPECT_LE(device.NextTickMs(), 100u);
  device.Tick(200);
  EXPECT_FALSE(device.HasOutput());
  EXPECT_EQ(device.NextTickMs(), 1700u);
  EXPECT_EQ(Exchange(device, Wire({3, 0x48, 0x20})), Wire({3, 8, 0, 4}));
  device.Tick(1699);
  EXPECT_FALSE(device.HasOutput());
  device.Tick(1700);
  EXPECT_EQ(device.TakeOutput(), Wire({3, 0xE0, 0x00}));
  EXPECT_EQ(device.NextTickMs(), VirtualDevice::kNever);
  EXPECT_EQ(device.GetStats().faultsPlayed, 1u);
  EXPECT_EQ(device.EntityBytes(3, 0, 32), Bytes(30, 'z'));
}

TEST(Faults, SlowBytesAckCallsTheOutputCallbackFromTick) {
  VirtualDevice device(Config({"fault=slow-bytes-ack=10"}));
  int calls = 0;
  device.SetOutputCallback([&] { ++calls; });
  Exchange(device, BytesSet(3, 32, 0, {'a'}));
  EXPECT_EQ(calls, 0);
  device.Tick(0);
  device.Tick(10);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(device.TakeOutput(), Wire({3, 0xE0, 0x00}));
}

TEST(Faults, ResetDropsAHeldBackAck) {
  VirtualDevice device(Config({"fault=slow-bytes-ack=10"}));
  Exchange(device, BytesSet(3, 32, 0, {'a'}));
  device.Reset();
  EXPECT_EQ(device.NextTickMs(), VirtualDevice::kNever);
  device.Tick(1000);
  EXPECT_FALSE(device.HasOutput());
}

// ---------------------------------------------------------------------------------------------------------------
// Modules behind the device on its I2C network.

// A bus module acknowledges the scan's two-byte write at its address; once the host has taken over the network
// (route to me) the device's link carries its packets, answered from its own address with its own identity;
// giving the network back silences it again. A plain I2C device acknowledges the write and nothing more.
TEST(BusModules, AnswerOnTheDevicesLinkWhileTheNetworkIsTaken) {
  VirtualDevice device(Config({"bus-module=0x20:0BEEF001:17:unit b:2", "i2c-device=0x22", "build=77"}));
  const Bytes serialQuery = {0x20, 3, 3, 0x49, 0x20};
  EXPECT_EQ(Exchange(device, serialQuery), Bytes{});
  EXPECT_EQ(Exchange(device, Cat({Wire({8, 0, 0x20, 2, 3, 0, 0}), Wire({8, 0, 0x22, 2, 3, 0, 0}),
                                  Wire({8, 0, 0x24, 2, 3, 0, 0})})),
            Cat({Wire({8, 0, 0x20, 0, 0}), Wire({8, 0, 0x22, 0, 0}), Wire({8, 0, 0x24, 0, 0x83})}));

  EXPECT_EQ(Exchange(device, Wire({3, 0x94, 0x20, 1})), Wire({3, 0xD4, 0, 1}));
  struct Step {
    Bytes request, reply;
  };
  const std::vector<Step> steps = {
      {serialQuery, {0x20, 7, 3, 9, 0, 0x0B, 0xEE, 0xF0, 0x01}},
      {{0x20, 3, 3, 0x41, 0x20}, {0x20, 4, 3, 1, 0, 0x20}},
      {{0x20, 3, 3, 0x42, 0x20}, {0x20, 4, 3, 2, 0, kA}},
      {{0x20, 3, 3, 0x48, 0x20}, {0x20, 4, 3, 8, 0, 17}},
      {{0x20, 3, 3, 0x60, 0x20}, {0x20, 12, 3, 32, 0, 'u', 'n', 'i', 't', ' ', 'b', ':', '2', 0x00}},
      {{0x20, 3, 3, 0x47, 0x20}, {0x20, 7, 3, 7, 0, 0x2B, 0x00, 0x00, 0x03}},
      {{0x20, 2, 73, 0xFF}, {0x20, 6, 73, 0xFF, 0, 0, 0, 77}},
      {{0x20, 3, 23, 1, 2}, {0x20, 3, 23, 1, 2}},
      {{0x20, 4, 4, 1, 1, 1}, {}},  // slots and the bus are the router's
      {{0x22, 3, 3, 0x49, 0x20}, {}},
      {{0x20, 4, 3, 0x82, 0x20, 0x10}, {0x20, 4, 3, 0xC2, 0, 0x10}},
  };
  for (const Step& step : steps) EXPECT_EQ(Exchange(device, step.request), step.reply) << HexText(step.request);
  EXPECT_EQ(Exchange(device, Wire({3, 0x42, 0x20})), Wire({3, 2, 0, 0}));  // the router's own router is apart

  EXPECT_EQ(Exchange(device, Wire({3, 0x94, 0x20, 0})), Wire({3, 0xD4, 0, 0}));
  EXPECT_EQ(Exchange(device, serialQuery), Bytes{});
}

// A bus full of plain parts (i2c-device FIRST-LAST): every address of the range acknowledges the scan's write and
// none of them answers a module's packets; a bus module among them still answers as one.
TEST(BusModules, PlainPartsOverARangeAcknowledgeAndNeverAnswer) {
  VirtualDevice device(Config({"i2c-device=2-252", "bus-module=0x20:0BEEF001"}));
  EXPECT_EQ(Exchange(device, Wire({3, 0x94, 0x20, 1})), Wire({3, 0xD4, 0, 1}));
  for (unsigned address = 2; address <= 254; address += 2) {
    const uint8_t status = address <= 252 ? 0 : 0x83;
    EXPECT_EQ(Exchange(device, Wire({8, 0, static_cast<uint8_t>(address), 2, 3, 0, 0})),
              Wire({8, 0, static_cast<uint8_t>(address), 0, status}))
        << address;
  }
  for (const uint8_t address : {0x02, 0x1E, 0x22, 0xFC}) {
    EXPECT_EQ(Exchange(device, {address, 3, 3, 0x49, 0x20}), Bytes{}) << static_cast<int>(address);
  }
  EXPECT_EQ(Exchange(device, {0x20, 3, 3, 0x49, 0x20}), (Bytes{0x20, 7, 3, 9, 0, 0x0B, 0xEE, 0xF0, 0x01}));
}

// ---------------------------------------------------------------------------------------------------------------
// State the exchanges leave behind, and what the device counts.

TEST(DeviceState, SlotsFactoryAndBusKeepWhatWasWritten) {
  VirtualDevice device(Config(Join({kSlots, kFactory, kBus})));
  Exchange(device,
           Cat({Wire({4, 4, 1, 2}), Wire(Cat({{4, 7, 1}, Counting(25)})), Wire(Cat({{4, 7, 1}, Counting(25, 9)})),
                Wire({4, 7, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), Wire({4, 8, 1})}));
  EXPECT_EQ(device.SlotContents(1, 2), Cat({Counting(25), Counting(25, 9), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}));
  EXPECT_EQ(device.SlotContents(1, 3), Bytes{});
  EXPECT_EQ(device.SlotContents(9, 9), std::nullopt);

  // A write whose closing count is wrong leaves the block as it was.
  Exchange(device, Cat({Wire({0x5E, 0x52, 1, 2}), Wire({0x5E, 0x20, 0, 3})}));
  EXPECT_EQ(device.FactoryBlock(2), kFactory2);
  Exchange(device, Cat({Wire({0x5E, 0x52, 1, 2}), Wire({0x5E, 0x20, 0, 2})}));
  EXPECT_EQ(device.FactoryBlock(2), (Bytes{1, 2}));
  EXPECT_EQ(device.FactoryBlock(9), std::nullopt);

  Exchange(device, Cat({Wire({8, 0, 0x50, 3, 3, 1, 0xAB, 0xCD}), Wire({8, 0, 1, 1})}));
  EXPECT_EQ(device.I2CMemory(0x50), (Bytes{0x00, 0xAB, 0xCD, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}));
  EXPECT_EQ(device.I2CMemory(0x30), std::nullopt);
  EXPECT_TRUE(device.I2CPullUp());
}

TEST(DeviceState, ResetClosesOpenSlotsAndEndsFactoryTransfers) {
  VirtualDevice device(Config(Join({kSlots, kFactory})));
  Exchange(device, Cat({Wire({4, 3, 1, 2}), Wire({0x5E, 0x42})}));
  device.Reset();
  EXPECT_EQ(Exchange(device, Cat({Wire({4, 6, 1}), Wire({4, 3, 1, 2}), Wire({0x5E, 0x02})})),
            Cat({Wire({4, 0x86, 1, 3}), Wire({4, 3, 1, 2, 2}), Wire({0x5E, 0x82, 7})}));
}

TEST(DeviceState, CountsWhatItSaw) {
  VirtualDevice device(Config(Join({kSlots, kFactory, kBus})));
  Exchange(device, Cat({Wire({3, 0x48, 0x20}), Wire({3, 0x8B, 0x20}), Wire({3, 0x45, 0x20}),
                        BytesSet(3, 32, 0, Bytes(30, 'a')), Wire({73, 0xFF}), Wire({23, 1}), Wire({8, 0, 0x31, 1, 0}),
                        Wire({4, 1, 1, 2}), Wire({0x5E, 0x42}), Wire({0x5E, 0x20, 0, 26})}));
  const VirtualDevice::Stats s = device.GetStats();
  EXPECT_EQ(s.entityRequests, 4u);
  EXPECT_EQ(s.calls, 1u);
  EXPECT_EQ(s.infoRequests, 1u);
  EXPECT_EQ(s.echoRequests, 1u);
  EXPECT_EQ(s.i2cRequests, 1u);
  EXPECT_EQ(s.slotRequests, 1u);
  EXPECT_EQ(s.factoryRequests, 2u);
  EXPECT_EQ(s.errorReplies, 2u);
  EXPECT_EQ(s.faultsPlayed, 0u);
  EXPECT_EQ(s.ignoredPackets, 0u);
  EXPECT_EQ(StatsLine(s).rfind("vdev: packets in 11 out 10, bad bytes 0", 0), 0u) << StatsLine(s);
  EXPECT_NE(StatsLine(s).find(", entity requests 4, calls 1, info requests 1, echo requests 1, i2c requests 1, "
                              "slot requests 1, factory requests 2, error replies 2, faults played 0"),
            std::string::npos)
      << StatsLine(s);
}

}  // namespace
}  // namespace vdev
