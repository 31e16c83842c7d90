#include "app/Printers.h"

#include <cstdio>
#include <string_view>

#include "app/AccessHint.h"
#include "app/SafeText.h"
#include "app/UpdaterDisplayInterface.h"
#include "devlib/common/aDefs.h"
#include "devlib/common/aError.h"
#include "server/UpdateServerRequest.h"
#include "updater/DeviceLock.h"

void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     uint32_t serial) {
  using L = UpdaterDisplayInterface;
  if (builds.empty()) {
    display.message(L::LEVEL_INFO, "No builds found for device [%08X]", serial);
    return;
  }
  display.message(L::LEVEL_INFO, "Build List for device [%08X]:\n", serial);
  display.message(L::LEVEL_INFO, "%-15.15s\t%-15.15s", "Build", "Version");
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
    // Both columns come from the server or from files: they are shown, never obeyed.
    display.message(L::LEVEL_INFO, "%-15.15s\t%-15.15s", SafeText(build).c_str(), SafeText(version).c_str());
  }
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", SafeText(token).c_str());
}

namespace {

// A device name as it is shown: up to its first NUL byte (devices may pad or terminate the name they
// store), escaped, since the bytes are the device's.
std::string _shown_device_name(const std::string& name) {
  std::string_view text(name);
  return SafeText(text.substr(0, text.find('\0')));
}

}  // namespace

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices, linkType type) {
  using L = UpdaterDisplayInterface;
  const char* typeName = type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown";
  display.message(L::LEVEL_INFO, "Discovered Devices: (%s)", typeName);
  if (devices.empty()) {
    display.message(L::LEVEL_INFO, "    No devices found.");
    return;
  }
  if (type == USB) {
    display.message(L::LEVEL_INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
  } else {
    display.message(
        L::LEVEL_INFO,
        "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device "
        "Name");
  }
  bool refused = false;
  for (const DeviceInfo& device : devices) {
    const linkSpec& spec = device.spec;
    // Another process holds it: it was left alone, so there is nothing read to show.
    if (device.busy) {
      display.message(L::LEVEL_INFO, "    %08X  [busy: %s by process %d]", spec.serialNumber,
                      _busy_activity(device.busy->role), static_cast<int>(device.busy->pid));
      continue;
    }
    // A device that could not be read has no version, build or name to show, whatever its transport:
    // zeros in those columns would read as values it gave.
    if (device.error != 0) {
      display.message(L::LEVEL_INFO, "    %08X  [Error (%d): Is someone else connected to this device?]",
                      spec.serialNumber, static_cast<int>(device.error));
      refused = refused || device.error == aErrPermission;
      continue;
    }
    const std::string model = SafeText(aDefs_GetModelName(spec.model));
    const std::string name = _shown_device_name(device.deviceName);
    if (spec.type == TCPIP) {
      // ipAddress is in network order: its bytes in memory are the address's parts, first to last.
      const auto* part = reinterpret_cast<const unsigned char*>(&spec.t.ip.ipAddress);
      char address[sizeof "[255.255.255.255]"];
      std::snprintf(address, sizeof address, "[%d.%d.%d.%d]", part[0], part[1], part[2], part[3]);
      display.message(L::LEVEL_INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                      spec.serialNumber, spec.moduleAddress, spec.routerAddress, model.c_str(), device.versionMajor,
                      device.versionMinor, static_cast<int>(device.versionPatch), device.build, address, name.c_str());
    } else {
      display.message(L::LEVEL_INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                      spec.serialNumber, spec.moduleAddress, spec.routerAddress, model.c_str(), device.versionMajor,
                      device.versionMinor, static_cast<int>(device.versionPatch), device.build, name.c_str());
    }
  }
  if (refused) _explain_access_denied(display, "the system refused access to a device listed with error 12");
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "[ %08X %08X %08X %08X ]", fingerprint.words[0],
                  fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
}
