// Discovery's seam between the portable part (aDiscovery.cpp) and the platform's scans of the USB
// bus and the network (devlib/unix).
#pragma once

#include <cstdint>

#include "devlib/common/aDiscovery.h"

// One enumeration in progress: the caller's callback and data, and what came of its calls.
struct aDiscoveryTally {
  aDiscoveryModuleFoundProc callback;
  void* data;
  uint32_t matches;  // calls that set their found flag
  bool stopped;      // the callback asked to stop
};

// Hands one spec to the callback, as a copy whose serial port name is terminated within its 100
// bytes (the callback may treat it as text whatever the spec's source). Counts a match when the
// callback sets its found flag. Returns whether to go on: false once the callback asked to stop.
bool aDiscovery_Report(aDiscoveryTally* tally, const linkSpec* spec);

// The platform's scans: each reports every device it finds through aDiscovery_Report and stops
// as soon as that returns false.
void aDiscovery_ScanUSB(aDiscoveryTally* tally);
void aDiscovery_ScanTCPIP(aDiscoveryTally* tally);
// The search for link-sharing servers: loopback multicast when networkInterface (network order)
// is 0 or 127.0.0.1 or the host has no interface, else CZMQ beacons on that interface.
void aDiscovery_SearchVelnet(aDiscoveryTally* tally, uint32_t networkInterface);
