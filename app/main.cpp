// The updater's entry point: scan the command line, ensure the store root, then run the command
// branches in their fixed order.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/AccessHint.h"
#include "app/CLI_Display.h"
#include "app/JsonReport.h"
#include "app/Log.h"
#include "app/ManyCommands.h"
#include "app/Parameters.h"
#include "app/Printers.h"
#include "app/StopSignals.h"
#include "app/StoreCommands.h"
#include "app/Usage.h"
#include "devlib/common/aDirectory.h"
#include "store/BuildPath.h"
#include "updater/DeviceLock.h"
#include "updater/Updater.h"

#if defined(__SANITIZE_THREAD__)
// libusb is not built with ThreadSanitizer: a transfer the writing thread made is completed and freed
// under libusb's own locks by whichever thread handles its events, which the sanitizer cannot see. Its
// accesses are left out of the reports; the program's own are still checked. libudev, used by libusb's
// hotplug thread and by device enumeration at the same time, fills a process-wide random pool of its
// own; ZeroMQ (link sharing) moves messages between its threads through its own lock-free pipes and
// eventfd signals. Neither is visible to the sanitizer.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libusb-1.0.so.0\n"
         "called_from_lib:libudev.so.1\n"
         "called_from_lib:libzmq.so.5\n"
         "race:libzmq.so.5\n";
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// The tests run the program under the USB emulation's preload library, which keeps a record for every
// emulated device node a process opens in a table without a lock: when several threads open device
// nodes at once (-U for several devices) it can lose one of its own records. What the library itself
// allocated is left out of the leak report; everything of the program is still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libumockdev-preload.so.0\n";
}
#endif

namespace {

using L = UpdaterDisplayInterface;

constexpr size_t kHomeDirectorySize = 2048;

// The store root: <home>/.halvorix/updater unless -i names the directory that holds "updater".
// Returns false (after reporting) when it cannot be had.
bool _ensure_store_root(UpdaterDisplayInterface& display, Parameters& params) {
  if (params.directory.empty()) {
    char home[kHomeDirectorySize];
    aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", static_cast<int>(err));
      return false;
    }
    params.directory = BuildPath(home, ".halvorix");
  }
  params.directory = BuildPath(params.directory, "updater");
  if (aDirectory_Ensure(params.directory.c_str(), 0755) != aErrNone) {
    display.message(L::LEVEL_ERROR, "Could not find updater directory at %s", params.directory.c_str());
    return false;
  }
  return true;
}

// -G: download a build; on success the following -U uses exactly that build.
int _get_build_branch(UpdaterDisplayInterface& display, Updater& updater, Parameters& params) {
  if (params.serialNumber == 0) {
    display.message(L::LEVEL_ERROR, "-G must specify a specific device via -d");
    display.message(L::LEVEL_ERROR, "--help for usage information");
    return 1;
  }
  display.message(L::LEVEL_INFO, "Retrieving firmware for device with serial number %08X", params.serialNumber);
  if (params.build.empty()) {
    display.message(L::LEVEL_INFO, "No build specified");
    display.message(L::LEVEL_INFO, "Using Latest build");
  } else {
    display.message(L::LEVEL_INFO, "Retrieving firmware build %s", params.build.c_str());
  }
  uint32_t build = updater.Download_Firmware(params.serialNumber, params.build, params.override, false);
  if (build == 0) return 1;
  params.build = std::to_string(build);
  return 0;
}

// -D: the devices reachable over one transport (-t; USB when not given), or with -r the modules on the
// I2C network behind that router. A search that ran exits 0 whatever it found; a router that was not
// found, could not be connected or refused its network is a failure (its list is printed empty all the
// same).
int _discover_branch(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params, JsonReport* report) {
  linkType type = INVALID;
  if (params.transportGiven && params.transport != TRANSPORT_RECOVER) type = static_cast<linkType>(params.transport);
  if (params.routerSerialNumber != 0) {
    display.message(L::LEVEL_INFO, "Searching for Corvantis Network devices connected to %08X",
                    params.routerSerialNumber);
    RouterScan outcome = RouterScan::kScanned;
    std::vector<DeviceInfo> modules = updater.Discover_CVNetwork_Devices(params.routerSerialNumber, type, &outcome);
    if (outcome == RouterScan::kRouterNotFound) {
      display.message(L::LEVEL_ERROR, "Router [%08X] not found", params.routerSerialNumber);
    }
    _display_device_list(display, modules, type);
    if (type != TCPIP) _explain_refused_usb_devices(display);
    if (report != nullptr) report->Devices(modules, type, params.routerSerialNumber);
    return outcome == RouterScan::kScanned ? 0 : 1;
  }
  if (type == INVALID) type = USB;
  display.message(L::LEVEL_INFO, "Searching for Corvantis devices");
  std::vector<DeviceInfo> devices = updater.Discover_Devices(type);
  _display_device_list(display, devices, type);
  if (type == USB) _explain_refused_usb_devices(display);
  if (report != nullptr) report->Devices(devices, type, 0);
  return 0;
}

