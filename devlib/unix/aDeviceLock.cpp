#include "devlib/common/aDeviceLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "devlib/common/aDirectory.h"
#include "devlib/common/aFile.h"

namespace {

constexpr uint32_t kLockMagic = 0xD10C;

// A holder writes its record right after taking the lock; one found without it is looked at again
// this often, this far apart, before it is reported with an unknown pid.
constexpr int kHolderReads = 50;
constexpr long kHolderReadGapNs = 2 * 1000 * 1000;

// The record a holder writes: fixed width, so that one write replaces whatever a holder that was
// killed left, and a reader never sees the new pid with the old role.
constexpr int kPidWidth = 10;
constexpr size_t kRecordSize = kPidWidth + 1 + (aDEVICELOCK_ROLE_SIZE - 1) + 1;  // "PID ROLE\n"

constexpr mode_t kLockFileMode = 0666;

}  // namespace

struct aDeviceLock {
  uint32_t magic;  // kLockMagic while held
  int fd;          // holds the lock; closing it lets the lock go
};

namespace {

bool IsValid(const aDeviceLock* lock) {
  return lock != nullptr && lock->magic == kLockMagic;
}

bool IsRoleCharacter(char c) {
  return (c >= 'a' && c <= 'z') || c == '-';
}

bool IsValidRole(const char* role) {
  if (role == nullptr) return false;
  const size_t length = strnlen(role, aDEVICELOCK_ROLE_SIZE);
  if (length == 0 || length >= aDEVICELOCK_ROLE_SIZE) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!IsRoleCharacter(role[i])) return false;
  }
  return true;
}

bool IsValidName(const char* name) {
  if (name == nullptr) return false;
  const size_t length = strnlen(name, aDEVICELOCK_NAME_SIZE);
  if (length == 0 || length >= aDEVICELOCK_NAME_SIZE) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return memchr(name, '/', length) == nullptr;
}

aErr MapOpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return aErrNotFound;
    case ELOOP:   // O_NOFOLLOW met a symbolic link
    case EISDIR:  // a directory in the lock's place
    case EACCES:
    case EPERM:
    case EROFS:
      return aErrPermission;
    case ENAMETOOLONG:
      return aErrFileNameLength;
    default:
      return aErrIO;
  }
}

// directory (or the lock directory) joined with the name.
aErr LockPath(const char* directory, const char* name, char* path, size_t size) {
  char chosen[aFILE_MAX_PATH];
  if (directory == nullptr) {
    const aErr err = aDeviceLock_Directory(chosen, sizeof chosen);
    if (err != aErrNone) return err;
    directory = chosen;
  }
  if (directory[0] == '\0') return aErrParam;
  const aErr err = aDirectory_BuildPath(path, size, directory, name, nullptr);
  return err == aErrOverrun ? aErrFileNameLength : err;
}

// Only a plain file stands for a lock: a device node, a FIFO or a directory put in its place is
// refused before anything is read or locked.
aErr CheckPlainFile(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return aErrIO;
  return S_ISREG(info.st_mode) ? aErrNone : aErrPermission;
}

// Opens the lock file for reading and writing, making it when there is none. An existing file is
// opened without O_CREAT; a file made by another process between the two opens is opened again.
aErr OpenForLocking(const char* path, int* fd) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < 3; ++attempt) {
    *fd = open(path, kFlags);
    if (*fd >= 0) return aErrNone;
    if (errno != ENOENT) return MapOpenError(errno);
    *fd = open(path, kFlags | O_CREAT | O_EXCL, kLockFileMode);
    if (*fd >= 0) {
      // Every user's processes lock this file: the umask must not take their access away.
      if (fchmod(*fd, kLockFileMode) != 0) {
        close(*fd);
        *fd = -1;
        return aErrPermission;
      }
      return aErrNone;
    }
    if (errno != EEXIST) return MapOpenError(errno);
  }
  return aErrIO;
}

struct flock WholeFile(short type) {
  struct flock range;
  memset(&range, 0, sizeof range);
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // to the end of the file, however far it grows
  return range;
}

