/* Byte streams.
 *
 * An aStream is a small record holding four transport procedures (get one byte, put one byte,
 * write a block, delete) and an opaque reference handed to each of them, plus a push-back buffer
 * of bytes that were read but given back. The link engine and the serial recovery loader move all
 * their bytes through it. Transports: files, TCP sockets, the vendor USB interface of a device
 * (libusb, or the maker's kernel driver node when it is installed) and serial ports.
 *
 * Ownership: whoever creates a stream owns it and releases it with aStream_Destroy, which runs the
 * delete procedure (releasing the transport) and frees the record.
 *
 * Threads: a stream has no lock of its own. One thread may read while one other thread writes;
 * reads alone touch the push-back buffer, writes alone the output side of the transport. No
 * stream call prints or throws; every one reports through aErr.
 *
 * Waiting: the socket and kernel-node reads wait at most about 100 ms for a byte before they
 * answer aErrNotReady; a serial read never waits; a libusb read blocks for at most 1000 ms. */
#ifndef DEVLIB_COMMON_ASTREAM_H
#define DEVLIB_COMMON_ASTREAM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "devlib/common/aError.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aSTREAM_MAGIC 0x4321

/* Transport procedures. Each receives the reference given to aStream_Create.
 *   get:    one byte into *byte; aErrNotReady when none is there yet, aErrEOF at the end.
 *   put:    one byte.
 *   write:  length bytes from data.
 *   delete: releases the transport record (called once, by aStream_Destroy). */
typedef aErr (*aStreamGetProc)(uint8_t* byte, void* reference);
typedef aErr (*aStreamPutProc)(const uint8_t* byte, void* reference);
typedef aErr (*aStreamWriteProc)(const uint8_t* data, uint64_t length, void* reference);
typedef aErr (*aStreamDeleteProc)(void* reference);

typedef struct aStream aStream;

/* True for a non-null stream carrying aSTREAM_MAGIC. */
bool aStream_IsValid(const aStream* stream);
#define aVALIDSTREAM(s) aStream_IsValid(s)

/* New stream over the given procedures (any may be null) with an empty push-back buffer; null
 * when memory runs out. */
aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                        void* reference);

/* The stream's reference when its delete procedure is `del`, else null: lets a transport find its
 * own record behind a stream it made, and only behind such a stream. */
void* aStream_GetReference(const aStream* stream, aStreamDeleteProc del);

/* Runs the delete procedure, frees the push-back buffer and the record and nulls *stream.
 * Returns the delete procedure's result; aErrParam for a null pointer or an invalid stream (the
 * caller's pointer is nulled all the same). */
aErr aStream_Destroy(aStream** stream);

/* Reads exactly size bytes, push-back bytes first, then one get call per byte.
 *   aErrNotReady before size bytes arrived: the bytes obtained are given back in order (the next
 *     read hands them out first) and the buffer is not touched.
 *   aErrEOF: the bytes obtained before the end are copied (count not reported), aErrEOF returned.
 *   other errors: the bytes obtained are dropped and the error returned.
 * aErrParam for an invalid stream or null buffer; aErrMode without a get procedure; aErrResource
 * when no working buffer of size bytes can be had. A size of 0 reads nothing and succeeds. */
aErr aStream_Read(aStream* stream, void* buffer, uint64_t size);

/* Writes length bytes: in one call of the write procedure when the length is above 1 (or the
 * stream has no put procedure), else byte by byte through put, stopping at the first error.
 * aErrParam for an invalid stream or null data; aErrMode when neither procedure fits. */
aErr aStream_Write(aStream* stream, const void* data, uint64_t length);

/* Gives one byte back: it is handed out by the next read before the transport is asked. The ring
 * starts at 512 bytes and grows by 512. aErrParam for an invalid stream, aErrMemory when it
 * cannot grow. */
aErr aStreamBufferChar(aStream* stream, uint8_t byte);

/* Reads a record into buffer: bytes up to the terminator (consumed, not stored) or until size
 * bytes are stored (the record is cut there; the rest stays in the stream). *length receives the
 * number of bytes stored.
 *   aErrNotReady: every byte taken, stored or matched against the terminator, is given back in
 *     order; nothing is copied and *length is 0.
 *   aErrEOF after at least one stored byte completes the record (aErrNone); with nothing stored
 *     aErrEOF is returned with *length 0.
 *   other errors: returned, nothing copied, *length 0.
 * A partial terminator match that a later byte breaks is data: those bytes are stored and the
 * breaking byte is matched afresh. aErrParam for an invalid stream, a null buffer, length or
 * terminator, a terminator length of 0 or a size of 0; aErrMode without a get procedure;
 * aErrResource when no working buffer can be had. */
