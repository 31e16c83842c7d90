// The steps of device discovery (-D) and of the scan of a router's I2C network: the discovery
// callbacks and the reads that fill a DeviceInfo from a connected module.
#pragma once

#include <cstdint>
#include <vector>

#include "devlib/Module.h"
#include "devlib/common/aError.h"
#include "devlib/common/aLinkTarget.h"
#include "updater/Updater.h"

// Discovery callback (aDiscoveryModuleFoundProc) whose data is a std::vector<DeviceInfo>: appends a
// record holding a copy of the spec, counts it as a match and goes on.
bool _discovered_device(const linkSpec* spec, bool* found, void* list);

// What _discovered_link looks for and what it found.
struct LinkTypeSearch {
  uint32_t serial = 0;
  linkType found = INVALID;
};

// Discovery callback whose data is a LinkTypeSearch: every spec counts as a match; the one with the
// wanted serial number stores its type and ends the enumeration.
bool _discovered_link(const linkSpec* spec, bool* found, void* search);

// The transport over which the device with that serial number answers: USB first, then TCPIP;
// INVALID when neither finds it.
linkType _discover_link_type(uint32_t serial);

// The module's firmware build from the module-information exchange; 0 on any failure.
uint32_t _get_build_number(Halvorix::Corvantis::Module& module);

// Reads the firmware version into the version fields, then the module's own address and its
// router's into spec.moduleAddress and spec.routerAddress. Returns the first failure; the fields
// read before it keep their values.
aErr _get_version(Halvorix::Corvantis::Module& module, DeviceInfo& info);

// Reads the name stored in the device (system option 32) into deviceName: exactly the bytes it sent,
// up to the first kDeviceNameSize of them (a longer name is no failure). On failure deviceName stays
// empty.
constexpr size_t kDeviceNameSize = 32;
aErr _get_device_name(Halvorix::Corvantis::Module& module, DeviceInfo& info);
