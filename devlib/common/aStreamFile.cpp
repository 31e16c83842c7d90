// File streams: the stream's reference is the aFile handle itself.
#include "devlib/common/aFile.h"
#include "devlib/common/aStream.h"

namespace {

// Reads one byte. A read that succeeds but returns zero bytes becomes aErrEOF, so the stream never
// gets success without a byte.
aErr FileGet(uint8_t* byte, void* reference) {
  uint64_t count = 0;
  aErr err = aFile_Read(static_cast<aFile*>(reference), byte, 1, &count);
  if (err != aErrNone) return err;
  return count == 1 ? aErrNone : aErrEOF;
}

aErr FileWrite(const uint8_t* data, uint64_t length, void* reference) {
  aFile* file = static_cast<aFile*>(reference);
  // aFile_Write may report a short count as success; a stream write delivers every byte or fails.
  while (length > 0) {
    uint64_t count = 0;
    aErr err = aFile_Write(file, data, length, &count);
    if (err != aErrNone) return err;
    // A zero count would make this loop spin forever, and a count above length would wrap the
    // unsigned length, so both end the write as aErrIO.
    if (count == 0 || count > length) return aErrIO;
    data += count;
    length -= count;
  }
  return aErrNone;
}

aErr FilePut(const uint8_t* byte, void* reference) {
  return FileWrite(byte, 1, reference);
}

aErr FileDelete(void* reference) {
  aFile* file = static_cast<aFile*>(reference);
  // aFile_Close gets the address of a local copy of the handle, so whatever it does to that
  // pointer never reaches the stream's reference.
  return aFile_Close(&file);
}

aErr CreateFileStream(const char* path, unsigned int mode, aStream** stream) {
  if (stream == nullptr) return aErrResource;
  *stream = nullptr;
  // The caller's pointer is nulled first so that every failure below leaves it null.
  if (path == nullptr) return aErrResource;
  aFile* file = aFile_Open(path, mode);
  if (file == nullptr) return aErrResource;
  // Only aFileModeRead gets a byte getter. Any other mode gets the put and block-write functions
  // and no getter. Both share FileDelete, which closes the file when the stream is deleted.
  aStream* made = mode == aFileModeRead ? aStream_Create(FileGet, nullptr, nullptr, FileDelete, file)
                                        : aStream_Create(nullptr, FilePut, FileWrite, FileDelete, file);
  if (made == nullptr) {
    // Without a stream nothing else owns the open file, so it is closed here before reporting
    // failure.
    aFile_Close(&file);
    return aErrResource;
  }
  *stream = made;
  return aErrNone;
}

}  // namespace

extern "C" {

aErr aStream_CreateFileInput(const char* path, aStream** stream) {
  return CreateFileStream(path, aFileModeRead, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStream** stream) {
  return CreateFileStream(path, aFileModeWrite, stream);
}

}  // extern "C"
