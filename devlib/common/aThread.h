/* Threads and time. */
#ifndef DEVLIB_COMMON_ATHREAD_H
#define DEVLIB_COMMON_ATHREAD_H

#include <stdint.h>

#include "devlib/common/aError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aThread aThread;
typedef void* (*aThreadProc)(void* argument);

/* Starts start(argument) on a new thread; null when it cannot start. */
aThread* aThread_Create(aThreadProc start, void* argument);
/* Joins the thread, frees the record and nulls the caller's handle. Returns the join's own result:
 * 0 on success, else the system's error number (not an aErr). */
int aThread_Destroy(aThread** thread);
/* Sleeps 5 microseconds. */
void aThread_Yield(void);

/* Wall-clock milliseconds since the Unix epoch, 0 when the clock cannot be read; use differences. */
uint64_t aTime_GetMSTicks(void);
/* Sleeps in slices of at most 999,999 microseconds until ms milliseconds have passed. */
aErr aTime_MSSleep(uint64_t ms);
/* The next slice of aTime_MSSleep, in microseconds, when remaining microseconds are still to be
 * slept: remaining itself, at most 999,999. */
uint32_t aTime_SleepSlice(uint64_t remaining);

#ifdef __cplusplus
}
#endif

#endif
