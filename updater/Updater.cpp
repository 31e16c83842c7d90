#include "updater/Updater.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/Log.h"
#include "app/SafeText.h"
#include "server/HTTPRequest.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "store/FileIO.h"

namespace {

using L = UpdaterDisplayInterface;

// A build text read as an unsigned decimal number: leading digits count, the rest is ignored. False
// when the text does not begin with a digit or the number does not fit 64 bits.
bool _parse_build_number(const std::string& text, uint64_t& value) {
  value = 0;
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) break;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

struct FreeDeleter {
  void operator()(unsigned char* p) const { free(p); }
};

// The line that follows a failure message and says what lay behind it.
void _show_reason(UpdaterDisplayInterface& display, const std::string& reason) {
  if (!reason.empty()) display.message(L::LEVEL_ERROR, "Reason: %s", reason.c_str());
}

// "Server request failed for %s" with the URL as it may be shown, and why.
void _show_server_failure(UpdaterDisplayInterface& display, const std::string& url) {
  display.message(L::LEVEL_ERROR, "Server request failed for %s", HTTPRequest::Redacted(url).c_str());
  _show_reason(display, UpdateServerRequest::LastFailure());
}

// Why the bytes of a downloaded file are not the wanted build's firmware; empty when they are. Loads
// the whole file as a later update would: header, inflated body, blocks and descriptor. The default
// recovery image (DEFAULT_RECOVERY_SERIAL) is a loader run from a chip's RAM: it needs a loader block,
// every other device's file a firmware block.
std::string _downloaded_file_fault(const uint8_t* bytes, size_t length, uint32_t build, uint32_t serial) {
  if (!BirdFile::VerifyBytes(bytes, length)) return "the file has no BIRD header";
  BirdFile file;
  file.path = "download of build " + std::to_string(build);
  if (!file.LoadFromMemory(bytes, length)) return "the file does not load: " + file.loadError;
  if (!file.mismatches.empty()) {
    return "the file has " + std::to_string(file.mismatches.size()) + " block parsing mismatch(es)";
  }
  if (serial == DEFAULT_RECOVERY_SERIAL) {
    if (file.FindBlocks(BLOCK_LOADER).empty()) return "the file holds no loader block";
  } else if (file.FindBlocks(BLOCK_FIRMWARE).empty()) {
    return "the file holds no firmware block";
  }
  const uint32_t named = file.GetBuild();
  if (named != 0 && named != build) {
    return "the file is build " + std::to_string(named) + ", not build " + std::to_string(build);
  }
  return std::string();
}

}  // namespace

std::optional<uint32_t> _strict_build_number(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storeDirectory,
                                                  const char* callerName) {
  try {
    return std::make_unique<UpdaterStore>(storeDirectory);
  } catch (const std::runtime_error& e) {
    display.message(L::LEVEL_ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s", callerName, e.what());
  }
  return nullptr;
}

bool _valid_build(uint32_t serial, uint32_t build, const std::string& serverUrl, std::string* reason) {
  BuildList builds;
  if (!UpdateServerRequest::GetBuildList(serial, builds, serverUrl.c_str())) {
    if (reason != nullptr) *reason = UpdateServerRequest::LastFailure();
    return false;
  }
  for (const auto& [text, version] : builds) {
    // An entry that is not a build number stands for no build, never for build 0.
    std::optional<uint32_t> listed = _strict_build_number(text);
    if (!listed) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
      continue;
    }
    if (*listed == build) return true;
  }
  return false;
}

aErr _disableEther(Halvorix::Corvantis::Module& module, UpdaterDisplayInterface& display) {
  VelnetConfig config;
  config.enabled = false;
  config.fallback = false;
  config.localOnly = true;
  aErr err = module.setConfig(config);
  if (err != aErrNone) display.message(L::LEVEL_ERROR, "Failed to SET network configuration");
  return err;
}

Updater::Updater(std::string serverUrl, std::string storeDirectory, UpdaterDisplayInterface& display)
    : serverUrl(std::move(serverUrl)), storeDirectory(std::move(storeDirectory)), display(display) {}

BuildList Updater::Get_BuildList(uint32_t serial, bool* answered) {
  BuildList builds;
  if (answered != nullptr) *answered = false;
  if (!UpdateServerRequest::ping(serverUrl.c_str())) {
    _show_server_failure(display, serverUrl);
    return builds;
  }
  if (!UpdateServerRequest::GetBuildList(serial, builds, serverUrl.c_str())) {
    display.message(L::LEVEL_ERROR, "Failed to retrieve builds for %08X", serial);
    _show_reason(display, UpdateServerRequest::LastFailure());
    return builds;
  }
  if (answered != nullptr) *answered = true;
  return builds;
}

