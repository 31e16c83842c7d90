/* The link engine: one live connection to a device, a byte stream carrying packets both ways.
 *
 * A started link runs two threads of its own. The reading thread assembles packets from the
 * stream one byte at a time, keeps the stream in step with the device (synchronisation), answers
 * the device's heartbeat itself, offers each packet to an optional user filter and queues the rest
 * on the link's inbound queue. The writing thread sends what callers put on the outbound queue,
 * one packet per write or pooled into writes of up to aLINK_POOL_SIZE bytes. Callers see only
 * link numbers (from the registry, aLinkRegistry.h) and packets (aPacket.h).
 *
 * Wire protocol: packets back to back (address, data size, data), no start marker, escape or
 * checksum. The host also sends link-control packets with odd addresses, which the assembler never
 * accepts from the wire:
 *   synchronisation request  0xAD 0x00     six in a row whenever the link (re)synchronises
 *   module address query     0xAD 0x00     once, by _aLink_GetModuleAddress
 *   route                    0xAF 0x01 v   v = 1 when a link starts, 0 when it stops
 * The device answers a synchronisation request or an address query with a, 0x00 (a its module
 * address); the link is synchronised after receiving a, 0x00, a, 0x00 in a row. A packet of data
 * size 2 whose data[0] is 0 is a heartbeat a, 0x02, 0x00, v: the link answers a, 0x02, 0x00, v + 2
 * and does not deliver it.
 *
 * Every function has C linkage, never throws and never prints. Functions that take a link number
 * look the link up in the registry; a number that names no link gives the empty result stated
 * with each function. Time-outs are milliseconds on a monotonic clock. Packets handed out are
 * fresh copies owned by the caller (aPacket_Destroy); packets passed in are copied. */
#ifndef DEVLIB_COMMON_ALINK_H
#define DEVLIB_COMMON_ALINK_H

#include <stddef.h>
#include <stdint.h>

#include "devlib/common/aError.h"
#include "devlib/common/aLinkRegistry.h"
#include "devlib/common/aPacket.h"
#include "devlib/common/aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aLINK_MAGIC 0xCEED

/* Link status (aLink_GetStatus). 7 is never used. */
typedef enum aLinkStatus {
  aLinkStatusStopped = 0,       /* initialised with a stream; stop finished */
  aLinkStatusStarting = 1,      /* start began */
  aLinkStatusRunning = 2,       /* the reading thread began, or a synchronisation completed */
  aLinkStatusStopping = 3,      /* stop began */
  aLinkStatusSyncing = 4,       /* a synchronisation is requested or under way */
  aLinkStatusInvalidStream = 5, /* initialised without a stream; also the answer for no link */
  aLinkStatusIOError = 6,       /* a stream read failed with anything but aErrNotReady */
  aLinkStatusError = 8          /* putting a complete packet on the inbound queue failed */
} aLinkStatus;

/* States of the synchronisation machine, advanced by each byte received while syncing. */
enum {
  kSyncStateSynced = 0, /* not synchronising */
  kSyncStateStart = 1,  /* the next byte starts a synchronisation (and is dropped) */
  kSyncStateByte1 = 2,  /* waiting for the module address */
  kSyncStateByte2 = 3,  /* waiting for 0x00 */
  kSyncStateByte3 = 4,  /* waiting for the same address again */
  kSyncStateByte4 = 5   /* waiting for the final 0x00 */
};

/* Link-control address bytes. Odd, so never taken for a device packet. */
#define aLINK_SYNC_ADDRESS 0xAD
#define aLINK_ROUTE_ADDRESS 0xAF
/* Synchronisation requests sent in a row. */
#define aLINK_SYNC_REQUESTS 6
/* Largest write of the pooled writing thread. */
#define aLINK_POOL_SIZE 4096
/* Packet log: default ring size, and the largest size aLink_PacketDebug_SetLogSize accepts. */
#define aLINK_LOG_DEFAULT_SIZE 0x10000
#define aLINK_LOG_MAX_SIZE 0x4000000
/* Packet log record directions; 3 marks a text record written by a caller. */
#define aLINK_LOG_SENT 1
#define aLINK_LOG_RECEIVED 2
#define aLINK_LOG_TEXT 3

/* --- Creating and ending links. Each create returns the link number, 0 on failure (the reason is
 * not reported; no registry entry, stream or thread is left behind). Links are shared only between
 * creations of the same transport naming the same device: a create that finds such a link adds one
 * use to it and returns its number. A link still being created is not shared. --- */

/* Direct USB link to the device with that serial number; synchronised before it is returned. A
 * link that a link-sharing server serves is not handed out (0). */