// -U: put a build (chosen when -b is not a build number), or the file of -f, on the device of -d, directly
// or through the router of -r. Exit status 0 only when the device received and rebooted into it.
int _update_branch(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params) {
  const uint32_t build = _strict_build_number(params.build).value_or(0);
  updater.Set_UEIBytes_Load(params.ueiBytesLoad);
  if (params.serialNumber == 0) {
    display.message(L::LEVEL_ERROR, "Must specify the specific device to be updated");
    return 1;
  }
  StopArmed armed(updater.stop);
  return updater.Update_Firmware(params.serialNumber, build, params.birdFile, 0, params.routerSerialNumber,
                                 params.override)
             ? 0
             : 1;
}

// -N: the fingerprint of the chip waiting in its ROM boot loader on the serial port (-s; "USB" for an
// i.MX chip on USB HID). Sets the pending status; the run goes on.
int _fingerprint_branch(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params,
                        JsonReport* report) {
  if (_serial_port_refused(display, params.serialPort)) return 1;
  Fingerprint fingerprint;
  DeviceLocks locks(&display, aDEVICELOCK_ROLE_RECOVERY);
  if (!updater.Get_Fingerprint(fingerprint, params.serialPort, DEFAULT_RECOVERY_SERIAL, params.birdFile,
                               params.baudRate, true, &locks)) {
    if (!locks.Refused()) display.message(L::LEVEL_ERROR, "Got no response from chip");
    return 1;
  }
  _display_fingerprint(display, fingerprint);
  if (report != nullptr) report->FingerprintWords(fingerprint);
  return 0;
}

// -U -t RECOVER: the firmware put back through the processor's ROM boot loader. No serial number is
// needed: the server names the device by the chip's fingerprint.
int _recover_branch(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params) {
  if (_serial_port_refused(display, params.serialPort)) return 1;
  const uint32_t build = _strict_build_number(params.build).value_or(0);
  updater.Set_UEIBytes_Load(params.ueiBytesLoad);
  return updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber, params.birdFile,
                                  params.override)
             ? 0
             : 1;
}