std::string Updater::Get_JWT(uint32_t serial) {
  std::string token;
  if (!UpdateServerRequest::ping(serverUrl.c_str())) {
    _show_server_failure(display, serverUrl);
    return token;
  }
  if (!UpdateServerRequest::GetDeviceJWT(serial, token, serverUrl.c_str())) {
    display.message(L::LEVEL_ERROR, "Failed to retrieve jwt for %08X", serial);
    _show_reason(display, UpdateServerRequest::LastFailure());
    token.clear();
  }
  return token;
}

BuildList Updater::Get_BuildListLocal(uint32_t serial) {
  BuildList builds;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Get_BuildListLocal");
  if (!store) return builds;
  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serial, items);
  for (const UpdaterStoreItem& item : items) {
    std::string path = item.path + "/" + item.name;
    // Only regular files are builds; opening a FIFO or a device could block the listing for good.
    if (!store_io::IsRegularFile(path)) {
      Log::log(DEBUG_Updater, "Skipping %s: not a regular file\n", path.c_str());
      continue;
    }
    std::string key = item.name.substr(0, item.name.find(".bird"));
    std::string version;
    if (item.IsValid()) {
      if (BirdFile::VerifyFile(path)) {
        try {
          version = BirdFile(path).GetVersion();
          if (!version.empty()) Log::log(DEBUG_Updater, "Found version %s in %s\n", version.c_str(), path.c_str());
        } catch (const std::exception&) {
          // A file with a good header that does not load is listed without a version.
        }
      } else {
        Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
      }
    }
    builds.emplace(key, version);  // the first entry of a key wins
  }
  return builds;
}

BirdFile Updater::load_bird(const std::string& verb, const std::string& birdPath, uint32_t serial, uint32_t build,
                            bool download) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "load_bird");
  if (!store) return BirdFile();
  if (!birdPath.empty()) {
    display.message(L::LEVEL_INFO, "%s from Birdfile: %s", verb.c_str(), birdPath.c_str());
    return BirdFile::LoadVerified(birdPath);
  }
  UpdaterStoreItem device = store->AddDevice(serial);
  display.message(L::LEVEL_INFO, "%s firmware with build: %u", verb.c_str(), build);
  std::string name = std::to_string(build) + ".bird";
  char serialText[9];
  snprintf(serialText, sizeof serialText, "%08X", serial);
  try {
    return device.ReadBirdFile(name);
  } catch (const BirdFileError& e) {
    // A file that is there but unusable is named with its fault; one that is not there was never
    // downloaded, which the user can mend.
    if (!download && e.missing()) {
      throw BirdFileError("build " + std::to_string(build) + " was never downloaded for device " + serialText +
                              " (get it with -G -d " + serialText + " -b " + std::to_string(build) + ")",
                          true);
    }
    if (!download) throw;
  }
  display.message(L::LEVEL_INFO, "Downloading firmware build %u", build);
  Download_Firmware(serial, std::to_string(build), false, false);
  try {
    return device.ReadBirdFile(name);
  } catch (const BirdFileError& e) {
    if (!e.missing()) throw;
    throw BirdFileError("build " + std::to_string(build) + " for device " + serialText +
                            " is not in the store and could not be downloaded",
                        true);
  }
}

