// USB streams: the vendor interface of a device through libusb, or through the maker's kernel
// driver node when it is installed.
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "devlib/common/aStream.h"
#include "devlib/common/aStreamUSB.h"

namespace {

constexpr uint32_t kHandleMagic = 0xC05B;
constexpr uint16_t kUSBStreamMagic = 0xDEAD;
// Bounds the stored serial text and the string descriptor read from a device. The descriptor
// buffer is one byte larger so its terminator always fits.
constexpr size_t kSerialTextSize = 256;
// How long a kernel-node read waits for a byte before it answers aErrNotReady.
constexpr int kKernelReadWaitMs = 100;
// Caps write() calls per kernel-node write. A node that keeps accepting zero bytes, or keeps being
// interrupted (the loop's continue still counts), ends in aErrIO rather than spinning forever.
constexpr int kKernelMaxWrites = 1000;
// A bulk OUT chunk of exactly this size goes out one byte short.
constexpr uint32_t kShortenedChunk = 512;

}  // namespace

// One record serves both transports, and the mode fixed at creation decides which fields matter.
// Kernel mode uses fd only. Libusb mode uses device, the endpoint fields and the read buffer.
// Every public entry point first checks magic through IsValid, and cvusb_destroy clears it before
// the delete.
struct cvusb_handle {
  uint32_t magic;  // kHandleMagic while valid
  uint32_t mode;   // cvusb_mode
  char serialText[kSerialTextSize];
  int fd;                        // kernel mode: the open node, -1 when none
  libusb_device_handle* device;  // libusb mode: the open device, null when none
  // Values set here: CREATED at creation, OPENING while a libusb open looks up endpoints, OPEN
  // once the interface is claimed, CLOSED on close or a failed open, and FAILED when error
  // tolerance runs out. The libusb read and write paths refuse any state but OPEN.
  std::atomic<uint32_t> state;   // cvusb_state; shared by the reading and the writing thread
  uint8_t interfaceNumber;
  uint8_t outEndpoint;
  uint8_t inEndpoint;
  // Reading side only.
  uint8_t readBuffer[CVUSB_READ_BUFFER_SIZE];
  // readPointer is the next unread byte in readBuffer and available counts the bytes after it. A
  // read refills the buffer only once available reaches 0.
  uint8_t* readPointer;
  uint32_t available;
  // Only _handleErrorTolerance changes this during transfers. An aErrIO raises it, saturating at
  // 255, and any other result sets it back to 0. It is atomic because the reading and writing
  // threads both update it.
  std::atomic<uint8_t> errorCount;  // consecutive aErrIO results, both directions
  // Both are 0 after ResetEndpoints. outMaxPacketSize bounds every OUT chunk in
  // cvusb_out_chunk_size.
  uint16_t inMaxPacketSize;
  uint16_t outMaxPacketSize;
};

