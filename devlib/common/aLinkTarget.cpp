/*
 * Allocates, copies and frees linkSpec records, and resets a VelnetConfig to its defaults.
 */
#include "devlib/common/aLinkTarget.h"

#include <cstdlib>
#include <cstring>

extern "C" {

aErr aVelnetConfig_SetDefault(VelnetConfig* config) {
  if (config == nullptr) return aErrParam;
  *config = VelnetConfig{};
  return aErrNone;
}

linkSpec* aLinkSpec_Create(linkType type) {
  auto* spec = static_cast<linkSpec*>(std::calloc(1, sizeof(linkSpec)));
  if (spec == nullptr) return nullptr;
  spec->type = type;
  return spec;
}

linkSpec* aLinkSpec_Copy(const linkSpec* spec) {
  if (spec == nullptr) return nullptr;
  auto* copy = static_cast<linkSpec*>(std::malloc(sizeof(linkSpec)));
  if (copy == nullptr) return nullptr;
  // All bytes are copied, both union forms included, whatever the type says.
  std::memcpy(copy, spec, sizeof(linkSpec));
  return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
  if (spec == nullptr || *spec == nullptr) return aErrParam;
  std::free(*spec);
  *spec = nullptr;
  return aErrNone;
}

}  // extern "C"
