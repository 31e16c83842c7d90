/* Numbered, thread-safe first-in first-out packet queues.
 *
 * A queue is named by a non-zero 64-bit number that is never reused within a run; a number that
 * names no queue (never made, or destroyed) makes every call return its empty result: null, 0,
 * or aErrParam for a put. Putting copies the caller's packet, and every packet handed out is a
 * fresh copy owned by the caller, so a queue never shares packet memory with its callers.
 *
 * A queue keeps at most aPACKETFIFO_CAPACITY packets: the put that would pass that bound empties
 * the whole queue, the new packet included, and still answers aErrNone. A queue never blocks its
 * producer.
 *
 * Every function may be called from any thread, concurrently on the same queue. Time-outs are
 * milliseconds on a monotonic clock, counted from the call. Destroying a queue wakes its waiters,
 * which return null; the queue's memory lives until the last of them has returned. */
#ifndef DEVLIB_COMMON_APACKETFIFO_H
#define DEVLIB_COMMON_APACKETFIFO_H

#include <stdint.h>

#include "devlib/common/aError.h"
#include "devlib/common/aPacket.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aPACKETFIFO_CAPACITY 1000

/* Number of a new empty queue; 0 when it cannot be made. */
uint64_t aPacketFifo_Create(void);
/* Discards the queued packets, wakes every waiter and sets the caller's number to 0.
 * aErrParam for a null pointer; aErrNotFound (number unchanged) for a number that names no queue;
 * aErrUnknown on an unexpected failure. */
aErr aPacketFifo_Destroy(uint64_t* number);
/* Entries queued; 0 for a number that names no queue. */
uint64_t aPacketFifo_GetLength(uint64_t number);
/* Appends a copy of the packet. aErrParam for no queue, an invalid packet or a failed copy;
 * aErrResource when the queue cannot grow. */
aErr aPacketFifo_Put(uint64_t number, const aPacket* packet);
/* The oldest packet without waiting, or null. */
aPacket* aPacketFifo_Get(uint64_t number);
/* The oldest packet, waiting up to timeoutMs; null on time-out or when the queue is destroyed. */
aPacket* aPacketFifo_Await(uint64_t number, uint64_t timeoutMs);
/* The oldest packet the filter accepts, without waiting, or null (also for a null filter). */
aPacket* aPacketFifo_GetFirst(uint64_t number, aPacketFilter filter, const void* reference);
/* The oldest packet the filter accepts, waiting up to timeoutMs; null on time-out, destruction or
 * a null filter. Within one call each packet is offered to the filter at most once, however
 * often the waiter wakes. */
aPacket* aPacketFifo_AwaitFirst(uint64_t number, aPacketFilter filter, const void* reference, uint64_t timeoutMs);
/* Removes and releases every packet the filter accepts, keeping the others in order; returns how
 * many were removed (0 for no queue or a null filter). */
uint64_t aPacketFifo_DrainPackets(uint64_t number, aPacketFilter filter, const void* reference);

#ifdef __cplusplus
}
#endif

#endif
