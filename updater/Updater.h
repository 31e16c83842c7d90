// The one object through which the front end carries out every command. It knows the update
// server's URL, the store's root and the display; it keeps no store, server or device connection
// between calls: each operation opens what it needs and drops it before returning.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "app/UpdaterDisplayInterface.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"

// Build text -> version text, in byte order of the build texts.
using BuildList = std::map<std::string, std::string>;

class Updater {
 public:
  Updater(std::string serverUrl, std::string storeDirectory, UpdaterDisplayInterface& display);

  void Set_UEIBytes_Load(bool load) { ueiBytesLoad = load; }

  // The builds the server lists for the device; empty when the server cannot be asked.
  BuildList Get_BuildList(uint32_t serial);
  // Every non-hidden file of the device's store directory: ".bird" files by their build, with the
  // version read from the file, other files by their whole name with an empty version.
  BuildList Get_BuildListLocal(uint32_t serial);
  // The device's token, empty when none was obtained.
  std::string Get_JWT(uint32_t serial);
  // The firmware file to transfer: birdPath when given, else <build>.bird of the device's store
  // directory, downloaded first when missing and download is set. Throws std::runtime_error.
  BirdFile load_bird(const std::string& verb, const std::string& birdPath, uint32_t serial, uint32_t build,
                     bool download);
  // Downloads one build (the server's current one when buildText is empty) into the store. Returns
  // the build stored, 0 when no valid file was stored.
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
// Whether the server lists the build for the device.
bool _valid_build(uint32_t serial, uint32_t build, const std::string& serverUrl);
