/* Entity messages (UEI): one request packet from the host to a module and one reply back, matched
 * by module address, command, option and index.
 *
 * Data bytes of a UEI packet:
 *   0     command: the entity class
 *   1     option: bits 0-5 the option code; 0x40 get; 0x80 set (a set reply carries 0xC0)
 *   2     index: bits 0-4 the entity index; 0x20 set by the host in every request; 0x40 a stream
 *         packet the device sent on its own; 0x80 an error reply (its aErr code in data byte 3)
 *   3...  payload: none (data size 3), a byte (4), 16 bits (5) or 32 bits (7), most significant
 *         byte first; with a subindex the subindex byte comes first (4, 5, 6 or 8).
 * A byte payload travels as a series of packets of up to aUEI_BYTES_PER_PACKET payload bytes,
 * each followed by a sequence byte: bits 0-6 a packet counter from 0 (wrapping after 127), bit 7
 * set while more packets follow.
 *
 * Every function has C linkage, never throws and never prints; a null or invalid packet gives the
 * "no" answer stated with each function, and no function reads past a packet's data size. */
#ifndef DEVLIB_COMMON_AUEI_H
#define DEVLIB_COMMON_AUEI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "devlib/common/aError.h"
#include "devlib/common/aPacket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the option byte. */
#define aUEI_OPTION_MASK 0x3F
#define aUEI_OPTION_GET 0x40
#define aUEI_OPTION_SET 0x80
#define aUEI_OPTION_SET_REPLY 0xC0
/* Bits of the index byte. */
#define aUEI_INDEX_MASK 0x1F
#define aUEI_INDEX_HOST 0x20
#define aUEI_INDEX_STREAM 0x40
#define aUEI_INDEX_ERROR 0x80
/* Data bytes before the payload: command, option, index. */
#define aUEI_HEADER_SIZE 3
/* Byte payloads: payload bytes per packet, and the sequence byte's bits. */
#define aUEI_BYTES_PER_PACKET 24
#define aUEI_SEQUENCE_MASK 0x7F
#define aUEI_SEQUENCE_CONTINUE 0x80

/* Kinds of value a message carries. */
#define UEI_VOID 0
#define UEI_BYTE 1
#define UEI_SHORT 2
#define UEI_INT 4
#define UEI_BYTES 5

/* One entity message: a request being built or a reply being awaited. It lives on the caller's
 * stack for one exchange. */
typedef struct uei {
  uint8_t module;  /* module address; non-zero and even */
  uint8_t command; /* entity class */
  uint8_t option;  /* option byte as sent, or as expected in the reply */
  uint8_t index;   /* index byte as sent; after a reply, aUEI_INDEX_ERROR marks an error reply */
  union {
    uint8_t byteVal;     /* UEI_BYTE; after an error reply, the error code */
    uint16_t shortVal;   /* UEI_SHORT */
    uint32_t intVal;     /* UEI_INT */
    const uint8_t* data; /* UEI_BYTES being sent */
    uint8_t* buffer;     /* byte payload being received: where the next bytes go */
  } value;
  uint8_t sequence;   /* byte payload being received: the packet counter expected next */
  uint8_t more;       /* byte payload being received: continue flag of the last packet taken */
  uint64_t length;    /* byte payload: bytes to send, or the receive buffer's capacity */
  uint64_t* received; /* byte payload being received: the caller's count of bytes so far */
  uint32_t type;      /* UEI_VOID, UEI_BYTE, UEI_SHORT, UEI_INT or UEI_BYTES */
} uei;

/* Big-endian fields. A null pointer reads as 0; a store to null is aErrParam. */
uint16_t aUEI_RetrieveShort(const uint8_t* bytes);
uint32_t aUEI_RetrieveInt(const uint8_t* bytes);
aErr aUEI_StoreShort(uint8_t* bytes, uint16_t value);
aErr aUEI_StoreInt(uint8_t* bytes, uint32_t value);
/* Converts count 32-bit words in place from big-endian to host order. aErrParam for null words
 * with a non-zero count. */
aErr aUEI_ModifyIntBuffer(uint32_t* words, size_t count);

/* Bits 0-6 and bit 7 of a byte-payload packet's last data byte; 0 for a null or invalid packet or
 * one without data. */
uint8_t aUEI_getBytesSequence(const aPacket* packet);
uint8_t aUEI_getBytesContinue(const aPacket* packet);
/* A full byte-payload packet: data size 28 or 27. */
bool aUEI_getBytesFullPacket(const aPacket* packet);

/* Command bytes that are not UEI messages: 0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173 and 175
 * (link control, slots, I2C, echo, module information, factory data, upgrade ...).
 * aUEI_isNotUEIPayload: the packet's command byte is one of them, or it has no command byte at
 * all; false for a null or invalid packet. aUEI_isUEIPayload is its negation, so a null packet
 * counts as a UEI payload. */
bool aUEI_isNotUEIPayload(const aPacket* packet);
bool aUEI_isUEIPayload(const aPacket* packet);
/* A stream packet: a UEI message of more than 4 data bytes whose option byte is below 64 (neither
 * get nor set) and whose index byte carries aUEI_INDEX_STREAM. */
bool aUEI_isStreamPacket(const aPacket* packet);

#ifdef __cplusplus
}
#endif

#endif
