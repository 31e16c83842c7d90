#include "store/FileIO.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "app/Log.h"

namespace store_io {

namespace {

// The temporary name is hidden (leading '.') so a leftover never shows up in a store listing, and
// unique per process and call so two writers never share one. It carries the writer's process id, by
// which RemoveStaleTemporaries tells a leftover from a file being written.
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

// Whether text is a non-empty run of decimal digits whose value fits limit.
bool DecimalUpTo(const std::string& text, unsigned long long limit, unsigned long long& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= limit;
}

// The writer's process id of a name TemporaryPath gives: ".<name>.<pid>.<n>.tmp" with a non-empty name
// and decimal pid and n; 0 for any other name.
pid_t TemporaryOwner(const std::string& entry) {
  static const std::string kSuffix = ".tmp";
  if (entry.size() <= 1 + kSuffix.size() || entry[0] != '.' ||
      entry.compare(entry.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return 0;
  }
  const std::string stem = entry.substr(1, entry.size() - 1 - kSuffix.size());  // <name>.<pid>.<n>
  const size_t counterDot = stem.rfind('.');
  if (counterDot == std::string::npos || counterDot == 0) return 0;
  const size_t pidDot = stem.rfind('.', counterDot - 1);
  if (pidDot == std::string::npos || pidDot == 0) return 0;
  unsigned long long counter = 0, pid = 0;
  if (!DecimalUpTo(stem.substr(counterDot + 1), UINT_MAX, counter)) return 0;
  if (!DecimalUpTo(stem.substr(pidDot + 1, counterDot - pidDot - 1), INT_MAX, pid) || pid == 0) return 0;
  return static_cast<pid_t>(pid);
}

// Whether a process of that id runs (or exists unreaped). One of another user is there too: the
// signal is refused (EPERM), not missing.
bool ProcessRuns(pid_t pid) {
  return kill(pid, 0) == 0 || errno != ESRCH;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return nullptr;
}

std::string NotRegular(const std::string& path, mode_t mode) {
  const char* kind = KindOf(mode);
  return kind == nullptr ? path + " is not a regular file" : path + " is " + kind + ", not a regular file";
}

std::string ErrorText(int error) {
  char text[256];
  return strerror_r(error, text, sizeof text);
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
  RemoveStaleTemporaries(DirectoryOf(path));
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
  const std::string temporary = TemporaryPath(path);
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

RegularFile::RegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading returns at once instead of waiting for a writer.
  fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) {
    const int error = errno;
    struct stat st {};
    if (error == ENOENT) {
      fault_ = OpenFault::kMissing;
      why_ = path + " does not exist";
    } else if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      // A socket cannot be opened at all (ENXIO); it is named for what it is.
      fault_ = OpenFault::kNotRegular;
      why_ = NotRegular(path, st.st_mode);
    } else {
      fault_ = OpenFault::kFailed;
      why_ = path + " cannot be opened: " + ErrorText(error);
    }
    return;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    fault_ = OpenFault::kFailed;
    why_ = path + " cannot be read: " + ErrorText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    fault_ = OpenFault::kNotRegular;
    why_ = NotRegular(path, st.st_mode);
  } else {
    size_ = static_cast<uint64_t>(st.st_size);
    // A regular file's reads never wait; the flag goes so they behave as any blocking read would.
    const int flags = fcntl(fd_, F_GETFL);
    if (flags != -1) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    return;
  }
  close(fd_);
  fd_ = -1;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) close(fd_);
}

bool RegularFile::Read(void* buffer, size_t count, size_t* got) {
  *got = 0;
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  while (*got < count) {
    const ssize_t n = read(fd_, bytes + *got, count - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return true;
}

size_t RemoveStaleTemporaries(const std::string& directory) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return 0;
  size_t removed = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    const pid_t owner = TemporaryOwner(name);
    if (owner == 0 || ProcessRuns(owner)) continue;
    // Between the check and the removal the id could be given to a new writer whose temporary file
    // then has this very name; ids come round only after the system's whole range of them.
    if (unlinkat(dirfd(listing), name.c_str(), 0) == 0) {
      Log::log(DEBUG_Updater, "Removed %s/%s, left by process %d that no longer runs\n", directory.c_str(),
               name.c_str(), static_cast<int>(owner));
      ++removed;
    }
  }
  closedir(listing);
  return removed;
}

}  // namespace store_io
