// The option texts that set a device's identity, contents and faults (shared by vdev and usbsim).
#include "tools/vdev/DeviceOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vdev {
namespace {

using Bytes = std::vector<uint8_t>;

// One row of the table below: a key and its value text as handed to ApplyDeviceOption, plus a
// predicate that the resulting DeviceConfig must satisfy.
struct OptionCase {
  std::string key;
  std::string value;
  std::function<bool(const DeviceConfig&)> check;  // null: the value is refused
};

// Each OptionCase in the Values list below becomes its own test instance, so one failing row does
// not hide the others.
class DeviceOptionTest : public testing::TestWithParam<OptionCase> {};

// Every case starts from a default DeviceConfig, so each predicate sees the effect of one option
// on the defaults and nothing else.
TEST_P(DeviceOptionTest, AppliedOrRefused) {
  const OptionCase& c = GetParam();
  DeviceConfig config;
  std::string error;
  const OptionStatus status = ApplyDeviceOption(config, c.key, c.value, error);
  // A refusal must be reported as kBadValue, not kUnknownKey, and must come with a message; a
  // refused row never runs a predicate.
  if (!c.check) {
    EXPECT_EQ(status, OptionStatus::kBadValue);
    EXPECT_FALSE(error.empty());
    return;
  }
  // ASSERT rather than EXPECT, so a failed apply stops here with its error text instead of also
  // reporting the predicate on an unchanged config.
  ASSERT_EQ(status, OptionStatus::kApplied) << error;
  EXPECT_TRUE(c.check(config));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, DeviceOptionTest, testing::Values(
    OptionCase{"router", "12", [](const DeviceConfig& c) { return c.routerAddress == 12; }},
    OptionCase{"router", "0x0C", [](const DeviceConfig& c) { return c.routerAddress == 12; }},
    OptionCase{"router", "256", nullptr},
    OptionCase{"router", "-1", nullptr},
    OptionCase{"router", "012x", nullptr},
    OptionCase{"version", "2B000003", [](const DeviceConfig& c) { return c.version == 0x2B000003; }},
    OptionCase{"version", "0x2F020F01", [](const DeviceConfig& c) { return c.version == 0x2F020F01; }},
    OptionCase{"version", "123456789", nullptr},
    OptionCase{"version", "0x", nullptr},
    OptionCase{"version", "0x0x12", nullptr},
    OptionCase{"build", "4294967295", [](const DeviceConfig& c) { return c.build == 0xFFFFFFFF; }},
    OptionCase{"build", "4294967296", nullptr},
    OptionCase{"build", "12a", nullptr},
    OptionCase{"features", "80000001", [](const DeviceConfig& c) { return c.features == 0x80000001; }},
    OptionCase{"hardware", "a5", [](const DeviceConfig& c) { return c.hardware == 0xA5; }},
    OptionCase{"hardware", "g", nullptr},
    OptionCase{"name", "", [](const DeviceConfig& c) { return c.name.empty(); }},
    OptionCase{"name", "a b,c", [](const DeviceConfig& c) { return c.name == "a b,c"; }},
    OptionCase{"name-capacity", "3072", [](const DeviceConfig& c) { return c.nameCapacity == 3072; }},
    OptionCase{"name-capacity", "1048577", nullptr},
    OptionCase{"i2c-device", "0x50:0011FF", [](const DeviceConfig& c) {
                 // An address, then a colon, then hex memory bytes. Among the refused rows below
                 // is "0x50:123", which has an odd number of hex digits.
                 return c.i2cDevices.size() == 1 && c.i2cDevices[0].address == 0x50 &&
                        c.i2cDevices[0].memory == Bytes{0x00, 0x11, 0xFF}; }},
    OptionCase{"i2c-device", "254", [](const DeviceConfig& c) {
                 // An address given alone, in decimal, gives a device with empty memory. The
                 // refused rows include an odd address (0x51), zero and 256.
                 return c.i2cDevices.size() == 1 && c.i2cDevices[0].address == 254 && c.i2cDevices[0].memory.empty(); }},
    OptionCase{"i2c-device", "0x51", nullptr},
    OptionCase{"i2c-device", "0", nullptr},
    OptionCase{"i2c-device", "256", nullptr},
    OptionCase{"i2c-device", "0x50:123", nullptr},
    OptionCase{"i2c-device", "0x50:zz", nullptr},
    OptionCase{"i2c-device", "2-8", [](const DeviceConfig& c) {
                 // A range expands to every even address from its start to its end, inclusive:
                 // "2-8" gives 2, 4, 6 and 8, each without memory. An odd or zero start, a
                 // reversed range, an end past 255 and a missing end are all refused below.
                 std::vector<uint8_t> addresses;
                 for (const I2CDeviceConfig& d : c.i2cDevices) {
                   if (!d.memory.empty()) return false;
                   addresses.push_back(d.address);
                 }
                 return addresses == std::vector<uint8_t>{2, 4, 6, 8}; }},
    OptionCase{"i2c-device", "0xFE-254", [](const DeviceConfig& c) {
                 // Both ends may be written in different bases; when they are equal, here 0xFE and
                 // 254, the range gives a single device.
                 return c.i2cDevices.size() == 1 && c.i2cDevices[0].address == 254; }},
    OptionCase{"i2c-device", "3-8", nullptr},
    OptionCase{"i2c-device", "0-8", nullptr},
    OptionCase{"i2c-device", "8-2", nullptr},
    OptionCase{"i2c-device", "2-256", nullptr},
    OptionCase{"i2c-device", "2-", nullptr},
    OptionCase{"bus-module", "0x20:0BEEF001", [](const DeviceConfig& c) {
                 // With only address and serial given, the serial is read as hex, and model and
                 // name take the values checked here (4 and "vdev"). at(0) throws if no module was
                 // added, which gtest reports as a failure.
                 const BusModuleConfig& m = c.busModules.at(0);
                 return m.address == 0x20 && m.serial == 0x0BEEF001 && m.model == 4 && m.name == "vdev"; }},
    OptionCase{"bus-module", "4:1:17:a:b", [](const DeviceConfig& c) {
                 // The name takes everything after the third colon, so "a:b" keeps its colon.
                 // "4:1:17:" gives an empty name, while "4" alone and a model of 256 are refused.
                 const BusModuleConfig& m = c.busModules.at(0);
                 return m.address == 4 && m.serial == 1 && m.model == 17 && m.name == "a:b"; }},
    OptionCase{"bus-module", "4:1:17:", [](const DeviceConfig& c) { return c.busModules.at(0).name.empty(); }},
    OptionCase{"bus-module", "5:1", nullptr},
    OptionCase{"bus-module", "4", nullptr},
    OptionCase{"bus-module", "4:123456789", nullptr},
    OptionCase{"bus-module", "4:1:256", nullptr},
    OptionCase{"slot", "1:2:60", [](const DeviceConfig& c) {
                 // The fields are store, slot and capacity; without a fourth field the contents
                 // stay empty.
                 return c.slots.size() == 1 && c.slots[0].store == 1 && c.slots[0].slot == 2 &&
                        c.slots[0].capacity == 60 && c.slots[0].contents.empty(); }},
    OptionCase{"slot", "0:255:2:ABCD", [](const DeviceConfig& c) {
                 // The hex contents "ABCD" fill two bytes, which fits capacity 2. The same
                 // contents with capacity 1 are refused two rows below.
                 return c.slots.size() == 1 && c.slots[0].slot == 255 && c.slots[0].contents == Bytes{0xAB, 0xCD}; }},
    OptionCase{"slot", "0:0:65535", [](const DeviceConfig& c) { return c.slots[0].capacity == 65535; }},
    OptionCase{"slot", "0:0:65536", nullptr},
    OptionCase{"slot", "0:0:1:ABCD", nullptr},
    OptionCase{"slot", "1:2", nullptr},
    OptionCase{"slot", "1:2:3:00:00", nullptr},
    OptionCase{"factory", "15:0102", [](const DeviceConfig& c) {
                 // The fields are type and hex data. Type 15 is accepted and 16 is refused. "0:"
                 // gives one entry with empty data, but a type with no colon is refused.
                 return c.factory.size() == 1 && c.factory[0].type == 15 && c.factory[0].data == Bytes{1, 2}; }},
    OptionCase{"factory", "0:", [](const DeviceConfig& c) { return c.factory.size() == 1 && c.factory[0].data.empty(); }},
    OptionCase{"factory", "16:01", nullptr},
    OptionCase{"factory", "1", nullptr},
    OptionCase{"entity", "5:0:1", [](const DeviceConfig& c) {
                 // Three fields leave the kind as a byte, not subindexed, with value 0. Fewer than
                 // three fields are refused.
                 const EntityDecl& e = c.entities.at(0);
                 return e.command == 5 && e.index == 0 && e.option == 1 && e.kind == ValueKind::kByte && !e.subindexed &&
                        e.value == 0; }},
    OptionCase{"entity", "0x30:31:63:u16[]:BEEF", [](const DeviceConfig& c) {
                 // "u16[]" selects the short kind, and the brackets mark it subindexed. Index 31
                 // and option 63 are the largest accepted, since 32 and 64 are refused below.
                 const EntityDecl& e = c.entities.at(0);
                 return e.command == 0x30 && e.index == 31 && e.option == 63 && e.kind == ValueKind::kShort &&
                        e.subindexed && e.value == 0xBEEF; }},
    OptionCase{"entity", "5:0:1:bytes:0102", [](const DeviceConfig& c) {
                 // For the bytes kind, the hex goes into bytes rather than value. "bytes[]" is
                 // refused, and so is a value given to the call kind.
                 return c.entities.at(0).kind == ValueKind::kBytes && c.entities.at(0).bytes == Bytes{1, 2}; }},
    OptionCase{"entity", "5:0:1:call", [](const DeviceConfig& c) { return c.entities.at(0).kind == ValueKind::kCall; }},
    OptionCase{"entity", "5:0:1:u32:FFFFFFFF", [](const DeviceConfig& c) { return c.entities.at(0).value == 0xFFFFFFFF; }},
    OptionCase{"entity", "5:0:1:u8:100", nullptr},
    OptionCase{"entity", "5:32:1", nullptr},
    OptionCase{"entity", "5:0:64", nullptr},
    OptionCase{"entity", "5:0", nullptr},
    OptionCase{"entity", "5:0:1:bytes[]", nullptr},
    OptionCase{"entity", "5:0:1:u64", nullptr},
    OptionCase{"entity", "5:0:1:call:01", nullptr},
    OptionCase{"fault", "error-no-code", [](const DeviceConfig& c) { return c.faults.errorNoCode; }},
    OptionCase{"fault", "error-no-code=1", nullptr},
    OptionCase{"fault", "silent=3", [](const DeviceConfig& c) {
                 // silent with one number leaves second unset. "3:72" sets it, and three fields
                 // are refused.
                 return c.faults.silent.size() == 1 && c.faults.silent[0].command == 3 && !c.faults.silent[0].second; }},
    OptionCase{"fault", "silent=0xAD", [](const DeviceConfig& c) { return c.faults.silent.at(0).command == 173; }},
    OptionCase{"fault", "silent=3:72", [](const DeviceConfig& c) { return c.faults.silent.at(0).second == 72; }},
    OptionCase{"fault", "silent", nullptr},
    OptionCase{"fault", "silent=3:4:5", nullptr},
    OptionCase{"fault", "bytes-sequence-skip", [](const DeviceConfig& c) { return c.faults.bytesSequenceSkip; }},
    OptionCase{"fault", "bytes-short", [](const DeviceConfig& c) { return c.faults.bytesShort; }},
    OptionCase{"fault", "slot-bad-sum", [](const DeviceConfig& c) { return c.faults.slotBadSum; }},
    OptionCase{"fault", "slot-open-short", [](const DeviceConfig& c) { return c.faults.slotOpenShort; }},
    OptionCase{"fault", "slot-timeout-piece=2", [](const DeviceConfig& c) { return c.faults.slotTimeoutPiece == 2; }},
    OptionCase{"fault", "slot-timeout-piece=0", nullptr},
    OptionCase{"fault", "i2c-status=83", [](const DeviceConfig& c) { return c.faults.i2cStatus == 0x83; }},
    OptionCase{"fault", "i2c-status=0x100", nullptr},
    OptionCase{"fault", "factory-error=21", [](const DeviceConfig& c) { return c.faults.factoryError == 21; }},
    OptionCase{"fault", "factory-error", nullptr},
    OptionCase{"fault", "wrong-echo", [](const DeviceConfig& c) { return c.faults.wrongEcho; }},
    OptionCase{"fault", "info-short", [](const DeviceConfig& c) { return c.faults.infoShort; }},
    OptionCase{"fault", "option-error=3:32:21", [](const DeviceConfig& c) {
                 // The fields are command, option and code. Option 64 is refused, just as it is
                 // for entity.
                 const auto& e = c.faults.optionErrors.at(0);
                 return e.command == 3 && e.option == 32 && e.code == 21; }},
    OptionCase{"fault", "option-error=3:64:21", nullptr},
    OptionCase{"fault", "option-error=3:32", nullptr},
    OptionCase{"fault", "option-value=3:9:0BADF00D", [](const DeviceConfig& c) {
                 // The third field is hex of at most eight digits; "1BADF00D0", with nine, is
                 // refused.
                 const auto& v = c.faults.optionValues.at(0);
                 return v.command == 3 && v.option == 9 && v.value == 0x0BADF00Du; }},
    OptionCase{"fault", "option-value=3:9:1BADF00D0", nullptr},
    OptionCase{"fault", "option-value=3:9", nullptr},
    OptionCase{"fault", "reply-size6=3:8", [](const DeviceConfig& c) {
                 return c.faults.replySize6.at(0).command == 3 && c.faults.replySize6.at(0).option == 8; }},
    OptionCase{"fault", "slow-bytes-ack=1500", [](const DeviceConfig& c) { return c.faults.slowBytesAckMs == 1500u; }},
    OptionCase{"fault", "slow-bytes-ack=soon", nullptr},
    OptionCase{"fault", "colour=blue", nullptr},
    // Versions as words or packed from their parts; the boot loader's settings.
    OptionCase{"version", "2.11.3", [](const DeviceConfig& c) { return c.version == 0x2B000003; }},
    OptionCase{"version", "2.14.255", [](const DeviceConfig& c) { return c.version == 0x2E0000FF; }},
    OptionCase{"version", "2.15.0", [](const DeviceConfig& c) { return c.version == 0x2F020F00; }},
    OptionCase{"version", "10.0.1", [](const DeviceConfig& c) { return c.version == 0x2F0A0001; }},
    OptionCase{"version", "1.15.2", [](const DeviceConfig& c) { return c.version == 0x1F000002; }},
    OptionCase{"version", "1.16.2", nullptr},
    OptionCase{"version", "2.11.256", nullptr},
    OptionCase{"version", "2.11", nullptr},
    OptionCase{"version", "2..1", nullptr},
    OptionCase{"load-base", "0x10000", [](const DeviceConfig& c) { return c.loadBase == 0x10000; }},
    OptionCase{"load-base", "1FFFFFFFF", nullptr},
    OptionCase{"block-size", "65535", [](const DeviceConfig& c) { return c.blockSize == 65535; }},
    OptionCase{"block-size", "0", nullptr},
    OptionCase{"block-size", "65536", nullptr},
    OptionCase{"upgrade-uei", "0", [](const DeviceConfig& c) { return !c.upgradeUei; }},
    OptionCase{"upgrade-uei", "yes", nullptr},
    OptionCase{"pooled", "1", [](const DeviceConfig& c) { return c.pooledPackets; }},
    OptionCase{"start-in-loader", "1", [](const DeviceConfig& c) { return c.startInLoader && c.upgradeUei; }},
    OptionCase{"start-in-loader", "2", nullptr},
    OptionCase{"restart-ms", "0", [](const DeviceConfig& c) { return c.restartMs == 0; }},
    OptionCase{"restart-ms", "3600001", nullptr},
    OptionCase{"image-dump", "/tmp/x", [](const DeviceConfig& c) { return c.imageDump == "/tmp/x"; }},
    OptionCase{"image-dump", "", nullptr},
    OptionCase{"bus-module-option", "0x20:build=1", nullptr},  // no such module
    // The boot loader's faults and the occasions they play on.
    OptionCase{"fault", "ack-short", [](const DeviceConfig& c) {
                 // A fault with no "@" covers every occasion from 1 through UINT32_MAX.
                 return c.faults.ackShort && c.faults.ackShort->first == 1 && c.faults.ackShort->last == UINT32_MAX; }},
    OptionCase{"fault", "sum-wrong@3", [](const DeviceConfig& c) {
                 // "@3" covers exactly occasion 3 and neither neighbour.
                 return c.faults.sumWrong && c.faults.sumWrong->Covers(3) && !c.faults.sumWrong->Covers(2) &&
                        !c.faults.sumWrong->Covers(4); }},
    OptionCase{"fault", "drop-firmware-data@2..", [](const DeviceConfig& c) {
                 // "@2.." is open-ended: it covers from 2 up to UINT32_MAX and excludes 1.
                 return c.faults.dropFirmwareData && !c.faults.dropFirmwareData->Covers(1) &&
                        c.faults.dropFirmwareData->Covers(UINT32_MAX); }},
    OptionCase{"fault", "load-late@2..4", [](const DeviceConfig& c) {
                 // In "@2..4" both bounds are inclusive. A reversed range, occasion 0 and a
                 // non-number after "@" are refused below.
                 return c.faults.loadLate && c.faults.loadLate->first == 2 && c.faults.loadLate->last == 4; }},
    OptionCase{"fault", "prepare-refused=9@1", [](const DeviceConfig& c) {
                 // The status comes before "@" and the occasion after it. Status 0 and a missing
                 // status are refused.
                 return c.faults.prepareRefused && c.faults.prepareRefused->status == 9 &&
                        c.faults.prepareRefused->when.last == 1; }},
    OptionCase{"fault", "write-refused=255", [](const DeviceConfig& c) { return c.faults.writeRefused->status == 255; }},
    OptionCase{"fault", "write-refused=0", nullptr},
    OptionCase{"fault", "write-refused", nullptr},
    OptionCase{"fault", "load-gone=1", nullptr},
    OptionCase{"fault", "reboot-gone@0", nullptr},
    OptionCase{"fault", "reboot-stays@3..2", nullptr},
    OptionCase{"fault", "block-size-zero@x", nullptr},
    OptionCase{"fault", "wrong-echo@1", nullptr},
    OptionCase{"fault", "stale-reply=5:4@2", [](const DeviceConfig& c) {
                 // In "sub:of", of names the other sub-command whose answer is replayed.
                 // Sub-command 6 and "5:7" are refused, and so is a bare "stale-reply".
                 return c.faults.staleReplies.size() == 1 && c.faults.staleReplies[0].sub == 5 &&
                        c.faults.staleReplies[0].of == 4 && c.faults.staleReplies[0].when.Covers(2) &&
                        !c.faults.staleReplies[0].when.Covers(3); }},
    OptionCase{"fault", "duplicate-reply=10", [](const DeviceConfig& c) {
                 // duplicate-reply takes no second field, so "of" stays unset here and "1:1" is
                 // refused.
                 return c.faults.duplicateReplies.size() == 1 && c.faults.duplicateReplies[0].sub == 10 &&
                        !c.faults.duplicateReplies[0].of && c.faults.duplicateReplies[0].when.Covers(1); }},
    OptionCase{"fault", "stale-reply", nullptr},
    OptionCase{"fault", "stale-reply=6", nullptr},   // REBOOT is never answered
    OptionCase{"fault", "stale-reply=5:7", nullptr},
    OptionCase{"fault", "duplicate-reply=1:1", nullptr},
    OptionCase{"fault", "reply-from=22", [](const DeviceConfig& c) {
                 // The address may be decimal (22) or hex (0x16). 0 and 23 are refused,
                 // sub-command 6 is refused, and three fields are refused.
                 return c.faults.foreignReplies.size() == 1 && c.faults.foreignReplies[0].address == 22 &&
                        !c.faults.foreignReplies[0].sub && c.faults.foreignReplies[0].when.Covers(1); }},
    OptionCase{"fault", "reply-from=0x16:10@2", [](const DeviceConfig& c) {
                 return c.faults.foreignReplies.size() == 1 && c.faults.foreignReplies[0].address == 22 &&
                        c.faults.foreignReplies[0].sub == 10 && c.faults.foreignReplies[0].when.Covers(2) &&
                        !c.faults.foreignReplies[0].when.Covers(3); }},
    OptionCase{"fault", "reply-from", nullptr},
    OptionCase{"fault", "reply-from=23", nullptr},
    OptionCase{"fault", "reply-from=0", nullptr},
    OptionCase{"fault", "reply-from=22:6", nullptr},
    OptionCase{"fault", "reply-from=22:1:1", nullptr}));
// clang-format on

// A module behind the device takes its own identity, loader settings and faults, once it has been given.
TEST(DeviceOptions, BusModuleOptions) {
  // bus-module-option only reaches a module that already exists. The "0x22:build=1" row at the end
  // is refused because no module was added at 0x22.
  DeviceConfig config;
  std::string error;
  ASSERT_EQ(ApplyDeviceOption(config, "bus-module", "0x20:1", error), OptionStatus::kApplied);
  // Each text is "address:key=value". "32" names the same module as 0x20, and values keep their
  // commas and slashes unchanged.
  for (const char* text : {"0x20:version=2.12.0", "32:build=1300", "0x20:name=a,b", "0x20:restart-ms=5",
                           "0x20:block-size=100", "0x20:image-dump=/tmp/m", "0x20:fault=load-gone@2"}) {
    ASSERT_EQ(ApplyDeviceOption(config, "bus-module-option", text, error), OptionStatus::kApplied) << text << error;
  }
  const BusModuleConfig& m = config.busModules.at(0);
  // The checks expect 0x2C000000 for "2.12.0" and the other fields exactly as given.
  EXPECT_EQ(m.version, 0x2C000000u);
  EXPECT_EQ(m.build, 1300u);
  EXPECT_EQ(m.name, "a,b");
  EXPECT_EQ(m.restartMs, 5u);
  EXPECT_EQ(m.blockSize, 100u);
  EXPECT_EQ(m.imageDump, "/tmp/m");
  // A fault given through bus-module-option lands in the module's own faults, so the device-level
  // loadGone stays unset.
  ASSERT_TRUE(m.faults.loadGone);
  EXPECT_EQ(m.faults.loadGone->first, 2u);
  EXPECT_FALSE(config.faults.loadGone);
  // Refused in turn: model (set only through bus-module), a missing "=", a missing ":", an unknown
  // fault, a zero block size, and an address with no module.
  for (const char* text :
       {"0x20:model=3", "0x20:build", "0x20build=1", "0x20:fault=colour", "0x20:block-size=0", "0x22:build=1"}) {
    EXPECT_EQ(ApplyDeviceOption(config, "bus-module-option", text, error), OptionStatus::kBadValue) << text;
  }
}

// Unknown keys return kUnknownKey rather than kBadValue. "serial" is unknown as a key of its own,
// even though bus-module carries a serial.
TEST(DeviceOptions, UnknownKeyIsNotRefusedAsBadValue) {
  DeviceConfig config;
  std::string error;
  EXPECT_EQ(ApplyDeviceOption(config, "colour", "blue", error), OptionStatus::kUnknownKey);
  EXPECT_EQ(ApplyDeviceOption(config, "serial", "1", error), OptionStatus::kUnknownKey);
  // Every key listed by DeviceOptionKeys or LoaderOptionKeys must be recognised. The value "1:1:1"
  // may be applied or refused; only kUnknownKey fails the test.
  for (const auto* keys : {&DeviceOptionKeys(), &LoaderOptionKeys()}) {
    for (const std::string& key : *keys) {
      EXPECT_NE(ApplyDeviceOption(config, key, "1:1:1", error), OptionStatus::kUnknownKey) << key;
    }
  }
}

// Repeatable options append rather than replace. Two silent entries stay two, and errorNoCode is a
// flag that simply ends up set.
TEST(DeviceOptions, RepeatableOptionsAddUp) {
  DeviceConfig config;
  std::string error;
  for (const char* text : {"error-no-code", "silent=3", "silent=4:1", "option-error=3:1:2"}) {
    ASSERT_EQ(ApplyDeviceOption(config, "fault", text, error), OptionStatus::kApplied) << text;
  }
  EXPECT_TRUE(config.faults.errorNoCode);
  EXPECT_EQ(config.faults.silent.size(), 2u);
  EXPECT_EQ(config.faults.optionErrors.size(), 1u);
  // ApplyDeviceOption keeps both slots. Duplicates of the same store and slot are caught only by
  // CheckConfig, as the SlotTwice case below shows.
  ASSERT_EQ(ApplyDeviceOption(config, "slot", "1:1:1", error), OptionStatus::kApplied);
  ASSERT_EQ(ApplyDeviceOption(config, "slot", "1:2:1", error), OptionStatus::kApplied);
  EXPECT_EQ(config.slots.size(), 2u);
}

// The name becomes the test's name through the generator at the end of INSTANTIATE_TEST_SUITE_P,
// so it must be unique and a valid identifier.
struct CheckCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> options;
  std::string error;  // empty: accepted
};

