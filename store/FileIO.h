// File helpers shared by the store's classes: an owning handle for aFile and the all-or-nothing
// replacement of a file's contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "devlib/common/aError.h"
#include "devlib/common/aFile.h"

namespace store_io {

struct FileCloser {
  void operator()(aFile* file) const { aFile_Close(&file); }
};
using FilePtr = std::unique_ptr<aFile, FileCloser>;

inline FilePtr OpenFile(const std::string& path, aFileMode mode) {
  return FilePtr(aFile_Open(path.c_str(), mode));
}

// Writes the bytes to a new file beside path, checks every byte, the close and the flush to disk,
// then renames it over path: afterwards path holds either all of its old bytes or all of the new.
// aErrNotFound when the temporary file cannot be created (for example a missing directory),
// aErrWrite for any later failure; on failure the temporary file is removed and path is untouched.
// systemError, when given, receives the system's error number of the step that failed (0 when
// there was none, or on success).
aErr ReplaceFile(const std::string& path, const void* data, size_t length, int* systemError = nullptr);

// Like ReplaceFile, but only when path does not exist yet: a file that appears meanwhile (made by
// another thread or process) is kept as it is and the result is aErrDuplicate.
aErr CreateFile(const std::string& path, const void* data, size_t length);

// Whether path names a regular file (after following symbolic links). Listings check this before
// opening an entry: opening a FIFO or a device for reading can block or have effects.
bool IsRegularFile(const std::string& path);

// Why a file could not be opened by RegularFile.
enum class OpenFault { kNone, kMissing, kNotRegular, kFailed };

// A regular file open for reading. It is opened without blocking and the opened descriptor is checked,
// so a FIFO, a device, a directory or a socket is never read, not even one put in the file's place
// after a check by name: opening a FIFO for reading waits for a writer, and opening a device can have
// effects of its own. Closed when the object goes.
class RegularFile {
 public:
  explicit RegularFile(const std::string& path);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  OpenFault Fault() const { return fault_; }
  // Why the file is not open, naming the path ("<path> is a FIFO, not a regular file"); empty when it is.
  const std::string& Why() const { return why_; }
  // The file's size when it was opened.
  uint64_t Size() const { return size_; }
  // Reads up to count bytes, as many as there are (interrupted and short reads are continued). False,
  // with errno set, when a read fails.
  bool Read(void* buffer, size_t count, size_t* got);

 private:
  int fd_ = -1;
  OpenFault fault_ = OpenFault::kNone;
  std::string why_;
  uint64_t size_ = 0;
};

// Removes from the directory the temporary files of writers that no longer run (a process killed
// between creating its temporary file and renaming it over the real one leaves it behind). Only names
// of the exact form ReplaceFile gives them (".<name>.<pid>.<n>.tmp") count, and only when no process of
// that id runs: a running writer's file is never touched. ReplaceFile calls it on the directory it
// writes to. Returns how many files were removed.
size_t RemoveStaleTemporaries(const std::string& directory);

}  // namespace store_io
