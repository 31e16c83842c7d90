/* Buffered files. A handle is a heap record owned by the caller from aFile_Open to aFile_Close;
 * every call checks it (a null handle or a stale one is aErrParam). */
#ifndef DEVLIB_COMMON_AFILE_H
#define DEVLIB_COMMON_AFILE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "devlib/common/aError.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aFILE_MAX_PATH 4096

typedef enum aFileMode { aFileModeRead = 0, aFileModeWrite = 1, aFileModeAppend = 2 } aFileMode;

typedef struct aFile aFile;

/* True when the path is given, at most aFILE_MAX_PATH characters, exists and is not a directory. */
bool aFile_Exists(const char* path);
/* Opens with "rb" (read), "wb" (write) or "ab+" positioned at the end (append). Null on failure:
 * empty path, path too long, unknown mode, no memory or a failed open. */
aFile* aFile_Open(const char* path, unsigned int mode);
/* Closes the stream, frees the record and always nulls the caller's handle. aErrIO when the close
 * failed (buffered data may not have reached the file). */
aErr aFile_Close(aFile** file);
/* Up to length bytes; a short count is success. For a non-zero length with nothing read: aErrEOF at
 * end of file, aErrIO on a read error. Each call reads afresh: a file that grew after an end of
 * file can be read further. */
aErr aFile_Read(aFile* file, void* buffer, uint64_t length, uint64_t* count);
/* Writes length bytes; aErrIO when none could be written for a non-zero length. */
aErr aFile_Write(aFile* file, const void* data, uint64_t length, uint64_t* count);
/* One line including its newline, at most size-1 characters, terminated. aErrOverrun when the
 * line was cut (the rest comes with the next call); aErrEOF at end of file. size must be at least
 * 2 (aErrParam otherwise); buffers beyond INT_MAX bytes are used up to INT_MAX. */
aErr aFile_ReadLine(aFile* file, char* buffer, uint64_t size, uint64_t* length);
aErr aFile_Printf(aFile* file, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
/* origin 1: from the current position, 2: from the end, anything else: from the start.
 * A target before the start or beyond the end is aErrRange and nothing moves. */
aErr aFile_Seek(aFile* file, int64_t offset, int origin);
aErr aFile_GetSize(aFile* file, uint64_t* size);
aErr aFile_GetPosition(aFile* file, uint64_t* position);
aErr aFile_SetUnbuffered(aFile* file);
aErr aFile_Delete(const char* path);

#ifdef __cplusplus
}
#endif

#endif
