// Firmware update over a device link (-U): choose the build, load and patch the BIRD file, connect to
// the device (USB, then TCP/IP, or through a router), check the file against it, transfer the loader,
// reconnect when starting the loader restarted the device, transfer the firmware, reboot, record.
#include <cinttypes>
#include <exception>
#include <stdexcept>

#include "app/Log.h"
#include "app/SafeText.h"
#include "devlib/SystemClass.h"
#include "devlib/common/aDefs.h"
#include "devlib/common/aThread.h"
#include "server/UpdateServerRequest.h"
#include "updater/DeviceLock.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"

using Halvorix::Corvantis::Module;
using Halvorix::Corvantis::SystemClass;

namespace {

using L = UpdaterDisplayInterface;

constexpr int kFirmwareAttempts = 5;
// After LOAD the device restarts into its loader: it is searched for this often, this far apart.
constexpr int kReconnectAttempts = 15;
constexpr uint32_t kReconnectDelayMs = 1000;
// A direct device drops its link shortly after answering LOAD (USB: once the host read the reply,
// within 1 s). The link is watched this long before it is taken as one that stays up.
constexpr uint64_t kLoaderRestartWaitMs = 5000;
// Route-to-me values of the router's system entity.
constexpr uint8_t kTakeNetwork = 1;
constexpr uint8_t kReleaseNetwork = 0;

// Connects over USB, then over TCP/IP when USB does not find the device.
aErr _connect_direct(Module& module, uint32_t serial) {
  aErr err = module.connect(USB, serial);
  if (err == aErrNotFound) err = module.connect(TCPIP, serial);
  return err;
}

// Waits (bounded) for a direct device's link to drop after LOAD; true when it dropped.
bool _await_link_drop(Module& module, uint64_t timeoutMs) {
  if (module.awaitNotConnected(timeoutMs)) return true;
  Log::log(DEBUG_Updater, "The link stayed up for %" PRIu64 " ms after the loader started\n", timeoutMs);
  return false;
}

}  // namespace

aErr _await_device(Module& module, const std::function<aErr(Module&)>& connect) {
  aErr err = aErrNotFound;
  for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    err = connect(module);
    if (err == aErrNone && module.isConnected()) return aErrNone;
    if (err == aErrNone) err = aErrConnection;
    module.disconnect();
    Log::log(DEBUG_Updater, "Reconnect attempt %d of %d failed [%d]\n", attempt, kReconnectAttempts,
             static_cast<int>(err));
    if (attempt < kReconnectAttempts) aTime_MSSleep(kReconnectDelayMs);
  }
  return err;
}

bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& bird, Module& module, uint32_t serial) {
  if (bird.blockCount == 0) return false;
  if (!bird.hasSerialOffsets && !bird.ValidateSerialNumber(serial)) return false;
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  uint32_t deviceSerial = 0;
  aErr err = system.init(&module, 0);
  if (err == aErrNone) err = system.getSerialNumber(&deviceSerial);
  if (err != aErrNone || deviceSerial != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", static_cast<int>(err));
    return false;
  }
  uint8_t model = 0;
  err = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (!bird.ValidateModel(name)) {
    display.message(L::LEVEL_ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name,
                    static_cast<int>(err));
    return false;
  }
  return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird) {
  UpdaterEntity entity;
  aErr err = entity.init(&module, 0, true, false);
  if (err == aErrNone) err = entity.LoaderInit();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(err), aError_GetErrorText(err));
    return err;
  }
  display.message(L::LEVEL_INFO, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BLOCK_LOADER);
  const int count = static_cast<int>(blocks.size());
  display.display_progress(true);
  int number = 1;
  uint64_t total = 0;
  for (const BirdBlock& block : blocks) {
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
  if (err == aErrNone) {
    display.message(L::LEVEL_INFO, "Starting Load on Device");
    err = entity.LoaderStart();
    if (err == aErrTimeout) {
      Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
      err = aErrNone;
    } else if (err != aErrNone) {
      display.message(L::LEVEL_ERROR, "Error starting loader [%d, %s]", static_cast<int>(err),
                      aError_GetErrorText(err));
    }
  }
  return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird, bool viaRouter,
                        bool useUEIBytes) {
  UpdaterEntity entity;
  aErr err = entity.init(&module, 0, true, viaRouter);
  if (err != aErrNone) return err;
  if (useUEIBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.path.c_str());
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BLOCK_FIRMWARE);
  const unsigned count = static_cast<unsigned>(blocks.size());
  unsigned number = 1;
  uint64_t total = 0;
  for (const BirdBlock& block : blocks) {
    for (int attempt = 0; attempt < kFirmwareAttempts; ++attempt) {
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
      if (err == aErrNone) break;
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
  if (err == aErrNone) err = entity.LoaderReboot(display);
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
      return false;
    }
  }

  BirdFile file;
  try {
    file = load_bird("Updating", birdPath, serial, build, false);
  } catch (const std::runtime_error&) {
    display.message(L::LEVEL_ERROR, "Failed to load bird file");
    return false;
  }
  // A file without firmware would leave the device in its loader with nothing to run.
  if (file.FindBlocks(BLOCK_FIRMWARE).empty()) {
    Log::log(DEBUG_Updater, "The bird file holds no firmware block\n");
    display.message(L::LEVEL_ERROR, "Failed to load bird file");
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

  Module module(moduleAddress, 0);
  std::unique_ptr<Module> router;  // the router's link is shared by the module; kept for route-to-me
  SystemClass routerSystem;
  bool networkTaken = false;
  aErr pending = _disableEther(module, display);
  if (pending == aErrNone && routerSerial == 0) {
    pending = _connect_direct(module, serial);
    if (pending != aErrNone) display.message(L::LEVEL_ERROR, "Failed to connect to module [%08X]", serial);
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

  if (pending == aErrNone && !override) {
    if (!_validate_birdfile(display, file, module, serial)) {
      display.message(L::LEVEL_ERROR, "Birdfile failed validation");
      return false;
    }
  }
  // The transport to search again when the device restarts into its loader.
  linkType direct = USB;
  linkSpec spec{};
  if (pending == aErrNone && module.getLinkSpecifier(&spec) == aErrNone && spec.type == TCPIP) direct = TCPIP;

  if (pending == aErrNone) {
    pending = _transfer_loader(display, module, file);
    if (pending != aErrNone) {
      display.message(L::LEVEL_ERROR, "Loader transfer to device [%08X] failed [%d, %s]", serial,
                      static_cast<int>(pending), aError_GetErrorText(pending));
    }
  }
  if (pending == aErrNone && routerSerial == 0) _await_link_drop(module, kLoaderRestartWaitMs);
  if (pending == aErrNone && !module.isConnected()) {
    module.disconnect();
    _await_device(module,
                  [&](Module& m) { return routerSerial == 0 ? m.discoverAndConnect(direct, serial) : m.reconnect(); });
    if (!module.isConnected()) {
      display.message(L::LEVEL_ERROR, "Device [%08X] did not come back after its loader started", serial);
      pending = aErrConnection;
    }
  }
  if (pending == aErrNone) {
    pending = _transfer_firmware(display, module, file, routerSerial != 0, ueiBytesLoad);
    if (pending != aErrNone) {
      display.message(L::LEVEL_ERROR, "Firmware transfer to device [%08X] failed [%d, %s]", serial,
                      static_cast<int>(pending), aError_GetErrorText(pending));
    }
  }
  if (pending != aErrNone) {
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
