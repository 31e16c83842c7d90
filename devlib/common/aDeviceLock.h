/* Per-device locks between processes: while a process updates, recovers or serves a device, every
 * other process that would connect to it can tell, and which process that is.
 *
 * A lock is a lock file per device (or per serial port) in the lock directory, held with a Linux
 * open-file-description lock (F_OFD_SETLK) on the whole file. The kernel drops it when the holder's
 * descriptor closes, so a holder that ends in any way (a crash or kill -9 included) leaves no lock
 * behind; nothing ever needs to be cleaned up. Open-file-description locks conflict between two
 * opens of the file even in one process: a process that takes a lock it already holds is refused
 * like any other.
 *
 * The holder writes "PID ROLE" into the file once it has the lock (the kernel does not report the
 * holder of such a lock) and empties it before letting go. Testing a lock (aDeviceLock_Test) never
 * takes it, not even for an instant (F_OFD_GETLK on a descriptor opened read-only), so a process that
 * only looks can never make a holder fail. flock(2) was not chosen for that reason: it can tell whether
 * a lock is held only by taking it, and a -U starting at that instant would be refused. Classic
 * process-owned fcntl locks were not chosen either: any close of the file anywhere in the process
 * drops them, and threads of one process do not exclude each other with them.
 *
 * Lock files are never deleted: a file deleted while another process has it open (and is about to
 * lock it) would give two holders of two different files. They are made readable and writable for
 * everyone (0666 whatever the umask), so that every user's processes lock the same file; an
 * existing one is opened without O_CREAT (which the kernel refuses for another user's file in a
 * sticky directory when fs.protected_regular is set), and a symbolic link or anything but a plain
 * file in its place is refused.
 *
 * The lock directory: $UPDATER_LOCK_DIR when it is set and not empty (tests give each run a
 * directory of its own); else /run/lock when it is a writable directory (shared by all users);
 * else the default store, <home>/.halvorix/updater (this user's processes only), made when missing.
 *
 * Every function has C linkage, never throws and never prints. */
#ifndef DEVLIB_COMMON_ADEVICELOCK_H
#define DEVLIB_COMMON_ADEVICELOCK_H

#include <stddef.h>
#include <stdint.h>

#include "devlib/common/aError.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aDEVICELOCK_DIRECTORY_VARIABLE "UPDATER_LOCK_DIR"
#define aDEVICELOCK_SYSTEM_DIRECTORY "/run/lock"
/* Below the home directory: the default store. */
#define aDEVICELOCK_STORE_DIRECTORY ".halvorix/updater"
/* Room for a role and its terminator; a role is 1 to 15 of the letters a-z and '-'. */
#define aDEVICELOCK_ROLE_SIZE 16
/* Room for any lock name these functions make, terminator included. */
#define aDEVICELOCK_NAME_SIZE 64

/* What holders write: an update (-U), a recovery or fingerprint read, a link-sharing server. */
#define aDEVICELOCK_ROLE_UPDATE "update"
#define aDEVICELOCK_ROLE_RECOVERY "recovery"
#define aDEVICELOCK_ROLE_SERVE "serve"

typedef struct aDeviceLock aDeviceLock;

/* Who holds a lock, as the holder wrote it. pid 0 and an empty role when it is not known: a holder
 * that has only just taken the lock, one that could not write, or a file written by something else. */
typedef struct aDeviceLockHolder {
  int32_t pid;
  char role[aDEVICELOCK_ROLE_SIZE];
} aDeviceLockHolder;

/* The lock directory (above), terminated. aErrOverrun when it does not fit; aErrNotFound when there
 * is no home directory to fall back on; aErrPermission when the default store cannot be made. */
aErr aDeviceLock_Directory(char* buffer, size_t size);

/* The name of a device's lock: "updater-device-%08X.lock". aErrParam for serial 0 (a device
 * without a serial number has no lock), a null buffer or one shorter than aDEVICELOCK_NAME_SIZE. */
aErr aDeviceLock_SerialName(uint32_t serial, char* buffer, size_t size);
/* The name of a serial port's lock, from what the port is rather than how it was named, so that
 * two paths of one port (/dev/ttyUSB0 and a /dev/serial/by-id link) are one lock: the device
 * number of a character device ("updater-port-c%u.%u.lock", major and minor), else the file's
 * device and inode. aErrNotFound when the path cannot be looked up; aErrParam as above. */
aErr aDeviceLock_PortName(const char* port, char* buffer, size_t size);

/* Takes the lock of that name without waiting. directory: null for aDeviceLock_Directory's. role: what
 * the holder does (aDEVICELOCK_ROLE_...). aErrNone: *lock is the held lock, released by
 * aDeviceLock_Release (or by the kernel when the process ends). aErrBusy: another open of the file
 * holds it; *holder (when given) says who. Otherwise *lock stays null: aErrParam (a null argument,
 * a name that is empty, ".", "..", holds '/' or is too long, an invalid role), aErrFileNameLength
 * (the path is too long), aErrNotFound (no such directory), aErrPermission (a symbolic link or not a
 * plain file in the lock's place, or access refused), aErrMemory, aErrIO. */
aErr aDeviceLock_Acquire(const char* directory, const char* name, const char* role, aDeviceLock** lock,
                         aDeviceLockHolder* holder);

/* Whether the lock of that name is held, without taking it and without making its file. aErrNone:
 * nobody holds it (no file counts as free; *holder is zeroed). aErrBusy: it is held; *holder says
 * who (a holder that has only just taken it is given up to 100 ms to write its pid). Other codes as
 * for aDeviceLock_Acquire. holder may be null. */
aErr aDeviceLock_Test(const char* directory, const char* name, aDeviceLockHolder* holder);

/* Empties the file, lets the lock go, frees the record and nulls the caller's handle. aErrParam for
 * a null or invalid handle. */
aErr aDeviceLock_Release(aDeviceLock** lock);

#ifdef __cplusplus
}
#endif

#endif