uint32_t Updater::Download_Firmware(uint32_t serial, std::string buildText, bool override, bool noCal) {
  uint32_t build = 0;
  if (!buildText.empty()) {
    uint64_t value = 0;
    // A number beyond 32 bits is refused rather than cut, so it cannot select another build.
    if (!_parse_build_number(buildText, value) || value > UINT32_MAX) {
      display.message(L::LEVEL_ERROR, "Build number '%s' must be an number", buildText.c_str());
      return 0;
    }
    build = static_cast<uint32_t>(value);
  }
  if (serial == 0) {
    display.message(L::LEVEL_ERROR, "Serial Number must be non-zero");
    return 0;
  }
  const char* url = serverUrl.c_str();
  if (!UpdateServerRequest::ping(url)) {
    _show_server_failure(display, serverUrl);
    return 0;
  }
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Download_Firmware");
  if (!store) return 0;
  UpdaterStoreItem device;
  if (!store->FindDevice(serial, &device)) {
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    try {
      device = store->AddDevice(serial);
    } catch (const std::runtime_error&) {
      display.message(L::LEVEL_ERROR, "Could not create directory for storing BIRD file");
      return 0;
    }
  }
  std::string latestBuild, firmware;
  if (!UpdateServerRequest::QueryBuild(serial, latestBuild, firmware, url)) {
    display.message(L::LEVEL_ERROR, "No build information for device");
    _show_reason(display, UpdateServerRequest::LastFailure());
    return 0;
  }
  if (build == 0) {
    // Build 0 stands for "the current one"; a server text that is no build number must not become it.
    std::optional<uint32_t> latest = _strict_build_number(latestBuild);
    if (!latest) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latestBuild.c_str());
      display.message(L::LEVEL_ERROR, "The server named '%s' as the current build of %08X, which is not a build number",
                      SafeText(latestBuild).c_str(), serial);
      return 0;
    }
    build = *latest;
  }
  display.message(L::LEVEL_INFO, "Retrieving build %u", build);
  if (override) {
    display.message(L::LEVEL_INFO, "Override specified, skipping validation of build %u", build);
    // The check still runs: what the override let through is named.
    std::string reason;
    if (!_valid_build(serial, build, serverUrl, &reason)) {
      if (reason.empty()) {
        display.message(L::LEVEL_ERROR, "Override: the server does not list build %u for %08X", build, serial);
      } else {
        display.message(L::LEVEL_ERROR, "Override: the server's builds for %08X could not be had (%s)", serial,
                        reason.c_str());
      }
    }
  } else {
    display.message(L::LEVEL_INFO, "Validating build %u with server", build);
    std::string reason;
    if (!_valid_build(serial, build, serverUrl, &reason)) {
      display.message(L::LEVEL_ERROR, "No valid build %u", build);
      _show_reason(display, reason);
      return 0;
    }
    display.message(L::LEVEL_INFO, "Build %u is valid", build);
  }

  buildText = std::to_string(build);
  std::string fileText;
  std::string failure;  // why the request failed, from the worker
  std::promise<bool> done;
  std::future<bool> result = done.get_future();
  // The worker touches only its copies, fileText and failure (read here only after the join) and the
  // debug log.
  std::thread worker([&done, &fileText, &failure, serial, firmware, buildText, url = serverUrl, noCal]() {
    bool ok = false;
    try {
      ok = UpdateServerRequest::GetBuild(serial, firmware.c_str(), buildText.c_str(), fileText, url.c_str(), noCal);
      if (!ok) failure = UpdateServerRequest::LastFailure();
    } catch (const std::exception& e) {
      Log::log(DEBUG_Updater, "Download failed with an exception: %s\n", e.what());
      fileText.clear();
      failure = e.what();
    } catch (...) {
      fileText.clear();
    }
    done.set_value(ok);
  });
  display.update_spinner(true, "Downloading");
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    display.update_spinner(true, "Downloading");
  }
  display.update_spinner(false, "Downloading");
  const bool requested = result.get();
  worker.join();
  if (!requested) {
    display.message(L::LEVEL_ERROR, "Download failed");
    _show_reason(display, failure);
  }

  // Only the wanted build's firmware, whole, is stored; nothing else touches the store.
  size_t length = 0;
  std::unique_ptr<unsigned char, FreeDeleter> bytes;
  std::string fault;
  if (fileText.empty()) {
    if (requested) fault = "the server's reply holds no file";
  } else {
    bytes.reset(base64_decode(fileText.data(), fileText.size(), &length));
    fault = bytes ? _downloaded_file_fault(bytes.get(), length, build, serial) : "the file is not valid base64 text";
  }
  if (!bytes || !fault.empty()) {
    display.message(L::LEVEL_ERROR, "Failed to retrieve a valid BIRD file");
    _show_reason(display, fault);
    return 0;
  }
  std::string name = buildText + ".bird";
  std::string stamp = KeyValueStore::TimeStamp();
  int systemError = 0;
  aErr err = device.WriteFile(name, bytes.get(), length, &systemError);
  if (err != aErrNone) {
    display.message(L::LEVEL_ERROR, "Failed to write file with %d", static_cast<int>(err));
    char text[256];
    _show_reason(display, systemError != 0 ? strerror_r(systemError, text, sizeof text) : aError_GetErrorText(err));
    return 0;
  }
  aErr saved = device.UpdateAttributes([&](KeyValueStore& attributes) {
    attributes.Add("LATEST_DOWNLOAD", name);
    attributes.Add("LAST_DOWNLOAD_DATE", stamp);
  });
  if (saved != aErrNone) {
    // The file is stored and valid; only its record is missing.
    display.message(L::LEVEL_ERROR, "Failed to record the download in %s (%s)", device.attributes.Path().c_str(),
                    aError_GetErrorText(saved));
  }
  return build;
}
