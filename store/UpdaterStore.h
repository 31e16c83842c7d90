// The local store: a root directory with one directory per device, named by its serial number as
// "%08X", holding the device's attributes file (".settings") and its downloaded BIRD files
// ("<build>.bird").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devlib/common/aError.h"
#include "store/BirdFile.h"
#include "store/KeyValueStore.h"

enum store_item_t { STORE_FILE = 0, STORE_DIRECTORY = 1, STORE_UNKNOWN = 2 };

// One entry of the store: a device directory (path is the root) or a file in one. Items are plain
// values; the attributes travel with the copy, so a caller saves the copy it changed.
class UpdaterStoreItem {
 public:
  UpdaterStoreItem() = default;
  // Loads the attributes from path/name/.settings, creating that file when it is missing.
  UpdaterStoreItem(const std::string& itemPath, const std::string& itemName, store_item_t itemType);

  bool IsValid() const { return !path.empty() && !name.empty(); }
  // Whether an entry of path/name has fileName within its own name.
  bool FileExists(const std::string& fileName) const;
  // Replaces path/name/fileName with the bytes, all or nothing. aErrNotFound for null bytes or a
  // file that cannot be created; aErrWrite when writing fails (the old file is kept). systemError,
  // when given, receives the system's error number behind a failure (0 when there is none).
  aErr WriteFile(const std::string& fileName, const uint8_t* bytes, size_t length, int* systemError = nullptr) const;
  // Whether path/name/fileName is a regular file (a listing opens nothing else).
  bool IsRegularFile(const std::string& fileName) const;
  // path/name/fileName as BirdFile::LoadVerified loads it: only a regular file with a good header that
  // loads without a parsing mismatch. Throws BirdFileError (missing() when there is no such file).
  BirdFile ReadBirdFile(const std::string& fileName) const;
  // Changes the item's attributes file in one step: with the file locked against the other threads of
  // this process and against other processes, it is read again, change() is applied to what it holds
  // and the result replaces it. Keys others wrote since this item was made are kept; only those that
  // change() sets are replaced. attributes then holds what was written. Returns the save's code, or
  // aErrBusy when the lock was not had within kAttributesLockWaitMs.
  aErr UpdateAttributes(const std::function<void(KeyValueStore&)>& change);

  std::string path;
  std::string name;
  store_item_t type = STORE_UNKNOWN;
  KeyValueStore attributes;
};

// How long UpdateAttributes waits for another thread of the process to finish its change of the same
// file. A change holds the lock for one read and one replace of a small file, never across a device or
// network wait.
inline constexpr unsigned kAttributesLockWaitMs = 10000;

// The search record of a device look-up.
struct result_t {
  bool found = false;
  std::string search;
  UpdaterStoreItem* item = nullptr;
};

class UpdaterStore {
 public:
  // Ensures the root exists as a directory; throws std::runtime_error when it cannot.
  explicit UpdaterStore(const std::string& root);

  const char* BasePath() const { return basePath.c_str(); }

  // Ensures root/"%08X" (or root/name) is a directory and returns its item with attributes loaded.
  // Throws std::runtime_error like the constructor.
  UpdaterStoreItem AddDevice(uint32_t serial);
  UpdaterStoreItem AddDevice(const std::string& name);
  // The first root entry whose own name contains the text (directory order; "." and ".." never
  // match). Fills item when given.
  bool FindDevice(uint32_t serial, UpdaterStoreItem* item);
  bool FindDevice(const std::string& name, UpdaterStoreItem* item);
  // Appends an item for every entry of the device's directory that does not begin with '.'.
  bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items);
  // Names of the root's directories that do not begin with '.', sorted; no attributes are touched.
  std::vector<std::string> ListDevices() const;

  std::string basePath;
};
