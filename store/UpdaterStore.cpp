#include "store/UpdaterStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

#include "app/Log.h"
#include "devlib/common/aDirectory.h"
#include "devlib/common/aFile.h"
#include "store/BuildPath.h"
#include "store/FileIO.h"

namespace {

constexpr unsigned kDirectoryMode = 0755;

std::string SerialName(uint32_t serial) {
  char name[9];
  snprintf(name, sizeof name, "%08X", serial);
  return name;
}

std::string EntryName(const char* fullPath) {
  std::string text(fullPath);
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

void EnsureDirectory(const std::string& path) {
  if (aDirectory_Exists(path.c_str())) {
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    return;
  }
  if (aFile_Exists(path.c_str())) throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
  aErr err = aDirectory_Ensure(path.c_str(), kDirectoryMode);
  if (err != aErrNone) {
    throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                             std::to_string(static_cast<int>(err)));
  }
  Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// Search state of _find_item: what is searched and, once found, the matching entry.
struct FindContext {
  result_t* result;
  std::string fullPath;
  bool isDirectory = false;
};

// Matches within the entry's own name: the root's path may itself hold the searched text (a store
// under a directory named like a serial number) and must not make every entry match.
bool _find_item(const aDirectoryListData* entry, void* reference) {
  FindContext* context = static_cast<FindContext*>(reference);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
           static_cast<int>(entry->isDirectory), static_cast<int>(entry->size), context->result->search.c_str());
  std::string name = EntryName(entry->path);
  if (name == "." || name == "..") return true;
  if (name.find(context->result->search) == std::string::npos) return true;
  context->result->found = true;
  context->fullPath = entry->path;
  context->isDirectory = entry->isDirectory != 0;
  return false;
}

struct ListedEntry {
  std::string fullPath;
  bool isDirectory;
};

bool _find_items(const aDirectoryListData* entry, void* reference) {
  Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, static_cast<int>(entry->isDirectory),
           static_cast<int>(entry->size));
  std::string name = EntryName(entry->path);
  if (name.empty() || name[0] == '.') return true;  // ".", ".." and hidden files alike
  static_cast<std::vector<ListedEntry>*>(reference)->push_back({entry->path, entry->isDirectory != 0});
  return true;
}

UpdaterStoreItem ItemFromPath(const std::string& fullPath, bool isDirectory) {
  size_t slash = fullPath.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : fullPath.substr(0, slash);
  std::string name = slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
  return UpdaterStoreItem(directory, name, isDirectory ? STORE_DIRECTORY : STORE_FILE);
}

// Runs _find_item over a directory; fills the item when given and found.
bool FindEntry(const std::string& directory, const std::string& text, UpdaterStoreItem* item) {
  result_t result;
  result.search = text;
  result.item = item;
  FindContext context{&result, std::string(), false};
  aDirectory_List(directory.c_str(), _find_item, &context);
  if (result.found && result.item != nullptr) *result.item = ItemFromPath(context.fullPath, context.isDirectory);
  return result.found;
}

// The attributes files being changed by a thread of this process. Record locks (fcntl) belong to the
// process: two threads of one process both "hold" the same one, so they exclude other processes only.
// Threads are kept apart here, one file at a time.
class HeldFiles {
 public:
  // Waits (at most waitMs) until no other thread changes the file, then marks it as changed by this
  // one; false when the wait ran out.
  bool Acquire(const std::string& path, unsigned waitMs) {
    std::unique_lock<std::mutex> guard(lock_);
    const bool free = released_.wait_for(guard, std::chrono::milliseconds(waitMs),
                                         [&] { return held_.count(path) == 0; });
    if (free) held_.insert(path);
    return free;
  }
  void Release(const std::string& path) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      held_.erase(path);
    }
    released_.notify_all();
  }

 private:
  std::mutex lock_;  // guards held_
  std::condition_variable released_;
  std::set<std::string> held_;
};

HeldFiles& AttributesInUse() {
  static HeldFiles files;
  return files;
}

