// The one object through which the front end carries out every command. It knows the update
// server's URL, the store's root and the display; it keeps no store, server or device connection
// between calls: each operation opens what it needs and drops it before returning.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "app/UpdaterDisplayInterface.h"
#include "devlib/Module.h"
#include "devlib/common/aDeviceLock.h"
#include "devlib/common/aError.h"
#include "devlib/common/aLinkTarget.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/Recovery.h"
#include "updater/UpdateLimits.h"
#include "updater/UpdaterEntity.h"

class DeviceLocks;

// Build text -> version text, in byte order of the build texts.
using BuildList = std::map<std::string, std::string>;

// One device listed by -D: how to reach it and what it told about itself.
struct DeviceInfo {
  linkSpec spec{};              // serialNumber, moduleAddress, routerAddress, model, ipAddress are listed
  uint16_t networkAddress = 0;  // I2C bus address behind a router; 0 for USB and TCP/IP devices
  uint32_t build = 0;           // 0 when the read failed
  uint8_t versionMajor = 0;
  uint8_t versionMinor = 0;
  uint32_t versionPatch = 0;
  std::string modelName;
  std::string deviceName;
  uint32_t error = 0;  // aErr of the first failed read, 0 when all succeeded
  // Another process holds the device's lock (an update, a recovery, a link-sharing server): who. Such a
  // device is not connected, so nothing else is read.
  std::optional<aDeviceLockHolder> busy;
};

// How the scan of a router's network ended.
enum class RouterScan {
  kScanned,         // the router gave its network and every bus address was probed
  kRouterNotFound,  // no device with the router's serial number was discovered (nothing was shown)
  kRouterRefused,   // the router could not be connected or refused the route (the error was shown)
};

class Updater {
 public:
  Updater(std::string serverUrl, std::string storeDirectory, UpdaterDisplayInterface& display);

  void Set_UEIBytes_Load(bool load) { ueiBytesLoad = load; }
  // A request to stop that the updates heed (null: none): set by the front end's signal watcher.
  void Set_Stop(StopRequest* request) { stop = request; }
  // The time each device's update is given, in seconds (0: no limit); without it, the time follows the
  // file's size and the link (_update_deadline_seconds).
  void Set_Deadline(std::optional<uint32_t> seconds) { deadline = seconds; }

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
  // directory, downloaded first when missing (or unusable) and download is set. Only a file that
  // BirdFile::LoadVerified takes is returned. Throws std::runtime_error (BirdFileError for the file
  // itself) whose text is the reason for the user: the path and its fault, or the build that was never
  // downloaded and the -G command that gets it.
  BirdFile load_bird(const std::string& verb, const std::string& birdPath, uint32_t serial, uint32_t build,
                     bool download);
  // Downloads one build (the server's current one when buildText is empty) into the store. Only a
  // file that loads without a parsing mismatch, holds firmware (the default recovery image of
  // DEFAULT_RECOVERY_SERIAL: a loader block) and is the build asked for is stored. Returns the build stored, 0
  // when nothing was stored (a file of that name already there is left as it was).
  uint32_t Download_Firmware(uint32_t serial, std::string buildText, bool override, bool noCal);
  // The devices reachable by USB or TCP/IP (type INVALID: USB, then TCPIP), in the order they were
  // found, each read for its build, version, addresses and name. TCP/IP devices are read side by side,
  // each within bounds of its own (a connect 1 s, each answer 1 s): a device that does not answer costs
  // about a second, however many there are; USB devices one after another. One that could not be read
  // keeps its error.
  std::vector<DeviceInfo> Discover_Devices(linkType type);
  // The modules on the I2C network behind the router (type INVALID: the router's type is found first).
  // outcome, when given, tells an empty network from a scan that could not be made.
  std::vector<DeviceInfo> Discover_CVNetwork_Devices(uint32_t routerSerial, linkType type,
                                                     RouterScan* outcome = nullptr);
  // Puts a build (0: chosen from the server and the device's attributes) or the given BIRD file on a
  // running device, directly or through a router; true on success. installedBuild, when given, receives
  // the build the transferred file names (0 when it names none) after a success.
  bool Update_Firmware(uint32_t serial, uint32_t build, std::string birdPath, uint8_t moduleAddress,
                       uint32_t routerSerial, bool override, uint32_t* installedBuild = nullptr);

