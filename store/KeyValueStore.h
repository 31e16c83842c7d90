// A device's attributes file: lines of key=value held as a byte-ordered map. Typed getters read
// values (the numeric ones insert an absent key with an empty value), Add marks the store dirty
// only when a value really changes, and Save rewrites the whole file in key order.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "devlib/common/aError.h"

inline constexpr char DEFAULT_FILENAME[] = ".settings";
inline constexpr char KEY_CREATED_TIME[] = "CREATED_TIME";
inline constexpr char KEY_UPDATED_TIME[] = "UPDATED_TIME";

class KeyValueStore {
 public:
  // Loads path when it is given (creating the file when it does not exist).
  explicit KeyValueStore(const char* path = nullptr);

  // The value's text, or null when the key is absent. Never inserts. Valid until the entry changes.
  const char* operator[](const std::string& key) const;

  // Numeric getters insert an absent key with an empty value (dirty unchanged), so the next Save
  // writes "key=". An absent or empty value gives the default.
  int GetInt(const std::string& key, int defaultValue);
  uint32_t GetHex(const std::string& key, uint32_t defaultValue);
  bool GetBOOL(const std::string& key, bool defaultValue);
  double GetDouble(const std::string& key, double defaultValue);
  // The value when present (even empty), else the default or "". Never inserts.
  std::string GetString(const std::string& key, const char* defaultValue = nullptr) const;

  bool Add(const std::string& key, int value);
  bool Add(const std::string& key, double value);
  bool AddHex(const std::string& key, unsigned value);
  bool Add(const std::string& key, const char* value);
  bool Add(const std::string& key, const std::string& value);
  // Copies every entry of other over this store's; dirty when other has any entry.
  bool Add(const KeyValueStore& other);
  bool Clear();

  // Reads the file into the map. A file that does not exist is created with "CREATED_TIME"; a
  // file that exists but cannot be read is left alone.
  void Load(const char* path);
  // Writes the map (with "UPDATED_TIME" when dirty) to path, or to the path last loaded or saved.
  // The file is replaced whole or not at all; on failure the old file stays, the store stays dirty
  // and the result is the failure's code.
  aErr Save(const char* path = nullptr);

  const std::string& Path() const { return path_; }
  const std::map<std::string, std::string>& Entries() const { return entries_; }
  bool IsDirty() const { return dirty_; }

  // The local time as ctime writes it, without the newline ("Fri Jun  6 10:00:00 2025").
  static std::string TimeStamp();

 private:
  // The file's text: one key=value line per entry, in key order.
  std::string Text() const;

  std::string path_;
  std::map<std::string, std::string> entries_;
  bool dirty_ = false;
};
