// The tool's side of the per-device locks between processes (devlib/common/aDeviceLock.h).
//
// Who takes which lock, and for how long:
//   -U              the device's serial number (through a router: the module's), from before it is
//                   connected until the device has rebooted and the result is known; with several
//                   devices, each device's in its own thread.
//   -U -t RECOVER   the serial port (or the i.MX boot ROM on USB), from the start; the recovery
//                   loader's serial number before it is started; the device's once the server named it.
//   -N              the serial port, and the recovery loader's serial number while it runs.
//   linkshare       the served device's, while it serves (in the device library).
// -D takes none: it only tests them, and lists a device whose lock another process holds as busy
// instead of connecting to it.
//
// A lock that cannot be made at all (no lock directory, no permission) is logged and the operation
// goes on without it: the locks keep operations apart, they are not a condition of working.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/UpdaterDisplayInterface.h"
#include "devlib/common/aDeviceLock.h"
#include "updater/Updater.h"

// The locks one operation holds, released together when it goes (in the reverse order of taking).
class DeviceLocks {
 public:
  // display: where a refusal is shown (null: nowhere); role: aDEVICELOCK_ROLE_...
  DeviceLocks(UpdaterDisplayInterface* display, const char* role);
  ~DeviceLocks();
  DeviceLocks(const DeviceLocks&) = delete;
  DeviceLocks& operator=(const DeviceLocks&) = delete;

  // Takes the device's lock unless this set holds it already. false when another process holds it,
  // after showing "Device [%08X] is being updated by process %d". Serial 0 names no device: true.
  bool TakeDevice(uint32_t serial);
  // Takes the lock of a recovery port: "USB" (the i.MX boot ROM on USB HID: one lock for all), or a
  // serial port (one lock per port, whatever path names it). false when another process holds it,
  // after showing "Port [%s] is being used by process %d". A path that names nothing has no lock.
  bool TakePort(const std::string& port);
  // Whether a Take was refused because another process holds the lock (the refusal was shown).
  bool Refused() const { return refused_; }

 private:
  // aErrBusy with the holder, or aErrNone (taken, or going on without it).
  aErr Take(const std::string& name, aDeviceLockHolder* holder);

  UpdaterDisplayInterface* display_;
  const char* role_;
  struct Held {
    std::string name;
    aDeviceLock* lock;
  };
  std::vector<Held> held_;
  bool refused_ = false;
};

// The holder of the device's lock when a process other than this one holds it, without taking it;
// nullopt when nobody else does (or it cannot be told).
std::optional<aDeviceLockHolder> _device_lock_holder(uint32_t serial);

// -D: a found device whose lock another process holds is marked busy (DeviceInfo::busy) and must not
// be connected. true when it is.
bool _device_busy(DeviceInfo& info);

// What a holder of that role is doing, for the -D list: "being updated", "being recovered", "being
// served" (a link-sharing server), else "in use".
const char* _busy_activity(const char* role);
