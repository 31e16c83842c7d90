// Firmware update over a device link (-U): choose the build, load and patch the BIRD file, connect to
// the device (USB, then TCP/IP, or through a router), check the file against it, transfer the loader,
// reconnect when starting the loader restarted the device, transfer the firmware, reboot, record.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "app/Log.h"
#include "app/SafeText.h"
#include "devlib/SystemClass.h"
#include "devlib/common/aDefs.h"
#include "devlib/common/aThread.h"
#include "devlib/common/aVersion.h"
#include "server/UpdateServerRequest.h"
#include "updater/DeviceLock.h"
#include "updater/Discover.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"

using Halvorix::Corvantis::Module;
using Halvorix::Corvantis::SystemClass;

namespace {

using L = UpdaterDisplayInterface;

constexpr int kFirmwareAttempts = 5;
// After LOAD the device restarts into its loader, after REBOOT into its firmware: it is searched for this
// long, every quarter of a second, so a device that is back after 200 ms is connected to then rather than a
// whole second later.
constexpr uint64_t kReconnectWaitMs = 15000;
constexpr uint32_t kReconnectRetryMs = 250;
// A direct device drops its link shortly after answering LOAD (USB: once the host read the reply,
// within 1 s). The link is watched this long before it is taken as one that stays up.
constexpr uint64_t kLoaderRestartWaitMs = 5000;
// Route-to-me values of the router's system entity.
constexpr uint8_t kTakeNetwork = 1;
constexpr uint8_t kReleaseNetwork = 0;
// The time an update is given unless --deadline says otherwise: a fixed part for the searches, the
// connections and the device's two restarts (each waited for up to 15 s), and a part for each KiB the file
// sends, at a rate far below what a working link carries (about ten times, on the slowest: raw packets to a
// module behind a router).
constexpr uint64_t kDeadlineFixedMs = 120000;
constexpr uint64_t kDeadlinePerKiBDirectMs = 500;
constexpr uint64_t kDeadlinePerKiBRoutedMs = 2000;

// Connects over USB, then over TCP/IP when USB does not find the device.
aErr _connect_direct(Module& module, uint32_t serial) {
  aErr err = module.connect(USB, serial);
  if (err == aErrNotFound) err = module.connect(TCPIP, serial);
  return err;
}

// What follows "failed" in the message of a transfer that failed: the code and its name, and the sums when
// the loader did not confirm a block's byte sum, or the module whose reply came instead of the device's.
std::string _failure_text(aErr err, const std::optional<UpdaterEntity::SumMismatch>& mismatch,
                          const std::optional<UpdaterEntity::ForeignReply>& foreign = std::nullopt) {
  char text[200];
  const int written = snprintf(text, sizeof text, "[%d, %s]", static_cast<int>(err), aError_GetErrorText(err));
  if (written <= 0 || static_cast<size_t>(written) >= sizeof text) return text;
  char* rest = text + written;
  const size_t room = sizeof text - static_cast<size_t>(written);
  if (mismatch) {
    snprintf(rest, room, ": verification failed: device sum %08X, file sum %08X", mismatch->deviceSum,
             mismatch->fileSum);
  } else if (foreign) {
    snprintf(rest, room, ": the reply came from module %02X, not from the device's module %02X", foreign->from,
             foreign->asked);
  }
  return text;
}

// Waits (bounded) for a direct device's link to drop after LOAD; true when it dropped.
bool _await_link_drop(Module& module, uint64_t timeoutMs) {
  if (module.awaitNotConnected(timeoutMs)) return true;
  Log::log(DEBUG_Updater, "The link stayed up for %" PRIu64 " ms after the loader started\n", timeoutMs);
  return false;
}

// How far an update got: what a device that is left now holds, and what finishes the update.
enum class Reached {
  kUntouched,   // the loader was not started: the device runs its firmware as before
  kLoader,      // the loader runs (or may): the firmware is to be sent again
  kRestarting,  // the whole firmware went out and REBOOT was sent
};

// Says in one line what state an update that ended early left the device in, and what to do.
void _show_left_state(UpdaterDisplayInterface& display, uint32_t serial, Reached reached) {
  switch (reached) {
    case Reached::kUntouched:
      display.message(L::LEVEL_ERROR, "Device [%08X] was not changed: it still runs its firmware", serial);
      break;
    case Reached::kLoader:
      display.message(L::LEVEL_ERROR, "Device [%08X] is left in its boot loader: run -U again to finish the update",
                      serial);
      break;
    case Reached::kRestarting:
      display.message(L::LEVEL_ERROR,
                      "Device [%08X] received the whole firmware and was told to restart: -D shows what it runs",
                      serial);
      break;
  }
}

// What a device says it runs: its version word and build (0 when it does not report one).
struct Running {
  uint32_t version = 0;
  uint32_t build = 0;
};

std::string _version_text(uint32_t word) {
  char text[32];
  aVersion_ParseString(word, text, sizeof text);
  return text;
}

// The running firmware's version and build; aErrNone when the version was read (the build may be 0).
aErr _read_running(Module& module, Running& running) {
  SystemClass system;
  aErr err = system.init(&module, 0);
  if (err == aErrNone) err = system.getVersion(&running.version);
  if (err == aErrNone) running.build = _get_build_number(module);
  return err;
}

// Whether a version text of a BIRD file ("2.12.0") names the version word, part by part (modulo 256, as
// version words are compared).
bool _same_version(const std::string& text, uint32_t word) {
  unsigned major = 0, minor = 0, patch = 0;
  if (sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &patch) != 3) return false;
  return (major & 0xFF) == (aVersion_ParseMajor(word) & 0xFF) && (minor & 0xFF) == (aVersion_ParseMinor(word) & 0xFF) &&
         (patch & 0xFF) == (aVersion_ParsePatch(word) & 0xFF);
}