// The holder's record: "PID ROLE" with blanks around. Anything else gives pid 0 and no role.
void ReadHolder(int fd, aDeviceLockHolder* holder) {
  memset(holder, 0, sizeof *holder);
  char text[kRecordSize + 1];
  const ssize_t length = pread(fd, text, kRecordSize, 0);
  if (length <= 0) return;
  size_t at = 0;
  const auto n = static_cast<size_t>(length);
  while (at < n && text[at] == ' ') ++at;
  int64_t pid = 0;
  size_t digits = 0;
  for (; at < n && text[at] >= '0' && text[at] <= '9' && digits < kPidWidth; ++at, ++digits) {
    pid = pid * 10 + (text[at] - '0');
  }
  if (digits == 0 || pid <= 0 || pid > INT32_MAX || at >= n || text[at] != ' ') return;
  while (at < n && text[at] == ' ') ++at;
  size_t role = 0;
  while (at < n && role < aDEVICELOCK_ROLE_SIZE - 1 && IsRoleCharacter(text[at])) holder->role[role++] = text[at++];
  holder->role[role] = '\0';
  holder->pid = static_cast<int32_t>(pid);
}

void Pause() {
  struct timespec gap = {0, kHolderReadGapNs};
  while (nanosleep(&gap, &gap) != 0 && errno == EINTR) {
  }
}

// Whether another open of the file holds the lock; the fd itself holds none.
aErr IsHeld(int fd, bool* held) {
  struct flock range = WholeFile(F_WRLCK);
  if (fcntl(fd, F_OFD_GETLK, &range) != 0) return aErrIO;
  *held = range.l_type != F_UNLCK;
  return aErrNone;
}

// Writes the holder's record over whatever the file held.
void WriteRecord(int fd, const char* role) {
  char record[kRecordSize + 1];
  const int length = snprintf(record, sizeof record, "%*" PRId32 " %-*s\n", kPidWidth, static_cast<int32_t>(getpid()),
                              aDEVICELOCK_ROLE_SIZE - 1, role);
  if (length != static_cast<int>(kRecordSize)) return;
  // A record that does not get written leaves the holder unknown to others, not the lock untaken.
  if (pwrite(fd, record, kRecordSize, 0) == static_cast<ssize_t>(kRecordSize)) (void)ftruncate(fd, kRecordSize);
}

}  // namespace

