/* The USB driver behind aStream_CreateUSB, and the process-wide libusb context.
 *
 * A driver handle reaches one device's vendor interface in one of two modes: through libusb (the
 * interface of class 0xFF, subclass 0x88, protocol 0x10, bulk or interrupt IN and OUT endpoints),
 * or through the maker's kernel driver node "/dev/corvantis.<serial text>" when it is installed.
 * The serial text is the serial number as eight upper-case hexadecimal digits.
 *
 * Handle states: created (1) by cvusb_create_usb; opening (3) once a libusb device matched; open
 * (4) after its interface was claimed; closed (2) after a failed open or a close; failed (5) after
 * five consecutive input/output errors. Only state 4 moves data in libusb mode: states 1 and 3
 * answer aErrNotReady, 2 aErrConnection, 5 aErrIO. A handle leaves state 5 only by being closed
 * and destroyed. Kernel-mode handles stay in state 1 while open and do not consult the state.
 *
 * Threads: one thread may read while another writes. Reads alone use the read buffer and the IN
 * endpoint, writes alone the OUT endpoint; the state and the error count are shared (atomically).
 * Open, close and destroy belong to the owner with no transfer under way. */
#ifndef DEVLIB_COMMON_ASTREAMUSB_H
#define DEVLIB_COMMON_ASTREAMUSB_H

#include <stdbool.h>
#include <stdint.h>

#include "devlib/common/aError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The USB vendor identifier under which the maker's devices enumerate. Devices of this vendor with
 * a product id of CV_USB_PRODUCT_ID_LIMIT or above (bit 15 set) are never opened. */
#ifndef CV_USB_VENDOR_ID
#define CV_USB_VENDOR_ID 0x3CB1
#endif
#define CV_USB_PRODUCT_ID_LIMIT 0x8000

/* The vendor interface's class triple. */
#define CV_USB_INTERFACE_CLASS 0xFF
#define CV_USB_INTERFACE_SUBCLASS 0x88
#define CV_USB_INTERFACE_PROTOCOL 0x10

/* Size of the read buffer one bulk IN transfer fills; time-outs of one IN and one OUT transfer. */
#define CVUSB_READ_BUFFER_SIZE 1024
#define CVUSB_READ_TIMEOUT_MS 1000
#define CVUSB_WRITE_TIMEOUT_MS 50
/* Failed OUT transfers after which a write gives up; consecutive aErrIO results before the
 * handle fails (the fifth one is reported). */
#define CVUSB_WRITE_MAX_FAILURES 10
#define CVUSB_TOLERATED_IO_ERRORS 4

/* Node of the maker's kernel driver: the serial text follows the prefix. */
#define CVUSB_KERNEL_NODE_PREFIX "/dev/corvantis."

typedef enum cvusb_mode { CVUSB_MODE_KERNEL = 0, CVUSB_MODE_LIBUSB = 1 } cvusb_mode;

typedef enum cvusb_state {
  CVUSB_STATE_CREATED = 1,
  CVUSB_STATE_CLOSED = 2,
  CVUSB_STATE_OPENING = 3,
  CVUSB_STATE_OPEN = 4,
  CVUSB_STATE_FAILED = 5
} cvusb_state;

typedef struct cvusb_handle cvusb_handle;

/* libusb's own types, declared here so that users of this header need not include libusb.h. */
struct libusb_context;
struct libusb_device;

/* --- Process-wide libusb context, shared by USB streams and USB discovery. --- */

/* The shared context, initialised on first use under the context mutex; null when libusb cannot
 * be initialised (the next call tries again). */
struct libusb_context* Corvantis_libusb_context(void);
/* Same as Corvantis_libusb_context. */
struct libusb_context* Corvantis_libusb_init(void);
/* Ends the shared context under the mutex and forgets it. No USB handle may be open. */
void Corvantis_libusb_exit(void);

/* True for a device of vendor CV_USB_VENDOR_ID whose product id is below CV_USB_PRODUCT_ID_LIMIT. */
bool is_corvantis_device(struct libusb_device* device);

/* --- Driver handles. --- */

/* New handle in the given mode (cvusb_mode), state 1, empty read buffer; null for an unknown mode
 * or when memory runs out. Libusb mode makes sure the shared context exists (when it cannot be
 * made, opening finds no device). */
