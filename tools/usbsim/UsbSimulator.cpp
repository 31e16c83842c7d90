#include "tools/usbsim/UsbSimulator.h"

#include "tools/usbsim/HidSdpDevice.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tools/usbsim/EmulatedDevice.h"

namespace usbsim {
namespace {

constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";
// The preload library is not the first library of a sanitized program; ASan must not insist on it.
constexpr const char* kAsanLinkOrder = "verify_asan_link_order=0";

std::string _with_asan_option(const char* current) {
  std::string options = current ? current : "";
  if (options.find("verify_asan_link_order") != std::string::npos) return options;
  return options.empty() ? kAsanLinkOrder : options + ":" + kAsanLinkOrder;
}

std::string _with_preload(const char* current) {
  std::string preload = current ? current : "";
  if (preload.find("libumockdev-preload") != std::string::npos) return preload;
  return preload.empty() ? kPreloadLibrary : std::string(kPreloadLibrary) + ":" + preload;
}

// How long a device that restarts stays on the bus while the host has not yet read what it said before (the reply
// to the request that restarted it): a device finishes sending before it resets, but not for ever. As long as a
// host waits for a reply.
constexpr uint64_t kLeaveGraceMs = 1000;

uint64_t _monotonic_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

struct UsbSimulator::Impl {
  Options options;
  UMockdevTestbed* testbed = nullptr;
  // Devices are added by the owner's thread and read by the tick thread.
  mutable std::mutex mu;
  std::vector<std::unique_ptr<EmulatedDevice>> devices;  // guarded by mu: on the bus
  // Guarded by mu: unplugged devices, kept until the end (open handles may still reach them).
  std::vector<std::unique_ptr<EmulatedDevice>> gone;
  std::vector<std::unique_ptr<HidSdpDevice>> hid;  // guarded by mu
  int nextPort = 1;          // guarded by mu
  int nextDeviceNumber = 2;  // guarded by mu: like the kernel, never reused (1 is a root hub's)
  std::condition_variable wake;
  bool stopping = false;  // guarded by mu
  bool poked = false;     // guarded by mu: some backend's NextTickMs may have changed
  // Guarded by mu: per serial number, the backend's LinkDrops the simulator has acted on, and the devices it
  // unplugged because they restart (it plugs them back once their backend is ready).
  std::map<uint32_t, uint64_t> linkDrops;
  std::map<uint32_t, uint64_t> leaving;  // guarded by mu: restarting, still plugged in until the time given
  std::set<uint32_t> restarting;
  std::thread ticker;
};

UsbSimulator::UsbSimulator() : UsbSimulator(Options{}) {}

UsbSimulator::UsbSimulator(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->testbed = umockdev_testbed_new();
  if (!impl_->testbed) throw std::runtime_error("usbsim: cannot create the umockdev testbed");
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  rootDir_ = root;
  g_free(root);
  impl_->ticker = std::thread(&UsbSimulator::TickLoop, this);
}

UsbSimulator::~UsbSimulator() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->ticker.joinable()) impl_->ticker.join();
  impl_->hid.clear();
  // Each device closes its gate first: umockdev may still run a handler after the testbed went.
  g_object_unref(impl_->testbed);
  impl_->devices.clear();
  impl_->gone.clear();
}

HidSdpDevice& UsbSimulator::AddHidSdp(const sdpsim::SdpConfig& config, uint16_t productId) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const int index = static_cast<int>(impl_->hid.size());
  impl_->hid.push_back(std::make_unique<HidSdpDevice>(impl_->testbed, rootDir_, config, index, productId));
  return *impl_->hid.back();
}

std::string UsbSimulator::AddDevice(DeviceSpec spec) {
  if (spec.serial == 0) throw std::invalid_argument("usbsim: a device needs a non-zero serial number");
  if (!spec.backend) throw std::invalid_argument("usbsim: a device needs a backend");
  if (spec.maxPacket == 0 || (spec.maxPacket != 512 && spec.maxPacket > 64))
    throw std::invalid_argument("usbsim: the bulk packet size must be 512 or at most 64");
  if (spec.serialText.size() > 126 ||
      std::any_of(spec.serialText.begin(), spec.serialText.end(), [](char c) { return c < 0x20 || c > 0x7E; }))
    throw std::invalid_argument("usbsim: a serial string is at most 126 printable ASCII characters");
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto* list : {&impl_->devices, &impl_->gone}) {
    for (const auto& device : *list) {
      if (device->Serial() == spec.serial)
        throw std::invalid_argument("usbsim: serial number " + SerialText(spec.serial) + " is taken");
    }
  }
  impl_->linkDrops[spec.serial] = spec.backend->LinkDrops();
  return AttachLocked(std::move(spec), impl_->nextPort++);
}

