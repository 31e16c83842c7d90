// The front end's printers for command results.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "devlib/common/aLinkTarget.h"
#include "updater/Updater.h"

class UpdaterDisplayInterface;

// A build list, newest version first, or "No builds found for device [%08X]".
void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     uint32_t serial);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);

// The device list of -D under "Discovered Devices: (USB|TCPIP|Unknown)": one line per device with its
// serial number, module and router addresses, model, firmware version and build, [IP address] for a
// TCPIP device, and name; a device that could not be read shows its error instead. The column header
// of type USB has no address column; every other type has one.
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices, linkType type);

// -N: "[ %08X %08X %08X %08X ]" with the fingerprint's words 0 to 3.
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
