// USB discovery: the devices of the maker's vendor on the local bus, through the shared libusb
// context.
#include <libusb.h>

#include <cstdio>
#include <cstring>

#include "devlib/common/aDiscoveryInternal.h"
#include "devlib/common/aStreamUSB.h"

namespace {

// Room for the serial-number string as read; only strings of exactly kSerialTextLength count.
constexpr int kSerialBufferSize = 32;
constexpr int kSerialTextLength = 8;

// The serial number a string names, when it is exactly the eight upper-case hexadecimal digits a
// USB stream opens the device by ("%08X"). A string that merely starts with hexadecimal digits
// ("1234567Z"), or spells them in lower case, would be listed under a number that opens no device
// or, worse, another one; such a device is not listed.
bool ParseSerialText(const unsigned char* text, int length, uint32_t* serialNumber) {
  if (length != kSerialTextLength) return false;
  uint32_t value = 0;
  for (int i = 0; i < kSerialTextLength; ++i) {
    const unsigned char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = (value << 4) | digit;
  }
  *serialNumber = value;
  return true;
}

// Reads the spec of one device of the vendor; false when it cannot be opened or its serial string
// does not qualify.
bool ReadDevice(libusb_device* device, linkSpec* spec) {
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
  libusb_device_handle* opened = nullptr;
  if (libusb_open(device, &opened) != LIBUSB_SUCCESS) return false;
  unsigned char text[kSerialBufferSize] = {};
  int length = 0;
  if (descriptor.iSerialNumber != 0) {
    length = libusb_get_string_descriptor_ascii(opened, descriptor.iSerialNumber, text, sizeof(text));
  }
  libusb_close(opened);
  uint32_t serialNumber = 0;
  if (!ParseSerialText(text, length, &serialNumber)) return false;
  std::memset(spec, 0, sizeof(*spec));
  spec->type = USB;
  spec->serialNumber = serialNumber;
  spec->model = descriptor.idProduct & 0xFF;
  // A USB spec from discovery carries the serial number again in the address word.
  spec->t.ip.ipAddress = serialNumber;
  return true;
}

}  // namespace

void aDiscovery_ScanUSB(aDiscoveryTally* tally) {
  libusb_context* context = Corvantis_libusb_context();
  if (context == nullptr) return;
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  if (count < 0) return;
  for (ssize_t i = 0; i < count; ++i) {
    if (!is_corvantis_device(devices[i])) continue;
    linkSpec spec;
    if (!ReadDevice(devices[i], &spec)) continue;
    if (!aDiscovery_Report(tally, &spec)) break;
  }
  libusb_free_device_list(devices, 1);
}

aErr aDiscovery_CountRefusedUSB(uint32_t* refused) {
  if (refused == nullptr) return aErrParam;
  *refused = 0;
  libusb_context* context = Corvantis_libusb_context();
  if (context == nullptr) return aErrNone;
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  if (count < 0) return aErrNone;
  for (ssize_t i = 0; i < count; ++i) {
    if (!is_corvantis_device(devices[i])) continue;
    libusb_device_handle* opened = nullptr;
    const int rc = libusb_open(devices[i], &opened);
    if (rc == LIBUSB_SUCCESS) {
      libusb_close(opened);
    } else if (rc == LIBUSB_ERROR_ACCESS) {
      ++*refused;
    }
  }
  libusb_free_device_list(devices, 1);
  return aErrNone;
}
