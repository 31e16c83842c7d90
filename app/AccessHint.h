// What to do when the operating system refuses the tool a device: the installed udev rule and the plugdev
// group, rather than a bare "permission denied".
#pragma once

#include <string>

class UpdaterDisplayInterface;

// The udev rule's installed path (a build for another prefix names its own).
extern const char* const kUdevRulePath;

// Error lines: what was refused, then the udev rule and the plugdev group.
void _explain_access_denied(UpdaterDisplayInterface& display, const std::string& what);

// -N and -U -t RECOVER: a serial port (not "USB") that does not exist, or that exists but may not be
// opened for reading and writing, is explained, and true returned; false when the port can be tried.
bool _serial_port_refused(UpdaterDisplayInterface& display, const std::string& serialPort);

// -D and -U over USB: when devices of the family are on the bus but may not be opened (a search does
// not find them), says so and what to do. consequence ends the first line ("are not listed").
void _explain_refused_usb_devices(UpdaterDisplayInterface& display, const char* consequence = "are not listed");
