// HID_SDPLoader through hidapi's hidraw backend against the boot ROM emulated as a hidraw device in a
// umockdev testbed (this program re-executes itself under the preload library).
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "recovery/SDPLoader.h"
#include "tools/usbsim/HidSdpDevice.h"
#include "tools/usbsim/UsbSimulator.h"

namespace {

SDPBytes Image(size_t size) {
  // A fixed seed makes the image the same bytes on every run.
  std::mt19937 random(11);
  SDPBytes image(size);
  for (uint8_t& b : image) b = static_cast<uint8_t>(random());
  return image;
}

TEST(HidSdp, LoadsFingerprintsAndJumps) {
  usbsim::UsbSimulator sim;
  sdpsim::SdpConfig config;
  config.otpLow = 0x01234567;
  config.otpHigh = 0x89ABCDEF;
  usbsim::HidSdpDevice& device = sim.AddHidSdp(config);
  {
    // The inner scope ends the loader before the device's statistics line is read.
    SDPLoader loader;
    loader.setLoader(std::make_unique<HID_SDPLoader>(0x1FC9, 0x0130));
    ASSERT_EQ(loader.init(), 0);
    const SDPBytes image = Image(5000);
    EXPECT_EQ(loader.writeLoader(image, 0x20000000), 0);
    uint64_t fingerprint = 0;
    EXPECT_EQ(loader.getFingerprint(&fingerprint), 0);
    // The fingerprint puts the high OTP word above the low one: 0x89ABCDEF then 0x01234567.
    EXPECT_EQ(fingerprint, 0x89ABCDEF01234567ull);
    loader.startLoader(0x20000400);
    const std::vector<sdpsim::LoadedImage> images = device.Images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].address, 0x20000000u);
    EXPECT_EQ(images[0].bytes, image);
  }
  EXPECT_NE(device.StatsLine().find("writes 1, register reads 2, jumps 1 to 0x20000400"), std::string::npos)
      << device.StatsLine();
}

TEST(HidSdp, WrongDeviceAndFaults) {
  usbsim::UsbSimulator sim;
  sdpsim::SdpConfig reject;
  reject.rejectWrite = true;
  sim.AddHidSdp(reject);
  SDPLoader other;
  other.setLoader(std::make_unique<HID_SDPLoader>(0x1FC9, 0x0131));
  // The emulated device answers to product 0x0130, so a loader for 0x0131 finds nothing and init
  // returns 6.
  EXPECT_EQ(other.init(), 6);
  SDPLoader loader;
  loader.setLoader(std::make_unique<HID_SDPLoader>(0x1FC9, 0x0130));
  ASSERT_EQ(loader.init(), 0);
  // With writes rejected, init still succeeds and the failure shows up as writeLoader's 4.
  EXPECT_EQ(loader.writeLoader(Image(3000), 0x20000000), 4);
}

TEST(HidSdp, ReadsAreBoundedOnADeviceThatNeverFallsQuiet) {
  usbsim::UsbSimulator sim;
  usbsim::HidSdpDevice& device = sim.AddHidSdp({});
  HID_SDPLoader hid(0x1FC9, 0x0130);
  ASSERT_TRUE(hid.init());
  // 100 status requests queue 200 reports; one read call takes at most its bound of them.
  for (int i = 0; i < 100; ++i) ASSERT_GT(hid.writeData(SDPLoader::StatusCommand()), 0);
  SDPBytes out;
  const auto start = std::chrono::steady_clock::now();
  hid.readData(out, 100);
  // The five-second bound shows the read ends on its report limit even though the device still has
  // reports queued.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Exactly the limit was taken from the device; the rest of the 200 reports stay queued.
  EXPECT_EQ(device.ReportsRead(), static_cast<uint64_t>(HID_SDPLoader::MAX_REPORTS_PER_READ));
  // Reports 3 keep 5 bytes, reports 4 all 65.
  EXPECT_EQ(out.size(), static_cast<size_t>(HID_SDPLoader::MAX_REPORTS_PER_READ / 2 * (5 + 65)));
}

}  // namespace
