// Several devices in one run (-U and -G with a -d list or -d all): which devices, grouped by the link
// each is reached over, and a runner that works on the groups side by side. Every device goes through
// the same operation as a single one (Update_Firmware, Download_Firmware), with an Updater and a
// display of its own; this file only chooses and schedules.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devlib/common/aLinkTarget.h"
#include "updater/Updater.h"

// No more than this many devices are worked on at once, whatever was asked.
constexpr unsigned kMaxParallelDevices = 32;

// What the command line chose.
struct DeviceSelection {
  std::vector<uint32_t> serials;  // a -d list, in the order given, without repeats
  bool all = false;               // -d all: every device discovery finds
  std::string model;              // -d all:<model>: only devices of this model name (any case)
  uint32_t routerSerial = 0;      // -r: the router whose network is searched too
  linkType type = INVALID;        // -t: for "all", only this transport; INVALID: USB, then TCP/IP
};

// One device to work on and how it is reached.
struct DeviceTarget {
  uint32_t serial = 0;
  uint32_t routerSerial = 0;   // 0: reached directly (USB, then TCP/IP)
  uint8_t moduleAddress = 0;   // behind the router: the bus address the scan found it at
  uint32_t buildBefore = 0;    // the build the device reported while being chosen; 0 when not read
  std::string modelName;       // as -D shows it; empty when not read
};

// Devices that share a link: worked on one after another, on one thread. A device reached directly
// is a group of its own; the modules behind the router form one group (the router itself, when it is
// chosen, comes last in it: restarting it would cut off its modules).
struct LinkGroup {
  std::vector<DeviceTarget> devices;
};

// The groups for the selection. "all": the devices Discover_Devices finds (USB, then TCP/IP, or the
// -t transport), and with a router the modules on its network; the router itself is then left out.
// A list: with a router its network is scanned once, and a listed device found there is reached
// through it; every other listed device directly. Devices keep the order they were found or given in.
// routerFound, when given, is false when a router was named and could not be scanned.
std::vector<LinkGroup> _plan_device_groups(Updater& updater, const DeviceSelection& selection,
                                           bool* routerFound = nullptr);

// How many groups are worked on at once: the limit asked for (0: as many as there are groups), never
// more than kMaxParallelDevices nor the number of groups, at least 1.
unsigned _parallel_count(size_t groups, unsigned limit);

// Works on every device of the groups: _parallel_count threads, each taking the next group not yet
// taken and calling work for its devices in order. Returns when every device is done. work must not
// throw.
void _run_device_groups(const std::vector<LinkGroup>& groups, unsigned limit,
                        const std::function<void(const DeviceTarget&)>& work);

// The firmware build a directly reached device reports now (connected and released here); 0 when it
// cannot be reached or does not answer.
uint32_t _read_device_build(UpdaterDisplayInterface& display, uint32_t serial);
