#include "tools/usbsim/EmulatedDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tools/usbsim/HandOver.h"

namespace usbsim {
namespace {

// A URB buffer is resolved (copied) into this process; a host asking for more is refused.
constexpr int kMaxUrbBuffer = 1 << 20;
constexpr size_t kMaxOutSizes = 4096;
constexpr int kDoorbellBytes = 4096;  // one page: the smallest pipe the kernel makes

// Resolves len bytes that the pointer at offset in parent points to in the client. Null when the
// pointer is null or the client's memory cannot be read.
IoctlData _resolve(UMockdevIoctlData* parent, size_t offset, size_t len) {
  if (parent == nullptr || parent->data_len < 0 || offset + sizeof(void*) > static_cast<size_t>(parent->data_len))
    return nullptr;
  GError* error = nullptr;
  IoctlData d(umockdev_ioctl_data_resolve(parent, offset, len, &error));
  if (error) {
    g_error_free(error);
    return nullptr;
  }
  if (d && (d->data_len < 0 || static_cast<size_t>(d->data_len) < len)) return nullptr;
  return d;
}

const char* _ioctl_name(gulong request) {
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES:
      return "GET_CAPABILITIES";
    case USBDEVFS_CLAIMINTERFACE:
      return "CLAIMINTERFACE";
    case USBDEVFS_RELEASEINTERFACE:
      return "RELEASEINTERFACE";
    case USBDEVFS_CLEAR_HALT:
      return "CLEAR_HALT";
    case USBDEVFS_RESETEP:
      return "RESETEP";
    case USBDEVFS_SETCONFIGURATION:
      return "SETCONFIGURATION";
    case USBDEVFS_SETINTERFACE:
      return "SETINTERFACE";
    case USBDEVFS_RESET:
      return "RESET";
    case USBDEVFS_GETDRIVER:
      return "GETDRIVER";
    case USBDEVFS_SUBMITURB:
      return "SUBMITURB";
    case USBDEVFS_REAPURB:
      return "REAPURB";
    case USBDEVFS_REAPURBNDELAY:
      return "REAPURBNDELAY";
    case USBDEVFS_DISCARDURB:
      return "DISCARDURB";
    default:
      return "unknown";
  }
}

bool _is_bulk_endpoint(uint8_t endpoint) {
  return endpoint == kBulkInEndpoint || endpoint == kBulkOutEndpoint;
}

std::string _hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

}  // namespace

EmulatedDevice::EmulatedDevice(UMockdevTestbed* testbed, const std::string& rootDir, DeviceSpec spec, int busNumber,
                               int port, int deviceNumber, bool verbose, std::function<void()> onReceive)
    : spec_(std::move(spec)), port_(port), verbose_(verbose), onReceive_(std::move(onReceive)) {
  identity_.vendorId = spec_.vendorId;
  identity_.productId = spec_.productId;
  identity_.maxPacket = spec_.maxPacket;
  identity_.manufacturer = "Halvorix";
  identity_.product = "Corvantis module";
  identity_.serial = spec_.serialText.empty() ? SerialText(spec_.serial) : spec_.serialText;

  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", busNumber, deviceNumber);
  devnode_ = node;
  std::snprintf(node, sizeof node, "/devices/usbsim/usb%d/%d-%d", busNumber, busNumber, port);
  syspath_ = std::string("/sys") + node;

  handler_ = umockdev_ioctl_base_new();
  gate_ = new Gate;
  gate_->device = this;
  g_signal_connect_data(
      handler_, "handle-ioctl", G_CALLBACK(&EmulatedDevice::OnIoctl), gate_,
      [](gpointer gate, GClosure*) { delete static_cast<Gate*>(gate); }, static_cast<GConnectFlags>(0));
  // Handed over before the handler is attached: from then on a client (a hotplug monitor that opens the node as
  // soon as it appears) may reach the device through the worker thread while this constructor still runs.
  // Everything the worker reads is set by now; the output callback below is guarded by the backend.
  HandOver(gate_);
  try {
    Register(testbed, rootDir, busNumber, deviceNumber);
  } catch (...) {
    Release();
    throw;
  }
  spec_.backend->SetOutputCallback([this] { OnOutput(); });
}