namespace {

// The reference handed to the aStream callbacks. It owns handle, and its magic is set only after
// the device opened, so each callback rejects a half-built record.
struct USBStream {
  uint32_t serialNumber;
  cvusb_handle* handle;
  uint16_t magic;  // kUSBStreamMagic while valid
};

bool IsValid(const cvusb_handle* handle) {
  return handle != nullptr && handle->magic == kHandleMagic;
}

// The node name is the prefix followed directly by the serial text; snprintf cuts it to size.
void KernelNodePath(char* path, size_t size, const char* serialText) {
  snprintf(path, size, "%s%s", CVUSB_KERNEL_NODE_PREFIX, serialText);
}

// Zeroed packet sizes mark "no endpoints", so a handle left in this state cannot pass
// find_usb_endpoints's final check without a fresh scan.
void ResetEndpoints(cvusb_handle* handle) {
  handle->interfaceNumber = 0;
  handle->inEndpoint = 0;
  handle->outEndpoint = 0;
  handle->inMaxPacketSize = 0;
  handle->outMaxPacketSize = 0;
}

// One bulk IN transfer into the empty read buffer.
aErr FillReadBuffer(cvusb_handle* handle) {
  int received = 0;
  // Reached only with an empty buffer. A timeout that still delivered bytes is not treated as a
  // failure: it falls through and those bytes become the buffer's contents.
  int rc = libusb_bulk_transfer(handle->device, handle->inEndpoint, handle->readBuffer, CVUSB_READ_BUFFER_SIZE,
                                &received, CVUSB_READ_TIMEOUT_MS);
  // A stalled IN endpoint is cleared and reported as not ready, so the next read retries the
  // transfer instead of counting an I/O error.
  if (rc == LIBUSB_ERROR_PIPE) {
    libusb_clear_halt(handle->device, handle->inEndpoint);
    return aErrNotReady;
  }
  if (rc == LIBUSB_ERROR_TIMEOUT && received <= 0) return aErrNotReady;
  if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_TIMEOUT) return aErrIO;
  if (received <= 0) return aErrNotReady;
  if (received > CVUSB_READ_BUFFER_SIZE) received = CVUSB_READ_BUFFER_SIZE;
  handle->readPointer = handle->readBuffer;
  handle->available = static_cast<uint32_t>(received);
  return aErrNone;
}

// Checks the stream record's magic; the handle's own validity is checked again by
// cvusb_get_from_device.
aErr USBGet(uint8_t* byte, void* reference) {
  USBStream* usb = static_cast<USBStream*>(reference);
  if (usb == nullptr || usb->magic != kUSBStreamMagic) return aErrParam;
  return cvusb_get_from_device(usb->handle, byte);
}

aErr USBWrite(const uint8_t* data, uint64_t length, void* reference) {
  USBStream* usb = static_cast<USBStream*>(reference);
  if (usb == nullptr || usb->magic != kUSBStreamMagic) return aErrParam;
  return cvusb_write_to_device(usb->handle, data, length);
}

aErr USBPut(const uint8_t* byte, void* reference) {
  return USBWrite(byte, 1, reference);
}

aErr USBDelete(void* reference) {
  USBStream* usb = static_cast<USBStream*>(reference);
  if (usb == nullptr || usb->magic != kUSBStreamMagic) return aErrParam;
  // A failed close is reported, but the records go all the same: nothing could reach them again.
  aErr err = cvusb_close_corvantis_device(usb->handle);
  // After the close above, the libusb device is null and fd is -1, so destroy only frees the
  // handle and sets usb->handle to null.
  cvusb_destroy(&usb->handle);
  usb->magic = 0;
  free(usb);
  return err;
}

}  // namespace

