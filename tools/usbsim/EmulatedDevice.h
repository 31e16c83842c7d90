// One emulated device: its sysfs entry and device node in the testbed, and the usbdevfs ioctl handler
// that turns URBs into calls of its DeviceBackend.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/usbsim/Descriptors.h"
#include "tools/usbsim/UsbSimulator.h"

namespace usbsim {

// A reference to ioctl data: memory of the client copied into this process, written back to the client
// when the ioctl completes.
struct IoctlDataUnref {
  void operator()(UMockdevIoctlData* data) const { g_object_unref(data); }
};
using IoctlData = std::unique_ptr<UMockdevIoctlData, IoctlDataUnref>;

class EmulatedDevice {
 public:
  // Registers the device in the testbed: ioctl handler first, then the sysfs entry, then the doorbell
  // node. Throws std::runtime_error.
  // onReceive runs (with no lock held) after the backend received bytes, and after a bulk IN request took output
  // that was waiting.
  EmulatedDevice(UMockdevTestbed* testbed, const std::string& rootDir, DeviceSpec spec, int busNumber, int port,
                 int deviceNumber, bool verbose, std::function<void()> onReceive);
  // Waits for an ioctl handler that is running; later ones answer ENODEV without reaching the device.
  // The owner stops calling Tick (and the backend its output callback) first.
  ~EmulatedDevice();
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  uint32_t Serial() const { return spec_.serial; }
  const DeviceSpec& Spec() const { return spec_; }
  int Port() const { return port_; }
  const std::string& DeviceNode() const { return devnode_; }
  const std::string& SysfsPath() const { return syspath_; }
  // Its interface below it ("/sys/devices/usbsim/usb1/1-2/1-2:1.0").
  std::string InterfacePath() const { return syspath_ + syspath_.substr(syspath_.rfind('/')) + ":1.0"; }
  DeviceBackend& Backend() const { return *spec_.backend; }

  void Stall(uint8_t endpoint);
  void FailTransfers(uint8_t endpoint, unsigned count, int errnoValue);
  // The device leaves the bus: URBs still waiting end with -ENODEV (to be reaped), later requests fail
  // with ENODEV, and it lets go of its backend, which a replugged device may take.
  void Unplug();
  DeviceStats Stats() const;

 private:
  // One submitted URB. The ioctl data objects are touched only on the testbed's worker thread (inside
  // the ioctl handler); what other threads decide about a URB goes into status and reply, and is copied
  // into the client's URB when it is reaped.
  // A client (one open descriptor of the node in some process) held weakly: umockdev owns it, and it
  // tells nobody when it goes, so the harness asks when it matters.
  class WeakClient {
   public:
    WeakClient() { g_weak_ref_init(&ref_, nullptr); }
    ~WeakClient() { g_weak_ref_clear(&ref_); }
    WeakClient(const WeakClient&) = delete;
    WeakClient& operator=(const WeakClient&) = delete;
    void Set(UMockdevIoctlClient* client) { g_weak_ref_set(&ref_, client); }
    bool Is(UMockdevIoctlClient* client);
    // Still there and still connected; false for an empty reference.
    bool Alive();

   private:
    GWeakRef ref_;
  };

  struct Urb {
    WeakClient client;
    IoctlData urb;     // the usbdevfs_urb, its buffer pointer resolved to buffer
    IoctlData buffer;  // the URB's buffer; null for none
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int bufferLength = 0;
    int status = 0;
    std::vector<uint8_t> reply;  // bytes for the host (IN data, control reply)
    size_t replyOffset = 0;      // where they go in the buffer: 8 for control (after the setup packet)
    int actualLength = 0;
  };
  using UrbPtr = std::unique_ptr<Urb>;

  struct Result {
    long value;  // the ioctl's return value
    int error;   // its errno when value is -1
  };

  // The way in for umockdev's worker thread. umockdev keeps the handler object (and may run it) after the
  // device is gone, so the signal carries this gate, not the device: it is freed with the signal
  // connection, and the device closes it before it goes.
  struct Gate {
    std::mutex mu;
    EmulatedDevice* device = nullptr;  // guarded by mu; null once the device is gone
  };

  static gboolean OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer gate);
  bool HandleIoctl(UMockdevIoctlClient* client);
  Result Dispatch(UMockdevIoctlClient* client, gulong request, UMockdevIoctlData* arg);
  Result Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  Result Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  Result Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  // Forgets the URBs of clients that went away and a claim held by one. Worker thread only. Returns
  // true when the claim was dropped (the caller then resets the backend, with mu_ released).
  bool PruneLocked();
  void OnOutput();

  // The callers hold mu_.
  void ServeInLocked();
  void CompleteLocked(UrbPtr urb);
  bool FaultLocked(Urb& urb);
  void UpdateDoorbellLocked();
  void LogLocked(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // Makes the device known to the testbed: handler, sysfs entry, device node. Throws std::runtime_error.
  void Register(UMockdevTestbed* testbed, const std::string& rootDir, int busNumber, int deviceNumber);
  void CreateDoorbell(const std::string& nodePath);
  // Closes the gate (waiting for a running handler), lets go of the handler and the doorbell.
  void Release();

  DeviceSpec spec_;
  Identity identity_;
  int port_;
  std::string devnode_;
  std::string syspath_;
  bool verbose_;
  std::function<void()> onReceive_;
  UMockdevIoctlBase* handler_ = nullptr;  // owned reference
  Gate* gate_ = nullptr;                  // owned by the signal connection on handler_

  // Lock order: the gate's mu, then mu_, then the backend's own lock (TakeOutput is called with mu_ held). Receive is
  // never called with mu_ held: the backend may call OnOutput from inside it.
  mutable std::mutex mu_;
  std::deque<UrbPtr> pendingIn_;                          // guarded by mu_: bulk IN URBs waiting for device output
  std::deque<UrbPtr> completed_;                          // guarded by mu_: URBs ready to be reaped, oldest first
  std::map<uint8_t, bool> halted_;                        // guarded by mu_
  std::map<uint8_t, std::pair<unsigned, int>> failures_;  // guarded by mu_: count, errno
  WeakClient claimedBy_;                                  // guarded by mu_
  bool claimed_ = false;                                  // guarded by mu_
  bool unplugged_ = false;                                // guarded by mu_
  DeviceStats stats_;                                     // guarded by mu_

  // The doorbell: the device node is a FIFO that libusb polls for POLLOUT. It is kept full while nothing
  // can be reaped (poll sleeps) and drained while something can (poll wakes), as a usbfs node would.
  int doorbellFd_ = -1;        // set under mu_: the worker may run requests before the node becomes a FIFO
  bool doorbellRung_ = false;  // guarded by mu_
};

}  // namespace usbsim
