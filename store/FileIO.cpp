#include "store/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace store_io {

namespace {

// The temporary name is hidden (leading '.') so a leftover never shows up in a store listing, and
// unique per process and call so two writers never share one.
std::string TemporaryPath(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return directory + "." + base + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// aFile has no flush-to-disk call; the data must be on the medium before the rename makes it the
// file's only copy.
bool SyncPath(const std::string& path, bool directory) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0) ok = false;
  if (!ok && error != 0) errno = error;  // the first failure is the one to report
  return ok;
}

// Notes the error number of a failed step; the first one wins.
void Note(int& error, bool ok) {
  if (!ok && error == 0) error = errno != 0 ? errno : EIO;
}

}  // namespace

aErr ReplaceFile(const std::string& path, const void* data, size_t length, int* systemError) {
  int error = 0;
  if (systemError != nullptr) *systemError = 0;
  if (path.empty() || (data == nullptr && length > 0)) return aErrParam;
  std::string temporary = TemporaryPath(path);
  errno = 0;
  aFile* file = aFile_Open(temporary.c_str(), aFileModeWrite);
  if (file == nullptr) {
    Note(error, false);
    if (systemError != nullptr) *systemError = error;
    return aErrNotFound;
  }

  // Unbuffered, so a short write (full disk, file-size limit) is seen at the write and not lost
  // in a buffer flushed later.
  errno = 0;
  bool ok = aFile_SetUnbuffered(file) == aErrNone;
  Note(error, ok);
  if (ok && length > 0) {
    uint64_t written = 0;
    errno = 0;
    ok = aFile_Write(file, data, length, &written) == aErrNone && written == length;
    Note(error, ok);
  }
  errno = 0;
  if (aFile_Close(&file) != aErrNone) {
    ok = false;
    Note(error, false);
  }
  if (ok) {
    errno = 0;
    ok = SyncPath(temporary, false);
    Note(error, ok);
  }
  if (ok) {
    errno = 0;
    ok = std::rename(temporary.c_str(), path.c_str()) == 0;
    Note(error, ok);
  }
  if (!ok) {
    aFile_Delete(temporary.c_str());
    if (systemError != nullptr) *systemError = error;
    return aErrWrite;
  }
  // The rename itself is durable once the directory is flushed; the data is in place either way.
  SyncPath(DirectoryOf(path), true);
  return aErrNone;
}

aErr CreateFile(const std::string& path, const void* data, size_t length) {
  if (path.empty() || (data == nullptr && length > 0)) return aErrParam;
  // Written whole beside it first, then linked in under its name: link() never replaces a file.
  const std::string temporary = TemporaryPath(path) + ".new";
  aErr err = ReplaceFile(temporary, data, length);
  if (err != aErrNone) return err;
  const bool linked = link(temporary.c_str(), path.c_str()) == 0;
  const int error = errno;
  unlink(temporary.c_str());
  if (linked) {
    SyncPath(DirectoryOf(path), true);
    return aErrNone;
  }
  return error == EEXIST ? aErrDuplicate : aErrWrite;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace store_io
