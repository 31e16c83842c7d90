/*
 * Holds the inter-process locks of one updater operation and answers whether another process holds
 * a device's lock. TakeDevice and TakePort turn a serial number or a port into a lock name, and
 * the shared Take acquires it once per name; a busy lock is refused, shown with the holder's
 * process and remembered, while any other failure is logged and passed over. Destroying the set
 * releases its locks newest first. The free functions only test a device's lock, ignoring one this
 * process holds, and word a holder's role for the busy list.
 */
#include "updater/DeviceLock.h"

#include <unistd.h>

#include <cstring>

#include "app/Log.h"
#include "app/SafeText.h"

namespace {

using L = UpdaterDisplayInterface;

// The i.MX boot ROM is opened on USB by its vendor and product ids, whichever of them answers first:
// two recoveries over USB would meet at the same chip, so they share one lock.
constexpr char kImxUsbPort[] = "USB";
// Taken for the "USB" port in place of a name derived by aDeviceLock_PortName.
constexpr char kImxUsbLockName[] = "updater-port-imx-usb.lock";

}  // namespace

// role is kept as a pointer, not copied, so the caller's string must outlive this object.
DeviceLocks::DeviceLocks(UpdaterDisplayInterface* display, const char* role) : display_(display), role_(role) {}

DeviceLocks::~DeviceLocks() {
  for (auto held = held_.rbegin(); held != held_.rend(); ++held) aDeviceLock_Release(&held->lock);
}

aErr DeviceLocks::Take(const std::string& name, aDeviceLockHolder* holder) {
  // A name already held counts as taken, so taking the same device or port twice in one operation
  // never asks for the lock again.
  for (const Held& held : held_) {
    if (held.name == name) return aErrNone;
  }
  aDeviceLock* lock = nullptr;
  const aErr err = aDeviceLock_Acquire(nullptr, name.c_str(), role_, &lock, holder);
  // refused_ stays set for the object's life, and the holder filled by the acquire is left for the
  // caller to show.
  if (err == aErrBusy) {
    refused_ = true;
    return aErrBusy;
  }
  // Other failures are treated as success, so callers only ever see aErrNone or aErrBusy.
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Lock %s not taken [%d, %s]: going on without it\n", name.c_str(), static_cast<int>(err),
             aError_GetErrorText(err));
    return aErrNone;
  }
  // If push_back throws, the lock just acquired would belong to nobody; it is released before
  // rethrowing.
  try {
    held_.push_back(Held{name, lock});
  } catch (...) {
    aDeviceLock_Release(&lock);
    throw;
  }
  return aErrNone;
}

bool DeviceLocks::TakeDevice(uint32_t serial) {
  char name[aDEVICELOCK_NAME_SIZE];
  // A serial that yields no lock name has nothing to lock and does not stop the operation.
  if (aDeviceLock_SerialName(serial, name, sizeof name) != aErrNone) return true;
  aDeviceLockHolder holder{};
  if (Take(name, &holder) != aErrBusy) return true;
  if (display_ != nullptr) {
    display_->message(L::LEVEL_ERROR, "Device [%08X] is being updated by process %d", serial,
                      static_cast<int>(holder.pid));
  }
  return false;
}

bool DeviceLocks::TakePort(const std::string& port) {
  char name[aDEVICELOCK_NAME_SIZE];
  if (port == kImxUsbPort) {
    std::strcpy(name, kImxUsbLockName);
  } else if (const aErr err = aDeviceLock_PortName(port.c_str(), name, sizeof name); err != aErrNone) {
    // Nothing there to open either: the operation says so itself.
    Log::log(DEBUG_Updater, "No lock for port %s [%d, %s]\n", SafeText(port).c_str(), static_cast<int>(err),
             aError_GetErrorText(err));
    // Returning true lets the operation go on and report the missing port itself.
    return true;
  }
  aDeviceLockHolder holder{};
  if (Take(name, &holder) != aErrBusy) return true;
  if (display_ != nullptr) {
    display_->message(L::LEVEL_ERROR, "Port [%s] is being used by process %d", SafeText(port).c_str(),
                      static_cast<int>(holder.pid));
  }
  return false;
}

std::optional<aDeviceLockHolder> _device_lock_holder(uint32_t serial) {
  char name[aDEVICELOCK_NAME_SIZE];
  if (aDeviceLock_SerialName(serial, name, sizeof name) != aErrNone) return std::nullopt;
  aDeviceLockHolder holder{};
  // Only aErrBusy means another holder; aErrNone or any error yields no holder.
  const aErr err = aDeviceLock_Test(nullptr, name, &holder);
  if (err != aErrBusy) {
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Lock %s not tested [%d, %s]\n", name, static_cast<int>(err), aError_GetErrorText(err));
    }
    return std::nullopt;
  }
  // A lock of this process's own is no reason to keep this process away from the device.
  if (holder.pid == static_cast<int32_t>(getpid())) return std::nullopt;
  return holder;
}

bool _device_busy(DeviceInfo& info) {
  // Overwrites info.busy every time, leaving nullopt when nobody else holds the lock.
  info.busy = _device_lock_holder(info.spec.serialNumber);
  return info.busy.has_value();
}

const char* _busy_activity(const char* role) {
  // A missing role, like an unknown one, is shown as "in use".
  if (role == nullptr) return "in use";
  if (std::strcmp(role, aDEVICELOCK_ROLE_UPDATE) == 0) return "being updated";
  if (std::strcmp(role, aDEVICELOCK_ROLE_RECOVERY) == 0) return "being recovered";
  if (std::strcmp(role, aDEVICELOCK_ROLE_SERVE) == 0) return "being served";
  return "in use";
}