uint32_t aLink_CreateUSB(uint32_t serialNumber);
/* Link over TCP to a device's own network interface: IPv4 address in network order, port in host
 * order. Shared only with a TCP link to the same address and port. Not synchronised at creation. */
uint32_t aLink_CreateTCPIP(uint32_t address, uint16_t port);
/* The same with a bound on each TCP connect of the link, its first and those of a reset or a
 * reconnection, in milliseconds (0: aSTREAM_SOCKET_CONNECT_MS). A link found to share keeps the
 * bound it was made with. */
uint32_t aLink_CreateTCPIPWithin(uint32_t address, uint16_t port, uint32_t connectTimeoutMs);
/* Link over a serial port (no parity, eight data bits, one stop bit). The identifier (the device's
 * serial number) names the link in the registry. Baud rates: 2400, 4800, 9600, 19200, 38400,
 * 57600, 115200, 230400; any other gives 0. Not synchronised at creation. */
uint32_t aLink_CreateSerial(uint32_t identifier, const char* portPath, uint32_t baudRate);
/* Wraps a stream the caller made (the link owns it from now on, also on failure); never shared,
 * no synchronisation. */
uint32_t aLink_Create(aStream* stream);
/* Drops one use of the link; the last use tears it down: the user filter is removed, the link is
 * stopped (its queued packets and a route 0 are still sent), a link-sharing server serving it and
 * its paired link are destroyed, queues and stream are released. The caller's number is always set
 * to 0. aErrParam for a null pointer or a number that names no link; after a teardown the result
 * of releasing the outbound queue. */
aErr aLink_Destroy(uint32_t* number);
/* Stops the link, remakes its stream from the registry entry (USB, TCP, serial port, link-sharing
 * client; up to 20 attempts 100 ms apart) and fresh queues, and starts it again. A link whose
 * stream could not be remade runs without one and reports aLinkStatusIOError. Returns the start's
 * result; aErrParam for no link; aErrCancel when the link's last user destroyed it meanwhile (the
 * attempts end at once, and the link is left stopped for the teardown). */
aErr aLink_Reset(uint32_t number);

/* --- Running links. --- */

/* Fills the link record of a registry entry: magic, stream (status 0) or none (status 5), two new
 * queues, a new working packet, no log, no filter, pooling off. Returns the number, or 0 when the
 * number names no entry with a link record, when the link is running, or when a queue or the
 * working packet cannot be made. Any earlier stream of the record is not touched: the caller owns
 * what it replaces. */
uint32_t aLink_Init(uint32_t number, aStream* stream);
/* Starts the two threads and waits up to 2 s for both to run; then queues the route packet with
 * value 1 and returns that put's result. aErrNone at once for a running link; aErrParam for no
 * link; aErrResource when a thread cannot be made; aErrTimeout when the threads did not come up
 * in time. A start that fails ends and joins the threads it made and leaves the link stopped. */
aErr aLink_Start(uint32_t number);
/* Stops the threads of a link record (aLinkEntry.link): queues the route packet with value 0,
 * ends both threads, sends what is still queued. aErrNone at once for a stopped link; aErrParam
 * for a null or invalid record; aErrUnknown when a thread could not be joined. Must not be called
 * from the link's own threads or from a user filter. */
aErr aLink_Stop(aLinkRecord* record);
/* Requests a synchronisation and waits up to 2 s for the device's answer to complete it; then
 * discards everything queued outbound, waits (up to 100 ms) for the answers to the requests that
 * had already gone out, and discards everything received. aErrNone; aErrNotReady when no answer
 * completed it in time or the link is not running (then at once); aErrParam for no link. */
aErr aLink_Sync(uint32_t number);
/* Queues the route packet 0xAF 0x01 value. aErrNotFound for no link; aErrParam for an entry
 * without a link record; aErrMemory when the packet cannot be made. */
aErr aLink_ForceRoute(uint32_t number, uint8_t value);
/* The link status; aLinkStatusInvalidStream for a number that names no link. */
uint32_t aLink_GetStatus(uint32_t number);
/* Waits, on the engine's signal of a status change, until the link's status is no longer status.
 * aErrNone when it changed or the number names no link (any more); aErrTimeout when it is still
 * status after timeoutMs. */
aErr aLink_AwaitStatusChange(uint32_t number, uint32_t status, uint64_t timeoutMs);

/* --- Packets. --- */

/* Queues a copy of the packet for sending; aErrParam for no link or an invalid packet. */
aErr aLink_PutPacket(uint32_t number, const aPacket* packet);
/* The oldest received packet without waiting, or null. */
aPacket* aLink_GetPacket(uint32_t number);
/* The oldest received packet, waiting up to the time-out, or null. */
aPacket* aLink_AwaitPacket(uint32_t number, uint64_t timeoutMs);
/* The oldest received packet the filter accepts, without waiting, or null. */
aPacket* aLink_GetFirst(uint32_t number, aPacketFilter filter, const void* reference);
/* The oldest received packet the filter accepts, waiting up to the time-out while the link runs;
 * null on time-out, when the link is destroyed meanwhile (promptly), or for a link that is not
 * running with status aLinkStatusRunning when nothing it received before is accepted (at once: a
 * packet already received is taken without waiting). Each packet is offered to the filter once. */