void EmulatedDevice::Register(UMockdevTestbed* testbed, const std::string& rootDir, int busNumber, int deviceNumber) {
  GError* error = nullptr;
  // The handler is attached before the device exists, so no client can open the node unanswered.
  if (!umockdev_testbed_attach_ioctl(testbed, devnode_.c_str(), handler_, &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("usbsim: cannot attach the ioctl handler to " + devnode_ + ": " + message);
  }

  char record[2048];
  const int length =
      std::snprintf(record, sizeof record,
                    "P: %s\n"
                    "N: bus/usb/%03d/%03d\n"
                    "E: SUBSYSTEM=usb\n"
                    "E: DEVTYPE=usb_device\n"
                    "E: DRIVER=usb\n"
                    "E: DEVNAME=%s\n"
                    "E: BUSNUM=%03d\n"
                    "E: DEVNUM=%03d\n"
                    "E: PRODUCT=%x/%x/%x\n"
                    "A: busnum=%d\\n\n"
                    "A: devnum=%d\\n\n"
                    "A: bConfigurationValue=%d\\n\n"
                    "A: bNumConfigurations=1\\n\n"
                    "A: speed=%d\\n\n"
                    "A: idVendor=%04x\\n\n"
                    "A: idProduct=%04x\\n\n"
                    "A: serial=%s\\n\n"
                    "H: descriptors=%s\n",
                    syspath_.substr(4).c_str(), busNumber, deviceNumber, devnode_.c_str(), busNumber, deviceNumber,
                    spec_.vendorId, spec_.productId, identity_.bcdDevice, busNumber, deviceNumber, kConfigurationValue,
                    spec_.maxPacket >= 512 ? 480 : 12, spec_.vendorId, spec_.productId, identity_.serial.c_str(),
                    _hex(SysfsDescriptors(identity_)).c_str());
  if (length < 0 || static_cast<size_t>(length) >= sizeof record)
    throw std::runtime_error("usbsim: the device record of " + identity_.serial + " does not fit");
  if (!umockdev_testbed_add_from_string(testbed, record, &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("usbsim: cannot add the device " + identity_.serial + ": " + message);
  }
  // Its vendor interface, as the kernel lists it below the device (no ids of its own, as there).
  const std::string intf = "P: " + InterfacePath().substr(4) +
                           "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
                           "A: bInterfaceNumber=00\\n\nA: bInterfaceClass=ff\\n\n";
  if (!umockdev_testbed_add_from_string(testbed, intf.c_str(), &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("usbsim: cannot add the interface of " + identity_.serial + ": " + message);
  }
  CreateDoorbell(rootDir + devnode_);
}

void EmulatedDevice::Release() {
  {
    std::lock_guard<std::mutex> lock(gate_->mu);
    gate_->device = nullptr;
  }
  // The gate now belongs to the signal connection alone; it goes with the handler.
  gate_ = nullptr;
  g_object_unref(handler_);
  handler_ = nullptr;
  if (doorbellFd_ >= 0) close(doorbellFd_);
  doorbellFd_ = -1;
}

EmulatedDevice::~EmulatedDevice() {
  Release();
  bool unplugged = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    unplugged = unplugged_;
  }
  if (!unplugged) spec_.backend->SetOutputCallback(nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  pendingIn_.clear();
  completed_.clear();
}

void EmulatedDevice::CreateDoorbell(const std::string& nodePath) {
  // The testbed made the node a regular file, which poll() reports ready at all times: libusb would reap
  // in a loop. A FIFO that this side keeps open for reading and writing never loses its peer.
  if (unlink(nodePath.c_str()) != 0 || mkfifo(nodePath.c_str(), 0666) != 0)
    throw std::runtime_error("usbsim: cannot make the device node " + nodePath + " a FIFO: " + strerror(errno));
  const int fd = open(nodePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("usbsim: cannot open " + nodePath + ": " + strerror(errno));
  fcntl(fd, F_SETPIPE_SZ, kDoorbellBytes);  // a smaller pipe only makes filling cheaper
  // Under mu_: the device is in the testbed already, and a client's requests may be running on the worker.
  std::lock_guard<std::mutex> lock(mu_);
  doorbellFd_ = fd;
  doorbellRung_ = true;  // so that the update fills it
  UpdateDoorbellLocked();
}

void EmulatedDevice::UpdateDoorbellLocked() {
  // Only what can be reaped rings, after an unplugging too: a node that stayed ready with nothing to
  // reap would keep a host's event loop reaping in vain (libusb takes a reap's ENODEV as "nothing").
  const bool ring = !completed_.empty();
  if (ring == doorbellRung_) return;
  uint8_t page[kDoorbellBytes];
  if (ring) {
    while (read(doorbellFd_, page, sizeof page) > 0) {
    }
  } else {
    std::memset(page, 0, sizeof page);
    while (write(doorbellFd_, page, sizeof page) > 0) {
    }
  }
  doorbellRung_ = ring;
}

void EmulatedDevice::LogLocked(const char* format, ...) const {
  if (!verbose_) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "usbsim %s: %s\n", identity_.serial.c_str(), line);
}

gboolean EmulatedDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer gate) {
  Gate* g = static_cast<Gate*>(gate);
  TakeOver(g);
  std::lock_guard<std::mutex> lock(g->mu);
  if (g->device == nullptr) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  return g->device->HandleIoctl(client) ? TRUE : FALSE;
}

bool EmulatedDevice::WeakClient::Is(UMockdevIoctlClient* client) {
  GObject* held = static_cast<GObject*>(g_weak_ref_get(&ref_));
  const bool same = held != nullptr && held == G_OBJECT(client);
  if (held) g_object_unref(held);
  return same;
}

bool EmulatedDevice::WeakClient::Alive() {
  GObject* held = static_cast<GObject*>(g_weak_ref_get(&ref_));
  const bool alive = held != nullptr && umockdev_ioctl_client_get_connected(UMOCKDEV_IOCTL_CLIENT(held));
  if (held) g_object_unref(held);
  return alive;
}

bool EmulatedDevice::PruneLocked() {
  size_t dropped = 0;
  for (auto* queue : {&pendingIn_, &completed_}) {
    for (auto it = queue->begin(); it != queue->end();) {
      if (!(*it)->client.Alive()) {
        it = queue->erase(it);
        dropped++;
      } else {
        ++it;
      }
    }
  }
  const bool claimLost = claimed_ && !claimedBy_.Alive();
  if (claimLost) {
    claimed_ = false;
    claimedBy_.Set(nullptr);
  }
  if (dropped > 0 || claimLost) {
    LogLocked("a client went away: %zu URBs dropped%s", dropped, claimLost ? ", interface released" : "");
    UpdateDoorbellLocked();
  }
  return claimLost;
}

bool EmulatedDevice::HandleIoctl(UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // Completion is sent with no lock held: umockdev may run its completion inline on this thread.
  const Result result = Dispatch(client, request, arg);
  umockdev_ioctl_client_complete(client, result.value, result.error);
  // The host let go of the interface: whatever the device still had for it is lost with the link.
  if (request == USBDEVFS_RELEASEINTERFACE && result.value == 0) spec_.backend->Reset();
  return true;
}

EmulatedDevice::Result EmulatedDevice::Dispatch(UMockdevIoctlClient* client, gulong request, UMockdevIoctlData* arg) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (request != USBDEVFS_REAPURBNDELAY) LogLocked("%s", _ioctl_name(request));
    if (unplugged_) {
      // Gone from the bus: what ended before or with the unplugging can still be reaped (as usbfs
      // allows after a disconnect); everything else fails. URBs of clients that went away meanwhile
      // must not keep the doorbell ringing; the backend may belong to a replugged device by now, so a
      // dropped claim does not reset it.
      (void)PruneLocked();
      if (request != USBDEVFS_REAPURBNDELAY) return {-1, ENODEV};
    }
  }
  switch (request) {
    case USBDEVFS_SUBMITURB:
      return Submit(client, arg);
    case USBDEVFS_REAPURBNDELAY:
      return Reap(client, arg);
    case USBDEVFS_DISCARDURB:
      return Discard(client, arg);
    case USBDEVFS_GET_CAPABILITIES: {
      IoctlData caps = _resolve(arg, 0, sizeof(uint32_t));
      if (!caps) return {-1, EFAULT};
      // One URB per transfer of any length; no scatter-gather, no zero-length-packet control.
      const uint32_t value =
          USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      std::memcpy(caps->data, &value, sizeof value);
      return {0, 0};
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETCONFIGURATION: {
      IoctlData value = _resolve(arg, 0, sizeof(unsigned int));
      if (!value) return {-1, EFAULT};
      unsigned int number = 0;
      std::memcpy(&number, value->data, sizeof number);
      std::unique_lock<std::mutex> lock(mu_);
      if (request == USBDEVFS_SETCONFIGURATION) return {0, 0};
      if (request == USBDEVFS_CLAIMINTERFACE) {
        if (number != kInterfaceNumber) return {-1, EINVAL};
        if (PruneLocked()) {
          lock.unlock();
          spec_.backend->Reset();
          lock.lock();
        }
        if (claimed_ && !claimedBy_.Is(client)) return {-1, EBUSY};
        claimed_ = true;
        claimedBy_.Set(client);
        stats_.claims++;
        return {0, 0};
      }
      if (request == USBDEVFS_RELEASEINTERFACE) {
        if (number != kInterfaceNumber || !claimed_ || !claimedBy_.Is(client)) return {-1, EINVAL};
        claimed_ = false;
        claimedBy_.Set(nullptr);
        stats_.releases++;
        return {0, 0};
      }
      if (!_is_bulk_endpoint(static_cast<uint8_t>(number))) return {-1, ENOENT};
      halted_[static_cast<uint8_t>(number)] = false;
      if (request == USBDEVFS_CLEAR_HALT) stats_.clearHalts++;
      return {0, 0};
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESET:
      return {0, 0};
    case USBDEVFS_GETDRIVER:  // no kernel driver is bound to the interface
      return {-1, ENODATA};
    default:
      return {-1, ENOTTY};
  }
}

bool EmulatedDevice::FaultLocked(Urb& urb) {
  if (halted_[urb.endpoint]) {
    urb.status = -EPIPE;
    stats_.stalledTransfers++;
    return true;
  }
  auto failure = failures_.find(urb.endpoint);
  if (failure != failures_.end() && failure->second.first > 0) {
    failure->second.first--;
    urb.status = -failure->second.second;
    stats_.failedTransfers++;
    return true;
  }
  return false;
}

void EmulatedDevice::CompleteLocked(UrbPtr urb) {
  completed_.push_back(std::move(urb));
  UpdateDoorbellLocked();
}

EmulatedDevice::Result EmulatedDevice::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  // The device may leave the bus at any moment after Dispatch looked (the tick thread unplugs it), so
  // every step that hands the URB to the device looks again under mu_: a URB queued after the
  // unplugging ended the waiting ones would never complete, and a host would wait for it for ever
  // (the kernel refuses such a submission with ENODEV).
  bool claimLost = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (unplugged_) return {-1, ENODEV};
    claimLost = PruneLocked();
  }
  if (claimLost) spec_.backend->Reset();
  auto urb = std::make_unique<Urb>();
  urb->client.Set(client);
  urb->urb = _resolve(arg, 0, sizeof(struct usbdevfs_urb));
  if (!urb->urb) {
    return {-1, EFAULT};
  }
  struct usbdevfs_urb head;
  std::memcpy(&head, urb->urb->data, sizeof head);
  urb->type = head.type;
  urb->endpoint = head.endpoint;
  urb->bufferLength = head.buffer_length;
  if (head.buffer_length < 0 || head.buffer_length > kMaxUrbBuffer) {
    return {-1, EINVAL};
  }
  if (head.buffer_length > 0) {
    urb->buffer =
        _resolve(urb->urb.get(), offsetof(struct usbdevfs_urb, buffer), static_cast<size_t>(head.buffer_length));
    if (!urb->buffer) {
      return {-1, EFAULT};
    }
  }

  if (head.type == USBDEVFS_URB_TYPE_CONTROL) {
    if ((head.endpoint & 0x7F) != 0 || head.buffer_length < 8) {
      return {-1, EINVAL};
    }
    uint8_t setup[8];
    std::memcpy(setup, urb->buffer->data, sizeof setup);
    std::lock_guard<std::mutex> lock(mu_);
    if (unplugged_) return {-1, ENODEV};
    stats_.controlTransfers++;
    urb->replyOffset = 8;
    // CLEAR_FEATURE(ENDPOINT_HALT) sent as a control request rather than the CLEAR_HALT ioctl.
    if (setup[0] == 0x02 && setup[1] == 0x01 && setup[2] == 0 && setup[3] == 0 && _is_bulk_endpoint(setup[4])) {
      halted_[setup[4]] = false;
      stats_.clearHalts++;
    } else if (auto reply = AnswerControl(identity_, setup)) {
      const size_t room = static_cast<size_t>(head.buffer_length) - 8;
      if (reply->size() > room) reply->resize(room);
      urb->reply = std::move(*reply);
      urb->actualLength = static_cast<int>(urb->reply.size());
    } else {
      urb->status = -EPIPE;
    }
    LogLocked("control %02x %02x value %02x%02x index %02x%02x length %u -> status %d, %d bytes", setup[0], setup[1],
              setup[3], setup[2], setup[5], setup[4], setup[6] | (setup[7] << 8), urb->status, urb->actualLength);
    CompleteLocked(std::move(urb));
    return {0, 0};
  }

  if (head.type != USBDEVFS_URB_TYPE_BULK) {
    return {-1, EINVAL};
  }
  if (!_is_bulk_endpoint(head.endpoint)) {
    return {-1, ENOENT};
  }

  if (head.endpoint == kBulkOutEndpoint) {
    std::vector<uint8_t> payload;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (unplugged_) return {-1, ENODEV};
      if (!FaultLocked(*urb)) {
        if (urb->buffer) payload.assign(urb->buffer->data, urb->buffer->data + head.buffer_length);
        urb->actualLength = head.buffer_length;
        stats_.outTransfers++;
        stats_.outBytes += payload.size();
        if (stats_.outSizes.size() == kMaxOutSizes) stats_.outSizes.erase(stats_.outSizes.begin());
        stats_.outSizes.push_back(static_cast<uint32_t>(payload.size()));
      }
      LogLocked("bulk OUT %d bytes -> status %d", head.buffer_length, urb->status);
      CompleteLocked(std::move(urb));
    }
    // Outside mu_: the backend may report new output (OnOutput) from inside Receive.
    if (!payload.empty()) {
      spec_.backend->Receive(payload.data(), payload.size());
      if (onReceive_) onReceive_();
    }
    return {0, 0};
  }

  bool tookOutput = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (unplugged_) return {-1, ENODEV};
    if (FaultLocked(*urb)) {
      LogLocked("bulk IN %d bytes -> status %d", head.buffer_length, urb->status);
      CompleteLocked(std::move(urb));
    } else {
      const uint64_t before = stats_.inTransfers;
      pendingIn_.push_back(std::move(urb));
      ServeInLocked();
      tookOutput = stats_.inTransfers != before;
    }
  }
  // Outside mu_: the owner may be waiting for the host to take what a restarting device said last.
  if (tookOutput && onReceive_) onReceive_();
  return {0, 0};
}

