#include "devlib/common/aVersion.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kMajor = 2;
constexpr uint8_t kMinor = 11;
constexpr uint8_t kPatch = 3;
// Printed between minor and patch; a release phase would put its marker here.
constexpr const char* kPhase = ".";

// Top byte of a current-format word. Read as a legacy word it would be 2.15, which is why every
// version from 2.15 on uses the current format and legacy words stay below it.
constexpr uint32_t kCurrentMarker = 0x2F;

struct Feature {
  const char* name;
  const char* description;
};

constexpr Feature kFeatures[] = {
    {"VERSION", "Version Query API"},
};

constexpr const char* kFeatureSeparator = " - ";

// Appends text at the terminator of buffer (capacity bytes), never past its last byte.
void Append(char* buffer, size_t capacity, const char* text) {
  size_t used = strnlen(buffer, capacity);
  if (used + 1 >= capacity) return;
  size_t room = capacity - used - 1;
  size_t length = strnlen(text, room);
  memcpy(buffer + used, text, length);
  buffer[used + length] = '\0';
}

}  // namespace

extern "C" {

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
  if (major > 2 || (major == 2 && minor > 14)) {
    return (kCurrentMarker << 24) | (uint32_t{major} << 16) | (uint32_t{minor} << 8) | patch;
  }
  // Legacy: a 4-bit major and minor; the 24-bit patch field only ever receives a byte here.
  return (uint32_t{major} << 28) | ((uint32_t{minor} << 24) & 0x0F000000u) | patch;
}

bool aVersion_IsLegacyFormat(uint32_t word) {
  // The same test as "2.15.0 is at least (top nibble).(next nibble).255", which holds exactly
  // when the top byte is below the marker.
  return aVersion_IsAtLeastCompare(2, 15, 0, static_cast<uint8_t>(word >> 28), static_cast<uint8_t>((word >> 24) & 0xF),
                                   255);
}

uint32_t aVersion_ParseMajor(uint32_t word) {
  return aVersion_IsLegacyFormat(word) ? word >> 28 : (word >> 16) & 0xFF;
}

uint32_t aVersion_ParseMinor(uint32_t word) {
  return aVersion_IsLegacyFormat(word) ? (word >> 24) & 0x0F : (word >> 8) & 0xFF;
}

uint32_t aVersion_ParsePatch(uint32_t word) {
  return aVersion_IsLegacyFormat(word) ? word & 0x00FFFFFF : word & 0xFF;
}

int aVersion_ParseString(uint32_t word, char* buffer, size_t size) {
  if (buffer == nullptr) size = 0;
  return snprintf(buffer, size, "%d.%d.%d", static_cast<uint8_t>(aVersion_ParseMajor(word)),
                  static_cast<uint8_t>(aVersion_ParseMinor(word)), static_cast<int>(aVersion_ParsePatch(word)));
}

uint8_t aVersion_GetMajor(void) {
  return kMajor;
}
uint8_t aVersion_GetMinor(void) {
  return kMinor;
}
uint8_t aVersion_GetPatch(void) {
  return kPatch;
}

const char* aVersion_GetString(void) {
  // Built on the first call; the local static makes that first call safe from any thread.
  static const std::array<char, 15> text = [] {
    std::array<char, 15> built{};
    snprintf(built.data(), built.size(), "%d.%d%s%d", kMajor, kMinor, kPhase, kPatch);
    return built;
  }();
  return text.data();
}

bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch, uint8_t bMajor, uint8_t bMinor,
                               uint8_t bPatch) {
  if (aMajor != bMajor) return aMajor > bMajor;
  if (aMinor != bMinor) return aMinor > bMinor;
  return aPatch >= bPatch;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
  return aVersion_IsAtLeastCompare(kMajor, kMinor, kPatch, major, minor, patch);
}

bool aVersion_HasFeature(const char* name) {
  if (name == nullptr) return false;
  for (const Feature& feature : kFeatures) {
    if (strcmp(feature.name, name) == 0) return true;
  }
  return false;
}

char* aVersion_GetFeatureList(void) {
  size_t capacity = 1 + 1;  // one spare byte and the terminator
  for (const Feature& feature : kFeatures) {
    capacity += strlen(feature.name) + strlen(feature.description) + strlen(kFeatureSeparator);
  }
  char* list = static_cast<char*>(calloc(capacity, 1));
  if (list == nullptr) return nullptr;
  const size_t count = sizeof kFeatures / sizeof kFeatures[0];
  for (size_t i = 0; i < count; ++i) {
    Append(list, capacity, kFeatures[i].name);
    Append(list, capacity, kFeatureSeparator);
    Append(list, capacity, kFeatures[i].description);
    if (i + 1 < count) Append(list, capacity, "\n");
  }
  list[capacity - 1] = '\0';
  return list;
}

void aVersion_DestroyFeatureList(char** list) {
  if (list == nullptr) return;
  free(*list);
  *list = nullptr;
}

}  // extern "C"
