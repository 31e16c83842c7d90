// An i.MX boot ROM in serial download mode as a USB HID device (vendor 0x1FC9, product 0x0130) in the
// testbed: a hidraw node with its hid, usb_interface and usb_device parents, as hidapi's hidraw backend
// finds and opens them. Output reports 1 (commands) and 2 (image data) go to the simulated boot ROM;
// its answers come back as input report 3 (the security word, 4 bytes) and report 4 (64 bytes, the
// answer word first), one report per read. The node is a FIFO that is readable while a report waits, so
// that poll() tells the truth.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tools/sdpsim/SdpDevice.h"

namespace usbsim {

class HidSdpDevice {
 public:
  static constexpr uint16_t kBootRomProductId = 0x0130;

  // Adds the device to the testbed as /dev/hidraw<index>, under the product id given (another one than the boot
  // ROM's 0x0130 makes a device the host must not take for it).
  HidSdpDevice(UMockdevTestbed* testbed, const std::string& rootDir, const sdpsim::SdpConfig& config, int index,
               uint16_t productId = kBootRomProductId);
  ~HidSdpDevice();
  HidSdpDevice(const HidSdpDevice&) = delete;
  HidSdpDevice& operator=(const HidSdpDevice&) = delete;

  // Called once, on umockdev's worker thread and with no lock held, when the boot ROM jumps to the
  // loaded code. Set before a client can reach the device.
  void SetOnJump(std::function<void()> onJump) {
    std::lock_guard<std::mutex> lock(mu_);
    onJump_ = std::move(onJump);
  }

  // The images loaded so far and the counters line of the boot ROM.
  std::vector<sdpsim::LoadedImage> Images();
  std::string StatsLine();
  uint64_t ReportsRead();

 private:
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  void QueueLocked(const std::vector<uint32_t>& words);
  void UpdateDoorbellLocked();

  std::mutex mu_;                 // guards everything below; never held around umockdev calls
  sdpsim::SdpDevice device_;
  std::deque<std::vector<uint8_t>> reports_;  // input reports waiting to be read
  uint64_t reportsRead_ = 0;
  int doorbellFd_ = -1;
  bool rung_ = false;
  UMockdevIoctlBase* handler_ = nullptr;
  std::string devnode_;
  std::function<void()> onJump_;  // guarded by mu_
  bool jumpReported_ = false;     // guarded by mu_
};

}  // namespace usbsim
