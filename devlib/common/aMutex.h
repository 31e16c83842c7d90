/* Named, non-recursive mutexes. */
#ifndef DEVLIB_COMMON_AMUTEX_H
#define DEVLIB_COMMON_AMUTEX_H

#include "devlib/common/aError.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aMUTEX_MAX_NAME 255

typedef struct aMutex aMutex;

/* Null when the name has aMUTEX_MAX_NAME + 1 or more characters, memory is short or the mutex
 * cannot be initialised. A null name gives the empty identifier. */
aMutex* aMutex_Create(const char* name);
const char* aMutex_Identifier(const aMutex* mutex);
aErr aMutex_Lock(aMutex* mutex);
aErr aMutex_TryLock(aMutex* mutex);
aErr aMutex_Unlock(aMutex* mutex);
/* Frees the record and nulls the caller's handle, except when the mutex is still locked: then
 * aErrBusy and the handle stays valid (the owner still unlocks through it). */
aErr aMutex_Destroy(aMutex** mutex);

#ifdef __cplusplus
}
#endif

#endif