// Whether the device runs what the file holds: by build when both tell one, else by version. A file that
// names neither cannot be told apart and passes.
bool _runs_file(const BirdFile& file, const Running& running) {
  const uint32_t build = file.GetBuild();
  if (build != 0 && running.build != 0) return running.build == build;
  const std::string version = file.GetVersion();
  return version.empty() || _same_version(version, running.version);
}

// Whether the device's boot loader answers INIT itself (it runs, not the firmware).
bool _loader_runs(Module& module, bool routed) {
  UpdaterEntity entity;
  return entity.init(&module, 0, true, routed) == aErrNone && entity.LoaderInit() == aErrNone && entity.loaderRunning;
}

// After REBOOT: the device is found again (a direct device's link dropped; a module behind a router restarts
// behind it) and asked whether its boot loader still runs and what it runs. aErrNone once it answered, with
// stillInLoader set when the loader answered instead of the firmware.
aErr _confirm_restart(Module& module, uint32_t serial, linkType direct, bool routed, const UpdateLimits& limits,
                      Running& running, bool& stillInLoader) {
  aErr err = aErrNotFound;
  const uint64_t until = aTime_GetMSTicks() + kReconnectWaitMs;
  for (int attempt = 1;; ++attempt) {
    if (!routed) {
      module.disconnect();
      err = module.discoverAndConnect(direct, serial);
      if (err == aErrNone && !module.isConnected()) err = aErrConnection;
    } else {
      err = aErrNone;  // the router's link stays; the module answers once it is back on the bus
    }
    if (err == aErrNone) {
      UpdaterEntity entity;
      err = entity.init(&module, 0, true, routed);
      if (err == aErrNone) err = entity.LoaderInit();
      if (err == aErrNone) {
        stillInLoader = entity.loaderRunning;
        err = _read_running(module, running);
      }
      if (err == aErrNone) return aErrNone;
    }
    Log::log(DEBUG_Updater, "Restart check %d: [%08X] not answering yet [%d]\n", attempt, serial,
             static_cast<int>(err));
    if (aTime_GetMSTicks() >= until) return err;
    const aErr stop = limits.Pause(kReconnectRetryMs);
    if (stop != aErrNone) return stop;
  }
}

}  // namespace