// Runs the command branches in their fixed order. -N and -G set the pending status and go on; of
// -D, -U, -B, -L, -J, -C and -I only the first given runs, and its status ends the run. A failure
// never ends in status 0.
// With a report (--json), the results are also gathered there.
int _run_commands(UpdaterDisplayInterface& display, Updater& updater, Parameters& params, JsonReport* report) {
  int pending = 0;
  const CommandsClass& cmd = params.commands;
  auto needSerial = [&](const char* error) {
    display.message(L::LEVEL_ERROR, "%s", error);
    _display_usage(false, false);
    return 1;
  };
  if (cmd.IsSet(CMD_FINGERPRINT)) {
    // -N without a port is a wrong command line, not a chip that did not answer: nothing else runs.
    if (params.serialPort.empty()) {
      display.message(L::LEVEL_ERROR, "Must specify the serial port used for connecting");
      return 1;
    }
    pending = _fingerprint_branch(display, updater, params, report);
  }
  // -d with a list or "all": -G and -U work on each of the devices (chosen once, for both).
  SeveralDevices several(display, updater, params);
  if (cmd.IsSet(CMD_GET_BUILD)) {
    pending = _several_devices(params) ? several.Download() : _get_build_branch(display, updater, params);
  }
  if (cmd.IsSet(CMD_DISCOVER)) {
    return _discover_branch(display, updater, params, report);
  } else if (cmd.IsSet(CMD_UPDATE)) {
    if (params.transportGiven && params.transport == TRANSPORT_RECOVER)
      return _recover_branch(display, updater, params);
    if (_several_devices(params)) {
      StopArmed armed(updater.stop);
      return several.Update();
    }
    return _update_branch(display, updater, params);
  } else if (cmd.IsSet(CMD_LIST_BUILDS)) {
    if (params.serialNumber == 0) return needSerial("Error must supply a serial number for the List Builds command");
    // A server that could not be asked, or whose reply was unusable, is a failure: no list is
    // printed, so "no builds" and "server down" never look alike.
    bool answered = false;
    BuildList builds = updater.Get_BuildList(params.serialNumber, &answered);
    if (!answered) return 1;
    _display_builds(display, builds, params.serialNumber);
    if (report != nullptr) report->Builds(builds, params.serialNumber, "server");
    return 0;
  } else if (cmd.IsSet(CMD_LIST_LOCAL_BUILDS)) {
    if (params.serialNumber == 0) {
      return needSerial("Error must supply a serial number for the List Local Builds command");
    }
    BuildList builds = updater.Get_BuildListLocal(params.serialNumber);
    _display_builds(display, builds, params.serialNumber);
    if (report != nullptr) report->Builds(builds, params.serialNumber, "local");
    return 0;
  } else if (cmd.IsSet(CMD_JWT)) {
    if (params.serialNumber == 0) return needSerial("Error must supply a serial number for the Get JWT command");
    std::string token = updater.Get_JWT(params.serialNumber);
    if (token.empty()) return 1;  // the failure has been shown
    _display_jwt(display, token);
    if (report != nullptr) report->Jwt(params.serialNumber, token);
    return 0;
  } else if (cmd.IsSet(CMD_CHECK)) {
    return _check_bird_file(display, params.birdFile, report != nullptr ? &report->Member("check") : nullptr);
  } else if (cmd.IsSet(CMD_INFO)) {
    return _display_store_info(display, params.directory, params.serialNumber, params.serialNumber != 0,
                               report != nullptr ? &report->Member("store") : nullptr);
  }
  return pending;
}

// --json: the document goes out only after a run that succeeded, whole, so standard output never holds a
// partial one; a document that cannot be written fails the run.
int _write_json_report(UpdaterDisplayInterface& display, const Parameters& params, const JsonReport& report,
                       int status) {
  if (!params.json || status != 0) return status;
  if (report.Write(stdout)) return 0;
  display.message(L::LEVEL_ERROR, "Could not write the JSON document to standard output");
  return 1;
}

int _updater_main(int argc, const char* const* argv) {
  // Before any thread exists (the link threads, the download's worker): every thread inherits the mask.
  StopSignals::Block();
  Parameters params;
  CLI_Display display;
  Log::SetOutput(stderr);

  const int scanned = _get_params(display, argc, argv, params);
  if (params.json) display.InformationToStandardError();
  if (scanned != 0) {
    _display_app_version(display);
    _display_copyright(display);
    _display_usage(false, false);
    _release_params(params);
    return 1;
  }
  _display_app_version(display);
  if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(CMD_ANY_MASK)) {
    _display_copyright(display);
    _display_usage(params.logMaskGiven, params.helpRequested);
    _release_params(params);
    return 0;
  }
  if (!_ensure_store_root(display, params)) {
    _release_params(params);
    return 1;
  }
  int status;
  JsonReport report;
  {
    // Destroyed before the parameters on every path.
    Updater updater(params.serverUrl, params.directory, display);
    StopRequest stop;
    StopSignals signals(stop);
    updater.Set_Stop(&stop);
    updater.Set_Deadline(params.deadlineSeconds);
    updater.explainConnectFailure = [](UpdaterDisplayInterface& shown) {
      _explain_refused_usb_devices(shown, "may include the device asked for");
    };
    status = _run_commands(display, updater, params, params.json ? &report : nullptr);
  }
  status = _write_json_report(display, params, report, status);
  _release_params(params);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return _updater_main(argc, argv);
  } catch (const std::exception& e) {
    // The layers below report through return values; this only guards the exit status.
    fprintf(stderr, "Updater: unexpected error: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "Updater: unexpected error\n");
  }
  return 1;
}
