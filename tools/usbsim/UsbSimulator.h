// usbsim: USB devices without hardware. A umockdev testbed holds emulated devices of the instrument
// family (vendor interface class 0xFF/0x88/0x10 with one bulk IN and one bulk OUT endpoint, an eight-digit
// hexadecimal serial string) whose usbdevfs ioctls are answered here, so an unmodified libusb in a process
// running under the umockdev preload library enumerates and talks to them. Bulk OUT data goes to each
// device's DeviceBackend; bulk IN transfers are filled from it.
#pragma once

#include "tools/sdpsim/SdpDevice.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devlib/common/aStreamUSB.h"
#include "tools/usbsim/DeviceBackend.h"

namespace usbsim {

// The vendor id the devices enumerate under unless a DeviceSpec says otherwise: the device library's.
constexpr uint16_t kDefaultVendorId = CV_USB_VENDOR_ID;

struct DeviceSpec {
  uint32_t serial = 0;  // required, non-zero; the serial string is "%08X"
  uint16_t vendorId = kDefaultVendorId;
  uint16_t productId = 0x0004;             // the device library takes the model from the low byte
  uint16_t maxPacket = 512;                // bulk endpoint size: 512 (high speed) or 8..64 (full speed)
  std::shared_ptr<DeviceBackend> backend;  // required
  // The serial-number string, when it is not to be "%08X" of serial (a device with a malformed one):
  // printable ASCII, at most 126 characters.
  std::string serialText;
};

struct DeviceStats {
  uint64_t outTransfers = 0;  // bulk OUT URBs completed successfully
  uint64_t outBytes = 0;
  uint64_t inTransfers = 0;  // bulk IN URBs completed with data
  uint64_t inBytes = 0;
  uint64_t controlTransfers = 0;
  uint64_t stalledTransfers = 0;  // URBs completed with a stall (-EPIPE)
  uint64_t failedTransfers = 0;   // URBs completed with an injected error
  uint64_t discards = 0;          // URBs cancelled by the host (DISCARDURB)
  uint64_t clearHalts = 0;
  uint64_t claims = 0;
  uint64_t releases = 0;
  uint64_t reaps = 0;              // URBs handed back to the host
  uint64_t emptyReaps = 0;         // reaps that found nothing: a host that polls in vain shows up here
  uint64_t endedByUnplug = 0;      // URBs still waiting when the device was unplugged, ended with -ENODEV
  uint64_t waitingIn = 0;          // now, not a total: bulk IN URBs waiting for the device's output
  std::vector<uint32_t> outSizes;  // sizes of the successful bulk OUT transfers, oldest first (last 4096)
};

class EmulatedDevice;
class HidSdpDevice;

class UsbSimulator {
 public:
  struct Options {
    bool verbose = false;  // log every ioctl to standard error
  };

  // Creates the testbed (and sets UMOCKDEV_DIR in this process's environment). Throws std::runtime_error.
  UsbSimulator();
  explicit UsbSimulator(Options options);
  ~UsbSimulator();
  UsbSimulator(const UsbSimulator&) = delete;
  UsbSimulator& operator=(const UsbSimulator&) = delete;

  // Adds a device and answers its ioctls from now on. Add every device before libusb is initialised in
  // the process under test. Returns the device node ("/dev/bus/usb/001/002"). Throws std::runtime_error
  // for an invalid spec (zero or duplicate serial, no backend) or a testbed failure.
  std::string AddDevice(DeviceSpec spec);

  // An i.MX boot ROM in serial download mode on USB HID (HidSdpDevice.h), as /dev/hidraw<n>. Add it before
  // hidapi is initialised in the process under test. The device lives as long as the simulator. productId:
  // another id than the boot ROM's (HidSdpDevice::kBootRomProductId).
  HidSdpDevice& AddHidSdp(const sdpsim::SdpConfig& config, uint16_t productId = 0x0130);

  const std::string& RootDir() const { return rootDir_; }
  // "NAME=value" entries a child process needs in its environment to see the testbed.
  std::vector<std::string> ChildEnvironment() const;

  // Faults. serial names an added device (std::invalid_argument otherwise).
  // The endpoint halts: pending and new transfers on it end with a stall until the host clears the halt.
  void Stall(uint32_t serial, uint8_t endpoint);
  // The next count transfers on the endpoint end with the error errnoValue (EPROTO: an I/O error).
  void FailTransfers(uint32_t serial, uint8_t endpoint, unsigned count, int errnoValue);
  // The device leaves the bus: transfers still waiting end with -ENODEV and are reaped as usual, later
  // requests on handles still open fail with ENODEV (libusb: LIBUSB_ERROR_NO_DEVICE, for both), and
  // enumeration no longer lists it.
  void Unplug(uint32_t serial);
  // An unplugged device comes back, as after a restart: same serial number, spec and backend (which is
  // Reset), a new device number. Returns the new device node. Throws std::invalid_argument when no
  // device of that serial number is unplugged.
  std::string Plug(uint32_t serial);
  // The device's link is cut and comes back at once: unplugged and plugged back (its backend Reset) in one step,
  // so no restart of its own is mixed into it. False (nothing done) when it is not plugged in or is leaving for a
  // restart, which drops the link anyway.
  bool Replug(uint32_t serial);

  // Counters of the device as it is now (since it was last plugged in), or as it was when unplugged.
  DeviceStats Stats(uint32_t serial) const;
  // Something changed in a backend from outside the USB requests (a restart begun by its owner): the backends
  // are looked at again at once.
  void Poke();

 private:
  EmulatedDevice& Find(uint32_t serial) const;
  // The callers of these hold impl_->mu.
  EmulatedDevice& FindGoneLocked(uint32_t serial) const;
  // Adds the device at the next device number.
  std::string AttachLocked(DeviceSpec spec, int port);
  void UnplugLocked(uint32_t serial);
  std::string PlugLocked(uint32_t serial);
  // Ticks each backend when its NextTickMs is due; woken early when a device received bytes. Unplugs a device
  // whose backend restarts (LinkDrops moved) and plugs it back when the backend is ready (LinkUp).
  void TickLoop();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string rootDir_;
};

// Whether this process runs with the umockdev preload library.
bool IsPreloaded();
// Makes the running program run under the preload library: when it is not loaded yet, re-executes
// /proc/self/exe with it added to LD_PRELOAD (and ASan's link-order check relaxed). Call first in main.
// Returns only when preloaded; exits with status 127 when the re-execution fails.
void EnsurePreloaded(char** argv);

}  // namespace usbsim