extern "C" {

// Example with maxPacketSize 512: remaining 1300 gives chunks of 511, 511 and 278. With
// maxPacketSize 1024 and 512 remaining, the chunks are 511 and then 1.
uint32_t cvusb_out_chunk_size(uint64_t remaining, uint16_t maxPacketSize) {
  uint64_t chunk = remaining < maxPacketSize ? remaining : maxPacketSize;
  // The device firmware does not take a full 512-byte transfer; it gets 511 and the rest follows.
  if (chunk == kShortenedChunk) chunk = kShortenedChunk - 1;
  return static_cast<uint32_t>(chunk);
}

// Results other than aErrIO reset the count and pass through unchanged. An aErrIO is swallowed as
// aErrNone while the count taken before its increment is below CVUSB_TOLERATED_IO_ERRORS. The next
// one marks the handle FAILED and is returned, and every later libusb read or write then hits the
// state check.
aErr _handleErrorTolerance(cvusb_handle* handle, aErr result) {
  if (!IsValid(handle)) return aErrParam;
  if (result != aErrIO) {
    handle->errorCount.store(0);
    return result;
  }
  // Count up, saturating: a count that wrapped would start tolerating errors again.
  uint8_t before = handle->errorCount.load();
  // On failure compare_exchange_weak reloads before and the loop retries. The weak form may also
  // fail spuriously, which the loop absorbs.
  while (!handle->errorCount.compare_exchange_weak(before, before == UINT8_MAX ? before : before + 1)) {
  }
  if (before < CVUSB_TOLERATED_IO_ERRORS) return aErrNone;
  handle->state.store(CVUSB_STATE_FAILED);
  return aErrIO;
}

// Returns null for an unknown mode or a failed allocation. The {} initialisation zeroes every
// field before the explicit ones are set.
cvusb_handle* cvusb_create_usb(uint32_t mode) {
  if (mode != CVUSB_MODE_KERNEL && mode != CVUSB_MODE_LIBUSB) return nullptr;
  cvusb_handle* handle = new (std::nothrow) cvusb_handle{};
  if (handle == nullptr) return nullptr;
  handle->magic = kHandleMagic;
  handle->mode = mode;
  handle->fd = -1;
  handle->device = nullptr;
  // Without a context libusb mode finds no device when it opens; creation still succeeds.
  if (mode == CVUSB_MODE_LIBUSB) Corvantis_libusb_context();
  handle->readPointer = handle->readBuffer;
  handle->available = 0;
  handle->errorCount.store(0);
  handle->state.store(CVUSB_STATE_CREATED);
  return handle;
}

// The caller's pointer is cleared first, even when the record then fails the validity check. A
// libusb device is released and closed through the libusb close path.
aErr cvusb_destroy(cvusb_handle** handle) {
  if (handle == nullptr || *handle == nullptr) return aErrParam;
  cvusb_handle* record = *handle;
  *handle = nullptr;
  if (!IsValid(record)) return aErrParam;
  if (record->mode == CVUSB_MODE_LIBUSB && record->device != nullptr) {
    cvusb_close_corvantis_USBlib_device(record);
  }
  // A kernel node left open by its owner is closed too rather than leaked.
  if (record->fd >= 0) close(record->fd);
  record->magic = 0;
  delete record;
  return aErrNone;
}

// The serial is formatted as eight uppercase hex digits, e.g. 0x1A2B gives "00001A2B", and the
// driver counts as installed when stat finds that node.
bool cvusb_is_kernel_driver_installed(uint32_t serialNumber) {
  char serialText[16];
  snprintf(serialText, sizeof(serialText), "%08X", serialNumber);
  char path[64];
  KernelNodePath(path, sizeof(path), serialText);
  struct stat info;
  return stat(path, &info) == 0;
}

// Both dispatchers below route on the mode chosen at creation; the mode-specific functions also
// refuse the wrong mode with aErrMode.
aErr cvusb_open_corvantis_device(cvusb_handle* handle, const char* serialText) {
  if (!IsValid(handle) || serialText == nullptr) return aErrParam;
  return handle->mode == CVUSB_MODE_LIBUSB ? cvusb_open_corvantis_USBlib_device(handle, serialText)
                                           : cvusb_open_corvantis_kernel_device(handle, serialText);
}

aErr cvusb_write_to_device(cvusb_handle* handle, const uint8_t* data, uint64_t length) {
  if (!IsValid(handle) || data == nullptr) return aErrParam;
  return handle->mode == CVUSB_MODE_LIBUSB ? cvusb_write_to_USBlib_device(handle, data, length)
                                           : cvusb_write_to_kernel_device(handle, data, length);
}

aErr cvusb_get_from_device(cvusb_handle* handle, uint8_t* byte) {
  if (!IsValid(handle) || byte == nullptr) return aErrParam;
  return handle->mode == CVUSB_MODE_LIBUSB ? cvusb_get_from_USBlib_device(handle, byte)
                                           : cvusb_get_from_kernel_device(handle, byte);
}

aErr cvusb_close_corvantis_device(cvusb_handle* handle) {
  if (!IsValid(handle)) return aErrParam;
  return handle->mode == CVUSB_MODE_LIBUSB ? cvusb_close_corvantis_USBlib_device(handle)
                                           : cvusb_close_corvantis_kernel_device(handle);
}

// Scans every alternate setting of configuration 0 for the vendor class, subclass and protocol.
// When several endpoints of a direction match, the last one scanned wins, and interfaceNumber
// comes from the last matching setting.
aErr find_usb_endpoints(cvusb_handle* handle) {
  if (!IsValid(handle) || handle->device == nullptr) return aErrParam;
  struct libusb_config_descriptor* config = nullptr;
  if (libusb_get_config_descriptor(libusb_get_device(handle->device), 0, &config) != LIBUSB_SUCCESS) {
    return aErrConfiguration;
  }
  bool foundIn = false;
  bool foundOut = false;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const struct libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const struct libusb_interface_descriptor& setting = interface.altsetting[a];
      if (setting.bInterfaceClass != CV_USB_INTERFACE_CLASS ||
          setting.bInterfaceSubClass != CV_USB_INTERFACE_SUBCLASS ||
          setting.bInterfaceProtocol != CV_USB_INTERFACE_PROTOCOL) {
        continue;
      }
      handle->interfaceNumber = setting.bInterfaceNumber;
      for (int e = 0; e < setting.bNumEndpoints; ++e) {
        const struct libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
        // Bit 1 of the attributes: bulk (2) or interrupt (3).
        if ((endpoint.bmAttributes & 0x02) == 0) continue;
        // Bits 10-0 are the packet size; the bits above count extra transactions per microframe.
        uint16_t size = endpoint.wMaxPacketSize & 0x07FF;
        // Example: wMaxPacketSize 0x1400 masks to 0x400, a 1024-byte packet with bits 12-11 set.
        if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
          handle->inEndpoint = endpoint.bEndpointAddress;
          handle->inMaxPacketSize = size;
          foundIn = true;
        } else {
          handle->outEndpoint = endpoint.bEndpointAddress;
          handle->outMaxPacketSize = size;
          foundOut = true;
        }
      }
    }
  }
  // Endpoint fields may already be partly filled when this returns aErrConfiguration. The caller's
  // failure path clears them with ResetEndpoints.
  libusb_free_config_descriptor(config);
  // A packet size of 0 could never carry a byte: such an endpoint counts as missing.
  if (!foundIn || !foundOut || handle->inMaxPacketSize == 0 || handle->outMaxPacketSize == 0) {
    return aErrConfiguration;
  }
  return aErrNone;
}

