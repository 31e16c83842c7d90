// The texts that set a device's identity, contents and faults: vdev's options ("--name TEXT") and usbsim's
// --device keys ("name=TEXT") share this parser, so both take the same values.
#pragma once

#include <string>
#include <vector>

#include "tools/vdev/DeviceConfig.h"

namespace vdev {

enum class OptionStatus { kApplied, kUnknownKey, kBadValue };

// The keys ApplyDeviceOption takes: router, version, build, name, features, hardware, name-capacity, i2c-device,
// bus-module, slot, factory, entity, fault. (model, serial, module and heartbeat-ms are parsed by each program itself.)
const std::vector<std::string>& DeviceOptionKeys();

// Applies one key and its value to config. i2c-device, bus-module, slot, factory, entity and fault may be given again
// and add one more each. Returns kUnknownKey for a key not listed above, kBadValue with a message for a value that does
// not fit. Relations between options (a name longer than the name capacity ...) are left to CheckConfig.
OptionStatus ApplyDeviceOption(DeviceConfig& config, const std::string& key, const std::string& value,
                               std::string& error);

// Applies one fault "NAME" or "NAME=VALUE" (the value of --fault).
bool ApplyFault(Faults& faults, const std::string& text, std::string& error);

}  // namespace vdev
