/*
 * Module drives one device through a Link it owns. Each connect path first sets up or connects the
 * link and then, when auto-networking is on, asks the link for the device's address and adopts any
 * nonzero answer. Every other call forwards to the link, returning an error code when there is no
 * link or it is not connected. The queries share infoExchange: it sends a request under the info
 * command to the current module address and waits for a reply that starts with a given prefix.
 * infoByte, getBuild and hasUEI then check the reply's size and its echo of the request before
 * reading the value, and debug does the same round trip with the echo command.
 */
#include "devlib/Module.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "devlib/PacketHelpers.h"
#include "devlib/common/aLink.h"
#include "devlib/common/aUEI.h"

namespace Halvorix::Corvantis {

namespace {

// Module-information sub-commands.
constexpr uint8_t kInfoBuild = 0xFF;
constexpr uint8_t kInfoHasUEI = 1;
constexpr uint8_t kInfoClassQuantity = 4;
constexpr uint8_t kInfoSubClassQuantity = 5;
constexpr uint8_t kInfoEntityGroup = 6;
// The build reply: 73, 0xFF, four bytes.
constexpr uint8_t kBuildReplySize = 6;
// The hasUEI reply: 73, 1, command, option, index, answer.
constexpr uint8_t kHasUEIReplySize = 6;

// A failed allocation gives a null link instead of an exception. Every Module method checks link_
// and returns an error code, so a Module without a link stays usable but does nothing.
std::unique_ptr<Link> makeLink() {
  try {
    return std::make_unique<Link>("Link");
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// The two-argument form turns auto-networking on.
Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool autoNetworking, uint8_t model)
    : Module(address, autoNetworking, model, makeLink()) {}

Module::Module(uint8_t address, bool autoNetworking, uint8_t model, std::unique_ptr<Link> link)
    : link_(std::move(link)), moduleAddress_(address), autoNetworking_(autoNetworking), model_(model) {}

Module::~Module() = default;

// With auto-networking off or no link, nothing is asked and aErrNone is returned. Only
// aErrNotReady is retried: up to kAddressAttempts tries, with a pause before every try after the
// first. Any other error is returned and leaves moduleAddress_ as it was.
aErr Module::_autoNetwork() {
  if (!autoNetworking_ || link_ == nullptr) return aErrNone;
  uint8_t address = 0;
  aErr result = aErrNotReady;
  for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
    // The device may still be settling after the link came up: a few short pauses, no more.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kAddressRetryMs));
    result = link_->getModuleAddress(&address);
    if (result != aErrNotReady) break;
  }
  // Example: constructed with address 2, the link reports 6, so later packets go to 6. If it
  // reports 0, the address stays 2.
  if (result == aErrNone && address != 0 && address != moduleAddress_) moduleAddress_ = address;
  return result;
}

aErr Module::connect(linkType type, uint32_t serialNumber) {
  // A serial number of 0 is refused here, although discoverAndConnect passes it on to the link.
  if (serialNumber == 0) return aErrParam;
  return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
  if (link_ == nullptr) return aErrInitialization;
  const aErr result = link_->discoverAndConnect(type, serialNumber, model_);
  if (result != aErrNone) return result;
  return _autoNetwork();
}

aErr Module::connectFromSpec(const linkSpec& spec) {
  if (link_ == nullptr) return aErrInitialization;
  // An already connected link is refused with aErrBusy and keeps its current specifier.
  if (link_->isConnected()) return aErrBusy;
  aErr result = link_->setLinkSpecifier(spec);
  if (result == aErrNone) result = link_->connect();
  if (result != aErrNone) return result;
  return _autoNetwork();
}

aErr Module::connectThroughLinkModule(Module* router) {
  if (link_ == nullptr) return aErrInitialization;
  // An already connected link counts as success, and the router is not consulted.
  if (link_->isConnected()) return aErrNone;
  if (router == nullptr) return aErrInitialization;
  linkSpec spec{};
  aErr result = router->getLinkSpecifier(&spec);
  if (result != aErrNone) return result;
  Link* routerLink = router->getLink();
  if (routerLink == nullptr) return aErrInitialization;

  // The router's configuration is copied, so this link uses the same link-sharing settings.
  VelnetConfig config;
  routerLink->getConfig(&config);
  result = link_->setConfig(config);
  if (result != aErrNone) return result;
  // A router shared through its link-sharing server is reached as a client of that server.
  if (config.enabled) {
    spec.type = VELNET;
    spec.t.ip.ipAddress = config.networkInterface;
    spec.t.ip.ipPort = config.assignedPort;
  }
  result = link_->setLinkSpecifier(spec);
  if (result == aErrNone) result = link_->connectThroughLinkModule(*routerLink);
  // After a connect through a router, auto-networking stays off, so a later reconnect keeps the
  // current address.
  if (result == aErrNone) autoNetworking_ = false;
  return result;
}

aErr Module::reconnect() {
  if (link_ == nullptr) return aErrInitialization;
  const aErr result = link_->connect();
  if (result != aErrNone) return result;
  return _autoNetwork();
}

aErr Module::disconnect() {
  if (link_ == nullptr) return aErrInitialization;
  return link_->disconnect();
}

bool Module::isConnected() const {
  return link_ != nullptr && link_->isConnected();
}

bool Module::awaitNotConnected(uint64_t timeoutMs) const {
  return link_ == nullptr || link_->awaitNotConnected(timeoutMs);
}

// Without a link, the status reads as aLinkStatusError.
uint32_t Module::getStatus() const {
  return link_ != nullptr ? link_->getStatus() : static_cast<uint32_t>(aLinkStatusError);
}

aErr Module::getLinkSpecifier(linkSpec* spec) const {
  if (link_ == nullptr) return aErrNotReady;
  return link_->getLinkSpecifier(spec);
}

aErr Module::getConfig(VelnetConfig* config) const {
  if (link_ == nullptr) return aErrNotReady;
  return link_->getConfig(config);
}

aErr Module::setConfig(const VelnetConfig& config) {
  if (link_ == nullptr) return aErrNotReady;
  return link_->setConfig(config);
}

// replyLength goes in as the length of the match prefix and comes back as the reply's length. The
// reply includes the matched prefix.
aErr Module::infoExchange(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchLength,
                          uint8_t* replyLength, uint8_t* reply) {
  if (link_ == nullptr || !link_->isConnected()) return aErrConnection;
  const aErr result = link_->sendPacket(moduleAddress_, kInfoCommand, length, request);
  if (result != aErrNone) return result;
  *replyLength = matchLength;
  return link_->receivePacket(moduleAddress_, match, replyLength, reply);
}

aErr Module::infoByte(const uint8_t* request, uint8_t length, uint8_t* value) {
  if (value == nullptr) return aErrParam;
  *value = 0;
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  const aErr result = infoExchange(request, length, &kInfoCommand, 1, &replyLength, reply);
  if (result != aErrNone) return result;
  // 73, the request repeated, then the value.
  if (replyLength != length + 2 || std::memcmp(reply + 1, request, length) != 0) return aErrUnknown;
  *value = reply[length + 1];
  return aErrNone;
}

aErr Module::getBuild(uint32_t* build) {
  if (build == nullptr) return aErrParam;
  if (link_ == nullptr) return aErrInitialization;
  const uint8_t request[] = {kInfoBuild};
  const uint8_t match[] = {kInfoCommand, kInfoBuild};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  const aErr result = infoExchange(request, sizeof request, match, sizeof match, &replyLength, reply);
  if (result != aErrNone) return result;
  // Anything other than the six-byte reply is aErrSize. The build is read from the four bytes
  // after the echoed sub-command.
  if (replyLength != kBuildReplySize) return aErrSize;
  *build = aUEI_RetrieveInt(reply + 2);
  return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  // Only 0 or one of the two known flags is accepted.
  if (flags != 0 && flags != kUEIFlagA && flags != kUEIFlagB) return aErrParam;
  const uint8_t request[] = {kInfoHasUEI, command, option, index, flags};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  const aErr result = infoExchange(request, sizeof request, &kInfoCommand, 1, &replyLength, reply);
  if (result != aErrNone) return result;
  // The reply repeats sub-command, command, option and index (not the flags), then the answer.
  if (replyLength != kHasUEIReplySize || std::memcmp(reply + 1, request, 4) != 0) return aErrUnknown;
  const uint8_t answer = reply[kHasUEIReplySize - 1];
  // The answer byte is returned as an error code. Values above aErrUnknown are folded into
  // aErrUnknown.
  return answer > aErrUnknown ? aErrUnknown : static_cast<aErr>(answer);
}

aErr Module::classQuantity(uint8_t type, uint8_t* count) {
  const uint8_t request[] = {kInfoClassQuantity, type};
  return infoByte(request, sizeof request, count);
}

aErr Module::subClassQuantity(uint8_t type, uint8_t index, uint8_t* count) {
  const uint8_t request[] = {kInfoSubClassQuantity, type, index};
  return infoByte(request, sizeof request, count);
}

aErr Module::entityGroup(uint8_t type, uint8_t index, uint8_t* group) {
  const uint8_t request[] = {kInfoEntityGroup, type, index};
  return infoByte(request, sizeof request, group);
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
  // A null data pointer is accepted only with a length of zero.
  if (length > Link::kMaxRawData || (data == nullptr && length > 0)) return aErrParam;
  if (link_ == nullptr || !link_->isConnected()) return aErrConnection;
  aErr result = link_->sendPacket(moduleAddress_, kEchoCommand, length, data);
  if (result != aErrNone) return result;
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 1;
  result = link_->receivePacket(moduleAddress_, &kEchoCommand, &replyLength, reply);
  if (result != aErrNone) return result;
  // The reply must be the echo command followed by exactly the bytes sent. Any other length or
  // content is aErrIO.
  if (replyLength != length + 1 || (length > 0 && std::memcmp(reply + 1, data, length) != 0)) return aErrIO;
  return aErrNone;
}

}  // namespace Halvorix::Corvantis
