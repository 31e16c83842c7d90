/*
 * Turns a device the operating system refused into error lines that name the udev rule and the
 * groups to join. _serial_port_refused checks a named serial port with access() before any boot
 * loader is tried. _explain_refused_usb_devices asks the discovery layer how many USB devices
 * could not be opened. Both end in _explain_access_denied, which prints what was refused, then the
 * rule path, then the usermod commands.
 */
#include "app/AccessHint.h"

#include <unistd.h>

#include <cerrno>

#include "app/SafeText.h"
#include "app/UpdaterDisplayInterface.h"
#include "devlib/common/aDiscovery.h"

#ifndef UPDATER_UDEV_RULE_PATH
// A build can define UPDATER_UDEV_RULE_PATH to name its own installed rule in the message.
#define UPDATER_UDEV_RULE_PATH "/usr/lib/udev/rules.d/60-updater.rules"
#endif

const char* const kUdevRulePath = UPDATER_UDEV_RULE_PATH;

void _explain_access_denied(UpdaterDisplayInterface& display, const std::string& what) {
  using L = UpdaterDisplayInterface;
  display.message(L::LEVEL_ERROR, "Permission denied: %s", what.c_str());
  display.message(L::LEVEL_ERROR,
                  "Access to the devices is given to the plugdev group by the udev rule %s (installed with the "
                  "updater package).",
                  kUdevRulePath);
  display.message(L::LEVEL_ERROR,
                  "Add yourself to it (sudo usermod -aG plugdev $USER), log in again and plug the device in again; "
                  "a serial adapter's port usually belongs to the dialout group (sudo usermod -aG dialout $USER).");
}

bool _serial_port_refused(UpdaterDisplayInterface& display, const std::string& serialPort) {
  using L = UpdaterDisplayInterface;
  // An empty port or the literal "USB" means no serial port was named, so there is nothing to
  // check.
  if (serialPort.empty() || serialPort == "USB") return false;
  if (access(serialPort.c_str(), R_OK | W_OK) == 0) return false;
  if (errno == ENOENT || errno == ENOTDIR) {
    // Neither boot loader can answer on a port that is not there; trying both would only end in "no
    // response".
    display.message(L::LEVEL_ERROR,
                    "The serial port %s does not exist (a USB serial adapter shows as /dev/ttyUSB<n> or "
                    "/dev/ttyACM<n> once plugged in)",
                    SafeText(serialPort).c_str());
    return true;
  }
  // Errors other than a missing path or EACCES get no hint; false lets the caller try the port and
  // meet the error there.
  if (errno != EACCES) return false;
  _explain_access_denied(display, "cannot open the serial port " + SafeText(serialPort));
  return true;
}

void _explain_refused_usb_devices(UpdaterDisplayInterface& display, const char* consequence) {
  uint32_t refused = 0;
  // A failed count or a count of zero prints nothing, so this can follow any search
  // unconditionally.
  if (aDiscovery_CountRefusedUSB(&refused) != aErrNone || refused == 0) return;
  _explain_access_denied(display, std::to_string(refused) + " device(s) on USB could not be opened and " + consequence);
}
