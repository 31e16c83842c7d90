// --json: the results of a run gathered into one JSON document (docs/json/updater-output.schema.json),
// written to standard output at the end of a run that succeeded and never on failure, so a reader
// never sees a partial document.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devlib/common/aLinkTarget.h"
#include "updater/Updater.h"

// Bumped only when a member changes meaning or is removed; adding members keeps the version.
constexpr int kJsonSchemaVersion = 1;

class JsonReport {
 public:
  // -D: the list as printed, with the transport shown in its heading and the router of -r (0: none).
  void Devices(const std::vector<DeviceInfo>& devices, linkType type, uint32_t router);
  // -B ("server") and -L ("local"): the builds, newest version first.
  void Builds(const std::map<std::string, std::string>& builds, uint32_t serial, const char* source);
  void Jwt(uint32_t serial, const std::string& token);
  void FingerprintWords(const Fingerprint& fingerprint);
  // The member for -C ("check") or -I ("store"), filled by the store commands.
  nlohmann::ordered_json& Member(const char* name) { return document_[name]; }

  // The document as text (two-space indented, newline-terminated). Bytes from outside that are not
  // UTF-8 become U+FFFD rather than failing the output; C1 controls and bidirectional formatting
  // characters are written as \u escapes.
  std::string Text() const;
  // Writes the text with one call; false when the stream did not take all of it.
  bool Write(FILE* stream) const;

 private:
  nlohmann::ordered_json document_ = {{"schema_version", kJsonSchemaVersion}};
};

// "%08X" of a serial number, the form used everywhere else.
std::string JsonSerial(uint32_t serial);
