/* A background thread that calls a callback over and over with an open append-mode file, for as
 * long as the logger is enabled. The callback is expected to block or sleep between pieces of work. */
#ifndef DEVLIB_COMMON_ALOGGER_H
#define DEVLIB_COMMON_ALOGGER_H

#include <stdint.h>

#include "devlib/common/aError.h"
#include "devlib/common/aFile.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aLogger aLogger;
typedef void (*aLoggerProc)(aFile* file, uint32_t value);

/* Opens path in append mode, unbuffered; null on failure or without a callback. The logger starts
 * disabled. */
aLogger* aLogger_Create(uint32_t value, aLoggerProc callback, const char* path);
/* Starts the thread; aErrResource when it cannot start. */
aErr aLogger_Enable(aLogger* logger);
/* Stops and joins the thread. Called from the logging thread itself it returns aErrNone and leaves
 * the logger running (a thread cannot join itself). */
aErr aLogger_Disable(aLogger* logger);
/* Disables, closes the file, and frees and nulls the handle when disabling succeeded; otherwise
 * returns the disable result and leaves everything in place. aErrBusy, doing nothing, when called
 * from inside the callback. An invalid handle is aErrNone and nothing happens. */
aErr aLogger_Destroy(aLogger** logger);

#ifdef __cplusplus
}
#endif

#endif