// Opens each device passing is_corvantis_device, reads its serial string descriptor and compares
// it exactly with serialText. The first match stays open and every other handle is closed. The
// interface is then claimed, and any failure after the match closes the device and leaves the
// handle CLOSED.
aErr cvusb_open_corvantis_USBlib_device(cvusb_handle* handle, const char* serialText) {
  if (!IsValid(handle) || serialText == nullptr) return aErrParam;
  if (handle->mode != CVUSB_MODE_LIBUSB) return aErrMode;
  libusb_context* context = Corvantis_libusb_context();
  // No USB on this machine: no device can match.
  if (context == nullptr) return aErrNotFound;
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) return aErrNotFound;
  libusb_device_handle* matched = nullptr;
  for (ssize_t i = 0; i < count && matched == nullptr; ++i) {
    libusb_device* device = list[i];
    if (!is_corvantis_device(device)) continue;
    libusb_device_handle* opened = nullptr;
    if (libusb_open(device, &opened) != LIBUSB_SUCCESS) continue;
    struct libusb_device_descriptor descriptor;
    unsigned char text[kSerialTextSize + 1] = {0};
    int length = -1;
    if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS && descriptor.iSerialNumber != 0) {
      // Returns the byte count or a negative libusb error, which fails the length check below and
      // skips the comparison.
      length = libusb_get_string_descriptor_ascii(opened, descriptor.iSerialNumber, text, kSerialTextSize);
    }
    if (length >= 0 && static_cast<size_t>(length) <= kSerialTextSize) {
      text[length] = '\0';
      if (strcmp(reinterpret_cast<const char*>(text), serialText) == 0) {
        matched = opened;
        // Leaving here skips libusb_close, so only the matched handle survives the loop.
        break;
      }
    }
    libusb_close(opened);
  }
  libusb_free_device_list(list, 1);
  if (matched == nullptr) return aErrNotFound;

  snprintf(handle->serialText, sizeof(handle->serialText), "%s", serialText);
  handle->device = matched;
  // While endpoints are looked up and claimed, reads and writes see OPENING and answer
  // aErrNotReady.
  handle->state.store(CVUSB_STATE_OPENING);
  handle->available = 0;
  handle->readPointer = handle->readBuffer;
  aErr err = find_usb_endpoints(handle);
  if (err == aErrNone) {
    int rc = libusb_claim_interface(matched, handle->interfaceNumber);
    switch (rc) {
      case LIBUSB_SUCCESS:
        handle->errorCount.store(0);
        handle->state.store(CVUSB_STATE_OPEN);
        return aErrNone;
      // A device that vanished between the scan and the claim is reported the same way as one
      // already claimed.
      case LIBUSB_ERROR_BUSY:
      case LIBUSB_ERROR_NO_DEVICE:
        err = aErrBusy;
        break;
      case LIBUSB_ERROR_ACCESS:
        err = aErrPermission;
        break;
      default:
        err = aErrUnknown;
        break;
    }
  }
  // Every failure after a match ends here, leaving the handle reopenable: no device, no endpoints,
  // state CLOSED.
  handle->state.store(CVUSB_STATE_CLOSED);
  libusb_close(matched);
  handle->device = nullptr;
  ResetEndpoints(handle);
  return err;
}

