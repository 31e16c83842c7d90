// A vdev::VirtualDevice behind an emulated USB device's bulk pipes.
#pragma once

#include "tools/usbsim/DeviceBackend.h"
#include "tools/vdev/VirtualDevice.h"

namespace usbsim {

// Every DeviceBackend call is passed straight to the owned vdev::VirtualDevice, so bulk OUT bytes,
// bulk IN data, ticks, resets and link state all come from it; UsbSimulator's tick thread reads
// LinkDrops, LinkUp and HasOutput to unplug a restarting device and plug it back.
class VirtualDeviceBackend : public DeviceBackend {
 public:
  explicit VirtualDeviceBackend(const vdev::DeviceConfig& config) : device_(config) {}

  // For changes no USB request makes; call UsbSimulator::Poke afterwards so the tick thread looks
  // again at once.
  vdev::VirtualDevice& Device() { return device_; }

  void Receive(const uint8_t* data, size_t length) override { device_.Receive(data, length); }
  std::vector<uint8_t> TakeOutput(size_t max) override { return device_.TakeOutput(max); }
  void SetOutputCallback(std::function<void()> callback) override { device_.SetOutputCallback(std::move(callback)); }
  void Tick(uint64_t nowMs) override { device_.Tick(nowMs); }
  uint64_t NextTickMs() const override { return device_.NextTickMs(); }
  // Called by the simulator whenever an unplugged device is plugged back.
  void Reset() override { device_.Reset(); }
  uint64_t LinkDrops() const override { return device_.LinkDrops(); }
  bool LinkUp() const override { return device_.LinkUp(); }
  bool HasOutput() const override { return device_.HasOutput(); }

 private:
  vdev::VirtualDevice device_;
};

}  // namespace usbsim
