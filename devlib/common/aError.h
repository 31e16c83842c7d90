/* Error codes of the device library and the portable layer.
 *
 * The numbering travels on the device wire (a device's error reply carries one of these values),
 * so values never change and new codes are never inserted. */
#ifndef DEVLIB_COMMON_AERROR_H
#define DEVLIB_COMMON_AERROR_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum aErr {
  aErrNone = 0,
  aErrMemory = 1,
  aErrParam = 2,
  aErrNotFound = 3,
  aErrFileNameLength = 4,
  aErrBusy = 5,
  aErrIO = 6,
  aErrMode = 7,
  aErrWrite = 8,
  aErrRead = 9,
  aErrEOF = 10,
  aErrNotReady = 11,
  aErrPermission = 12,
  aErrRange = 13,
  aErrSize = 14,
  aErrOverrun = 15,
  aErrParse = 16,
  aErrConfiguration = 17,
  aErrTimeout = 18,
  aErrInitialization = 19,
  aErrVersion = 20,
  aErrUnimplemented = 21,
  aErrDuplicate = 22,
  aErrCancel = 23,
  aErrPacket = 24,
  aErrConnection = 25,
  aErrIndexRange = 26,
  aErrShortCommand = 27,
  aErrInvalidEntity = 28,
  aErrInvalidOption = 29,
  aErrResource = 30,
  aErrMedia = 31,
  aErrAsyncReturn = 32,
  aErrStreamStale = 33,
  aErrUnknown = 34
} aErr;

/* Name text of a code ("aErrNone" ...); any code above aErrUnknown gives "aErrUnknown". */
const char* aError_GetErrorText(unsigned int code);
/* Description text of a code; any code above aErrUnknown gives that of aErrUnknown. */
const char* aError_GetErrorDescription(unsigned int code);

#ifdef __cplusplus
}
#endif

#endif
