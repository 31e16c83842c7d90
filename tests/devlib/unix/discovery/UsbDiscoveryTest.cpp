// USB discovery against the USB simulator's emulated devices; the program runs under the umockdev preload
// library (its main re-executes it with the library).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devlib/common/aDiscovery.h"
#include "devlib/common/aStream.h"
#include "devlib/common/aStreamUSB.h"
#include "tools/usbsim/UsbSimulator.h"
#include "tools/usbsim/VirtualDeviceBackend.h"

namespace {

// One device put on the simulated bus; listed says whether USB discovery must report it, and why
// is the trace text shown when an unlisted device is wrongly found.
struct Emulated {
  uint32_t serial;
  uint16_t vendorId;
  uint16_t productId;
  std::string serialText;  // empty: "%08X" of serial
  bool listed;
  const char* why;
};

// Three devices qualify; each other entry differs from a qualifying one in a single respect: the
// vendor, bit 15 of the product id, or the form of the serial string.
const std::vector<Emulated> kDevices = {
    {0x40F5849A, CV_USB_VENDOR_ID, 0x0004, "", true, "a device of the family"},
    {0x0F5849B0, CV_USB_VENDOR_ID, 0x0111, "", true, "model is the product id's low byte"},
    {0x00000001, CV_USB_VENDOR_ID, 0x7FFF, "", true, "the highest product id taken; leading zeros"},
    {0x12340001, 0x1234, 0x0004, "", false, "another vendor"},
    {0x80000001, CV_USB_VENDOR_ID, 0x8000, "", false, "product id with bit 15 set"},
    {0x80000002, CV_USB_VENDOR_ID, 0xFFFF, "", false, "product id with bit 15 set"},
    {0x01234567, CV_USB_VENDOR_ID, 0x0004, "1234567", false, "seven characters"},
    {0x23456789, CV_USB_VENDOR_ID, 0x0004, "123456789", false, "nine characters"},
    {0x01234560, CV_USB_VENDOR_ID, 0x0004, "1234567Z", false, "eight characters, not all hexadecimal"},
    {0x01234568, CV_USB_VENDOR_ID, 0x0004, " 1234567", false, "a leading space"},
    {0x00123456, CV_USB_VENDOR_ID, 0x0004, "0x123456", false, "a C prefix"},
    {0x0000ABCD, CV_USB_VENDOR_ID, 0x0004, "0000abcd", false, "lower case: no stream opens it by this number"},
};

// Serial numbers of the entries marked listed, three here; the tests compare what discovery
// reports against this set.
std::set<uint32_t> ListedSerials() {
  std::set<uint32_t> serials;
  for (const Emulated& d : kDevices) {
    if (d.listed) serials.insert(d.serial);
  }
  return serials;
}

// State shared with Record: every spec it is handed, the value it writes to the found flag, and
// the count at which it asks the scan to stop.
struct Calls {
  std::vector<linkSpec> specs;
  bool setFound = true;
  size_t stopAfter = SIZE_MAX;
};

// Discovery callback: keeps a copy of the spec, reports found as configured, and returns whether
// the scan should go on.
bool Record(const linkSpec* spec, bool* found, void* data) {
  Calls* calls = static_cast<Calls*>(data);
  calls->specs.push_back(*spec);
  *found = calls->setFound;
  // With stopAfter 1 the first call makes size 1, and 1 < 1 is false, so the scan ends after one
  // device.
  return calls->specs.size() < calls->stopAfter;
}

// Every device is on the bus before the shared libusb context is made, and the context ends with the testbed.
class UsbDiscovery : public testing::Test {
 protected:
  // Each emulated device is added with its own virtual backend, configured with the same serial
  // the bus reports.
  void SetUp() override {
    for (const Emulated& d : kDevices) {
      vdev::DeviceConfig config;
      config.serial = d.serial;
      usbsim::DeviceSpec spec;
      spec.serial = d.serial;
      spec.vendorId = d.vendorId;
      spec.productId = d.productId;
      spec.serialText = d.serialText;
      spec.backend = std::make_shared<usbsim::VirtualDeviceBackend>(config);
      sim_.AddDevice(spec);
    }
  }
  void TearDown() override { Corvantis_libusb_exit(); }