class CheckConfigTest : public testing::TestWithParam<CheckCase> {};

// Every option must apply on its own; only CheckConfig judges relations between options, such as a
// name against a capacity or two entries at one key.
TEST_P(CheckConfigTest, Relations) {
  const CheckCase& c = GetParam();
  DeviceConfig config;
  std::string error;
  for (const auto& [key, value] : c.options)
    ASSERT_EQ(ApplyDeviceOption(config, key, value, error), OptionStatus::kApplied);
  // CheckConfig must return true exactly when no error is expected. The expected text is then
  // matched as a substring of the message, so the message may say more.
  EXPECT_EQ(CheckConfig(config, error), c.error.empty()) << error;
  if (!c.error.empty()) {
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Some cases are accepted on purpose, alongside the refused ones. Command 3 refuses option 32 at
// index 0 but accepts option 5 and index 1, and command 95 refuses option 10 but accepts option
// 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckConfigTest,
    testing::Values(
        CheckCase{"Defaults", {}, ""}, CheckCase{"NameWithinCapacity", {{"name-capacity", "4"}, {"name", "abcd"}}, ""},
        CheckCase{"NameTooLong", {{"name-capacity", "3"}, {"name", "abcd"}}, "longer than the name capacity"},
        CheckCase{"TwoDevicesAtOneAddress", {{"i2c-device", "0x50"}, {"i2c-device", "80:00"}}, "two I2C devices"},
        CheckCase{"SlotTwice", {{"slot", "1:2:3"}, {"slot", "1:2:4"}}, "given twice"},
        CheckCase{"FactoryTypeTwice", {{"factory", "1:00"}, {"factory", "1:"}}, "given twice"},
        CheckCase{"EntityTwice", {{"entity", "5:0:1"}, {"entity", "5:0:1:u16"}}, "given twice"},
        CheckCase{"BuiltInOption", {{"entity", "3:0:32"}}, "built in"},
        CheckCase{"SystemOptionNotInTable", {{"entity", "3:0:5"}}, ""},
        CheckCase{"OtherSystemIndex", {{"entity", "3:1:32"}}, ""},
        CheckCase{"UpgradeByteOptionIsBuiltIn", {{"entity", "95:0:10"}}, "built in"},
        CheckCase{"OtherUpgradeOption", {{"entity", "95:0:11"}}, ""},
        CheckCase{"OneDumpFileForTwo",
                  {{"image-dump", "/tmp/d"}, {"bus-module", "4:1"}, {"bus-module-option", "4:image-dump=/tmp/d"}},
                  "image dump"},
        CheckCase{
            "ModuleNameTooLong",
            {{"name-capacity", "3"}, {"name", "abc"}, {"bus-module", "4:1"}, {"bus-module-option", "4:name=abcd"}},
            "longer than the name capacity"}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// moduleAddress is set directly, not through an option, so CheckConfig alone has to refuse the odd
// value 3.
TEST(DeviceOptions, ModuleAddressIsChecked) {
  DeviceConfig config;
  std::string error;
  config.moduleAddress = 3;
  EXPECT_FALSE(CheckConfig(config, error));
  EXPECT_NE(error.find("even and non-zero"), std::string::npos);
}

}  // namespace
}  // namespace vdev