uint32_t _update_deadline_seconds(uint64_t bytes, bool routed, std::optional<uint32_t> given) {
  if (given) return *given;
  const uint64_t kib = (bytes + 1023) / 1024;
  const uint64_t ms = kDeadlineFixedMs + kib * (routed ? kDeadlinePerKiBRoutedMs : kDeadlinePerKiBDirectMs);
  return static_cast<uint32_t>(std::min<uint64_t>((ms + 999) / 1000, UINT32_MAX));
}

aErr _await_device(Module& module, const std::function<aErr(Module&)>& connect, const UpdateLimits* limits) {
  aErr err = aErrNotFound;
  const uint64_t until = aTime_GetMSTicks() + kReconnectWaitMs;
  for (int attempt = 1;; ++attempt) {
    err = connect(module);
    if (err == aErrNone && module.isConnected()) return aErrNone;
    if (err == aErrNone) err = aErrConnection;
    module.disconnect();
    Log::log(DEBUG_Updater, "Reconnect attempt %d failed [%d]\n", attempt, static_cast<int>(err));
    if (aTime_GetMSTicks() >= until) break;
    if (limits != nullptr) {
      const aErr stop = limits->Pause(kReconnectRetryMs);
      if (stop != aErrNone) return stop;
    } else {
      aTime_MSSleep(kReconnectRetryMs);
    }
  }
  return err;
}

bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& bird, Module& module, uint32_t serial,
                        bool override) {
  if (bird.blockCount == 0) return false;
  if (!bird.hasSerialOffsets && !bird.ValidateSerialNumber(serial)) {
    if (!override) return false;
    display.message(L::LEVEL_ERROR, "Override: device serial number %08X, file serial number %08X", serial,
                    bird.GetSerialNumber());
  }
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  uint32_t deviceSerial = 0;
  aErr err = system.init(&module, 0);
  if (err == aErrNone) err = system.getSerialNumber(&deviceSerial);
  if (err != aErrNone || deviceSerial != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", static_cast<int>(err));
    if (!override) return false;
    if (err != aErrNone) {
      display.message(L::LEVEL_ERROR, "Override: the device did not tell its serial number [%d, %s]",
                      static_cast<int>(err), aError_GetErrorText(err));
    } else {
      display.message(L::LEVEL_ERROR, "Override: device reports serial number %08X, expected %08X", deviceSerial,
                      serial);
    }
  }
  uint8_t model = 0;
  err = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (!bird.ValidateModel(name)) {
    if (override) {
      display.message(L::LEVEL_ERROR, "Override: device model %s, file model %s", name,
                      SafeText(bird.GetModel()).c_str());
      return true;
    }
    display.message(L::LEVEL_ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name,
                    static_cast<int>(err));
    return false;
  }
  return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird,
                      const UpdateLimits* limits, LoaderOutcome* outcome,
                      std::optional<UpdaterEntity::SumMismatch>* mismatch,
                      std::optional<UpdaterEntity::ForeignReply>* foreign) {
  LoaderOutcome ignored;
  if (outcome == nullptr) outcome = &ignored;
  *outcome = LoaderOutcome{};
  UpdaterEntity entity;
  aErr err = entity.init(&module, 0, true, false);
  entity.limits = limits;
  if (err == aErrNone) err = entity.LoaderInit();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(err), aError_GetErrorText(err));
    if (foreign != nullptr) *foreign = entity.lastForeignReply();
    return err;
  }
  if (entity.loaderRunning) {
    // A running loader cannot take a loader (it would be written over the code that runs): the update goes on
    // from the firmware, which the loader takes from its first block again.
    outcome->alreadyRunning = true;
    Log::log(DEBUG_Updater, "The boot loader runs already: no loader transfer\n");
    return aErrNone;
  }
  display.message(L::LEVEL_INFO, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BLOCK_LOADER);
  const int count = static_cast<int>(blocks.size());
  display.display_progress(true);
  int number = 1;
  uint64_t total = 0;
  for (const BirdBlock& block : blocks) {
    // Nothing the loader received counts before LOAD: the device still runs its firmware.
    if (limits != nullptr && (err = limits->Check()) != aErrNone) break;
    display.message(L::LEVEL_INFO, "Transferring loader block %d of %d, %d bytes", number, count,
                    static_cast<int>(block.length));
    uint16_t blockSize = 0;
    err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    if (err != aErrNone && err != aErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(err), aError_GetErrorText(err));
      break;
    }
    err = entity.LoaderTransfer(block.data, block.length);
    if (err != aErrNone) {
      // A loader with a block missing must never be started.
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(err), aError_GetErrorText(err));
      break;
    }
    total += block.length;
    ++number;
  }
  display.message(L::LEVEL_INFO, "Transferred %d blocks, %d total bytes", number - 1, static_cast<int>(total));
  display.display_progress(false);
  if (err == aErrNone && limits != nullptr) err = limits->Check();
  if (err == aErrNone) {
    display.message(L::LEVEL_INFO, "Starting Load on Device");
    outcome->started = true;
    err = entity.LoaderStart();
    if (err == aErrTimeout) {
      Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
      err = aErrNone;
    } else if (err != aErrNone) {
      display.message(L::LEVEL_ERROR, "Error starting loader [%d, %s]", static_cast<int>(err),
                      aError_GetErrorText(err));
    }
  }
  if (mismatch != nullptr) *mismatch = entity.lastSumMismatch();
  if (foreign != nullptr) *foreign = entity.lastForeignReply();
  return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird, bool viaRouter,
                        bool useUEIBytes, const UpdateLimits* limits, bool* rebootSent,
                        std::optional<UpdaterEntity::SumMismatch>* mismatch,
                        std::optional<UpdaterEntity::ForeignReply>* foreign) {
  if (rebootSent != nullptr) *rebootSent = false;
  UpdaterEntity entity;
  aErr err = entity.init(&module, 0, true, viaRouter);
  if (err != aErrNone) return err;
  entity.limits = limits;
  if (useUEIBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.path.c_str());
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BLOCK_FIRMWARE);
  const unsigned count = static_cast<unsigned>(blocks.size());
  unsigned number = 1;
  uint64_t total = 0;
  for (const BirdBlock& block : blocks) {
    for (int attempt = 0; attempt < kFirmwareAttempts; ++attempt) {
      if (limits != nullptr && (err = limits->Check()) != aErrNone) break;
      display.message(L::LEVEL_INFO, "Transferring firmware block %u of %u, %d bytes", number, count,
                      static_cast<int>(block.length));
      if (attempt > 0) display.message(L::LEVEL_INFO, "  Retry %d", attempt);
      uint16_t blockSize = 0;
      err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
      if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", static_cast<int>(err),
                 aError_GetErrorText(err));
        break;
      }
      err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
      if (err == aErrNone || err == aErrCancel || (err == aErrTimeout && limits != nullptr && limits->Expired())) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(err), aError_GetErrorText(err));
    }
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      break;
    }
    total += block.length;
    ++number;
  }
  display.message(L::LEVEL_INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(number - 1),
                  static_cast<int>(total));
  if (err == aErrNone) {
    if (rebootSent != nullptr) *rebootSent = true;
    err = entity.LoaderReboot(display);
  }
  if (mismatch != nullptr) *mismatch = entity.lastSumMismatch();
  if (foreign != nullptr) *foreign = entity.lastForeignReply();
  return err;
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, std::string birdPath, uint8_t moduleAddress,
                              uint32_t routerSerial, bool override, uint32_t* installedBuild) {
  if (serial == 0) {
    display.message(L::LEVEL_ERROR, "Update command must specify the specific device");
    return false;
  }
  // Held until the device has rebooted and the result is known: no other process connects to it meanwhile.
  DeviceLocks locks(&display, aDEVICELOCK_ROLE_UPDATE);
  if (!locks.TakeDevice(serial)) return false;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem entry;
  const bool held = store->FindDevice(serial, &entry);
  const uint64_t start = aTime_GetMSTicks();

  if (birdPath.empty()) {
    if (build == 0) {
      std::string latest, firmware;
      (void)UpdateServerRequest::QueryBuild(serial, latest, firmware, serverUrl.c_str());
      std::optional<uint32_t> current = _strict_build_number(latest);
      if (!current) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", SafeText(latest).c_str());
      } else {
        build = *current;
        try {
          if (!held) throw std::runtime_error("device not in the store");
          (void)entry.ReadBirdFile(std::to_string(build) + ".bird");
        } catch (const std::runtime_error&) {
          build = 0;
          display.message(L::LEVEL_INFO,
                          "New firmware is available.  Updater will proceed if valid firmware is found locally.");
        }
      }
    }
    if (build == 0) {
      const int download = entry.attributes.GetInt("LATEST_DOWNLOAD", 0);
      if (download > 0) {
        build = static_cast<uint32_t>(download);
        display.message(L::LEVEL_INFO, "Updating with the Latest Download");
      }
    }
    if (build == 0) {
      const int transfer = entry.attributes.GetInt("LATEST_TRANSFER", 0);
      if (transfer > 0) {
        build = static_cast<uint32_t>(transfer);
        display.message(L::LEVEL_INFO, "Updating with the Latest Transfer");
      }
    }
    if (build == 0) {
      display.message(L::LEVEL_ERROR, "Could not find valid build for this device.");
      display.message(L::LEVEL_ERROR,
                      "Searched the store %s/%08X: it records no downloaded or transferred build. Get one with "
                      "-G -d %08X, or give a BIRD file with -f",
                      SafeText(store->BasePath()).c_str(), serial, serial);
      return false;
    }
  }

  BirdFile file;
  try {
    file = load_bird("Updating", birdPath, serial, build, false);
  } catch (const std::runtime_error& e) {
    display.message(L::LEVEL_ERROR, "Failed to load bird file");
    display.message(L::LEVEL_ERROR, "Reason: %s", e.what());
    return false;
  }
  // A file without firmware would leave the device in its loader with nothing to run.
  if (file.FindBlocks(BLOCK_FIRMWARE).empty()) {
    Log::log(DEBUG_Updater, "The bird file holds no firmware block\n");
    display.message(L::LEVEL_ERROR, "Failed to load bird file");
    display.message(L::LEVEL_ERROR, "Reason: %s holds no firmware block", file.path.c_str());
    return false;
  }
  if (file.hasSerialOffsets) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!file.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      display.message(L::LEVEL_ERROR, "Unable to set serial number [%08X] into the firmware", serial);
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  // From here the update has its limits: a stop the user asks for, and its deadline.
  uint64_t bytes = 0;
  for (const BirdBlock& block : file.FindBlocks(BLOCK_LOADER)) bytes += block.length;
  for (const BirdBlock& block : file.FindBlocks(BLOCK_FIRMWARE)) bytes += block.length;
  const uint32_t deadlineSeconds = _update_deadline_seconds(bytes, routerSerial != 0, deadline);
  const UpdateLimits limits(stop, deadlineSeconds == 0 ? 0 : aTime_GetMSTicks() + deadlineSeconds * uint64_t{1000});
  Log::log(DEBUG_Updater, "Update deadline: %u s for %" PRIu64 " bytes\n", deadlineSeconds, bytes);

  Module module(moduleAddress, 0);
  std::unique_ptr<Module> router;  // the router's link is shared by the module; kept for route-to-me
  SystemClass routerSystem;
  bool networkTaken = false;
  aErr pending = _disableEther(module, display);
  if (pending == aErrNone && routerSerial == 0) {
    pending = _connect_direct(module, serial);
    if (pending != aErrNone) {
      display.message(L::LEVEL_ERROR, "Failed to connect to module [%08X]", serial);
      if (explainConnectFailure) explainConnectFailure(display);
    }
  } else if (pending == aErrNone) {
    if (moduleAddress == 0) {
      std::vector<DeviceInfo> modules = Discover_CVNetwork_Devices(routerSerial, INVALID);
      if (modules.empty()) {
        display.message(L::LEVEL_ERROR, "Unable to find modules on Network");
        return false;
      }
      uint16_t address = 0;
      for (const DeviceInfo& info : modules) {
        if (info.spec.serialNumber == serial) address = info.networkAddress;
      }
      if (address == 0) {
        display.message(L::LEVEL_ERROR,
                        "Module address required for indirect firmware update, could not find serial number "
                        "[0x%08X] on network",
                        serial);
        return false;
      }
      module.setModuleAddress(static_cast<uint8_t>(address));
    }
    router = std::make_unique<Module>(0, 0);
    pending = _disableEther(*router, display);
    if (pending == aErrNone) {
      pending = _connect_direct(*router, routerSerial);
      if (pending != aErrNone) {
        display.message(L::LEVEL_ERROR, "Failed to connect to link module [%08X]", routerSerial);
        if (explainConnectFailure) explainConnectFailure(display);
        return false;
      }
      // The router carries its bus modules' packets only while this host holds its network.
      pending = routerSystem.init(router.get(), 0);
      if (pending == aErrNone) pending = routerSystem.routeToMe(kTakeNetwork);
      if (pending != aErrNone) {
        display.message(L::LEVEL_ERROR, "Error %d on route to me", static_cast<int>(pending));
      } else {
        networkTaken = true;
        pending = module.connectThroughLinkModule(router.get());
        if (pending != aErrNone) display.message(L::LEVEL_ERROR, "Failed to connect to module [%08X]", serial);
      }
    }
  }
  // Gives the router's network back and closes the links, on every return from here.
  struct Release {
    Module& module;
    std::unique_ptr<Module>& router;
    SystemClass& routerSystem;
    bool& networkTaken;
    ~Release() {
      module.disconnect();
      if (router) {
        if (networkTaken && router->isConnected()) routerSystem.routeToMe(kReleaseNetwork);
        router->disconnect();
      }
    }
  } release{module, router, routerSystem, networkTaken};

  if (pending == aErrNone) {
    if (!_validate_birdfile(display, file, module, serial, override)) {
      display.message(L::LEVEL_ERROR, "Birdfile failed validation");
      return false;
    }
  }
  // The transport to search again when the device restarts into its loader.
  linkType direct = USB;
  linkSpec spec{};
  if (pending == aErrNone && module.getLinkSpecifier(&spec) == aErrNone && spec.type == TCPIP) direct = TCPIP;
  const bool routed = routerSerial != 0;

  Running before;
  if (pending == aErrNone && _read_running(module, before) == aErrNone) {
    display.message(L::LEVEL_INFO, "Device [%08X] runs version %s, build %u", serial,
                    _version_text(before.version).c_str(), before.build);
  }

  Reached reached = Reached::kUntouched;
  if (pending == aErrNone) {
    LoaderOutcome loader;
    std::optional<UpdaterEntity::SumMismatch> mismatch;
    std::optional<UpdaterEntity::ForeignReply> foreign;
    pending = _transfer_loader(display, module, file, &limits, &loader, &mismatch, &foreign);
    if (loader.alreadyRunning) {
      reached = Reached::kLoader;
      display.message(L::LEVEL_INFO,
                      "Device [%08X] is in its boot loader (an earlier update did not finish): its firmware is sent "
                      "again",
                      serial);
    } else if (loader.started) {
      reached = Reached::kLoader;
    }
    if (pending != aErrNone && pending != aErrCancel && !limits.Expired()) {
      display.message(L::LEVEL_ERROR, "Loader transfer to device [%08X] failed %s", serial,
                      _failure_text(pending, mismatch, foreign).c_str());
    }
    if (pending == aErrNone && !loader.alreadyRunning) {
      if (!routed) _await_link_drop(module, kLoaderRestartWaitMs);
      if (!module.isConnected()) {
        module.disconnect();
        pending = _await_device(
            module, [&](Module& m) { return !routed ? m.discoverAndConnect(direct, serial) : m.reconnect(); }, &limits);
        if (pending != aErrCancel && !limits.Expired() && !module.isConnected()) {
          display.message(L::LEVEL_ERROR, "Device [%08X] did not come back after its loader started", serial);
          pending = aErrConnection;
        }
      }
    }
  }
  Running after;
  bool stillInLoader = false;
  if (pending == aErrNone) {
    bool rebootSent = false;
    std::optional<UpdaterEntity::SumMismatch> mismatch;
    std::optional<UpdaterEntity::ForeignReply> foreign;
    pending = _transfer_firmware(display, module, file, routed, ueiBytesLoad, &limits, &rebootSent, &mismatch,
                                 &foreign);
    if (rebootSent) reached = Reached::kRestarting;
    if (rebootSent && pending == aErrTimeout && !limits.Expired() && module.isConnected()) {
      // The link stayed up after REBOOT: a device whose loader still answers did not restart at all.
      stillInLoader = _loader_runs(module, routed);
    }
    if (stillInLoader) {
      display.message(L::LEVEL_ERROR, "Device [%08X] did not restart into its new firmware: its boot loader still runs",
                      serial);
      reached = Reached::kLoader;
      pending = aErrVersion;
    } else if (pending != aErrNone && pending != aErrCancel && !limits.Expired()) {
      display.message(L::LEVEL_ERROR, "Firmware transfer to device [%08X] failed %s", serial,
                      _failure_text(pending, mismatch, foreign).c_str());
    }
  }

  // The device restarted into what it received: it must be found again and run the file's build.
  if (pending == aErrNone) {
    pending = _confirm_restart(module, serial, direct, routed, limits, after, stillInLoader);
    if (pending == aErrNone && stillInLoader) {
      display.message(L::LEVEL_ERROR, "Device [%08X] did not restart into its new firmware: its boot loader still runs",
                      serial);
      reached = Reached::kLoader;
      pending = aErrVersion;
    } else if (pending == aErrNone && !_runs_file(file, after)) {
      display.message(L::LEVEL_ERROR,
                      "Device [%08X] does not run what it was sent: it runs version %s, build %u (sent: version %s, "
                      "build %u)",
                      serial, _version_text(after.version).c_str(), after.build, SafeText(file.GetVersion()).c_str(),
                      file.GetBuild());
      pending = aErrVersion;
    } else if (pending == aErrNone) {
      display.message(L::LEVEL_INFO, "Device [%08X] now runs version %s, build %u", serial,
                      _version_text(after.version).c_str(), after.build);
    } else if (pending != aErrCancel && !limits.Expired()) {
      display.message(L::LEVEL_ERROR, "Device [%08X] did not come back after restarting into its new firmware [%d, %s]",
                      serial, static_cast<int>(pending), aError_GetErrorText(pending));
    }
  }
  if (pending != aErrNone) {
    if (pending == aErrCancel) {
      display.message(L::LEVEL_ERROR, "Update of device [%08X] interrupted", serial);
    } else if (limits.Expired()) {
      display.message(L::LEVEL_ERROR,
                      "Update of device [%08X] stopped: not done within its deadline of %u s (--deadline sets "
                      "another)",
                      serial, deadlineSeconds);
    }
    // A device that runs another firmware than the one sent has said so; any other end says where it is left.
    if (pending == aErrCancel || limits.Expired() || stillInLoader ||
        (reached != Reached::kUntouched && pending != aErrVersion)) {
      _show_left_state(display, serial, reached);
    }
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(pending));
    return false;
  }

  if (birdPath.empty()) birdPath = std::to_string(build) + ".bird";
  if (!entry.IsValid()) {
    // The record belongs in the device's own entry, never in a file of the working directory.
    try {
      entry = store->AddDevice(serial);
    } catch (const std::runtime_error& e) {
      display.message(L::LEVEL_ERROR, "Failed to record the transfer for %08X: %s", serial, e.what());
    }
  }
  if (entry.IsValid()) {
    // The file is read again under its lock: what was written to it during the transfer (a download by
    // another process or thread) stays.
    const std::string stamp = KeyValueStore::TimeStamp();
    const aErr saved = entry.UpdateAttributes([&](KeyValueStore& attributes) {
      attributes.Add("LATEST_TRANSFER", birdPath);
      attributes.Add("LAST_TRANSFER_DATE", stamp);
    });
    if (saved != aErrNone) {
      display.message(L::LEVEL_ERROR, "Failed to record the transfer in %s (%s)", entry.attributes.Path().c_str(),
                      aError_GetErrorText(saved));
    }
  }
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  display.message(L::LEVEL_INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  if (installedBuild != nullptr) *installedBuild = file.GetBuild();
  return true;
}
