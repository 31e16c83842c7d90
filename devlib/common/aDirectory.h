/* Directories and path joining. */
#ifndef DEVLIB_COMMON_ADIRECTORY_H
#define DEVLIB_COMMON_ADIRECTORY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "devlib/common/aError.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aDIR_PATH_SEP "/"

/* What an aDirectory_List callback receives for one entry. */
typedef struct aDirectoryListData {
  const char* path;     /* listed directory, '/', entry name; valid only during the call */
  uint32_t size;        /* entry size in bytes, low 32 bits */
  uint32_t isDirectory; /* 1 for a directory, else 0 */
} aDirectoryListData;

/* Returns true to go on listing, false to stop. */
typedef bool (*aDirectoryListProc)(const aDirectoryListData* entry, void* reference);

/* True when the path is given, exists and is a directory. */
bool aDirectory_Exists(const char* path);
/* Creates the directory and every missing parent with the given mode. aErrNone when it exists
 * afterwards; aErrPermission when a creation failed for a reason other than "already exists"
 * (including a path that names a plain file). */
aErr aDirectory_Ensure(const char* path, unsigned int mode);
/* Calls callback(entry, reference) for every entry, "." and ".." included. aErrNotFound when the
 * directory cannot be opened. Entries whose joined path does not fit 2048 bytes are skipped. */
aErr aDirectory_List(const char* path, aDirectoryListProc callback, void* reference);
/* Removes an empty directory; aErrUnknown on failure. */
aErr aDirectory_Delete(const char* path);
/* Removes a directory with everything below it; links are removed, never followed. aErrNotFound
 * when it cannot be opened, else the result of removing the directory itself. A file that cannot
 * be unlinked is reported on stderr (perror, "aDirectory_DeleteTree") and on stdout
 * ("---error unlink-ing file [path]") and ends the removal at that level. */
aErr aDirectory_DeleteTree(const char* path);
/* The working directory; aErrParam when it cannot be had (for example when it does not fit). */
aErr aDirectory_CWD(char* buffer, size_t size);
/* The running program's path from /proc/self/exe, terminated; aErrRead when it cannot be read,
 * aErrOverrun (with the cut path) when it may not have fitted. */
aErr aDirectory_ExecutableFilePath(char* buffer, size_t size);
/* The real user's home directory from the password database, else $HOME (an empty entry or an
 * empty variable counts as none). The buffer is always terminated (when size > 0): the empty text
 * with aErrNotFound when neither exists, the cut path with aErrOverrun when it does not fit.
 * aErrParam for a missing buffer or size 0. */
aErr aDirectory_GetHomeDirectory(char* buffer, size_t size);

/* Joins up to ten components (the first and at most nine more, then a null pointer) into the
 * buffer, putting one '/' between two components unless one side already has it (and the buffer
 * has more than one byte left). aErrParam for a missing buffer or size 0, a buffer that shares
 * memory with a component, or too many components; aErrOverrun when a component does not fit
 * with a byte to spare (a first component of size - 1 characters already overruns). The buffer
 * is terminated whenever size > 0. */
aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...)
#if defined(__GNUC__)
    __attribute__((sentinel))
#endif
    ;
/* aDirectory_BuildPath with exactly two components; the result is not reported. */
void aDirectory_JoinPath(char* buffer, size_t size, const char* directory, const char* name);

#ifdef __cplusplus
}
#endif

#endif