std::string UsbSimulator::AttachLocked(DeviceSpec spec, int port) {
  if (impl_->nextDeviceNumber > 127) throw std::invalid_argument("usbsim: no device number is left on the bus");
  impl_->devices.push_back(std::make_unique<EmulatedDevice>(impl_->testbed, rootDir_, std::move(spec), 1, port,
                                                            impl_->nextDeviceNumber++, impl_->options.verbose,
                                                            [this] { Poke(); }));
  impl_->poked = true;
  impl_->wake.notify_all();
  return impl_->devices.back()->DeviceNode();
}

std::vector<std::string> UsbSimulator::ChildEnvironment() const {
  return {"UMOCKDEV_DIR=" + rootDir_, "LD_PRELOAD=" + _with_preload(std::getenv("LD_PRELOAD")),
          "ASAN_OPTIONS=" + _with_asan_option(std::getenv("ASAN_OPTIONS"))};
}

EmulatedDevice& UsbSimulator::FindGoneLocked(uint32_t serial) const {
  for (auto it = impl_->gone.rbegin(); it != impl_->gone.rend(); ++it) {
    if ((*it)->Serial() == serial) return **it;
  }
  throw std::invalid_argument("usbsim: no device with serial number " + SerialText(serial) + " was unplugged");
}

EmulatedDevice& UsbSimulator::Find(uint32_t serial) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& device : impl_->devices) {
    if (device->Serial() == serial) return *device;
  }
  for (auto it = impl_->gone.rbegin(); it != impl_->gone.rend(); ++it) {
    if ((*it)->Serial() == serial) return **it;
  }
  throw std::invalid_argument("usbsim: no device with serial number " + SerialText(serial));
}

void UsbSimulator::Stall(uint32_t serial, uint8_t endpoint) {
  Find(serial).Stall(endpoint);
}

void UsbSimulator::FailTransfers(uint32_t serial, uint8_t endpoint, unsigned count, int errnoValue) {
  Find(serial).FailTransfers(endpoint, count, errnoValue);
}

void UsbSimulator::Unplug(uint32_t serial) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  UnplugLocked(serial);
}

void UsbSimulator::UnplugLocked(uint32_t serial) {
  impl_->leaving.erase(serial);  // whoever unplugs it, it has left
  auto it = std::find_if(impl_->devices.begin(), impl_->devices.end(),
                         [serial](const auto& device) { return device->Serial() == serial; });
  if (it == impl_->devices.end())
    throw std::invalid_argument("usbsim: no device with serial number " + SerialText(serial) + " is plugged in");
  EmulatedDevice& device = **it;
  device.Unplug();
  // Hosts that watch the bus (libusb's hotplug monitor) see it leave.
  umockdev_testbed_uevent(impl_->testbed, device.SysfsPath().c_str(), "remove");
  umockdev_testbed_remove_device(impl_->testbed, device.InterfacePath().c_str());
  umockdev_testbed_remove_device(impl_->testbed, device.SysfsPath().c_str());
  impl_->gone.push_back(std::move(*it));
  impl_->devices.erase(it);
}

bool UsbSimulator::Replug(uint32_t serial) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A device leaving for a restart, or away, loses its link anyway.
  if (impl_->leaving.count(serial) != 0 || impl_->restarting.count(serial) != 0) return false;
  const bool plugged = std::any_of(impl_->devices.begin(), impl_->devices.end(),
                                   [serial](const auto& device) { return device->Serial() == serial; });
  if (!plugged) return false;
  UnplugLocked(serial);
  PlugLocked(serial);
  return true;
}

std::string UsbSimulator::Plug(uint32_t serial) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return PlugLocked(serial);
}

std::string UsbSimulator::PlugLocked(uint32_t serial) {
  for (const auto& device : impl_->devices) {
    if (device->Serial() == serial)
      throw std::invalid_argument("usbsim: the device " + SerialText(serial) + " is plugged in already");
  }
  for (auto it = impl_->gone.rbegin(); it != impl_->gone.rend(); ++it) {
    if ((*it)->Serial() != serial) continue;
    DeviceSpec spec = (*it)->Spec();
    spec.backend->Reset();  // a device that comes back has restarted
    return AttachLocked(spec, (*it)->Port());
  }
  throw std::invalid_argument("usbsim: no device with serial number " + SerialText(serial) + " was unplugged");
}

DeviceStats UsbSimulator::Stats(uint32_t serial) const {
  return Find(serial).Stats();
}