void EmulatedDevice::ServeInLocked() {
  while (!pendingIn_.empty()) {
    Urb& next = *pendingIn_.front();
    std::vector<uint8_t> data = spec_.backend->TakeOutput(static_cast<size_t>(next.bufferLength));
    if (data.empty()) return;
    if (data.size() > static_cast<size_t>(next.bufferLength)) data.resize(static_cast<size_t>(next.bufferLength));
    next.actualLength = static_cast<int>(data.size());
    next.reply = std::move(data);
    stats_.inTransfers++;
    stats_.inBytes += next.reply.size();
    LogLocked("bulk IN %d bytes -> %d bytes", next.bufferLength, next.actualLength);
    UrbPtr done = std::move(pendingIn_.front());
    pendingIn_.pop_front();
    CompleteLocked(std::move(done));
  }
}

void EmulatedDevice::OnOutput() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!unplugged_) ServeInLocked();
}

EmulatedDevice::Result EmulatedDevice::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UrbPtr urb;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = completed_.begin(); it != completed_.end(); ++it) {
      if ((*it)->client.Is(client)) {
        urb = std::move(*it);
        completed_.erase(it);
        break;
      }
    }
    if (!urb) {
      stats_.emptyReaps++;
      // Nothing more will ever complete on a device that is gone.
      return {-1, unplugged_ ? ENODEV : EAGAIN};
    }
    stats_.reaps++;
    UpdateDoorbellLocked();
  }
  // Only this (the worker) thread touches the ioctl data, so no lock is needed from here on.
  struct usbdevfs_urb head;
  std::memcpy(&head, urb->urb->data, sizeof head);
  head.status = urb->status;
  head.actual_length = urb->actualLength;
  std::memcpy(urb->urb->data + offsetof(struct usbdevfs_urb, status), &head.status, sizeof head.status);
  std::memcpy(urb->urb->data + offsetof(struct usbdevfs_urb, actual_length), &head.actual_length,
              sizeof head.actual_length);
  if (urb->buffer && !urb->reply.empty() &&
      urb->replyOffset + urb->reply.size() <= static_cast<size_t>(urb->buffer->data_len)) {
    std::memcpy(urb->buffer->data + urb->replyOffset, urb->reply.data(), urb->reply.size());
  }
  IoctlData slot = _resolve(arg, 0, sizeof(void*));
  if (!slot) return {-1, EFAULT};
  // The client's pointer now names its own URB again; the URB (and its buffer) are written back.
  umockdev_ioctl_data_set_ptr(slot.get(), 0, urb->urb.get());
  return {0, 0};
}

