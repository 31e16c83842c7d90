#include "devlib/common/aDirectory.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// At most this many components may follow the first in aDirectory_BuildPath.
constexpr int kMaxFollowing = 9;

// aDirectory_List joins each entry into a buffer of this size; longer paths are skipped.
constexpr size_t kListPathSize = 2048;

constexpr char kSep = '/';

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool IsDotEntry(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// True when [a, a + aLength) and [b, b + bLength) share a byte.
bool Overlaps(const void* a, size_t aLength, const void* b, size_t bLength) {
  auto aStart = reinterpret_cast<uintptr_t>(a);
  auto bStart = reinterpret_cast<uintptr_t>(b);
  return aStart < bStart + bLength && bStart < aStart + aLength;
}

// Creates path with mode unless something already has that name. False for any other failure.
bool MakeOne(const std::string& path, unsigned int mode) {
  return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

// Copies text into buffer (size > 0), always terminated; aErrOverrun when it had to be cut.
aErr CopyTerminated(char* buffer, size_t size, const char* text) {
  size_t length = strlen(text);
  if (length >= size) {
    memcpy(buffer, text, size - 1);
    buffer[size - 1] = '\0';
    return aErrOverrun;
  }
  memcpy(buffer, text, length + 1);
  return aErrNone;
}

}  // namespace

extern "C" {

bool aDirectory_Exists(const char* path) {
  if (path == nullptr) return false;
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

aErr aDirectory_Ensure(const char* path, unsigned int mode) {
  if (path == nullptr || path[0] == '\0') return aErrParam;
  if (aDirectory_Exists(path)) return aErrNone;
  const std::string full(path);

  // Find the longest prefix, cut at a separator, that is already a directory; creation starts
  // with the component after it. An empty prefix is the root of an absolute path.
  size_t start = 0;
  for (size_t cut = full.rfind(kSep); cut != std::string::npos;
       cut = cut == 0 ? std::string::npos : full.rfind(kSep, cut - 1)) {
    const std::string prefix = full.substr(0, cut);
    if (prefix.empty() || aDirectory_Exists(prefix.c_str())) {
      start = cut + 1;
      break;
    }
  }

  // Create each missing parent in turn. A failure does not stop the walk; it decides the result.
  aErr result = aErrNone;
  for (size_t next = full.find(kSep, start); next != std::string::npos; next = full.find(kSep, next + 1)) {
    const std::string prefix = full.substr(0, next);
    if (prefix.empty() || prefix.back() == kSep) continue;  // "a//b": no component between the two
    if (!MakeOne(prefix, mode)) result = aErrPermission;
  }
  if (!MakeOne(full, mode)) result = aErrPermission;
  // "Already exists" also covers a plain file of that name, which is no directory.
  if (!aDirectory_Exists(path)) result = aErrPermission;
  return result;
}

aErr aDirectory_List(const char* path, aDirectoryListProc callback, void* reference) {
  if (path == nullptr || callback == nullptr) return aErrParam;
  DirHandle dir(opendir(path));
  if (!dir) return aErrNotFound;
  char entryPath[kListPathSize];
  while (const dirent* entry = readdir(dir.get())) {
    if (aDirectory_BuildPath(entryPath, sizeof entryPath, path, entry->d_name, nullptr) != aErrNone) continue;
    struct stat info;
    if (stat(entryPath, &info) != 0) continue;
    aDirectoryListData data{};
    data.path = entryPath;
    data.size = static_cast<uint32_t>(info.st_size);
    data.isDirectory = S_ISDIR(info.st_mode) ? 1 : 0;
    if (!callback(&data, reference)) break;
  }
  return aErrNone;
}

aErr aDirectory_Delete(const char* path) {
  if (path == nullptr) return aErrParam;
  return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_DeleteTree(const char* path) {
  if (path == nullptr) return aErrParam;
  {
    DirHandle dir(opendir(path));
    if (!dir) return aErrNotFound;
    const std::string base(path);
    while (const dirent* entry = readdir(dir.get())) {
      if (IsDotEntry(entry->d_name)) continue;
      std::string child = base;
      if (child.empty() || child.back() != kSep) child += kSep;
      child += entry->d_name;
      struct stat info;
      // lstat: a link to a directory is removed as a link; following it would delete what it
      // points to, outside this tree.
      if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        aDirectory_DeleteTree(child.c_str());
      } else if (unlink(child.c_str()) != 0) {
        perror("aDirectory_DeleteTree");
        printf("---error unlink-ing file [%s]\n", child.c_str());
        break;
      }
    }
  }
  return aDirectory_Delete(path);
}

aErr aDirectory_CWD(char* buffer, size_t size) {
  // A null buffer would make getcwd allocate one of its own.
  if (buffer == nullptr || size == 0) return aErrParam;
  return getcwd(buffer, size) != nullptr ? aErrNone : aErrParam;
}

aErr aDirectory_ExecutableFilePath(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return aErrParam;
  // readlink neither terminates nor says whether it cut; a result that fills the whole buffer
  // may have been cut.
  ssize_t length = readlink("/proc/self/exe", buffer, size);
  if (length < 0) {
    buffer[0] = '\0';
    return aErrRead;
  }
  if (static_cast<size_t>(length) >= size) {
    buffer[size - 1] = '\0';
    return aErrOverrun;
  }
  buffer[length] = '\0';
  return aErrNone;
}

aErr aDirectory_GetHomeDirectory(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return aErrParam;
  buffer[0] = '\0';
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  while ((error = getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found)) == ERANGE &&
         scratch.size() < (size_t{1} << 20)) {
    scratch.resize(scratch.size() * 2);
  }
  // An entry without a home directory counts as no entry.
  if (error == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return CopyTerminated(buffer, size, found->pw_dir);
  }
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') return aErrNotFound;
  return CopyTerminated(buffer, size, home);
}

aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...) {
  if (buffer == nullptr || size == 0 || first == nullptr) return aErrParam;

  const char* components[kMaxFollowing + 1] = {first};
  int count = 1;
  va_list args;
  va_start(args, first);
  const char* next;
  while ((next = va_arg(args, const char*)) != nullptr && count <= kMaxFollowing) components[count++] = next;
  va_end(args);
  // Stopped at a component beyond the tenth rather than at the terminator.
  if (next != nullptr) return aErrParam;

  // The buffer is written while components are still read: it must not share a byte with any.
  for (int i = 0; i < count; ++i) {
    if (Overlaps(buffer, size, components[i], strlen(components[i]) + 1)) return aErrParam;
  }

  buffer[0] = '\0';
  size_t length = strlen(first);
  if (length >= size - 1) return aErrOverrun;
  memcpy(buffer, first, length + 1);

  for (int i = 1; i < count; ++i) {
    const char* component = components[i];
    size_t room = size - length - 1;
    if (room > 1 && (length == 0 || buffer[length - 1] != kSep) && component[0] != kSep) {
      buffer[length++] = kSep;
      buffer[length] = '\0';
      --room;
    }
    size_t componentLength = strlen(component);
    if (componentLength >= room) return aErrOverrun;
    memcpy(buffer + length, component, componentLength + 1);
    length += componentLength;
  }
  return aErrNone;
}

void aDirectory_JoinPath(char* buffer, size_t size, const char* directory, const char* name) {
  aDirectory_BuildPath(buffer, size, directory, name, nullptr);
}

}  // extern "C"
