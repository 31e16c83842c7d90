// The texts that set a device's identity, contents and faults: vdev's options ("--name TEXT") and usbsim's
// --device keys ("name=TEXT") share this parser, so both take the same values.
#pragma once

#include <string>
#include <vector>

#include "tools/vdev/DeviceConfig.h"

namespace vdev {

enum class OptionStatus { kApplied, kUnknownKey, kBadValue };

// The keys ApplyDeviceOption takes: router, version, build, name, features, hardware, name-capacity, i2c-device,
// bus-module, slot, factory, entity, fault, stream-ms, stream-burst, stream-count. (model, serial, module and heartbeat-ms are parsed by each program itself.)
const std::vector<std::string>& DeviceOptionKeys();

// The keys of the boot loader and restarts, also taken by ApplyDeviceOption: load-base, block-size, upgrade-uei,
// pooled, restart-ms, image-dump, bus-module-option.
const std::vector<std::string>& LoaderOptionKeys();

// A version as system option 7 answers it: a hexadecimal word as it is, or MAJOR.MINOR.PATCH packed the way hosts
// split it (before 2.15: major and minor 4 bits each at the top, the patch below; from 2.15: 0x2F, major, minor,
// patch a byte each). False for anything else, and for a minor above 15 before 2.15.
bool ParseVersion(const std::string& text, uint32_t& word);

// Applies one key and its value to config. i2c-device, bus-module, slot, factory, entity and fault may be given again
// and add one more each. Returns kUnknownKey for a key not listed above, kBadValue with a message for a value that does
// not fit. Relations between options (a name longer than the name capacity ...) are left to CheckConfig.
OptionStatus ApplyDeviceOption(DeviceConfig& config, const std::string& key, const std::string& value,
                               std::string& error);

// Applies one fault "NAME" or "NAME=VALUE" (the value of --fault); the boot loader's faults take "@N", "@N.." or
// "@N..M" after that, the occasions they play on (README.md).
bool ApplyFault(Faults& faults, const std::string& text, std::string& error);

}  // namespace vdev
