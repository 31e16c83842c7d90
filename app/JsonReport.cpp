/*
 * Builds the --json document one top-level member at a time: each command method replaces its own
 * member of document_, which starts with only schema_version, and Text or Write serializes the
 * whole tree at the end. Serial numbers and fingerprint words go through Hex32 as eight upper-case
 * hex digits. Devices builds one entry per device with DeviceEntry, whose members depend on
 * whether the device was busy, unreadable or read.
 */
#include "app/JsonReport.h"

#include <string_view>

#include "app/SafeText.h"
#include "devlib/common/aDefs.h"
#include "server/UpdateServerRequest.h"

namespace {

const char* TransportName(linkType type) {
  // Any other link type, an unset one included, is reported as "Unknown".
  return type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown";
}

std::string Hex32(uint32_t value) {
  // Nine bytes hold eight hex digits and the NUL, which any uint32_t fits; 0x1A2B becomes
  // "00001A2B".
  char text[9];
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

nlohmann::ordered_json DeviceEntry(const DeviceInfo& device) {
  const linkSpec& spec = device.spec;
  nlohmann::ordered_json entry = {{"serial_number", JsonSerial(spec.serialNumber)}};
  // A busy device gets only serial_number and busy; a pid of 0 or less and an empty role become
  // null.
  if (device.busy) {
    // Left alone: another process holds it. Who, as far as it said.
    const aDeviceLockHolder& holder = *device.busy;
    entry["busy"] = {
        {"process", holder.pid > 0 ? nlohmann::ordered_json(holder.pid) : nlohmann::ordered_json(nullptr)},
        {"role", holder.role[0] != '\0' ? nlohmann::ordered_json(std::string(holder.role))
                                         : nlohmann::ordered_json(nullptr)}};
    return entry;
  }
  if (device.error != 0) {
    // Found but not readable: no version, build or name to give.
    entry["error"] = device.error;
    return entry;
  }
  // Only the low byte of each address is written, so both lie in 0 to 255.
  entry["module_address"] = spec.moduleAddress & 0xFF;
  entry["router_address"] = spec.routerAddress & 0xFF;
  entry["model"] = aDefs_GetModelName(spec.model);
  entry["model_number"] = spec.model;
  entry["firmware_version"] = std::to_string(device.versionMajor) + "." + std::to_string(device.versionMinor) + "." +
                              std::to_string(device.versionPatch);
  entry["build"] = device.build;
  if (spec.type == TCPIP) {
    // ipAddress is in network order: its bytes in memory are the address's parts, first to last.
    const auto* part = reinterpret_cast<const unsigned char*>(&spec.t.ip.ipAddress);
    entry["ip_address"] = std::to_string(part[0]) + "." + std::to_string(part[1]) + "." + std::to_string(part[2]) +
                          "." + std::to_string(part[3]);
  }
  // network_address is omitted when zero rather than written as 0.
  if (device.networkAddress != 0) entry["network_address"] = device.networkAddress;
  // As shown: up to the first NUL byte the device may pad its name with.
  std::string_view name(device.deviceName);
  entry["name"] = std::string(name.substr(0, name.find('\0')));
  return entry;
}

}  // namespace

std::string JsonSerial(uint32_t serial) {
  return Hex32(serial);
}

void JsonReport::Devices(const std::vector<DeviceInfo>& devices, linkType type, uint32_t router) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const DeviceInfo& device : devices) list.push_back(DeviceEntry(device));
  // A second call replaces the earlier discover member; a router of 0 is written as null.
  document_["discover"] = {
      {"transport", TransportName(type)},
      {"router", router != 0 ? nlohmann::ordered_json(JsonSerial(router)) : nlohmann::ordered_json(nullptr)},
      {"devices", std::move(list)}};
}

void JsonReport::Builds(const std::map<std::string, std::string>& builds, uint32_t serial, const char* source) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The map's key is the build and its value the version; the order comes from
  // SortBuildsByVersion, not from the map.
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
    list.push_back({{"build", build}, {"version", version}});
  }
  document_["builds"] = {{"serial_number", JsonSerial(serial)}, {"source", source}, {"builds", std::move(list)}};
}

void JsonReport::Jwt(uint32_t serial, const std::string& token) {
  document_["jwt"] = {{"serial_number", JsonSerial(serial)}, {"token", token}};
}

void JsonReport::FingerprintWords(const Fingerprint& fingerprint) {
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  for (uint32_t word : fingerprint.words) words.push_back(Hex32(word));
  document_["fingerprint"] = {{"words", std::move(words)}};
}

std::string JsonReport::Text() const {
  // Bytes that are not UTF-8 become U+FFFD; controls and bidirectional overrides in names become \u escapes.
  return JsonSafe(document_.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "\n";
}

bool JsonReport::Write(FILE* stream) const {
  const std::string text = Text();
  // The && stops at the first failure, and fflush catches a full pipe or disk that shows only on
  // flush.
  return fwrite(text.data(), 1, text.size(), stream) == text.size() && fflush(stream) == 0;
}
