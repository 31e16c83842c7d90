// Descriptors and control answers of an emulated device, and the --device option of the program.
#include "tools/usbsim/Descriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/usbsim/DeviceOption.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every descriptor and control answer below is built from this identity. Its maxPacket of 64 shows
// up as the endpoints' wMaxPacketSize. Its serial is the text form of the number, which the string
// request cases expect character by character.
usbsim::Identity _identity() {
  usbsim::Identity id;
  id.vendorId = 0x3CB1;
  id.productId = 0x0011;
  id.maxPacket = 64;
  id.manufacturer = "Maker";
  id.product = "Module";
  id.serial = usbsim::SerialText(0x0F5849A);
  return id;
}

TEST(UsbSimDescriptors, SerialTextIsEightUpperCaseDigits) {
  // The seven hex digits of 0x0F5849A get a leading zero to reach eight. Letters come out in upper
  // case, as the second case shows.
  EXPECT_EQ(usbsim::SerialText(0x0F5849A), "00F5849A");
  EXPECT_EQ(usbsim::SerialText(0xDEADBEEF), "DEADBEEF");
}

TEST(UsbSimDescriptors, DeviceAndConfigurationDescriptorsDescribeTheVendorInterface) {
  const Bytes device = usbsim::DeviceDescriptor(_identity());
  ASSERT_EQ(device.size(), 18u);
  // Multi-byte fields are little-endian, so a 16-bit value is the low byte OR the next byte
  // shifted left by 8. For example, B1 then 3C gives 0x3CB1.
  EXPECT_EQ(device[8] | (device[9] << 8), 0x3CB1);
  EXPECT_EQ(device[10] | (device[11] << 8), 0x0011);
  EXPECT_EQ(device[16], usbsim::kSerialIndex);

  const Bytes config = usbsim::ConfigurationDescriptor(_identity());
  // A 9-byte configuration header, a 9-byte interface and two 7-byte endpoints come to 32 bytes.
  // The "configuration" control case expects the same 32.
  ASSERT_EQ(config.size(), 9u + 9u + 7u + 7u);
  // Bytes 2 and 3 of the header hold the total length of the whole block, here 32.
  EXPECT_EQ(config[2] | (config[3] << 8), static_cast<int>(config.size()));
  // The interface descriptor starts at offset 9. Its bytes 5, 6 and 7 are the class, subclass and
  // protocol that the libusb test reads back.
  EXPECT_EQ(config[9 + 5], 0xFF);
  EXPECT_EQ(config[9 + 6], 0x88);
  EXPECT_EQ(config[9 + 7], 0x10);
  // The endpoint descriptors start at 18 and 25. Byte 2 of each is its address, IN first and then
  // OUT.
  EXPECT_EQ(config[18 + 2], usbsim::kBulkInEndpoint);
  EXPECT_EQ(config[18 + 4] | (config[18 + 5] << 8), 64);
  EXPECT_EQ(config[25 + 2], usbsim::kBulkOutEndpoint);

  const Bytes sysfs = usbsim::SysfsDescriptors(_identity());
  // The sysfs form is only checked to be as long as the device and configuration descriptors
  // together.
  EXPECT_EQ(sysfs.size(), device.size() + config.size());
}

