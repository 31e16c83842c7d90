// USB descriptors of an emulated device: the device and configuration descriptors that sysfs shows and
// control transfers return, the string descriptors, and the answer to standard control requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usbsim {

// The vendor interface the device library looks for, and the endpoints behind it.
constexpr uint8_t kInterfaceClass = 0xFF;
constexpr uint8_t kInterfaceSubClass = 0x88;
constexpr uint8_t kInterfaceProtocol = 0x10;
constexpr uint8_t kInterfaceNumber = 0;
constexpr uint8_t kBulkInEndpoint = 0x81;
constexpr uint8_t kBulkOutEndpoint = 0x02;
constexpr uint8_t kConfigurationValue = 1;

// String descriptor indexes.
constexpr uint8_t kManufacturerIndex = 1;
constexpr uint8_t kProductIndex = 2;
constexpr uint8_t kSerialIndex = 3;
constexpr uint16_t kLanguageEnglishUS = 0x0409;

struct Identity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0x0100;
  uint16_t maxPacket = 512;  // bulk endpoints; 512 makes a high-speed device, 64 or less a full-speed one
  std::string manufacturer;
  std::string product;
  std::string serial;  // eight upper-case hexadecimal digits for the devices of this family
};

// The serial-number string of a device: "%08X".
std::string SerialText(uint32_t serial);

std::vector<uint8_t> DeviceDescriptor(const Identity& id);
// The whole configuration: configuration, interface and both endpoint descriptors.
std::vector<uint8_t> ConfigurationDescriptor(const Identity& id);
// A string descriptor holding text (ASCII) as UTF-16LE; at most 126 characters are kept.
std::vector<uint8_t> StringDescriptor(std::string_view text);
// What sysfs holds in a device's "descriptors" attribute.
std::vector<uint8_t> SysfsDescriptors(const Identity& id);

// Answers a control request on endpoint 0 given its 8-byte setup packet. The reply is cut to wLength.
// No value means the device stalls the request (unknown request, descriptor or string index).
std::optional<std::vector<uint8_t>> AnswerControl(const Identity& id, const uint8_t (&setup)[8]);

}  // namespace usbsim
