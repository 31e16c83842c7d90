// What stands behind the vendor interface of one emulated USB device: a byte-stream device model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace usbsim {

// The device side of the bulk pipes. Bulk OUT payloads go in with Receive; bulk IN transfers are filled
// from TakeOutput. Implementations are thread-safe: Receive and Reset run on the testbed's worker thread,
// Tick on the simulator's tick thread, TakeOutput on either.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  virtual void Receive(const uint8_t* data, size_t length) = 0;
  // Removes and returns up to max bytes of pending output.
  virtual std::vector<uint8_t> TakeOutput(size_t max) = 0;
  // The callback runs, with no lock of the backend held, whenever new output becomes available.
  virtual void SetOutputCallback(std::function<void()> callback) = 0;
  // Drives the device's time (monotonic milliseconds).
  virtual void Tick(uint64_t nowMs) = 0;
  // When Tick is due next; UINT64_MAX: not before more bytes arrive.
  virtual uint64_t NextTickMs() const = 0;
  // The host let go of the device (released the interface or closed it): the link is lost.
  virtual void Reset() {}
  // Restarts: how many times the device has asked to leave the bus (the count only grows), and whether it is
  // ready to be on the bus now. The simulator unplugs a device whose count moved (once the host has read its
  // output, see HasOutput) and plugs it back (same serial number, new device number) once it is ready again; it
  // asks after each Tick, after bytes arrive and after the host took output.
  virtual uint64_t LinkDrops() const { return 0; }
  virtual bool LinkUp() const { return true; }
  // Whether output waits for the host: a restarting device stays on the bus until it is taken (within a bound).
  virtual bool HasOutput() const { return false; }
};

}  // namespace usbsim