TEST(UsbSimDescriptors, ControlRequestsAreAnsweredOrStalled) {
  struct Case {
    const char* name;
    Bytes setup;
    bool stalled;
    Bytes reply;  // checked when not empty
    size_t size;
  };
  // A string descriptor is 2 header bytes plus 2 bytes per character. The eight characters of
  // "00F5849A" give 2 + 16 = 18.
  const Bytes serialString{18, 3, '0', 0, '0', 0, 'F', 0, '5', 0, '8', 0, '4', 0, '9', 0, 'A', 0};
  // An answer is never longer than the descriptor, whatever wLength asks for: 255 still yields 18,
  // 14 or 32 bytes. A smaller wLength cuts it, as 2 keeps only {18, 3}. "Module" gives 2 + 6 × 2 =
  // 14.
  const std::vector<Case> cases = {
      {"language ids, as libusb asks for them",
       {0x80, 0x06, 0x00, 0x03, 0x00, 0x00, 4, 0},
       false,
       {4, 3, 0x09, 0x04},
       4},
      {"serial string", {0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 255, 0}, false, serialString, 18},
      {"serial string cut to wLength", {0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 2, 0}, false, {18, 3}, 2},
      {"product string", {0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 255, 0}, false, {}, 14},
      {"device descriptor", {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 64, 0}, false, {}, 18},
      {"configuration header only", {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 9, 0}, false, {}, 9},
      {"configuration", {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 255, 0}, false, {}, 32},
      {"get configuration", {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 1, 0}, false, {1}, 1},
      {"string of an unknown index", {0x80, 0x06, 0x09, 0x03, 0x09, 0x04, 255, 0}, true, {}, 0},
      {"string in another language", {0x80, 0x06, 0x03, 0x03, 0x07, 0x04, 255, 0}, true, {}, 0},
      {"second configuration", {0x80, 0x06, 0x01, 0x02, 0x00, 0x00, 255, 0}, true, {}, 0},
      {"vendor request", {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00, 8, 0}, true, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t setup[8];
    // AnswerControl reads a raw 8-byte setup packet, and every case supplies exactly eight bytes.
    std::copy(c.setup.begin(), c.setup.end(), setup);
    const auto reply = usbsim::AnswerControl(_identity(), setup);
    // An empty optional is the stall, so a stalled case must return no value and an answered one
    // must return one.
    ASSERT_EQ(!reply.has_value(), c.stalled);
    if (!reply) continue;
    EXPECT_EQ(reply->size(), c.size);
    if (!c.reply.empty()) {
      EXPECT_EQ(*reply, c.reply);
    }
  }
}

TEST(UsbSimDescriptors, LongStringsAreCutToWhatOneDescriptorHolds) {
  const Bytes d = usbsim::StringDescriptor(std::string(300, 'x'));
  // A length byte tops out at 255, and whole 2-byte characters fit up to 254. So 300 characters
  // are cut to 126, giving 2 + 126 × 2 = 254.
  EXPECT_EQ(d.size(), 254u);
  EXPECT_EQ(d[0], 254);
}

TEST(UsbSimDeviceOption, SpecsAreParsedOrRefused) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t serial;
    uint16_t productId;
    uint8_t model;
    uint8_t module;
    uint16_t maxPacket;
  };
  // With only a serial given, the defaults are product id 4, model 4, module 6 and packet 512. A
  // model also sets the product id unless pid is given. Serial and pid are read as hex, so
  // pid=8011 is 0x8011 and pid=10000 overflows 16 bits. Model accepts a 0x prefix. Packet takes
  // 512 or 64 but not 128 or 4.
  const std::vector<Case> cases = {
      {"serial=40F5849A", true, 0x40F5849A, 4, 4, 6, 512},
      {"serial=0F5849A,model=17", true, 0x0F5849A, 17, 17, 6, 512},
      {"serial=1,model=0x11,pid=8011,module=8,packet=64", true, 1, 0x8011, 17, 8, 64},
      {"serial=beef,heartbeat-ms=250,vid=1234", true, 0xBEEF, 4, 4, 6, 512},
      {"serial=40F5849A,serial-text=40F5849A9", true, 0x40F5849A, 4, 4, 6, 512},
      {"", false, 0, 0, 0, 0, 0},
      {"model=4", false, 0, 0, 0, 0, 0},
      {"serial=0", false, 0, 0, 0, 0, 0},
      {"serial=123456789", false, 0, 0, 0, 0, 0},
      {"serial=40F5849G", false, 0, 0, 0, 0, 0},
      {"serial=40F5849A,module=3", false, 0, 0, 0, 0, 0},
      {"serial=40F5849A,module=0", false, 0, 0, 0, 0, 0},
      {"serial=40F5849A,model=256", false, 0, 0, 0, 0, 0},
      {"serial=40F5849A,model=-1", false, 0, 0, 0, 0, 0},
      {"serial=40F5849A,pid=10000", false, 0, 0, 0, 0, 0},
      {"serial=40F5849A,packet=128", false, 0, 0, 0, 0, 0},
      {"serial=40F5849A,packet=4", false, 0, 0, 0, 0, 0},
      {"serial=40F5849A,colour=blue", false, 0, 0, 0, 0, 0},
      {"serial=40F5849A,serial-text=", false, 0, 0, 0, 0, 0},
      {"serial=40F5849A,serial-text=a\tb", false, 0, 0, 0, 0, 0},
      {"serial=40F5849A,model", false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    usbsim::DeviceOption option;
    std::string error;
    // The parser fills the option and the error text and reports success as a bool. On a mismatch
    // the error text is printed.
    ASSERT_EQ(usbsim::ParseDeviceOption(c.text, option, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    // A single serial key fills both the USB side and the device side.
    EXPECT_EQ(option.usb.serial, c.serial);
    EXPECT_EQ(option.device.serial, c.serial);
    EXPECT_EQ(option.usb.productId, c.productId);
    EXPECT_EQ(option.device.model, c.model);
    EXPECT_EQ(option.device.moduleAddress, c.module);
    EXPECT_EQ(option.usb.maxPacket, c.maxPacket);
  }
}

// The device's other keys are vdev's; fault takes several faults joined by '+'.
TEST(UsbSimDeviceOption, DeviceKeysOfVdevAreTaken) {
  usbsim::DeviceOption option;
  std::string error;
  ASSERT_TRUE(usbsim::ParseDeviceOption(
      "serial=1,name=unit 7,router=4,slot=1:2:3,slot=1:3:4:AB,fault=wrong-echo+silent=3:8+slow-bytes-ack=20,"
      "entity=5:0:1:u16",
      option, error))
      << error;
  EXPECT_EQ(option.device.name, "unit 7");
  EXPECT_EQ(option.device.routerAddress, 4);
  ASSERT_EQ(option.device.slots.size(), 2u);
  EXPECT_EQ(option.device.slots[1].contents, std::vector<uint8_t>{0xAB});
  EXPECT_TRUE(option.device.faults.wrongEcho);
  ASSERT_EQ(option.device.faults.silent.size(), 1u);
  EXPECT_EQ(option.device.faults.silent[0].second, 8);
  EXPECT_EQ(option.device.faults.slowBytesAckMs, 20u);
  ASSERT_EQ(option.device.entities.size(), 1u);

  // Among the refusals, a second slot with the same first two fields is refused. So is a name
  // longer than name-capacity. So is an entity of three fields where the accepted one has four.
  for (const char* bad : {"serial=1,fault=wrong-echo+", "serial=1,fault=", "serial=1,slot=1:2:3,slot=1:2:4",
                          "serial=1,name-capacity=1,name=ab", "serial=1,entity=3:0:9"}) {
    EXPECT_FALSE(usbsim::ParseDeviceOption(bad, option, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(UsbSimDeviceOption, SerialTextReplacesTheSerialString) {
  usbsim::DeviceOption option;
  std::string error;
  ASSERT_TRUE(usbsim::ParseDeviceOption("serial=40F5849A,serial-text=40F5849A9", option, error)) << error;
  EXPECT_EQ(option.usb.serialText, "40F5849A9");
  // Parsing into the same option again clears the serial text from the earlier spec rather than
  // keeping it.
  ASSERT_TRUE(usbsim::ParseDeviceOption("serial=40F5849A", option, error)) << error;
  EXPECT_EQ(option.usb.serialText, "");
}

}  // namespace
