/* Device packets: an 8-bit module address, an 8-bit data size and at most 28 data bytes.
 *
 * Wire form, identical on every transport: the address byte, the data size byte, then dataSize
 * data bytes (2 to 30 bytes). The magic and the fill count never travel.
 *
 * Whoever receives a packet from aPacket_Create, aPacket_CreateWithData, aPacket_Copy or from a
 * queue owns it and releases it with aPacket_Destroy. A packet has no lock: one thread at a time. */
#ifndef DEVLIB_COMMON_APACKET_H
#define DEVLIB_COMMON_APACKET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "devlib/common/aError.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aPACKET_MAGIC 0xBEEF
#define aPACKET_MAX_DATA 28
/* Address and data size bytes plus the largest payload. */
#define aPACKET_MAX_WIRE (aPACKET_MAX_DATA + 2)

typedef struct aPacket {
  uint16_t magic;    /* aPACKET_MAGIC while the record is valid */
  uint8_t fillCount; /* bytes fed to the assembler since the last reset, address and size included */
  uint8_t address;   /* module address; 0 until an address byte has been accepted */
  uint8_t dataSize;  /* valid data bytes, 0 to aPACKET_MAX_DATA (the assembler may leave a larger
                        rejected value here until the packet is reset) */
  uint8_t data[aPACKET_MAX_DATA];
} aPacket;

/* Non-null and carrying the packet magic. */
#define aVALIDPACKET(p) ((p) != NULL && (p)->magic == aPACKET_MAGIC)

/* A filter over queued packets: non-zero means "this one". The reference is passed through
 * unchanged. Filters run with the queue's lock held: they must not keep the pointer, change the
 * packet or call into the same queue. */
typedef uint8_t (*aPacketFilter)(const aPacket* packet, const void* reference);

/* New empty packet (magic set, every other field zero); null when memory runs out. */
aPacket* aPacket_Create(void);
/* New complete packet holding the first length bytes of data. Null for a null data pointer, a
 * length above aPACKET_MAX_DATA or when memory runs out. */
aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);
/* Complete copy of a valid packet's address, size and data; null for an invalid packet, or one
 * whose data size is above aPACKET_MAX_DATA. */
aPacket* aPacket_Copy(const aPacket* packet);

/* data[0]; data[1] & 0x3F; data[2] & 0x1F. A null output is aErrParam; an invalid packet or one
 * whose data size does not reach the byte is aErrPacket. The output is written only on success. */
aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd);
aErr aPacket_GetOption(const aPacket* packet, uint8_t* option);
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index);

/* Address, data size, fill count and all data bytes become 0; aErrParam for an invalid packet. */
aErr aPacket_Reset(aPacket* packet);

/* Feeds one received byte to the assembler:
 *   aErrParam    invalid packet, nothing changes;
 *   aErrOverrun  more than aPACKET_MAX_WIRE bytes since the last reset;
 *   aErrPacket   an address byte that is 0 or odd, a size byte above aPACKET_MAX_DATA (it stays
 *                stored), or a data byte beyond the announced size.
 * The fill count goes up for every byte of a valid packet, accepted or not. After a complete
 * packet, and after any error, the caller resets the packet before feeding the next byte. */
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);

/* Valid, with fillCount == dataSize + 2. */
bool aPacket_IsComplete(const aPacket* packet);

/* Writes the wire form (address, size, data) into buffer; *length receives the byte count.
 * aErrParam for an invalid packet or a null argument, aErrPacket for a size above
 * aPACKET_MAX_DATA, aErrSize when capacity is too small (nothing written). */
aErr aPacket_GetWireBytes(const aPacket* packet, uint8_t* buffer, size_t capacity, size_t* length);

/* Clears the magic, frees the record and nulls the caller's pointer. aErrParam for a null pointer
 * or a null packet; a record without the magic is not freed (its handle is still nulled). */
aErr aPacket_Destroy(aPacket** packet);

#ifdef __cplusplus
}
#endif

#endif