  // Recovery through the processor's ROM boot loader (Recovery.h). The chip's fingerprint: the LPC
  // boot loader is tried first, then the i.MX one (whose liveloader is reset afterwards when resetAfter
  // is set); true when a chip answered, with recoveryChip telling which.
  // locks: where the port's lock and the recovery loader's are held, for a caller that goes on with the
  // chip (null: held for this call only); a lock another process holds ends it (false, shown).
  bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, uint32_t serial,
                       const std::string& birdPath, uint32_t baudRate, bool resetAfter, DeviceLocks* locks = nullptr);
  // Puts the firmware back: the given file, or the build the server names for the chip's fingerprint
  // (build, when not 0, instead). true on success.
  bool Recover_Firmware(const std::string& serialPort, uint32_t build, uint32_t baudRate, uint32_t serial,
                        const std::string& birdPath, bool override);

  const std::string serverUrl;
  const std::string storeDirectory;
  UpdaterDisplayInterface& display;
  uint8_t recoveryChip = 0;
  bool ueiBytesLoad = false;
  StopRequest* stop = nullptr;
  std::optional<uint32_t> deadline;
  // When set, called right after an update could not connect to its device or router: the front end
  // adds what it knows of the cause (device nodes the system does not let this user open).
  std::function<void(UpdaterDisplayInterface&)> explainConnectFailure;
};

// A store on the directory, or null after showing why it could not be made.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storeDirectory,
                                                  const char* callerName);
// Whether the server lists the build for the device. Entries that are not decimal build numbers never
// match, so build 0 is never valid. When the list could not be had and reason is given, it says why.
bool _valid_build(uint32_t serial, uint32_t build, const std::string& serverUrl, std::string* reason = nullptr);

// The connection setting of every module the tool connects: links of its own (no link-sharing server),
// no fallback to another transport. A refusal is shown ("Failed to SET network configuration") and
// returned.
aErr _disableEther(Halvorix::Corvantis::Module& module, UpdaterDisplayInterface& display);

// A decimal build number from 1 to 4294967295, with nothing but blanks around it; nullopt otherwise.
std::optional<uint32_t> _strict_build_number(std::string_view text);

// The steps of a firmware update (-U), shared with recovery.
// A device that restarts (into its loader, or a recovery loader) is away for a moment: connect is tried for
// up to 15 s, every quarter of a second; a failed attempt's link is dropped before the next, which would otherwise reuse
// it. aErrNone once the module is connected, else the last attempt's code.
// With limits, a stop request ends the wait at once (aErrCancel) and so does the deadline (aErrTimeout).
aErr _await_device(Halvorix::Corvantis::Module& module,
                   const std::function<aErr(Halvorix::Corvantis::Module&)>& connect,
                   const UpdateLimits* limits = nullptr);
// The seconds an update of a file of this many bytes is given: given when set (0: no limit), else a fixed
// part for searches, connections and restarts and a part for each KiB at a rate far below any working link's.
uint32_t _update_deadline_seconds(uint64_t bytes, bool routed, std::optional<uint32_t> given);
// Whether the file fits the connected device: it holds blocks, a file built for one device names this
// serial number, and the device tells this serial number and a model the file names. Shows only the
// model mismatch; the caller shows "Birdfile failed validation". With override the checks after the
// first still run, and each one that fails is shown as one "Override: ..." line instead of failing.
bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& bird, Halvorix::Corvantis::Module& module,
                        uint32_t serial, bool override = false);
// What the loader step did: found the boot loader running already (nothing sent, no LOAD), or sent LOAD.
struct LoaderOutcome {
  bool alreadyRunning = false;
  bool started = false;
};
// The file's loader blocks through the upgrade entity, then LOAD. The first failure ends it and is
// returned; a time-out of LOAD counts as success (a started loader of some chips does not answer). A device
// whose boot loader answers INIT itself (an update was cut short after LOAD) gets nothing: its loader runs.
// With limits, a stop or the deadline ends it before a block or before LOAD (aErrCancel, aErrTimeout).
// mismatch, when given, receives the sums of the last block when its sum check is what failed; foreign the
// reply from another module that the failed exchange dropped, if one came.
aErr _transfer_loader(UpdaterDisplayInterface& display, Halvorix::Corvantis::Module& module, const BirdFile& bird,
                      const UpdateLimits* limits = nullptr, LoaderOutcome* outcome = nullptr,
                      std::optional<UpdaterEntity::SumMismatch>* mismatch = nullptr,
                      std::optional<UpdaterEntity::ForeignReply>* foreign = nullptr);
// The file's firmware blocks (five attempts each, each with its own PREPARE), then REBOOT.
// useUEIBytes: units as byte payloads when the device offers them (and pooled packets when offered).
// With limits, a stop ends it between units (aErrCancel) and the deadline before any request (aErrTimeout);
// rebootSent tells whether REBOOT went out; mismatch and foreign as for _transfer_loader.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Halvorix::Corvantis::Module& module, const BirdFile& bird,
                        bool viaRouter, bool useUEIBytes, const UpdateLimits* limits = nullptr,
                        bool* rebootSent = nullptr, std::optional<UpdaterEntity::SumMismatch>* mismatch = nullptr,
                        std::optional<UpdaterEntity::ForeignReply>* foreign = nullptr);