// Buffered bytes are served without looking at state. After a 64-byte transfer the next 63 calls
// return bytes even if the handle was marked CLOSED meanwhile. Only an empty buffer consults the
// state.
aErr cvusb_get_from_USBlib_device(cvusb_handle* handle, uint8_t* byte) {
  if (!IsValid(handle) || byte == nullptr) return aErrParam;
  if (handle->mode != CVUSB_MODE_LIBUSB) return aErrMode;
  aErr err = aErrNone;
  if (handle->available == 0) {
    switch (handle->state.load()) {
      case CVUSB_STATE_CLOSED:
        err = aErrConnection;
        break;
      case CVUSB_STATE_CREATED:
      case CVUSB_STATE_OPENING:
        err = aErrNotReady;
        break;
      case CVUSB_STATE_OPEN:
        err = FillReadBuffer(handle);
        break;
      default:
        err = aErrIO;
        break;
    }
  }
  if (err == aErrNone) {
    *byte = *handle->readPointer++;
    --handle->available;
  }
  // Every result, a delivered byte included, passes through tolerance, so a successful read also
  // resets the error count.
  aErr reported = _handleErrorTolerance(handle, err);
  // A tolerated error hands out no byte; saying aErrNone would let the caller take a stale one.
  if (err != aErrNone && reported == aErrNone) return aErrNotReady;
  return reported;
}

