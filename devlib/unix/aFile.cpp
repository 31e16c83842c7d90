#include "devlib/common/aFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kFileMagic = 0xFEED;

// The direction of the last transfer on an append-mode stream. ISO C requires a positioning call
// between output and input on an update stream; the record remembers which way it last went so
// a switch can insert one.
enum class Direction : uint32_t { kNone, kRead, kWrite };

}  // namespace

struct aFile {
  FILE* stream;
  uint32_t mode;  // aFileMode
  Direction last;
  uint32_t magic;  // kFileMagic while open, 0 once closed
};

namespace {

bool IsValid(const aFile* file) {
  return file != nullptr && file->magic == kFileMagic;
}

bool CanRead(const aFile* file) {
  return file->mode == aFileModeRead || file->mode == aFileModeAppend;
}

bool CanWrite(const aFile* file) {
  return file->mode == aFileModeWrite || file->mode == aFileModeAppend;
}

// Length of path, or aFILE_MAX_PATH + 1 when it is longer than allowed (never reads further).
size_t PathLength(const char* path) {
  return strnlen(path, aFILE_MAX_PATH + 1);
}

void Turn(aFile* file, Direction next) {
  if (file->last != Direction::kNone && file->last != next) fseeko(file->stream, 0, SEEK_CUR);
  file->last = next;
}

aErr Tell(aFile* file, uint64_t* position) {
  off_t at = ftello(file->stream);
  if (at < 0) return aErrIO;
  *position = static_cast<uint64_t>(at);
  return aErrNone;
}

aErr SizeOf(aFile* file, uint64_t* size) {
  off_t saved = ftello(file->stream);
  if (saved < 0 || fseeko(file->stream, 0, SEEK_END) != 0) return aErrIO;
  file->last = Direction::kNone;
  off_t end = ftello(file->stream);
  if (fseeko(file->stream, saved, SEEK_SET) != 0 || end < 0) return aErrIO;
  *size = static_cast<uint64_t>(end);
  return aErrNone;
}

}  // namespace

