/* The beacon-interface lock. CZMQ's beacons take their network interface from one process-wide
 * setting (zsys_set_interface); everything in this library that changes that setting and creates
 * a beacon does so under this lock, so that the search for link-sharing servers and a server's own
 * beacon never overwrite each other's interface. Hold it only from setting the interface until the
 * beacon exists (a server), or for a whole beacon search.
 *
 * An interface text is accepted when it is a dotted IPv4 address, empty (CZMQ's first interface)
 * or "*" (every interface); anything else, interface names included, is refused without locking.
 *
 * Sound use: the lock is not recursive; taking it waits at most aBEACON_INTERFACE_LOCK_WAIT_MS and
 * then fails (false), and releasing it from a thread that does not hold it does nothing. */
#ifndef DEVLIB_COMMON_ABEACONINTERFACE_H
#define DEVLIB_COMMON_ABEACONINTERFACE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest a search holds the lock is about 2.5 s; a waiter gives up well after that. */
#define aBEACON_INTERFACE_LOCK_WAIT_MS 10000
/* Room kept for the saved interface text, terminator included. */
#define aBEACON_INTERFACE_TEXT_SIZE 128

/* Takes the lock and sets CZMQ's interface to iface. False, without the lock, for a null or
 * refused text or when the lock could not be had in time. */
bool zBeaconInterface_setAndLock(const char* iface);
/* Releases the lock held by this thread. */
void zBeaconInterface_unlock(void);
/* As zBeaconInterface_setAndLock, first saving CZMQ's current interface text. */
bool zBeaconInterface_backupSetAndLock(const char* iface);
/* Puts the saved text back and releases the lock held by this thread (nothing without it). */
void zBeaconInterface_restoreAndUnlock(void);
/* CZMQ's current interface text, as a copy that stays valid on this thread until its next call of
 * a function of this header; the second after taking the lock (null when it could not be had). */
const char* zBeaconInterface_get(void);
const char* zBeaconInterface_getAndLock(void);
/* The saved text (empty before any backup), the same way. */
const char* zBeaconInterface_getBackup(void);
const char* zBeaconInterface_getBackupAndLock(void);

#ifdef __cplusplus
}
#endif

#endif