aErr cvusb_write_to_USBlib_device(cvusb_handle* handle, const uint8_t* data, uint64_t length) {
  if (!IsValid(handle) || data == nullptr) return aErrParam;
  if (handle->mode != CVUSB_MODE_LIBUSB) return aErrMode;
  aErr err = aErrNone;
  switch (handle->state.load()) {
    case CVUSB_STATE_OPEN:
      break;
    case CVUSB_STATE_CLOSED:
      err = aErrConnection;
      break;
    case CVUSB_STATE_CREATED:
    case CVUSB_STATE_OPENING:
      err = aErrNotReady;
      break;
    default:
      err = aErrIO;
      break;
  }
  if (err == aErrNone) {
    int failures = 0;
    // failures counts transfers that failed or sent nothing. Successful transfers do not reset it,
    // so the budget covers the whole write.
    while (length > 0 && failures < CVUSB_WRITE_MAX_FAILURES) {
      uint32_t chunk = cvusb_out_chunk_size(length, handle->outMaxPacketSize);
      int sent = 0;
      // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
      int rc = libusb_bulk_transfer(handle->device, handle->outEndpoint, const_cast<uint8_t*>(data),
                                    static_cast<int>(chunk), &sent, CVUSB_WRITE_TIMEOUT_MS);
      if (sent > 0) {
        // Bytes sent before a timeout still count as progress, and the clamp keeps the advance
        // within the chunk.
        uint64_t took = static_cast<uint64_t>(sent) < chunk ? static_cast<uint64_t>(sent) : chunk;
        data += took;
        length -= took;
      }
      // Only a clean transfer that moved bytes skips the failure count; a halted endpoint is
      // cleared before the next attempt.
      if (rc == LIBUSB_SUCCESS && sent > 0) continue;
      ++failures;
      if (rc == LIBUSB_ERROR_PIPE && libusb_clear_halt(handle->device, handle->outEndpoint) != LIBUSB_SUCCESS) {
        err = aErrIO;
      }
    }
    // Bytes left after the budget make the result aErrWrite. That result is not aErrIO, so
    // tolerance passes it through and resets the error count.
    if (length > 0) err = aErrWrite;
  }
  return _handleErrorTolerance(handle, err);
}

// Needs an open libusb device, or it answers aErrMode. Closing drops any buffered bytes and clears
// the endpoints, so a reopen scans them again.
aErr cvusb_close_corvantis_USBlib_device(cvusb_handle* handle) {
  if (!IsValid(handle)) return aErrParam;
  if (handle->mode != CVUSB_MODE_LIBUSB || handle->device == nullptr) return aErrMode;
  libusb_release_interface(handle->device, handle->interfaceNumber);
  libusb_close(handle->device);
  handle->device = nullptr;
  handle->state.store(CVUSB_STATE_CLOSED);
  handle->available = 0;
  ResetEndpoints(handle);
  return aErrNone;
}

// The path buffer holds the prefix plus the longest stored serial text. A node already open on
// this handle is closed before the new one is opened.
aErr cvusb_open_corvantis_kernel_device(cvusb_handle* handle, const char* serialText) {
  if (!IsValid(handle) || serialText == nullptr) return aErrParam;
  if (handle->mode != CVUSB_MODE_KERNEL) return aErrMode;
  snprintf(handle->serialText, sizeof(handle->serialText), "%s", serialText);
  char path[sizeof(CVUSB_KERNEL_NODE_PREFIX) + kSerialTextSize];
  KernelNodePath(path, sizeof(path), handle->serialText);
  if (handle->fd >= 0) close(handle->fd);
  handle->fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (handle->fd < 0) return errno == EBUSY ? aErrBusy : aErrIO;
  return aErrNone;
}