extern "C" {

bool aFile_Exists(const char* path) {
  if (path == nullptr || PathLength(path) > aFILE_MAX_PATH) return false;
  struct stat info;
  return stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

aFile* aFile_Open(const char* path, unsigned int mode) {
  // The caller sees only null on failure, whichever check refused the open.
  if (path == nullptr || path[0] == '\0') return nullptr;
  if (PathLength(path) > aFILE_MAX_PATH) return nullptr;
  const char* how;
  switch (mode) {
    case aFileModeRead:
      how = "rb";
      break;
    case aFileModeWrite:
      how = "wb";
      break;
    case aFileModeAppend:
      how = "ab+";
      break;
    default:
      return nullptr;
  }
  aFile* file = static_cast<aFile*>(calloc(1, sizeof(aFile)));
  if (file == nullptr) return nullptr;
  file->magic = kFileMagic;
  file->stream = fopen(path, how);
  if (file->stream == nullptr) {
    file->magic = 0;
    free(file);
    return nullptr;
  }
  if (mode == aFileModeAppend) fseeko(file->stream, 0, SEEK_END);
  file->mode = mode;
  file->last = Direction::kNone;
  return file;
}

aErr aFile_Close(aFile** file) {
  if (file == nullptr) return aErrParam;
  aFile* record = *file;
  *file = nullptr;
  if (!IsValid(record)) return aErrParam;
  // A failed close can mean buffered data never reached the file; report it.
  aErr result = fclose(record->stream) == 0 ? aErrNone : aErrIO;
  record->magic = 0;
  free(record);
  return result;
}

aErr aFile_Read(aFile* file, void* buffer, uint64_t length, uint64_t* count) {
  if (count != nullptr) *count = 0;
  if (!IsValid(file) || buffer == nullptr) return aErrParam;
  if (!CanRead(file)) return aErrMode;
  Turn(file, Direction::kRead);
  // Flags from an earlier call must not decide this one: a file that grew since the last end of
  // file can be read again, and an error below is this call's own.
  clearerr(file->stream);
  // A request larger than the address space can only be partly met; that is a short count.
  size_t want = length > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(length);
  size_t got = fread(buffer, 1, want, file->stream);
  if (count != nullptr) *count = got;
  if (got == 0 && want != 0) return ferror(file->stream) ? aErrIO : aErrEOF;
  return aErrNone;
}

aErr aFile_Write(aFile* file, const void* data, uint64_t length, uint64_t* count) {
  if (count != nullptr) *count = 0;
  if (!IsValid(file) || data == nullptr) return aErrParam;
  if (!CanWrite(file)) return aErrMode;
  Turn(file, Direction::kWrite);
  size_t want = length > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(length);
  size_t put = fwrite(data, 1, want, file->stream);
  if (count != nullptr) *count = put;
  if (put == 0 && want != 0) return aErrIO;
  return aErrNone;
}

aErr aFile_ReadLine(aFile* file, char* buffer, uint64_t size, uint64_t* length) {
  if (length != nullptr) *length = 0;
  if (buffer != nullptr && size != 0) buffer[0] = '\0';
  // A buffer of one byte holds only the terminator: no line can be read into it.
  if (!IsValid(file) || buffer == nullptr || size < 2) return aErrParam;
  if (!CanRead(file)) return aErrMode;
  Turn(file, Direction::kRead);
  // fgets counts in int; a larger buffer is used only up to INT_MAX bytes.
  int usable = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  clearerr(file->stream);
  if (fgets(buffer, usable, file->stream) == nullptr) {
    buffer[0] = '\0';
    return feof(file->stream) ? aErrEOF : aErrIO;
  }
  size_t got = strnlen(buffer, static_cast<size_t>(usable));
  if (length != nullptr) *length = got;
  // A full buffer without a newline at its end means the line goes on: the rest comes next call.
  if (got == static_cast<size_t>(usable - 1) && buffer[got - 1] != '\n') return aErrOverrun;
  return aErrNone;
}

aErr aFile_Printf(aFile* file, const char* format, ...) {
  if (!IsValid(file) || format == nullptr) return aErrParam;
  if (!CanWrite(file)) return aErrMode;
  Turn(file, Direction::kWrite);
  va_list args;
  va_start(args, format);
  int written = vfprintf(file->stream, format, args);
  va_end(args);
  return written < 0 ? aErrIO : aErrNone;
}

aErr aFile_Seek(aFile* file, int64_t offset, int origin) {
  if (!IsValid(file)) return aErrParam;
  uint64_t position = 0;
  uint64_t size = 0;
  if (Tell(file, &position) != aErrNone || SizeOf(file, &size) != aErrNone) return aErrIO;
  int64_t base = 0;
  if (origin == 1) {
    base = static_cast<int64_t>(position);
  } else if (origin == 2) {
    base = static_cast<int64_t>(size);
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || static_cast<uint64_t>(target) > size) {
    return aErrRange;
  }
  if (fseeko(file->stream, static_cast<off_t>(target), SEEK_SET) != 0) return aErrIO;
  file->last = Direction::kNone;
  return ftello(file->stream) < 0 ? aErrIO : aErrNone;
}

aErr aFile_GetSize(aFile* file, uint64_t* size) {
  if (size != nullptr) *size = 0;
  if (!IsValid(file) || size == nullptr) return aErrParam;
  return SizeOf(file, size);
}

aErr aFile_GetPosition(aFile* file, uint64_t* position) {
  if (!IsValid(file) || position == nullptr) return aErrParam;
  return Tell(file, position);
}

aErr aFile_SetUnbuffered(aFile* file) {
  if (!IsValid(file)) return aErrParam;
  if (!CanWrite(file)) return aErrMode;
  fflush(file->stream);
  return setvbuf(file->stream, nullptr, _IONBF, 8192) == 0 ? aErrNone : aErrMode;
}

aErr aFile_Delete(const char* path) {
  if (path == nullptr) return aErrParam;
  if (PathLength(path) > aFILE_MAX_PATH) return aErrFileNameLength;
  // unlink, not remove: this names files, and must not take an empty directory with it.
  if (unlink(path) == 0) return aErrNone;
  switch (errno) {
    case ENOENT:
      return aErrNotFound;
    case EACCES:
    case EPERM:
      return aErrPermission;
    default:
      return aErrIO;
  }
}

}  // extern "C"