aPacket* aLink_AwaitFirst(uint32_t number, aPacketFilter filter, const void* reference, uint64_t timeoutMs);
/* Removes and releases the received packets the filter accepts; returns their count (0 for no
 * link). */
uint64_t aLink_DrainPackets(uint32_t number, aPacketFilter filter, const void* reference);
/* Installs (or with a null filter removes) the user filter. The reading thread offers it every
 * complete packet before anything else, with the filter's lock held; a result of 1 means consumed
 * (not answered as a heartbeat, not queued). A filter being called finishes before it is replaced.
 * A filter must not install a filter on, stop or destroy its own link. aErrParam for no link. */
aErr aLink_InstallUserPacketFilter(uint32_t number, aPacketFilter filter, const void* reference);
/* Switches pooled sending on (non-zero) or off; aErrParam for no link. */
aErr aLink_EnablePooledPackets(uint32_t number, uint8_t flag);

/* --- Device queries (used while setting up link sharing). Each waits up to 1000 ms for the next
 * received packet: aErrTimeout without one, aErrIO for a packet that is not the answer. --- */

/* Sends the module address query; the answer is an empty packet from the module's address. */
aErr _aLink_GetModuleAddress(uint32_t number, uint8_t* address);
/* Sends a, 3, {3, 0x48, 0x20}; the answer comes from a with data size 4, data[0] = 3, and the
 * model in data[3]. */
aErr _aLink_GetModel(uint32_t number, uint8_t moduleAddress, uint8_t* model);
/* Sends a, 3, {3, 0x49, 0x20}; the answer comes from a with data size 7, data[0..1] = 3, 9 and the
 * serial number in data[3..6], most significant byte first. */
aErr _aLink_GetSerialNumber(uint32_t number, uint8_t moduleAddress, uint32_t* serialNumber);

/* --- Packet log: an optional per-link ring of records (direction, length, the packet's wire
 * bytes). While enabled, the link's threads record every packet received (direction 2) and sent
 * (direction 1). --- */

typedef struct aPacketLog aPacketLog;

/* A new empty, disabled ring of size bytes; null for a size below 3 or when memory is short. */
aPacketLog* aPacketLog_Create(uint32_t size);
/* Adds a record, dropping the oldest records until it fits. aErrOverrun (nothing changes) when it
 * cannot fit even in an empty ring; aErrParam for an invalid log or null bytes with a length. */
aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint8_t length, const uint8_t* bytes);
/* Takes the oldest record. On entry *length is the buffer's size. aErrNotFound for an empty ring;
 * aErrOverrun for a record longer than the buffer (*direction and *length receive the record's,
 * the record stays); aErrParam for a null argument or an invalid log. */
aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, size_t* length, uint8_t* buffer);
/* Frees the ring and nulls the caller's pointer; aErrParam for a null pointer or log. */
aErr aPacketLog_Destroy(aPacketLog** log);

/* Size of the ring made by the next aLink_PacketDebug_Enable; a negative size means the default.
 * aErrParam for no link or a size above aLINK_LOG_MAX_SIZE; aErrBusy once the log exists. */
aErr aLink_PacketDebug_SetLogSize(uint32_t number, int32_t size);
/* Makes the log if there is none and starts recording. aErrParam for no link; aErrResource when
 * the log cannot be made. */
aErr aLink_PacketDebug_Enable(uint32_t number);
/* Stops recording; the records stay readable. aErrNotReady without a log; aErrParam for no link. */
aErr aLink_PacketDebug_Disable(uint32_t number);
/* Takes the oldest record (aPacketLog_Get). aErrNotReady without a log; aErrParam for no link. */
aErr aLink_PacketDebug_Read(uint32_t number, uint8_t* direction, size_t* length, uint8_t* buffer);
/* Adds a record (aPacketLog_Put), enabled or not. aErrNotReady without a log; aErrParam for no
 * link. */
aErr aLink_PacketDebug_Write(uint32_t number, uint8_t direction, uint8_t length, const uint8_t* bytes);

/* --- For the link-sharing layer, which creates its own kinds of link over this engine. --- */

/* The record operations every link entry is made with: sCreate(..., aLink_RecordOps()). */
const aLinkRecordOps* aLink_RecordOps(void);

#ifdef __cplusplus
}
#endif

#endif