void UsbSimulator::Poke() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->poked = true;
  }
  impl_->wake.notify_all();
}

void UsbSimulator::TickLoop() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  while (!impl_->stopping) {
    impl_->poked = false;
    const uint64_t now = _monotonic_ms();
    uint64_t next = UINT64_MAX;
    std::vector<uint32_t> leaving;
    for (const auto& device : impl_->devices) {
      DeviceBackend& backend = device->Backend();
      if (backend.NextTickMs() <= now) backend.Tick(now);
      next = std::min(next, backend.NextTickMs());
      const uint32_t serial = device->Serial();
      uint64_t& acted = impl_->linkDrops[serial];
      if (backend.LinkDrops() != acted) {
        acted = backend.LinkDrops();
        impl_->leaving.try_emplace(serial, now + kLeaveGraceMs);
      }
      // A device that restarts leaves the bus once the host has read what it said before (the bulk IN side pokes
      // this thread when it takes output), or when the host has not come for it in time.
      if (const auto it = impl_->leaving.find(serial); it != impl_->leaving.end()) {
        if (!backend.HasOutput() || now >= it->second) {
          leaving.push_back(serial);
        } else {
          next = std::min(next, it->second);
        }
      }
    }
    // It leaves as if its power were cut, and comes back when it is ready. The backend keeps its time while it is
    // away (Tick), since that is what ends the restart.
    for (const uint32_t serial : leaving) {
      UnplugLocked(serial);
      impl_->restarting.insert(serial);
    }
    for (auto it = impl_->restarting.begin(); it != impl_->restarting.end();) {
      const uint32_t serial = *it;
      const bool plugged = std::any_of(impl_->devices.begin(), impl_->devices.end(),
                                       [serial](const auto& device) { return device->Serial() == serial; });
      if (plugged) {  // plugged back by the owner meanwhile
        it = impl_->restarting.erase(it);
        continue;
      }
      DeviceBackend& backend = *FindGoneLocked(serial).Spec().backend;
      if (backend.NextTickMs() <= now) backend.Tick(now);
      impl_->linkDrops[serial] = backend.LinkDrops();
      if (backend.LinkUp()) {
        PlugLocked(serial);
        it = impl_->restarting.erase(it);
        next = std::min(next, backend.NextTickMs());
        continue;
      }
      next = std::min(next, backend.NextTickMs());
      ++it;
    }
    auto woken = [this] { return impl_->stopping || impl_->poked; };
    if (next == UINT64_MAX) {
      impl_->wake.wait(lock, woken);
    } else if (next > now) {
      impl_->wake.wait_for(lock, std::chrono::milliseconds(next - now), woken);
    }
  }
}

#if defined(__SANITIZE_THREAD__)
// GLib and umockdev hand data between the testbed's worker thread and the owner's thread with futexes and
// atomics that ThreadSanitizer does not see (they are not built with it), so every hand-over would be
// reported as a race; libudev, used by umockdev for uevents and by libusb's hotplug thread at the same
// time, fills a process-wide random pool of its own; libusb finds a finished transfer through the URB's
// user context, which travels through the (here emulated) kernel, so the thread that reaps it seems
// unordered with the thread that submitted it. The accesses these libraries make are left out; this
// program's own are still checked (the device's queues, the gate, the tick thread, the callers of
// libusb). A program linking usbsim must
// not define these suppressions itself.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libumockdev.so.0\n"
         "called_from_lib:libumockdev-preload.so.0\n"
         "called_from_lib:libudev.so.1\n"
         "called_from_lib:libusb-1.0.so.0\n"
         // ZeroMQ (link sharing) moves messages between its threads through its own lock-free
         // pipes and eventfd signals, invisible to the sanitizer.
         "called_from_lib:libzmq.so.5\n"
         "race:libzmq.so.5\n"
         // CZMQ hands frames and its interface text between its actors' threads the same way
         // (a beacon sends frames another thread made, reads the interface text while it is
         // configured and answers through ZeroMQ); what CZMQ itself reads and writes is left out.
         "called_from_lib:libczmq.so.4\n";
}
#endif

bool IsPreloaded() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

void EnsurePreloaded(char** argv) {
  if (IsPreloaded()) return;
  setenv("LD_PRELOAD", _with_preload(std::getenv("LD_PRELOAD")).c_str(), 1);
  setenv("ASAN_OPTIONS", _with_asan_option(std::getenv("ASAN_OPTIONS")).c_str(), 1);
  execv("/proc/self/exe", argv);
  std::perror("usbsim: cannot re-execute under the preload library");
  std::_Exit(127);
}

}  // namespace usbsim
