// One addressed module of the device family, reached over the Link it owns.
//
// Connecting takes a link specifier (connectFromSpec), discovers the device (connect,
// discoverAndConnect) or shares the link of a router module in front of it
// (connectThroughLinkModule). With auto-networking on, every successful connect then asks the
// device for its module address and takes it; a device that never answers makes the connect fail
// with aErrNotReady although its link is up.
//
// Every operation returns an aErr (or the value stated) and none throws. A Module is used from one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "devlib/Link.h"
#include "devlib/common/aError.h"
#include "devlib/common/aLinkTarget.h"

namespace Halvorix::Corvantis {

class Module {
 public:
  // Module-information command and the echo command.
  static constexpr uint8_t kInfoCommand = 73;
  static constexpr uint8_t kEchoCommand = 23;
  // hasUEI flags the devices know; at most one of the two.
  static constexpr uint8_t kUEIFlagA = 0x40;
  static constexpr uint8_t kUEIFlagB = 0x80;
  // Auto-networking asks for the module address this often, pausing kAddressRetryMs in between.
  static constexpr int kAddressAttempts = 4;
  static constexpr int kAddressRetryMs = 5;

  // Auto-networking on.
  Module(uint8_t address, uint8_t model);
  Module(uint8_t address, bool autoNetworking, uint8_t model);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // --- Connecting. Each successful connect runs auto-networking, whose result is then the result. ---

  // aErrParam for serial number 0; otherwise discoverAndConnect.
  aErr connect(linkType type, uint32_t serialNumber);
  // aErrInitialization without a link; Link::discoverAndConnect with this module's model.
  aErr discoverAndConnect(linkType type, uint32_t serialNumber);
  // aErrInitialization without a link; aErrBusy when connected; sets the specifier and connects.
  aErr connectFromSpec(const linkSpec& spec);
  // Reaches this module through the router's link (a module on the router's I2C network): takes
  // the router's specifier and sharing configuration and shares its link number. Nothing happens
  // when this module is connected already (aErrNone). On success auto-networking is switched off;
  // the module address stays what the caller set. aErrInitialization without a link or without a
  // router link; the router's getLinkSpecifier failure otherwise.
  aErr connectThroughLinkModule(Module* router);
  // aErrInitialization without a link; Link::connect.
  aErr reconnect();
  // aErrInitialization without a link; Link::disconnect.
  aErr disconnect();
  // Forwarded; without a link false and aLinkStatusError (8).
  bool isConnected() const;
  uint32_t getStatus() const;
  // Link::awaitNotConnected; true without a link.
  bool awaitNotConnected(uint64_t timeoutMs) const;
  // aErrNotReady without a link; else forwarded.
  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr getConfig(VelnetConfig* config) const;
  aErr setConfig(const VelnetConfig& config);

  void setNetworkingMode(bool autoNetworking) { autoNetworking_ = autoNetworking; }
  uint8_t getModuleAddress() const { return moduleAddress_; }
  void setModuleAddress(uint8_t address) { moduleAddress_ = address; }
  Link* getLink() const { return link_.get(); }

  // --- Module information (command 73) and echo. Each needs a connected link (aErrConnection). ---

  // The firmware build. aErrParam for a null output, aErrInitialization without a link; aErrSize
  // for a reply that is not 73, 0xFF and four bytes.
  aErr getBuild(uint32_t* build);
  // Whether the module has this entity option: the device's answer byte (aErrNone: it has).
  // aErrParam for flags other than 0, kUEIFlagA or kUEIFlagB (nothing is sent); aErrUnknown for a
  // reply that does not repeat the question.
  aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
  // Entities of a class, sub-classes of one, and an entity's group. The output is 0 unless a
  // well-formed reply came; aErrUnknown for a reply that does not repeat the question.
  aErr classQuantity(uint8_t type, uint8_t* count);
  aErr subClassQuantity(uint8_t type, uint8_t index, uint8_t* count);
  aErr entityGroup(uint8_t type, uint8_t index, uint8_t* group);
  // Echo test: sends command 23 with the bytes (at most Link::kMaxRawData, else aErrParam) and
  // expects them back after the command byte; any difference is aErrIO.
  aErr debug(const uint8_t* data, uint8_t length);

 protected:
  // For modules made with a link of their own choosing (none is allowed: every operation then
  // answers as for a module whose link could not be made).
  Module(uint8_t address, bool autoNetworking, uint8_t model, std::unique_ptr<Link> link);

 private:
  aErr _autoNetwork();
  // Sends command 73 with the request and takes the first reply that starts with match.
  aErr infoExchange(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchLength,
                    uint8_t* replyLength, uint8_t* reply);
  // A count-style query: the reply must repeat the request and add one byte, which *value gets.
  aErr infoByte(const uint8_t* request, uint8_t length, uint8_t* value);

  std::unique_ptr<Link> link_;
  uint8_t moduleAddress_;
  bool autoNetworking_;
  uint8_t model_;  // the model to look for when discovering without a serial number
};

}  // namespace Halvorix::Corvantis
