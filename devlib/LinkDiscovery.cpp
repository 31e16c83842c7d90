// Link: discovering a device and connecting to it, with the fallback between USB and VELNET.
#include <cstring>
#include <memory>

#include "devlib/ConnectRules.h"
#include "devlib/Link.h"
#include "devlib/common/aDiscovery.h"

namespace Halvorix::Corvantis {

namespace {

struct SpecDeleter {
  void operator()(linkSpec* spec) const { aLinkSpec_Destroy(&spec); }
};
using SpecPtr = std::unique_ptr<linkSpec, SpecDeleter>;

// Enumeration callback: data is the wanted spec, whose model (0: any) picks the device. The first
// device of that model is copied over it and ends the enumeration.
bool takeFirstOfModel(const linkSpec* found, bool* match, void* data) {
  auto* wanted = static_cast<linkSpec*>(data);
  if (wanted->model != 0 && found->model != wanted->model) return true;
  std::memcpy(wanted, found, sizeof(linkSpec));
  *match = true;
  return false;
}

}  // namespace

linkType fallbackType(aErr result, linkType type, const VelnetConfig& config) {
  const bool failed = result == aErrNotFound || result == aErrInitialization || result == aErrConnection;
  if (!failed || !config.fallback) return INVALID;
  if (type == USB) return VELNET;
  if (type == VELNET) return USB;
  return INVALID;
}

aErr Link::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model) {
  VelnetConfig config;
  getConfig(&config);
  SpecPtr found;
  if (serialNumber != 0) {
    found.reset(aDiscovery_FindModule(type, serialNumber, config.networkInterface));
  } else {
    SpecPtr wanted(aLinkSpec_Create(type));
    if (wanted == nullptr) return aErrMemory;
    wanted->model = model;
    if (aDiscovery_EnumerateModules(type, takeFirstOfModel, wanted.get(), config.networkInterface) > 0) {
      found = std::move(wanted);
    }
  }
  if (found == nullptr) return aErrNotFound;
  // A connected link keeps its specifier; connect() then reports that it is connected.
  setLinkSpecifier(*found);
  return connect();
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
  aErr result = discoveryAndConnectHelper(type, serialNumber, model);
  VelnetConfig config;
  getConfig(&config);
  const linkType second = fallbackType(result, type, config);
  if (second != INVALID) result = discoveryAndConnectHelper(second, serialNumber, model);
  return result;
}

}  // namespace Halvorix::Corvantis
