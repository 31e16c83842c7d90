// The one object through which the front end carries out every command. It knows the update
// server's URL, the store's root and the display; it keeps no store, server or device connection
// between calls: each operation opens what it needs and drops it before returning.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/UpdaterDisplayInterface.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"

// Build text -> version text, in byte order of the build texts.
using BuildList = std::map<std::string, std::string>;

class Updater {
 public:
  Updater(std::string serverUrl, std::string storeDirectory, UpdaterDisplayInterface& display);

  void Set_UEIBytes_Load(bool load) { ueiBytesLoad = load; }

  // The builds the server lists for the device; empty when the server cannot be asked. answered, when
  // given, tells the two empty results apart: false when the server could not be asked or its reply
  // was unusable (the failure has been shown), true for a good reply.
  BuildList Get_BuildList(uint32_t serial, bool* answered = nullptr);
  // Every non-hidden file of the device's store directory: ".bird" files by their build, with the
  // version read from the file, other files by their whole name with an empty version.
  BuildList Get_BuildListLocal(uint32_t serial);
  // The device's token, empty when none was obtained (the failure has been shown).
  std::string Get_JWT(uint32_t serial);
  // The firmware file to transfer: birdPath when given, else <build>.bird of the device's store
  // directory, downloaded first when missing and download is set. Throws std::runtime_error.
  BirdFile load_bird(const std::string& verb, const std::string& birdPath, uint32_t serial, uint32_t build,
                     bool download);
  // Downloads one build (the server's current one when buildText is empty) into the store. Only a
  // file that loads, holds firmware and is the build asked for is stored. Returns the build stored, 0
  // when nothing was stored (a file of that name already there is left as it was).
  uint32_t Download_Firmware(uint32_t serial, std::string buildText, bool override, bool noCal);

  const std::string serverUrl;
  const std::string storeDirectory;
  UpdaterDisplayInterface& display;
  uint8_t recoveryChip = 0;
  bool ueiBytesLoad = false;
};

// A store on the directory, or null after showing why it could not be made.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storeDirectory,
                                                  const char* callerName);
// Whether the server lists the build for the device. Entries that are not decimal build numbers never
// match, so build 0 is never valid. When the list could not be had and reason is given, it says why.
bool _valid_build(uint32_t serial, uint32_t build, const std::string& serverUrl, std::string* reason = nullptr);

// A decimal build number from 1 to 4294967295, with nothing but blanks around it; nullopt otherwise.
std::optional<uint32_t> _strict_build_number(std::string_view text);
