/*
 * Emulates a HID device that speaks SDP through a hidraw node in a umockdev testbed. The
 * constructor adds sysfs records for a USB device, its interface, the HID device and the hidraw
 * node, attaches one handler for ioctl, read and write, and then replaces the node with a FIFO
 * that serves as a doorbell. Writes carrying report 1 go to the sdpsim device as commands, and
 * writes carrying report 2 go to it as data. Each answer word is queued as an input report, and
 * each read pops one report. mu_ guards the sdpsim device, the report queue and the doorbell, and
 * HandOver/TakeOver mark each move of the object between the owner's thread and the worker thread.
 */
#include "tools/usbsim/HidSdpDevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/hidraw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tools/usbsim/HandOver.h"

namespace usbsim {
namespace {

// Hands the device back to the owner's thread when a handler returns.
struct HandOverOnReturn {
  void* object;
  ~HandOverOnReturn() { HandOver(object); }
};

// Vendor-defined page; input reports 3 (4 bytes) and 4 (64 bytes), output reports 1 (16 bytes) and
// 2 (1024 bytes).
const uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF,  // usage page (vendor)
    0x09, 0x01,        // usage
    0xA1, 0x01,        // collection (application)
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x10, 0x91, 0x02,
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96, 0x00, 0x04, 0x91, 0x02,
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02,
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02,
    0xC0,  // end collection
};

// Two lowercase hex digits per byte with no separator, so {0x06, 0xFF} gives "06ff", the form used
// by the report_descriptor record.
std::string Hex(const uint8_t* bytes, size_t count) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < count; ++i) {
    snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

void AddRecord(UMockdevTestbed* testbed, const std::string& record) {
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
    const std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("usbsim: cannot add the HID device: " + message);
  }
}

}  // namespace

// Example: index 0 and productId 0x0135 give /dev/hidraw0 under .../usb2/2-1, a HID directory
// ending "0003:1FC9:0135.0001", and devnum 1.
HidSdpDevice::HidSdpDevice(UMockdevTestbed* testbed, const std::string& rootDir, const sdpsim::SdpConfig& config,
                           int index, uint16_t productId)
    : device_(config) {
  devnode_ = "/dev/hidraw" + std::to_string(index);
  char pid[5];
  std::snprintf(pid, sizeof pid, "%04x", productId);
  std::string upperPid = pid;
  for (char& c : upperPid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string usb = "/devices/usbsim-hid/usb2/2-" + std::to_string(index + 1);
  const std::string intf = usb + "/2-" + std::to_string(index + 1) + ":1.0";
  const std::string hid = intf + "/0003:1FC9:" + upperPid + ".000" + std::to_string(index + 1);
  const std::string raw = hid + "/hidraw/hidraw" + std::to_string(index);

  // HandOver runs before the signals are connected, because from then on the worker thread may
  // enter the handlers with this object.
  handler_ = umockdev_ioctl_base_new();
  HandOver(this);
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&HidSdpDevice::OnIoctl), this);
  g_signal_connect(handler_, "handle-read", G_CALLBACK(&HidSdpDevice::OnRead), this);
  g_signal_connect(handler_, "handle-write", G_CALLBACK(&HidSdpDevice::OnWrite), this);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed, devnode_.c_str(), handler_, &error)) {
    const std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("usbsim: cannot attach the HID handler: " + message);
  }
  AddRecord(testbed, "P: " + usb +
                         "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=1fc9\\n\nA: idProduct=" + pid + "\\n\n"
                         "A: manufacturer=NXP\\n\nA: product=SE Blank RT Family\\n\nA: bcdDevice=0001\\n\n"
                         "A: busnum=2\\n\nA: devnum=" +
                         std::to_string(index + 1) + "\\n\n");
  AddRecord(testbed, "P: " + intf + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\\n\n");
  AddRecord(testbed, "P: " + hid +
                         "\nE: SUBSYSTEM=hid\nE: HID_ID=0003:00001FC9:0000" + upperPid + "\n"
                         "E: HID_NAME=NXP SE Blank RT Family\n"
                         "E: HID_UNIQ=\nH: report_descriptor=" +
                         Hex(kReportDescriptor, sizeof kReportDescriptor) + "\n");
  AddRecord(testbed, "P: " + raw + "\nN: hidraw" + std::to_string(index) + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=" +
                         devnode_ + "\nA: dev=247:" + std::to_string(index) + "\\n\n");

  // The hidraw record makes the testbed create a node here. If unlink fails because there is no
  // node, the constructor throws. Opening the FIFO O_RDWR keeps the open from waiting for a peer,
  // and O_NONBLOCK keeps the doorbell writes and drains from blocking.
  const std::string node = rootDir + devnode_;
  if (unlink(node.c_str()) != 0 || mkfifo(node.c_str(), 0666) != 0)
    throw std::runtime_error("usbsim: cannot make " + node + " a FIFO: " + strerror(errno));
  const int doorbell = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (doorbell < 0) throw std::runtime_error("usbsim: cannot open " + node + ": " + strerror(errno));
  std::lock_guard<std::mutex> lock(mu_);  // the handlers may already run
  doorbellFd_ = doorbell;
}

// The signals are disconnected by data, so later events no longer reach this object. TakeOver then
// picks up what the worker wrote before the descriptor is closed.
HidSdpDevice::~HidSdpDevice() {
  if (handler_ != nullptr) {
    g_signal_handlers_disconnect_by_data(handler_, this);
    g_object_unref(handler_);
  }
  TakeOver(this);
  if (doorbellFd_ >= 0) close(doorbellFd_);
}

