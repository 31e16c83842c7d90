/*
 * Holds an attributes file as a sorted map of key to value text and converts it both ways. Load
 * parses the file line by line, creating it with CREATED_TIME and UPDATED_TIME stamps when there
 * is none, and Save rewrites it whole through store_io::ReplaceFile. Both go through Text, which
 * turns each line break inside a key or value into a space. dirty_ links the two: Add and Clear
 * set it, and a successful Load or Save clears it.
 */
#include "store/KeyValueStore.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/Log.h"
#include "devlib/common/aDirectory.h"
#include "devlib/common/aFile.h"
#include "store/FileIO.h"

namespace {

// Reads pass the whole buffer, so at most 2047 characters of a line plus the terminating NUL fit
// in it.
constexpr size_t kLineBuffer = 2048;  // lines are read 2047 characters at a time

// Values are written one per line, so a line break inside one would split it into a bogus entry.
std::string OneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return line;
}

bool IsSpace(char c) {
  return isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

KeyValueStore::KeyValueStore(const char* path) {
  if (path != nullptr) Load(path);
}

const char* KeyValueStore::operator[](const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.c_str();
}

int KeyValueStore::GetInt(const std::string& key, int defaultValue) {
  // operator[] on the map inserts an absent key with an empty value, which the next Save writes
  // out as "key=".
  const std::string& value = entries_[key];
  return value.empty() ? defaultValue : atoi(value.c_str());
}

uint32_t KeyValueStore::GetHex(const std::string& key, uint32_t defaultValue) {
  const std::string& value = entries_[key];
  // Base 16 accepts an optional "0x" prefix, so AddHex's "0x0000002A" reads back as 42.
  return value.empty() ? defaultValue : static_cast<uint32_t>(strtol(value.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const std::string& key, bool defaultValue) {
  const std::string& value = entries_[key];
  return value.empty() ? defaultValue : atoi(value.c_str()) != 0;
}

double KeyValueStore::GetDouble(const std::string& key, double defaultValue) {
  const std::string& value = entries_[key];
  return value.empty() ? defaultValue : atof(value.c_str());
}

std::string KeyValueStore::GetString(const std::string& key, const char* defaultValue) const {
  auto it = entries_.find(key);
  if (it != entries_.end()) return it->second;
  return defaultValue == nullptr ? std::string() : std::string(defaultValue);
}

bool KeyValueStore::Add(const std::string& key, int value) {
  return Add(key, std::to_string(value));
}

bool KeyValueStore::Add(const std::string& key, double value) {
  char text[512];
  // "%f" keeps six decimals, so 1.5 is stored as "1.500000".
  snprintf(text, sizeof text, "%f", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::AddHex(const std::string& key, unsigned value) {
  char text[16];
  // "0x" plus eight digits plus the NUL is 11 bytes, within the 16 given.
  snprintf(text, sizeof text, "0x%08X", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::Add(const std::string& key, const char* value) {
  return Add(key, std::string(value == nullptr ? "" : value));
}

bool KeyValueStore::Add(const std::string& key, const std::string& value) {
  auto it = entries_.find(key);
  // An absent key compares as empty, so adding "" under a new key inserts it without marking the
  // store dirty.
  const std::string current = it == entries_.end() ? std::string() : it->second;
  if (current != value) dirty_ = true;
  entries_[key] = value;
  return true;
}

bool KeyValueStore::Add(const KeyValueStore& other) {
  // Dirty even when every copied value equals the current one.
  if (!other.entries_.empty()) dirty_ = true;
  for (const auto& [key, value] : other.entries_) entries_[key] = value;
  return true;
}

bool KeyValueStore::Clear() {
  entries_.clear();
  dirty_ = true;
  return true;
}

std::string KeyValueStore::TimeStamp() {
  time_t now = time(nullptr);
  char text[64];
  // ctime_r writes 26 bytes including the newline, which 64 holds.
  if (ctime_r(&now, text) == nullptr) return std::string();
  std::string stamp(text);
  if (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
  return stamp;
}

void KeyValueStore::Load(const char* path) {
  if (path == nullptr) return;
  // Checked by name before the open, so a FIFO is never opened here.
  if (aFile_Exists(path) && !store_io::IsRegularFile(path)) {
    // A FIFO or a device in the attributes file's place: opening it could block or have effects.
    Log::log(DEBUG_Attributes, "Attibutes: Error - not a regular file: '%s'\n", path);
    path_ = path;
    return;
  }
  store_io::FilePtr file = store_io::OpenFile(path, aFileModeRead);
  if (!file) {
    int error = errno;
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, error);
    // Only a missing file is created: one that exists but cannot be read still holds someone's
    // data, and writing a fresh file over it would lose that.
    if (aFile_Exists(path) || aDirectory_Exists(path)) {
      path_ = path;
      return;
    }
    // Created only where there is still no file: another thread or process may have made it, and
    // written to it, since the open above failed.
    path_ = path;
    const std::string stamp = TimeStamp();
    Add(KEY_CREATED_TIME, stamp);
    Add(KEY_UPDATED_TIME, stamp);  // as a save of the changed store writes it
    const std::string text = Text();
    const aErr created = store_io::CreateFile(path_, text.data(), text.size());
    if (created == aErrNone) {
      // The two Add calls set dirty_, but the file now holds exactly this text.
      dirty_ = false;
      return;
    }
    if (created == aErrNotFound) {
      Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
               path, errno);
      return;
    }
    if (created != aErrDuplicate) {
      Log::log(DEBUG_Attributes, "Attibutes: Error - writting attributes file '%s' failed (%d)\n", path,
               static_cast<int>(created));
      return;
    }
    // Another writer created the file first; our stamps are dropped and its content is read
    // instead.
    entries_.clear();
    dirty_ = false;
    file = store_io::OpenFile(path, aFileModeRead);
    // A failed reopen leaves the store empty and clean, with path_ set.
    if (!file) return;
  }
  path_ = path;
  dirty_ = false;

  char buffer[kLineBuffer];
  for (;;) {
    uint64_t length = 0;
    aErr err = aFile_ReadLine(file.get(), buffer, sizeof buffer, &length);
    if (err != aErrNone && err != aErrOverrun) break;
    // A NUL ends the line's text, as it would for any C-string reader of this file.
    size_t size = strnlen(buffer, length < sizeof buffer ? static_cast<size_t>(length) : sizeof buffer - 1);
    // "a=b" (3 characters) is kept and "ab" is skipped; only a '#' in the first column marks a
    // comment.
    if (size < 3 || buffer[0] == '#') continue;

    const char* line = buffer;
    const char* end = buffer + size;
    while (line < end && IsSpace(*line)) ++line;
    // The first '=' splits the line, so " key = a=b " gives key "key" and value "a=b". A line
    // without '=' becomes a key with an empty value.
    const char* equals = static_cast<const char*>(memchr(line, '=', static_cast<size_t>(end - line)));
    const char* keyEnd = equals == nullptr ? end : equals;
    while (keyEnd > line && IsSpace(keyEnd[-1])) --keyEnd;
    std::string key(line, keyEnd);

    std::string value;
    if (equals != nullptr) {
      const char* valueStart = equals + 1;
      while (valueStart < end && IsSpace(*valueStart)) ++valueStart;
      const char* valueEnd = end;
      while (valueEnd > valueStart && IsSpace(valueEnd[-1])) --valueEnd;
      value.assign(valueStart, valueEnd);
    }
    entries_[key] = value;
  }
}

std::string KeyValueStore::Text() const {
  std::string text;
  for (const auto& [key, value] : entries_) {
    text += OneLine(key);
    text += '=';
    text += OneLine(value);
    text += '\n';
  }
  return text;
}

aErr KeyValueStore::Save(const char* path) {
  if (path != nullptr) {
    path_ = path;
  } else if (path_.empty()) {
    path_ = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n", path_.c_str());
  }
  // Stamped only when something changed, so saving a clean store rewrites the same text.
  if (dirty_) Add(KEY_UPDATED_TIME, TimeStamp());

  const std::string text = Text();
  // On failure dirty_ stays set, so a retry stamps and writes again.
  aErr err = store_io::ReplaceFile(path_, text.data(), text.size());
  if (err == aErrNotFound) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             path_.c_str(), errno);
    return err;
  }
  if (err != aErrNone) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - writting attributes file '%s' failed (%d)\n", path_.c_str(),
             static_cast<int>(err));
    return err;
  }
  dirty_ = false;
  return aErrNone;
}