// The record lock of an attributes file against other processes: a hidden lock file beside it (the
// attributes file itself is replaced by a rename, so a lock on it would be on the old file). Released
// when the object goes. Another process holds it only for one read and one replace of the file.
class ProcessLock {
 public:
  explicit ProcessLock(const std::string& attributesPath) {
    const std::string lockPath = attributesPath + ".lock";
    fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      // A store that cannot hold a lock file (read-only) is still changed; threads are kept apart.
      Log::log(DEBUG_Updater, "UpdaterStore: no lock file %s (%d)\n", lockPath.c_str(), errno);
      return;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int result;
    do {
      result = fcntl(fd_, F_SETLKW, &lock);
    } while (result != 0 && errno == EINTR);
    if (result != 0) Log::log(DEBUG_Updater, "UpdaterStore: lock of %s failed (%d)\n", lockPath.c_str(), errno);
  }
  ~ProcessLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the record lock
  }
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

aErr UpdaterStoreItem::UpdateAttributes(const std::function<void(KeyValueStore&)>& change) {
  const std::string file = BuildPath(path, name, DEFAULT_FILENAME);
  // Order: this process's threads first, then the record lock against other processes.
  if (!AttributesInUse().Acquire(file, kAttributesLockWaitMs)) {
    Log::log(DEBUG_Updater, "UpdaterStore: %s stayed in use for %u ms\n", file.c_str(), kAttributesLockWaitMs);
    return aErrBusy;
  }
  struct Release {
    const std::string& file;
    ~Release() { AttributesInUse().Release(file); }
  } release{file};
  ProcessLock processes(file);
  KeyValueStore current;
  current.Load(file.c_str());
  change(current);
  const aErr saved = current.Save(file.c_str());
  attributes = current;
  return saved;
}

UpdaterStoreItem::UpdaterStoreItem(const std::string& itemPath, const std::string& itemName, store_item_t itemType)
    : path(itemPath), name(itemName), type(itemType) {
  attributes.Load(BuildPath(path, name, DEFAULT_FILENAME).c_str());
}

bool UpdaterStoreItem::FileExists(const std::string& fileName) const {
  return FindEntry(BuildPath(path, name), fileName, nullptr);
}

aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const uint8_t* bytes, size_t length,
                                 int* systemError) const {
  std::string fullPath = BuildPath(path, name, fileName);
  if (systemError != nullptr) *systemError = 0;
  if (bytes == nullptr) return aErrNotFound;
  return store_io::ReplaceFile(fullPath, bytes, length, systemError);
}

bool UpdaterStoreItem::IsRegularFile(const std::string& fileName) const {
  return store_io::IsRegularFile(BuildPath(path, name, fileName));
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName) const {
  return BirdFile::LoadVerified(BuildPath(path, name, fileName));
}

UpdaterStore::UpdaterStore(const std::string& root) : basePath(root) {
  EnsureDirectory(basePath);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) {
  return AddDevice(SerialName(serial));
}

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
  EnsureDirectory(BuildPath(basePath, name));
  return UpdaterStoreItem(basePath, name, STORE_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) {
  return FindDevice(SerialName(serial), item);
}

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) {
  bool found = FindEntry(basePath, name, item);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", found ? "Found" : "Not Found", name.c_str());
  return found;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) {
  UpdaterStoreItem device;
  if (!FindDevice(serial, &device)) return true;
  std::vector<ListedEntry> entries;
  aDirectory_List(BuildPath(device.path, device.name).c_str(), _find_items, &entries);
  for (const ListedEntry& entry : entries) items.push_back(ItemFromPath(entry.fullPath, entry.isDirectory));
  return true;
}

std::vector<std::string> UpdaterStore::ListDevices() const {
  std::vector<ListedEntry> entries;
  aDirectory_List(basePath.c_str(), _find_items, &entries);
  std::vector<std::string> names;
  for (const ListedEntry& entry : entries) {
    if (entry.isDirectory) names.push_back(EntryName(entry.fullPath.c_str()));
  }
  std::sort(names.begin(), names.end());
  return names;
}