// The first word becomes report 3 (id plus 4 bytes) and every later word becomes report 4 (id plus
// 64 bytes, only the first 4 set), each in little-endian order. For example, {0x12345678, 7} gives
// [3,78,56,34,12] and [4,07,00,00,00,0...]. An empty answer queues nothing but still updates the
// doorbell.
void HidSdpDevice::QueueLocked(const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::vector<uint8_t> report(i == 0 ? 5 : 65, 0);
    report[0] = i == 0 ? 3 : 4;
    for (int k = 0; k < 4; ++k) report[1 + k] = static_cast<uint8_t>(words[i] >> (8 * k));
    reports_.push_back(std::move(report));
  }
  UpdateDoorbellLocked();
}

// One byte sits in the FIFO exactly while reports are queued, and the FIFO is drained once the
// queue is empty. rung_ keeps repeated calls from writing more bytes.
void HidSdpDevice::UpdateDoorbellLocked() {
  const bool ring = !reports_.empty();
  if (ring == rung_) return;
  if (ring) {
    const uint8_t byte = 1;
    (void)!write(doorbellFd_, &byte, 1);
  } else {
    uint8_t page[256];
    while (read(doorbellFd_, page, sizeof page) > 0) {
    }
  }
  rung_ = ring;
}

gboolean HidSdpDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  TakeOver(self);
  HandOverOnReturn handBack(self);
  (void)self;
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // The argument may reach the handler either as a pointer to the int or as the int itself. If
  // neither form is large enough, the call still succeeds with nothing written.
  if (request == HIDIOCGRDESCSIZE) {
    GError* error = nullptr;
    UMockdevIoctlData* size = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &error);
    if (error != nullptr) g_error_free(error);
    if (size == nullptr || size->data_len < static_cast<gint>(sizeof(int))) {
      // The argument is the int itself (the pointer target was copied in).
      if (arg != nullptr && arg->data_len >= static_cast<gint>(sizeof(int))) {
        const int value = sizeof kReportDescriptor;
        memcpy(arg->data, &value, sizeof value);
      }
    } else {
      const int value = sizeof kReportDescriptor;
      memcpy(size->data, &value, sizeof value);
      g_object_unref(size);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }
  // The descriptor is written into the client's copy of the struct. A struct that is too short
  // falls through to ENOTTY like any other request.
  if (request == HIDIOCGRDESC && arg != nullptr && arg->data_len >= static_cast<gint>(sizeof(hidraw_report_descriptor))) {
    auto* descriptor = reinterpret_cast<hidraw_report_descriptor*>(arg->data);
    descriptor->size = sizeof kReportDescriptor;
    memcpy(descriptor->value, kReportDescriptor, sizeof kReportDescriptor);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }
  umockdev_ioctl_client_complete(client, -1, ENOTTY);
  return TRUE;
}

gboolean HidSdpDevice::OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  TakeOver(self);
  HandOverOnReturn handBack(self);
  HidSdpDevice* device = static_cast<HidSdpDevice*>(self);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const gint length = arg != nullptr ? arg->data_len : 0;
  // A zero-length write carries no report id, so it is refused with EINVAL.
  if (length < 1) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return TRUE;
  }
  std::function<void()> onJump;
  {
    std::lock_guard<std::mutex> lock(device->mu_);
    std::vector<uint32_t> answer;
    const uint8_t* bytes = arg->data;
    // Report 1 needs the id plus a full command. Report 2 is taken only while the sdpsim device
    // expects data. Any other write is still reported as fully written but changes nothing.
    if (bytes[0] == 1 && length >= 1 + static_cast<gint>(sdpsim::SdpDevice::kCommandSize)) {
      device->device_.Command(bytes + 1, answer);
    } else if (bytes[0] == 2 && device->device_.expectingData()) {
      device->device_.Data(bytes + 1, static_cast<size_t>(length - 1), answer);
    }
    device->QueueLocked(answer);
    // jumpReported_ makes the callback fire only once per device. The callback is copied under the
    // lock and called after the write completes, with mu_ released.
    if (device->device_.jumped() && !device->jumpReported_) {
      device->jumpReported_ = true;
      onJump = device->onJump_;
    }
  }
  umockdev_ioctl_client_complete(client, length, 0);
  if (onJump) onJump();
  return TRUE;
}

gboolean HidSdpDevice::OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  TakeOver(self);
  HandOverOnReturn handBack(self);
  HidSdpDevice* device = static_cast<HidSdpDevice*>(self);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::vector<uint8_t> report;
  {
    std::lock_guard<std::mutex> lock(device->mu_);
    if (!device->reports_.empty()) {
      report = std::move(device->reports_.front());
      device->reports_.pop_front();
      ++device->reportsRead_;
      device->UpdateDoorbellLocked();
    }
  }
  // An empty queue answers EAGAIN instead of blocking the reader.
  if (report.empty()) {
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return TRUE;
  }
  // A report larger than the buffer is cut to fit, and its remaining bytes are lost, because the
  // report has already been popped and counted.
  const size_t room = arg != nullptr && arg->data_len > 0 ? static_cast<size_t>(arg->data_len) : 0;
  const size_t count = report.size() < room ? report.size() : room;
  if (count > 0) umockdev_ioctl_data_update(arg, 0, report.data(), static_cast<gint>(count));
  umockdev_ioctl_client_complete(client, static_cast<glong>(count), 0);
  return TRUE;
}

// These accessors lock mu_ because the handlers change the same state on the worker thread.
std::vector<sdpsim::LoadedImage> HidSdpDevice::Images() {
  std::lock_guard<std::mutex> lock(mu_);
  return device_.images();
}

std::string HidSdpDevice::StatsLine() {
  std::lock_guard<std::mutex> lock(mu_);
  return device_.StatsLine();
}

uint64_t HidSdpDevice::ReportsRead() {
  std::lock_guard<std::mutex> lock(mu_);
  return reportsRead_;
}

}  // namespace usbsim
