// The process-wide libusb context shared by USB streams and USB discovery.
#include <libusb.h>

#include <mutex>

#include "devlib/common/aStreamUSB.h"

namespace {

std::mutex g_contextLock;
libusb_context* g_context = nullptr;  // guarded by g_contextLock

}  // namespace

extern "C" {

libusb_context* Corvantis_libusb_context(void) {
  std::lock_guard<std::mutex> lock(g_contextLock);
  if (g_context == nullptr) {
    libusb_context* made = nullptr;
    // A failed initialisation leaves the context unset; the next call tries again.
    if (libusb_init(&made) == LIBUSB_SUCCESS) g_context = made;
  }
  return g_context;
}

libusb_context* Corvantis_libusb_init(void) {
  return Corvantis_libusb_context();
}

void Corvantis_libusb_exit(void) {
  std::lock_guard<std::mutex> lock(g_contextLock);
  if (g_context != nullptr) libusb_exit(g_context);
  g_context = nullptr;
}

bool is_corvantis_device(libusb_device* device) {
  if (device == nullptr) return false;
  struct libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
  return descriptor.idVendor == CV_USB_VENDOR_ID && descriptor.idProduct < CV_USB_PRODUCT_ID_LIMIT;
}

}  // extern "C"