extern "C" {

aErr aDeviceLock_Directory(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return aErrParam;
  buffer[0] = '\0';
  const char* chosen = getenv(aDEVICELOCK_DIRECTORY_VARIABLE);
  if (chosen == nullptr || chosen[0] == '\0') {
    struct stat info;
    if (stat(aDEVICELOCK_SYSTEM_DIRECTORY, &info) == 0 && S_ISDIR(info.st_mode) &&
        access(aDEVICELOCK_SYSTEM_DIRECTORY, W_OK | X_OK) == 0) {
      chosen = aDEVICELOCK_SYSTEM_DIRECTORY;
    }
  }
  if (chosen != nullptr && chosen[0] != '\0') {
    if (strlen(chosen) >= size) return aErrOverrun;
    memcpy(buffer, chosen, strlen(chosen) + 1);
    return aErrNone;
  }
  char home[aFILE_MAX_PATH];
  const aErr found = aDirectory_GetHomeDirectory(home, sizeof home);
  if (found != aErrNone) return found == aErrOverrun ? aErrOverrun : aErrNotFound;
  const aErr built = aDirectory_BuildPath(buffer, size, home, aDEVICELOCK_STORE_DIRECTORY, nullptr);
  if (built != aErrNone) {
    buffer[0] = '\0';
    return built;
  }
  return aDirectory_Ensure(buffer, 0755);
}

aErr aDeviceLock_SerialName(uint32_t serial, char* buffer, size_t size) {
  if (serial == 0 || buffer == nullptr || size < aDEVICELOCK_NAME_SIZE) return aErrParam;
  snprintf(buffer, size, "updater-device-%08" PRIX32 ".lock", serial);
  return aErrNone;
}

aErr aDeviceLock_PortName(const char* port, char* buffer, size_t size) {
  if (port == nullptr || port[0] == '\0' || buffer == nullptr || size < aDEVICELOCK_NAME_SIZE) return aErrParam;
  buffer[0] = '\0';
  struct stat info;
  if (stat(port, &info) != 0) return aErrNotFound;
  if (S_ISCHR(info.st_mode)) {
    snprintf(buffer, size, "updater-port-c%u.%u.lock", major(info.st_rdev), minor(info.st_rdev));
  } else {
    snprintf(buffer, size, "updater-port-f%" PRIx64 ".%" PRIu64 ".lock", static_cast<uint64_t>(info.st_dev),
             static_cast<uint64_t>(info.st_ino));
  }
  return aErrNone;
}

aErr aDeviceLock_Acquire(const char* directory, const char* name, const char* role, aDeviceLock** lock,
                         aDeviceLockHolder* holder) {
  if (lock == nullptr) return aErrParam;
  *lock = nullptr;
  if (holder != nullptr) memset(holder, 0, sizeof *holder);
  if (!IsValidName(name) || !IsValidRole(role)) return aErrParam;
  char path[aFILE_MAX_PATH];
  aErr err = LockPath(directory, name, path, sizeof path);
  if (err != aErrNone) return err;
  int fd = -1;
  err = OpenForLocking(path, &fd);
  if (err == aErrNone) err = CheckPlainFile(fd);
  if (err != aErrNone) {
    if (fd >= 0) close(fd);
    return err;
  }
  aDeviceLockHolder found;
  memset(&found, 0, sizeof found);
  for (int attempt = 0; attempt < kHolderReads; ++attempt) {
    struct flock range = WholeFile(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &range) == 0) {
      auto* made = new (std::nothrow) aDeviceLock;
      if (made == nullptr) {
        close(fd);
        return aErrMemory;
      }
      WriteRecord(fd, role);
      made->magic = kLockMagic;
      made->fd = fd;
      *lock = made;
      return aErrNone;
    }
    if (errno != EAGAIN && errno != EACCES) {
      close(fd);
      return aErrIO;
    }
    // Held by another open: who, once the holder has written it.
    ReadHolder(fd, &found);
    if (found.pid != 0) break;
    Pause();
  }
  close(fd);
  if (holder != nullptr) *holder = found;
  return aErrBusy;
}

aErr aDeviceLock_Test(const char* directory, const char* name, aDeviceLockHolder* holder) {
  if (holder != nullptr) memset(holder, 0, sizeof *holder);
  if (!IsValidName(name)) return aErrParam;
  char path[aFILE_MAX_PATH];
  aErr err = LockPath(directory, name, path, sizeof path);
  if (err != aErrNone) return err;
  // Read only and never made: a file nobody has made is a lock nobody holds.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? aErrNone : MapOpenError(errno);
  err = CheckPlainFile(fd);
  aDeviceLockHolder found;
  memset(&found, 0, sizeof found);
  bool held = false;
  for (int attempt = 0; err == aErrNone && attempt < kHolderReads; ++attempt) {
    err = IsHeld(fd, &held);
    if (err != aErrNone || !held) break;
    ReadHolder(fd, &found);
    if (found.pid != 0) break;
    Pause();
  }
  close(fd);
  if (err != aErrNone) return err;
  if (!held) return aErrNone;
  if (holder != nullptr) *holder = found;
  return aErrBusy;
}

aErr aDeviceLock_Release(aDeviceLock** lock) {
  if (lock == nullptr || !IsValid(*lock)) return aErrParam;
  aDeviceLock* held = *lock;
  *lock = nullptr;
  // Emptied while still held: a reader that meets the next holder before it wrote its record finds none
  // rather than this one's.
  (void)ftruncate(held->fd, 0);
  close(held->fd);
  held->magic = 0;
  delete held;
  return aErrNone;
}

}  // extern "C"
