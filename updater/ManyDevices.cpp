/*
 * Turns a DeviceSelection into link groups and runs work over them. _plan_device_groups scans the
 * router's network once, filters the discovery results or the given list, drops repeated serial
 * numbers and groups the targets by link, with all routed modules in one group placed after the
 * direct ones. _run_device_groups gives each group to one worker of _run_side_by_side, sized by
 * _parallel_count.
 */
#include "updater/ManyDevices.h"

#include <algorithm>
#include <cctype>

#include "devlib/Module.h"
#include "devlib/common/aDefs.h"
#include "updater/DeviceLock.h"
#include "updater/Discover.h"
#include "updater/SideBySide.h"

using Halvorix::Corvantis::Module;

namespace {

// Two names are equal only at the same length, and then byte by byte after tolower, so "abc"
// matches "ABC". The cast to unsigned char keeps bytes above 127 valid input for tolower.
bool SameModelName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A nonzero routerSerial marks a routed target. Only then is the scanned network address kept,
// narrowed to eight bits; a direct target gets address 0.
DeviceTarget TargetOf(const DeviceInfo& info, uint32_t routerSerial) {
  DeviceTarget target;
  target.serial = info.spec.serialNumber;
  target.routerSerial = routerSerial;
  target.moduleAddress = routerSerial != 0 ? static_cast<uint8_t>(info.networkAddress) : 0;
  target.buildBefore = info.build;
  target.modelName = aDefs_GetModelName(info.spec.model);
  return target;
}

}  // namespace

std::vector<LinkGroup> _plan_device_groups(Updater& updater, const DeviceSelection& selection, bool* routerFound) {
  // Starts true, so it becomes false only when a router was named and its scan ended in an outcome
  // other than kScanned.
  if (routerFound != nullptr) *routerFound = true;
  std::vector<DeviceInfo> behindRouter;
  if (selection.routerSerial != 0) {
    RouterScan outcome = RouterScan::kScanned;
    behindRouter = updater.Discover_CVNetwork_Devices(selection.routerSerial, INVALID, &outcome);
    if (outcome != RouterScan::kScanned && routerFound != nullptr) *routerFound = false;
  }
  std::vector<LinkGroup> groups;
  LinkGroup routed;
  std::vector<uint32_t> taken;
  // Skips a serial number already taken, so a device seen both directly and behind the router is
  // worked on once, through the route found first. Each direct target opens a group of its own;
  // routed targets collect in routed.
  auto add = [&](const DeviceTarget& target) {
    if (std::find(taken.begin(), taken.end(), target.serial) != taken.end()) return;  // found twice
    taken.push_back(target.serial);
    if (target.routerSerial != 0) {
      routed.devices.push_back(target);
    } else {
      groups.push_back(LinkGroup{{target}});
    }
  };

  if (selection.all) {
    const auto wanted = [&](const std::string& modelName) {
      return selection.model.empty() || SameModelName(modelName, selection.model);
    };
    for (const DeviceInfo& info : updater.Discover_Devices(selection.type)) {
      if (info.spec.serialNumber == 0 || info.spec.serialNumber == selection.routerSerial) continue;
      DeviceTarget target = TargetOf(info, 0);
      if (wanted(target.modelName)) add(target);
    }
    for (const DeviceInfo& info : behindRouter) {
      DeviceTarget target = TargetOf(info, selection.routerSerial);
      // Routed records need a nonzero network address as well as a serial number.
      if (info.spec.serialNumber != 0 && info.networkAddress != 0 && wanted(target.modelName)) add(target);
    }
  } else {
    bool routerListed = false;
    for (uint32_t serial : selection.serials) {
      if (serial == selection.routerSerial) {
        routerListed = true;
        continue;
      }
      // The last record of a serial number counts, as for a single device behind a router.
      const DeviceInfo* found = nullptr;
      for (const DeviceInfo& info : behindRouter) {
        if (info.spec.serialNumber == serial && info.networkAddress != 0) found = &info;
      }
      if (found != nullptr) {
        add(TargetOf(*found, selection.routerSerial));
      } else {
        // Not found on the router's network, so it is reached directly, with no build or model
        // name read yet.
        DeviceTarget target;
        target.serial = serial;
        add(target);
      }
    }
    if (routerListed) {
      // Restarting the router cuts off its modules: it goes after them, on the same thread.
      DeviceTarget router;
      router.serial = selection.routerSerial;
      router.routerSerial = 0;
      // Placed without add, which would give this direct target a group of its own; the router
      // must instead share the routed group's thread.
      taken.push_back(router.serial);
      if (routed.devices.empty()) {
        groups.push_back(LinkGroup{{router}});
      } else {
        routed.devices.push_back(router);
      }
    }
  }
  // The routed group goes last, after every direct group.
  if (!routed.devices.empty()) groups.push_back(std::move(routed));
  return groups;
}

unsigned _parallel_count(size_t groups, unsigned limit) {
  // For example, 5 groups with limit 0 give 5 and with limit 3 give 3; 40 groups with limit 0 give
  // 32; 0 groups still give 1.
  size_t count = limit == 0 ? groups : std::min<size_t>(limit, groups);
  count = std::min<size_t>(count, kMaxParallelDevices);
  return static_cast<unsigned>(std::max<size_t>(count, 1));
}

void _run_device_groups(const std::vector<LinkGroup>& groups, unsigned limit,
                        const std::function<void(const DeviceTarget&)>& work) {
  // Each device's work ends within the bounds of its own waits (connection, transfer, restart).
  _run_side_by_side(groups.size(), _parallel_count(groups.size(), limit), [&](size_t index) {
    for (const DeviceTarget& target : groups[index].devices) work(target);
  });
}

uint32_t _read_device_build(UpdaterDisplayInterface& display, uint32_t serial) {
  // The read connects: never to a device another process holds (its update then says which process).
  DeviceLocks locks(nullptr, aDEVICELOCK_ROLE_UPDATE);
  if (!locks.TakeDevice(serial)) return 0;
  Module module(0, 0);
  if (_disableEther(module, display) != aErrNone) return 0;
  aErr err = module.connect(USB, serial);
  // TCP/IP is tried only when USB reports aErrNotFound; any other USB error makes the read return
  // 0.
  if (err == aErrNotFound) err = module.connect(TCPIP, serial);
  const uint32_t build = err == aErrNone ? _get_build_number(module) : 0;
  module.disconnect();
  return build;
}