  usbsim::UsbSimulator sim_;
};

TEST_F(UsbDiscovery, ListsTheDevicesOfTheFamilyThatQualify) {
  Calls calls;
  // The return value is expected to be the number of callbacks that set the found flag.
  const uint8_t result = aDiscovery_EnumerateModules(USB, Record, &calls, 0);
  std::set<uint32_t> serials;
  for (const linkSpec& spec : calls.specs) serials.insert(spec.serialNumber);
  EXPECT_EQ(serials, ListedSerials());
  // The set comparison alone would pass if a device were reported twice; the size check catches
  // duplicates.
  ASSERT_EQ(calls.specs.size(), ListedSerials().size()) << "each device once";
  EXPECT_EQ(result, calls.specs.size());
  for (const linkSpec& spec : calls.specs) {
    SCOPED_TRACE(spec.serialNumber);
    const auto device = std::find_if(kDevices.begin(), kDevices.end(),
                                     [&](const Emulated& d) { return d.serial == spec.serialNumber; });
    ASSERT_NE(device, kDevices.end());
    EXPECT_EQ(spec.type, USB);
    EXPECT_EQ(spec.moduleAddress, 0u);
    EXPECT_EQ(spec.routerAddress, 0u);
    EXPECT_EQ(spec.routerSerialNumber, 0u);
    // The model is the product id's low byte, for example 0x0111 gives 0x11.
    EXPECT_EQ(spec.model, device->productId & 0xFFu);
    EXPECT_EQ(spec.t.ip.ipAddress, spec.serialNumber) << "the serial number again at offset 24";
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&spec);
    // Every byte of the spec from offset 28 to its end must be zero, padding included.
    for (size_t i = 28; i < sizeof spec; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  }
}

TEST_F(UsbDiscovery, OnlyCallsThatSetTheFoundFlagAreCounted) {
  Calls calls;
  calls.setFound = false;
  // With the flag left false nothing counts, yet the callback still sees every qualifying device.
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, Record, &calls, 0), 0);
  EXPECT_EQ(calls.specs.size(), ListedSerials().size()) << "every device is still offered";
}

TEST_F(UsbDiscovery, ACallbackThatStopsEndsTheScanAfterOne) {
  Calls calls;
  calls.stopAfter = 1;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, Record, &calls, 0), 1);
  ASSERT_EQ(calls.specs.size(), 1u);
  EXPECT_TRUE(ListedSerials().count(calls.specs[0].serialNumber));
}

TEST_F(UsbDiscovery, FindModuleTakesOnlyAListedDevice) {
  // This device has product id 0x0111, so its model must come back as 0x11.
  linkSpec* spec = aDiscovery_FindModule(USB, 0x0F5849B0, 0);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->type, USB);
  EXPECT_EQ(spec->serialNumber, 0x0F5849B0u);
  EXPECT_EQ(spec->model, 0x11u);
  aLinkSpec_Destroy(&spec);

  for (const Emulated& d : kDevices) {
    if (d.listed) continue;
    SCOPED_TRACE(d.why);
    // A device that enumeration leaves out must not be found by serial number either.
    EXPECT_EQ(aDiscovery_FindModule(USB, d.serial, 0), nullptr);
  }

  spec = aDiscovery_FindFirstModule(USB, 0);
  ASSERT_NE(spec, nullptr);
  EXPECT_TRUE(ListedSerials().count(spec->serialNumber));
  aLinkSpec_Destroy(&spec);
}

TEST_F(UsbDiscovery, AListedDeviceOpensByItsSerialNumber) {
  Calls calls;
  aDiscovery_EnumerateModules(USB, Record, &calls, 0);
  ASSERT_FALSE(calls.specs.empty());
  for (const linkSpec& spec : calls.specs) {
    SCOPED_TRACE(spec.serialNumber);
    aStream* stream = nullptr;
    // Each reported serial number must open a USB stream.
    EXPECT_EQ(aStream_CreateUSB(spec.serialNumber, &stream), aErrNone);
    aStream_Destroy(&stream);
  }
  // The device with a lower-case serial string is not listed: a stream cannot be had by the number it spells.
  aStream* stream = nullptr;
  EXPECT_EQ(aStream_CreateUSB(0x0000ABCD, &stream), aErrNotFound);
  EXPECT_EQ(stream, nullptr);
}

}  // namespace
