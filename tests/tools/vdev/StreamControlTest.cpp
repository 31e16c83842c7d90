// The device's streams driven with hand-written wire bytes: stream control answers, samples on the device's clock,
// bursts, the sample limit, disabling and the lost link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/vdev/DeviceOptions.h"
#include "tools/vdev/VirtualDevice.h"

namespace vdev {
namespace {

using Bytes = std::vector<uint8_t>;

DeviceConfig StreamConfig(std::vector<std::pair<std::string, std::string>> options) {
  DeviceConfig config;
  config.moduleAddress = 6;
  options.insert(options.begin(), {{"entity", "18:1:5:u8:7A"},
                                   {"entity", "18:1:6:u16[]:1234"},
                                   {"entity", "18:2:5:u32:A1B2C3D4"},
                                   {"entity", "18:1:7:bytes:01"}});
  for (const auto& [key, value] : options) {
    std::string error;
    EXPECT_EQ(ApplyDeviceOption(config, key, value, error), OptionStatus::kApplied) << key << " " << error;
  }
  return config;
}

Bytes Exchange(VirtualDevice& device, const Bytes& in) {
  device.Receive(in.data(), in.size());
  return device.TakeOutput();
}

// Enable/disable requests: a, 7, 93, 0x81/0x82, 0x20, module, command, option, index.
Bytes Control(uint8_t option, uint8_t cmd, uint8_t opt, uint8_t index, uint8_t module = 6) {
  return {6, 7, 93, static_cast<uint8_t>(0x80 | option), 0x20, module, cmd, opt, index};
}

const Bytes kIsStreaming = {6, 3, 93, 0x41, 0x20};

TEST(VdevStreams, ControlAnswers) {
  struct Case {
    const char* what;
    Bytes in, out;
  };
  const Case cases[] = {
      {"enable", Control(1, 18, 5, 1), {6, 3, 93, 0xC1, 0}},
      {"disable", Control(2, 18, 5, 1), {6, 3, 93, 0xC2, 0}},
      {"enable of nothing", Control(1, 40, 0xFF, 0xFF), {6, 3, 93, 0xC1, 0}},
      {"another module", Control(1, 18, 5, 1, 8), {6, 4, 93, 0xC1, 0x80, 2}},
      {"option 3", Control(3, 18, 5, 1), {6, 4, 93, 0xC3, 0x80, 24}},
      {"short set", {6, 5, 93, 0x81, 0x20, 6, 18}, {6, 4, 93, 0xC1, 0x80, 24}},
      {"get of option 2", {6, 3, 93, 0x42, 0x20}, {6, 4, 93, 0x02, 0x80, 24}},
      {"is streaming", kIsStreaming, {6, 4, 93, 0x01, 0x00, 0}},
  };
  for (const Case& c : cases) {
    VirtualDevice device(StreamConfig({}));
    EXPECT_EQ(Exchange(device, c.in), c.out) << c.what;
  }
}

TEST(VdevStreams, SamplesOnTheClockUntilDisabled) {
  VirtualDevice device(StreamConfig({{"stream-ms", "10"}}));
  device.Tick(1000);
  EXPECT_EQ(device.NextTickMs(), VirtualDevice::kNever);
  ASSERT_EQ(Exchange(device, Control(1, 18, 0xFF, 1)), (Bytes{6, 3, 93, 0xC1, 0}));
  EXPECT_TRUE(device.Streaming());
  EXPECT_EQ(Exchange(device, kIsStreaming), (Bytes{6, 4, 93, 0x01, 0x00, 1}));
  EXPECT_EQ(device.NextTickMs(), 1000u);  // due at once
  device.Tick(1000);
  // Options 5 (u8) and 6 (u16, subindexed: type 6 with subindex 0) of index 1; the byte option never streams.
  const Bytes stamp = {0, 0, 0, 0, 0, 0x0F, 0x42, 0x40};  // 1000 ms in microseconds
  Bytes expected = {6, 14, 18, 5, 0x41, 1};
  expected.insert(expected.end(), stamp.begin(), stamp.end());
  expected.insert(expected.end(), {0x7A, 0});
  Bytes second = {6, 16, 18, 6, 0x41, 6, 0};
  second.insert(second.end(), stamp.begin(), stamp.end());
  second.insert(second.end(), {0x12, 0x34, 0});
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(device.TakeOutput(), expected);
  EXPECT_EQ(device.NextTickMs(), 1010u);
  device.Tick(1005);
  EXPECT_FALSE(device.HasOutput());
  device.Tick(1010);
  EXPECT_EQ(device.TakeOutput().size(), expected.size());

  // The enable was for any option: a disable of option 5 alone does not cover it, so streaming goes on.
  EXPECT_EQ(Exchange(device, Control(2, 18, 5, 1)), (Bytes{6, 3, 93, 0xC2, 0}));
  EXPECT_TRUE(device.Streaming());
  EXPECT_EQ(Exchange(device, Control(2, 0xFF, 0xFF, 0xFF)), (Bytes{6, 3, 93, 0xC2, 0}));
  EXPECT_FALSE(device.Streaming());
  device.Tick(1020);
  EXPECT_FALSE(device.HasOutput());
  EXPECT_EQ(device.NextTickMs(), VirtualDevice::kNever);
  EXPECT_EQ(device.GetStats().streamSamples, 4u);
}

TEST(VdevStreams, BurstAndCountLimit) {
  VirtualDevice device(StreamConfig({{"stream-ms", "5"}, {"stream-burst", "3"}, {"stream-count", "4"}}));
  device.Tick(0);
  ASSERT_EQ(Exchange(device, Control(1, 18, 5, 2)), (Bytes{6, 3, 93, 0xC1, 0}));
  device.Tick(0);
  EXPECT_EQ(device.TakeOutput().size(), 3u * 19);  // u32 samples: 17 data bytes
  device.Tick(5);
  EXPECT_EQ(device.TakeOutput().size(), 1u * 19);  // the fourth, then nothing
  device.Tick(10);
  EXPECT_FALSE(device.HasOutput());
  // A new enable starts a new count.
  ASSERT_EQ(Exchange(device, Control(1, 18, 5, 2)), (Bytes{6, 3, 93, 0xC1, 0}));
  device.Tick(15);
  EXPECT_EQ(device.TakeOutput().size(), 3u * 19);
}

TEST(VdevStreams, LosingTheLinkEndsTheStreams) {
  VirtualDevice device(StreamConfig({}));
  ASSERT_EQ(Exchange(device, Control(1, 18, 0xFF, 0xFF)), (Bytes{6, 3, 93, 0xC1, 0}));
  device.Reset();
  EXPECT_FALSE(device.Streaming());
  device.Tick(100);
  EXPECT_FALSE(device.HasOutput());
}

}  // namespace
}  // namespace vdev