// Waits up to kKernelReadWaitMs for the node to become readable, then reads exactly one byte.
aErr cvusb_get_from_kernel_device(cvusb_handle* handle, uint8_t* byte) {
  if (!IsValid(handle) || byte == nullptr) return aErrParam;
  if (handle->mode != CVUSB_MODE_KERNEL || handle->fd < 0) return aErrMode;
  struct pollfd wait = {handle->fd, POLLIN, 0};
  int ready = poll(&wait, 1, kKernelReadWaitMs);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return aErrNotReady;
  ssize_t got = read(handle->fd, byte, 1);
  if (got == 1) return aErrNone;
  // A node that hung up reads as nothing forever; its poll state says it is gone.
  if (got == 0) return (wait.revents & (POLLHUP | POLLERR)) != 0 ? aErrIO : aErrNotReady;
  if (errno == EFAULT || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return aErrNotReady;
  return aErrIO;
}

aErr cvusb_write_to_kernel_device(cvusb_handle* handle, const uint8_t* data, uint64_t length) {
  if (!IsValid(handle) || data == nullptr) return aErrParam;
  if (handle->mode != CVUSB_MODE_KERNEL || handle->fd < 0) return aErrMode;
  for (int writes = 0; length > 0 && writes < kKernelMaxWrites; ++writes) {
    ssize_t written = write(handle->fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return aErrIO;
    }
    // Partial writes advance through the data; a write of zero bytes still uses up one of the
    // kKernelMaxWrites attempts.
    data += written;
    length -= static_cast<uint64_t>(written);
  }
  return length == 0 ? aErrNone : aErrIO;
}

aErr cvusb_close_corvantis_kernel_device(cvusb_handle* handle) {
  if (!IsValid(handle)) return aErrParam;
  if (handle->mode != CVUSB_MODE_KERNEL) return aErrMode;
  aErr err = aErrNone;
  // A failed close is reported as aErrCancel, but the descriptor is forgotten and the state set
  // CLOSED all the same.
  if (handle->fd >= 0 && close(handle->fd) != 0) err = aErrCancel;
  handle->fd = -1;
  handle->state.store(CVUSB_STATE_CLOSED);
  return err;
}

// These getters answer 0 for a null or invalid handle.
uint32_t cvusb_get_state(const cvusb_handle* handle) {
  return IsValid(handle) ? handle->state.load() : 0;
}

uint32_t cvusb_get_mode(const cvusb_handle* handle) {
  return IsValid(handle) ? handle->mode : 0;
}

uint8_t cvusb_get_error_count(const cvusb_handle* handle) {
  return IsValid(handle) ? handle->errorCount.load() : 0;
}

// A serial of 0 is refused. An installed kernel node selects kernel mode; otherwise libusb is
// used. A failed open frees both records directly, since the stream record's magic is not yet set.
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
  if (stream != nullptr) *stream = nullptr;
  if (stream == nullptr || serialNumber == 0) return aErrParam;
  bool kernel = cvusb_is_kernel_driver_installed(serialNumber);
  USBStream* usb = static_cast<USBStream*>(calloc(1, sizeof(USBStream)));
  if (usb == nullptr) return aErrMemory;
  usb->serialNumber = serialNumber;
  usb->handle = cvusb_create_usb(kernel ? CVUSB_MODE_KERNEL : CVUSB_MODE_LIBUSB);
  if (usb->handle == nullptr) {
    free(usb);
    return aErrResource;
  }
  char serialText[16];
  // Same "%08X" text as the driver check, so the node name and the libusb descriptor comparison
  // use one spelling. The device's serial string must match those eight uppercase digits exactly.
  snprintf(serialText, sizeof(serialText), "%08X", serialNumber);
  aErr err = cvusb_open_corvantis_device(usb->handle, serialText);
  if (err != aErrNone) {
    cvusb_destroy(&usb->handle);
    free(usb);
    return err;
  }
  usb->magic = kUSBStreamMagic;
  aStream* made = aStream_Create(USBGet, USBPut, USBWrite, USBDelete, usb);
  if (made == nullptr) {
    // The magic is already set here, so USBDelete closes the open device before freeing both
    // records.
    USBDelete(usb);
    return aErrMemory;
  }
  *stream = made;
  return aErrNone;
}

// Null when aStream_GetReference yields nothing or the record does not carry the USB stream magic.
cvusb_handle* aStream_GetUSBHandle(aStream* stream) {
  USBStream* usb = static_cast<USBStream*>(aStream_GetReference(stream, USBDelete));
  if (usb == nullptr || usb->magic != kUSBStreamMagic) return nullptr;
  return usb->handle;
}

}  // extern "C"