cvusb_handle* cvusb_create_usb(uint32_t mode);
/* Closes a libusb device that is still open, frees the record and nulls *handle; aErrParam for a
 * null handle. */
aErr cvusb_destroy(cvusb_handle** handle);
/* True when the kernel driver's node for that serial number exists. */
bool cvusb_is_kernel_driver_installed(uint32_t serialNumber);

/* Mode dispatchers: each calls the libusb or the kernel variant below. aErrParam for a null or
 * destroyed handle. */
aErr cvusb_open_corvantis_device(cvusb_handle* handle, const char* serialText);
aErr cvusb_write_to_device(cvusb_handle* handle, const uint8_t* data, uint64_t length);
aErr cvusb_get_from_device(cvusb_handle* handle, uint8_t* byte);
aErr cvusb_close_corvantis_device(cvusb_handle* handle);

/* libusb mode (aErrMode for a kernel-mode handle).
 * open: aErrNotFound when no device of the vendor has that serial text, aErrConfiguration when the
 *   vendor interface or one of its endpoints is missing, aErrBusy when the interface is taken or
 *   the device went away, aErrPermission when access is refused, aErrUnknown otherwise.
 * get: one byte per call, served from a buffer one bulk IN transfer of up to 1024 bytes fills.
 *   aErrNotReady when nothing arrived (including a cleared stall and a tolerated error: no byte is
 *   handed out then); aErrIO once the handle failed.
 * write: bulk OUT transfers of at most one maximum packet each (a 512-byte chunk goes as 511);
 *   aErrWrite when bytes are left after 10 failed transfers. Results pass the error tolerance.
 * close: releases the interface and closes the device; aErrMode when no device is open. */
aErr cvusb_open_corvantis_USBlib_device(cvusb_handle* handle, const char* serialText);
aErr cvusb_get_from_USBlib_device(cvusb_handle* handle, uint8_t* byte);
aErr cvusb_write_to_USBlib_device(cvusb_handle* handle, const uint8_t* data, uint64_t length);
aErr cvusb_close_corvantis_USBlib_device(cvusb_handle* handle);

/* Kernel mode (aErrMode for a libusb-mode handle, or, except for open, one without a descriptor).
 * open: aErrBusy when the node is busy, aErrIO for any other failure.
 * get: waits up to about 100 ms for one byte; aErrNotReady when none came (or EFAULT), aErrIO on a
 *   failure.
 * write: repeated until every byte is out, at most 1000 writes; aErrIO otherwise.
 * close: aErrCancel when closing the descriptor failed. */
aErr cvusb_open_corvantis_kernel_device(cvusb_handle* handle, const char* serialText);
aErr cvusb_get_from_kernel_device(cvusb_handle* handle, uint8_t* byte);
aErr cvusb_write_to_kernel_device(cvusb_handle* handle, const uint8_t* data, uint64_t length);
aErr cvusb_close_corvantis_kernel_device(cvusb_handle* handle);

/* Looks up the vendor interface and its IN and OUT endpoints in the open device's first
 * configuration; aErrConfiguration when either direction is missing or has a maximum packet size
 * of 0. */
aErr find_usb_endpoints(cvusb_handle* handle);

/* Error tolerance applied to every libusb read and write result: aErrIO adds one to the error
 * count and is reported as aErrNone while the count before the addition is below 4; the fifth
 * consecutive aErrIO fails the handle (state 5) and is reported. Any other result resets the
 * count and is returned unchanged. */
aErr _handleErrorTolerance(cvusb_handle* handle, aErr result);

/* Size of the next bulk OUT chunk for the remaining bytes and the OUT maximum packet size: at most
 * one packet, and a chunk of exactly 512 bytes goes as 511. 0 when nothing remains or the packet
 * size is 0. */
uint32_t cvusb_out_chunk_size(uint64_t remaining, uint16_t maxPacketSize);

/* Observers, for the owner and for tests. 0 for a null handle. */
uint32_t cvusb_get_state(const cvusb_handle* handle);
uint32_t cvusb_get_mode(const cvusb_handle* handle);
uint8_t cvusb_get_error_count(const cvusb_handle* handle);

/* The driver handle behind a USB stream made by aStream_CreateUSB; null for any other stream.
 * The stream keeps owning it. */
struct aStream;
cvusb_handle* aStream_GetUSBHandle(struct aStream* stream);

#ifdef __cplusplus
}
#endif

#endif