EmulatedDevice::Result EmulatedDevice::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  gulong address = 0;
  if (arg->data_len >= static_cast<gint>(sizeof address)) std::memcpy(&address, arg->data, sizeof address);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = pendingIn_.begin(); it != pendingIn_.end(); ++it) {
    if ((*it)->client.Is(client) && (*it)->urb->client_addr == address) {
      UrbPtr urb = std::move(*it);
      pendingIn_.erase(it);
      urb->status = -ENOENT;
      urb->actualLength = 0;
      stats_.discards++;
      LogLocked("bulk IN discarded");
      CompleteLocked(std::move(urb));
      return {0, 0};
    }
  }
  // Already completed (or never submitted): the host reaps it as usual.
  return {-1, EINVAL};
}

void EmulatedDevice::Stall(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mu_);
  halted_[endpoint] = true;
  for (auto it = pendingIn_.begin(); it != pendingIn_.end();) {
    if ((*it)->endpoint == endpoint) {
      UrbPtr urb = std::move(*it);
      it = pendingIn_.erase(it);
      FaultLocked(*urb);
      CompleteLocked(std::move(urb));
    } else {
      ++it;
    }
  }
}

void EmulatedDevice::FailTransfers(uint8_t endpoint, unsigned count, int errnoValue) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[endpoint] = {count, errnoValue};
  for (auto it = pendingIn_.begin(); it != pendingIn_.end() && failures_[endpoint].first > 0;) {
    if ((*it)->endpoint == endpoint) {
      UrbPtr urb = std::move(*it);
      it = pendingIn_.erase(it);
      FaultLocked(*urb);
      CompleteLocked(std::move(urb));
    } else {
      ++it;
    }
  }
}

void EmulatedDevice::Unplug() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (unplugged_) return;
    unplugged_ = true;
    // As a kernel does with the URBs of a removed device: each one still waiting ends with -ENODEV and
    // is reaped as usual (the doorbell rings for it), so a host waiting in a transfer learns of the loss
    // there (libusb: LIBUSB_TRANSFER_NO_DEVICE). URBs that completed before keep their results.
    const size_t ended = pendingIn_.size();
    while (!pendingIn_.empty()) {
      UrbPtr urb = std::move(pendingIn_.front());
      pendingIn_.pop_front();
      urb->status = -ENODEV;
      urb->actualLength = 0;
      urb->reply.clear();
      stats_.endedByUnplug++;
      completed_.push_back(std::move(urb));
    }
    LogLocked("unplugged: %zu waiting URBs ended", ended);
    UpdateDoorbellLocked();
  }
  spec_.backend->SetOutputCallback(nullptr);
}

DeviceStats EmulatedDevice::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  DeviceStats stats = stats_;
  stats.waitingIn = pendingIn_.size();
  return stats;
}

}  // namespace usbsim