aErr aStream_ReadRecord(aStream* stream, void* buffer, uint64_t* length, uint64_t size, const void* terminator,
                        uint64_t terminatorLength);

/* Writes data, then the terminator, stopping at the first error. aErrParam for an invalid stream,
 * null data or terminator, or a terminator length of 0. */
aErr aStream_WriteRecord(aStream* stream, const void* data, uint64_t length, const void* terminator,
                         uint64_t terminatorLength);

/* Reads up to a NUL byte: at most size-1 characters, always terminated (an empty string on any
 * error). Results as aStream_ReadRecord; aErrParam for a size below 2. */
aErr aStream_ReadCString(aStream* stream, char* buffer, uint64_t size);
/* Writes the text and one NUL byte. */
aErr aStream_WriteCString(aStream* stream, const char* text);
/* Reads up to the terminator text (its string length is the terminator length); at most size-1
 * characters, always terminated (an empty string on any error). */
aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, uint64_t size, const char* terminatorText);
/* Writes the text, then the terminator text including its NUL. */
aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminatorText);

/* Copies bytes one at a time with the source's get and the destination's put procedures (the
 * push-back buffer is not consulted) until the source reports aErrEOF, which ends the copy with
 * aErrNone; any other error ends it with that error. aErrParam for an invalid stream; aErrMode for
 * a source without get or a destination without put. */
aErr aStream_Flush(aStream* from, aStream* to);

/* --- Transports. Each constructor sets *stream to a new stream, or leaves it null on failure. --- */

/* File opened for reading: get and delete only; get answers aErrEOF at the end of the file.
 * Any failure gives aErrResource. */
aErr aStream_CreateFileInput(const char* path, aStream** stream);
/* File created or truncated for writing: put, write and delete. Any failure gives aErrResource. */
aErr aStream_CreateFileOutput(const char* path, aStream** stream);

/* The longest a TCP connect of a socket stream waits by default, in milliseconds. */
#define aSTREAM_SOCKET_CONNECT_MS 5000

/* TCP client stream, connected before returning. address: IPv4 address in network byte order;
 * port in host order. aErrParam for a null output; aErrResource when the record cannot be had or
 * the connection cannot be made (the connect waits at most aSTREAM_SOCKET_CONNECT_MS).
 * Reading: aErrNotReady when no byte arrived within about 100 ms; aErrIO once the peer closed the
 * connection in the orderly way; a reset connection is reconnected on the spot.
 * Writing: retried with 60 ms pauses; aErrBusy after 10 attempts without progress. */
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream);
/* The same with its own bound on every connect of the stream (the first and each reconnection on
 * the spot), in milliseconds; 0 takes aSTREAM_SOCKET_CONNECT_MS. */
aErr aStream_CreateSocketWithin(uint32_t address, uint16_t port, uint32_t connectTimeoutMs, aStream** stream);

/* Stream over the vendor interface of the device with that serial number: through the kernel
 * driver node "/dev/corvantis.%08X" when it exists, else through libusb (see aStreamUSB.h).
 * aErrParam for a null output or serial number 0; aErrMemory when the record or stream cannot be
 * had; aErrResource when the driver handle cannot be made; otherwise the open's error (libusb:
 * aErrNotFound when no device has that serial number, aErrConfiguration, aErrBusy,
 * aErrPermission, aErrUnknown; kernel node: aErrBusy, aErrIO). */
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream);

/* Baud indices of aStream_CreateSerial. Any other index sets speed 0. */
typedef enum aSerialBaud {
  aSerialBaud2400 = 0,
  aSerialBaud4800 = 1,
  aSerialBaud9600 = 2,
  aSerialBaud19200 = 3,
  aSerialBaud38400 = 4,
  aSerialBaud57600 = 5,
  aSerialBaud115200 = 6,
  aSerialBaud230400 = 7
} aSerialBaud;

/* Serial port stream, raw mode, reads that never wait (VMIN = VTIME = 0).
 * parity: non-zero switches parity on; dataBits: 0 = eight, 1 = seven; stopBits: 0 = one, 1 = two.
 * aErrResource for a null path or output, a data-bit or stop-bit selector above 1, or no memory;
 * aErrFileNameLength for a path longer than 4096 characters; aErrNotFound when the path does not
 * exist, aErrPermission when it may not be opened, aErrIO for any other failure to open or set up
 * the port. Reading: aErrNotReady when no byte is there. Writing: one write, then waits until the
 * bytes were transmitted; a short write is aErrIO. Destroying restores the port's settings. */
aErr aStream_CreateSerial(const char* path, uint32_t baudIndex, uint8_t parity, uint32_t dataBits, uint32_t stopBits,
                          aStream** stream);

#ifdef __cplusplus
}
#endif

#endif
