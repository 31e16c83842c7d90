// The --device option of the usbsim program: "serial=40F5849A,model=4,...".
#pragma once

#include <cstdint>
#include <string>

#include "tools/usbsim/UsbSimulator.h"
#include "tools/vdev/VirtualDevice.h"

namespace usbsim {

struct DeviceOption {
  DeviceSpec usb;  // backend left empty
  vdev::DeviceConfig device;
};

// Keys: serial (hexadecimal, required, non-zero), serial-text (the serial string, when it is not to be
// "%08X" of serial), model (0..255), module (even, 2..254), heartbeat-ms, pid and vid (hexadecimal,
// 16 bits; pid defaults to the model), packet (512 or 8..64).
// Numbers other than serial, pid and vid are decimal or 0x-prefixed hexadecimal. The device's other keys are those
// of vdev (vdev::ApplyDeviceOption: router, version, build, name, features, hardware, name-capacity, i2c-device,
// bus-module, slot, factory, entity), each repeatable one as often as wanted; fault=NAME[=VALUE] takes several faults
// separated by '+'. A value cannot hold a comma.
// Returns false with a message in error for anything else.
bool ParseDeviceOption(const std::string& text, DeviceOption& out, std::string& error);

}  // namespace usbsim
