/*
 * Parses one comma-separated list of key=value items into a DeviceOption. The usbsim keys are
 * checked here, and fault values go to vdev::ApplyFault. Every other key is passed to
 * vdev::ApplyDeviceOption. A repeated key overwrites the earlier value unless vdev accumulates it.
 * After the loop, serial is required, vdev::CheckConfig runs, and pid falls back to the model. out
 * is written only on success.
 */
#include "tools/usbsim/DeviceOption.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "tools/vdev/DeviceOptions.h"

namespace usbsim {
namespace {

// Leading signs and spaces are refused, since strtoull would skip spaces and wrap "-1" to a huge
// value. errno catches overflow, and *end catches trailing text ("1a" in base 10). Base 0 takes
// decimal, 0x hex or leading-zero octal.
bool _number(const std::string& text, int base, uint64_t max, uint64_t& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || value > max) return false;
  out = value;
  return true;
}

}  // namespace

bool ParseDeviceOption(const std::string& text, DeviceOption& out, std::string& error) {
  DeviceOption option;
  bool haveSerial = false;
  bool havePid = false;
  std::stringstream items(text);
  std::string item;
  // An empty item, as in ",,", has no '=' and is refused; a trailing comma produces no extra item.
  while (std::getline(items, item, ',')) {
    // Splits at the first '=' only, so "fault=NAME=VALUE" keeps "NAME=VALUE" as its value.
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      error = "expected key=value, got \"" + item + "\"";
      return false;
    }
    const std::string key = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    uint64_t n = 0;
    if (key == "serial") {
      // The length check bounds the digit count, "0x" included. The one number serves as both the
      // USB serial and the device's own.
      if (value.size() > 8 || !_number(value, 16, 0xFFFFFFFF, n) || n == 0) {
        error = "serial must be 1 to 8 hexadecimal digits, not zero";
        return false;
      }
      option.usb.serial = static_cast<uint32_t>(n);
      option.device.serial = static_cast<uint32_t>(n);
      haveSerial = true;
    } else if (key == "serial-text") {
      // 126 matches the most characters StringDescriptor keeps.
      if (value.empty() || value.size() > 126) {
        error = "serial-text must be 1 to 126 characters";
        return false;
      }
      for (char c : value) {
        if (c < 0x20 || c > 0x7E) {
          error = "serial-text must be printable ASCII";
          return false;
        }
      }
      option.usb.serialText = value;
    } else if (key == "model") {
      if (!_number(value, 0, 255, n)) {
        error = "model must be a number from 0 to 255";
        return false;
      }
      option.device.model = static_cast<uint8_t>(n);
    } else if (key == "module") {
      // Rejects 0 and odd values: 3 fails, 254 passes.
      if (!_number(value, 0, 254, n) || n == 0 || n % 2 != 0) {
        error = "module must be an even number from 2 to 254";
        return false;
      }
      option.device.moduleAddress = static_cast<uint8_t>(n);
    } else if (key == "heartbeat-ms") {
      if (!_number(value, 0, 3600000, n)) {
        error = "heartbeat-ms must be a number of milliseconds up to 3600000";
        return false;
      }
      option.device.heartbeatMs = static_cast<uint32_t>(n);
    } else if (key == "pid" || key == "vid") {
      if (value.size() > 4 || !_number(value, 16, 0xFFFF, n)) {
        error = key + " must be 1 to 4 hexadecimal digits";
        return false;
      }
      if (key == "pid") {
        option.usb.productId = static_cast<uint16_t>(n);
        havePid = true;
      } else {
        option.usb.vendorId = static_cast<uint16_t>(n);
      }
    } else if (key == "packet") {
      // 512 means high speed, 8 to 64 full speed; 128 or 4 fails.
      if (!_number(value, 0, 512, n) || (n != 512 && (n < 8 || n > 64))) {
        error = "packet must be 512 or a number from 8 to 64";
        return false;
      }
      option.usb.maxPacket = static_cast<uint16_t>(n);
    } else if (key == "fault") {
      // Several faults in one key, separated by '+'; an empty one is refused as an unknown fault.
      size_t start = 0;
      for (;;) {
        const size_t plus = value.find('+', start);
        // "a+b" applies "a" and then "b"; "a+" ends with an empty name, which vdev refuses.
        const std::string fault = value.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (!vdev::ApplyFault(option.device.faults, fault, error)) return false;
        if (plus == std::string::npos) break;
        start = plus + 1;
      }
    } else {
      const vdev::OptionStatus status = vdev::ApplyDeviceOption(option.device, key, value, error);
      if (status == vdev::OptionStatus::kUnknownKey) {
        error = "unknown key \"" + key + "\"";
        return false;
      }
      // vdev has already written error for a bad value.
      if (status == vdev::OptionStatus::kBadValue) return false;
    }
  }
  // Checked after the loop, so serial may appear anywhere in the list.
  if (!haveSerial) {
    error = "serial=HEX is required";
    return false;
  }
  if (!vdev::CheckConfig(option.device, error)) return false;
  // Applied after the loop, so order does not matter: model=4 without pid gives productId 0x0004.
  if (!havePid) option.usb.productId = option.device.model;
  out = option;
  return true;
}

}  // namespace usbsim
