/*
 * Builds the byte images of one emulated bulk-only USB device from an Identity, and answers
 * standard control requests with them. Multi-byte fields are written little-endian through _put16.
 * SysfsDescriptors joins the device and configuration descriptors, and AnswerControl serves the
 * same builders to control transfers. AnswerControl decodes the 8-byte setup packet, picks a reply
 * or stalls (no value), then cuts the reply to wLength.
 */
#include "tools/usbsim/Descriptors.h"

#include <cstdio>

namespace usbsim {
namespace {

constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;
constexpr uint8_t kRequestGetStatus = 0x00;
constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kRequestGetConfiguration = 0x08;
constexpr uint8_t kBulkAttributes = 0x02;
constexpr size_t kMaxStringChars = 126;  // bLength is one byte: 2 + 2 * 126 = 254

// Low byte first, as in every USB descriptor field: 0x0409 becomes 09 04.
void _put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Appends one 7-byte bulk endpoint descriptor; both directions get the same maxPacket.
void _endpoint(std::vector<uint8_t>& out, uint8_t address, uint16_t maxPacket) {
  out.insert(out.end(), {7, kDescriptorEndpoint, address, kBulkAttributes});
  _put16(out, maxPacket);
  out.push_back(0);  // bInterval: unused for bulk
}

}  // namespace

std::string SerialText(uint32_t serial) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

std::vector<uint8_t> DeviceDescriptor(const Identity& id) {
  std::vector<uint8_t> d{18, kDescriptorDevice};
  // Declares USB 2.00 only for 512-byte bulk packets (high speed); any smaller size declares 1.10.
  _put16(d, id.maxPacket >= 512 ? 0x0200 : 0x0110);  // bcdUSB
  d.insert(d.end(), {0x00, 0x00, 0x00, 64});         // class in the interface; bMaxPacketSize0
  _put16(d, id.vendorId);
  _put16(d, id.productId);
  _put16(d, id.bcdDevice);
  d.insert(d.end(), {kManufacturerIndex, kProductIndex, kSerialIndex, 1});
  return d;
}

std::vector<uint8_t> ConfigurationDescriptor(const Identity& id) {
  // wTotalLength (bytes 2-3) stays zero until everything is appended; 0x80 sets the reserved
  // bus-powered bit, and 50 means 100 mA in 2 mA units.
  std::vector<uint8_t> c{9, kDescriptorConfiguration, 0, 0, 1, kConfigurationValue, 0, 0x80, 50};
  c.insert(c.end(), {9, kDescriptorInterface, kInterfaceNumber, 0, 2, kInterfaceClass, kInterfaceSubClass,
                     kInterfaceProtocol, 0});
  _endpoint(c, kBulkInEndpoint, id.maxPacket);
  _endpoint(c, kBulkOutEndpoint, id.maxPacket);
  // 9 + 9 + 7 + 7 = 32 bytes, so c[2] = 0x20 and c[3] = 0.
  c[2] = static_cast<uint8_t>(c.size() & 0xFF);  // wTotalLength
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

std::vector<uint8_t> StringDescriptor(std::string_view text) {
  if (text.size() > kMaxStringChars) text = text.substr(0, kMaxStringChars);
  // Each character widens to UTF-16LE: "AB" gives 06 03 41 00 42 00. The uint8_t cast keeps bytes
  // above 0x7F from sign-extending into the high byte.
  std::vector<uint8_t> s{static_cast<uint8_t>(2 + 2 * text.size()), kDescriptorString};
  for (char ch : text) _put16(s, static_cast<uint8_t>(ch));
  return s;
}

std::vector<uint8_t> SysfsDescriptors(const Identity& id) {
  std::vector<uint8_t> all = DeviceDescriptor(id);
  std::vector<uint8_t> config = ConfigurationDescriptor(id);
  all.insert(all.end(), config.begin(), config.end());
  return all;
}

std::optional<std::vector<uint8_t>> AnswerControl(const Identity& id, const uint8_t (&setup)[8]) {
  const uint8_t requestType = setup[0];
  const uint8_t request = setup[1];
  const uint16_t value = static_cast<uint16_t>(setup[2] | (setup[3] << 8));
  const uint16_t index = static_cast<uint16_t>(setup[4] | (setup[5] << 8));
  const uint16_t length = static_cast<uint16_t>(setup[6] | (setup[7] << 8));

  std::vector<uint8_t> reply;
  // 0x80 means device-to-host, standard type, device recipient.
  if (requestType == 0x80 && request == kRequestGetDescriptor) {
    const uint8_t type = static_cast<uint8_t>(value >> 8);
    const uint8_t which = static_cast<uint8_t>(value & 0xFF);
    if (type == kDescriptorDevice && which == 0) {
      reply = DeviceDescriptor(id);
    } else if (type == kDescriptorConfiguration && which == 0) {
      reply = ConfigurationDescriptor(id);
    } else if (type == kDescriptorString && which == 0) {
      reply = {4, kDescriptorString};
      _put16(reply, kLanguageEnglishUS);
    } else if (type == kDescriptorString && index == kLanguageEnglishUS) {
      if (which == kManufacturerIndex) {
        reply = StringDescriptor(id.manufacturer);
      } else if (which == kProductIndex) {
        reply = StringDescriptor(id.product);
      } else if (which == kSerialIndex) {
        reply = StringDescriptor(id.serial);
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  } else if (requestType == 0x80 && request == kRequestGetConfiguration) {
    reply = {kConfigurationValue};
  } else if ((requestType & 0x9F) == 0x80 && request == kRequestGetStatus) {
    reply = {0, 0};
  } else {
    return std::nullopt;
  }
  // A host may first ask for 9 configuration bytes and get only the header with wTotalLength. A
  // wLength of 0 yields an empty reply, not a stall.
  if (reply.size() > length) reply.resize(length);
  return reply;
}

}  // namespace usbsim
