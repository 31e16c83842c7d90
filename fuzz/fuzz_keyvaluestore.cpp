// KeyValueStore::Load over arbitrary file bytes, then the typed getters, Save, and a reload that
// must give back every entry the file format can carry.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "store/KeyValueStore.h"

namespace {

// On tmpfs when there is one: every run writes and flushes two files.
std::string WorkFile(const char* name) {
  static const std::string directory = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string path = base + "/fuzz_keyvaluestore." + std::to_string(getpid());
    mkdir(path.c_str(), 0700);
    return path;
  }();
  return directory + "/" + name;
}

// Whether a save and a load carry every entry unchanged. Two things change the text on the way:
// a carriage return is saved as a space, and a line longer than 2047 characters is read back as
// several lines; either can make a different entry of the same key, so such inputs are skipped.
bool AllCarried(const KeyValueStore& store) {
  for (const auto& [key, value] : store.Entries()) {
    if (key.find('\r') != std::string::npos || value.find('\r') != std::string::npos) return false;
    if (key.size() + value.size() + 2 >= 2047) return false;
  }
  return true;
}

// An entry that comes back: not a comment line and not a line shorter than 3 characters.
bool Kept(const std::string& key, const std::string& value) {
  return (key.empty() || key[0] != '#') && !(key.empty() && value.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzLogToNowhere();
  const std::string input = WorkFile("input");
  const std::string saved = WorkFile("saved");
  FILE* file = fopen(input.c_str(), "wb");
  if (file == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, file) != size) abort();
  fclose(file);

  KeyValueStore store(input.c_str());
  KeyValueStore loaded = store;
  for (const auto& [key, value] : loaded.Entries()) {
    store.GetInt(key, 0);
    store.GetHex(key, 0);
    store.GetBOOL(key, false);
    store.GetDouble(key, 0.0);
    FUZZ_CHECK(store.GetString(key) == value);
  }
  FUZZ_CHECK(store.Save(saved.c_str()) == aErrNone);
  KeyValueStore reloaded(saved.c_str());
  if (AllCarried(loaded)) {
    for (const auto& [key, value] : loaded.Entries()) {
      if (Kept(key, value)) FUZZ_CHECK(reloaded.GetString(key, "\x01missing") == value);
    }
  }
  unlink(saved.c_str());
  return 0;
}
