// Link: naming, settings, connecting, raw packets and the module address query.
#include "devlib/Link.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "devlib/ConnectRules.h"
#include "devlib/LinkImpl.h"
#include "devlib/PacketHelpers.h"
#include "devlib/common/aLink.h"
#include "devlib/common/aServer.h"

namespace Halvorix::Corvantis {

namespace {

// Creation looks for a link to share and makes one when there is none: two creations for one device
// must not both make one. Creations over USB, serial ports and link-sharing servers are made one at
// a time in the process (they open devices and start or reach servers). A TCP creation waits only for
// another to the same address and port: most of its time is the network's, up to its connect bound,
// and one device that does not answer must not hold up the links to every other.
std::mutex& creationMutex() {
  static std::mutex mutex;
  return mutex;
}

using TcpEndpoint = std::pair<uint32_t, uint16_t>;  // address (network order), port

struct TcpCreations {
  std::mutex mutex;
  std::condition_variable ended;
  std::set<TcpEndpoint> underWay;  // guarded by mutex
};

TcpCreations& tcpCreations() {
  static TcpCreations creations;
  return creations;
}

// Holds the creation of one TCP endpoint's link for its scope. The wait for a creation under way has
// no bound of its own: that creation ends within its connect bound and the start of its threads.
class TcpCreationGuard {
 public:
  explicit TcpCreationGuard(TcpEndpoint endpoint) : endpoint_(endpoint) {
    TcpCreations& creations = tcpCreations();
    std::unique_lock<std::mutex> lock(creations.mutex);
    creations.ended.wait(lock, [&] { return creations.underWay.count(endpoint_) == 0; });
    creations.underWay.insert(endpoint_);
  }
  ~TcpCreationGuard() {
    TcpCreations& creations = tcpCreations();
    {
      std::lock_guard<std::mutex> lock(creations.mutex);
      creations.underWay.erase(endpoint_);
    }
    creations.ended.notify_all();
  }
  TcpCreationGuard(const TcpCreationGuard&) = delete;
  TcpCreationGuard& operator=(const TcpCreationGuard&) = delete;

 private:
  TcpEndpoint endpoint_;
};

// The device answers an empty packet sent to the link-control address with an empty packet from
// its module address.
uint8_t isEmptyPacket(const aPacket* packet, const void*) {
  return packet->dataSize == 0 ? 1 : 0;
}

struct RawMatch {
  const uint8_t* bytes;
  uint8_t length;
};

// A packet at least as long as the match whose first data bytes equal it.
uint8_t matchesLeadingBytes(const aPacket* packet, const void* reference) {
  const auto* match = static_cast<const RawMatch*>(reference);
  if (packet->dataSize < match->length || packet->dataSize > aPACKET_MAX_DATA) return 0;
  return match->length == 0 || std::memcmp(packet->data, match->bytes, match->length) == 0 ? 1 : 0;
}

}  // namespace

LinkWaitAction linkWaitAction(uint32_t status) {
  switch (status) {
    case aLinkStatusRunning:
      return LinkWaitAction::Ready;
    case aLinkStatusSyncing:
      return LinkWaitAction::AwaitSync;
    case aLinkStatusStopped:
    case aLinkStatusStarting:
      return LinkWaitAction::AwaitStart;
    case aLinkStatusStopping:
      return LinkWaitAction::Busy;
    case aLinkStatusInvalidStream:
    case aLinkStatusIOError:
    case aLinkStatusError:
      return LinkWaitAction::Failed;
    default:
      return LinkWaitAction::UnknownStatus;
  }
}

aErr waitForLink(uint32_t number, bool waits) {
  switch (linkWaitAction(aLink_GetStatus(number))) {
    case LinkWaitAction::Ready:
      return aErrNone;
    case LinkWaitAction::AwaitSync:
      if (waits) aLink_Sync(number);
      break;
    case LinkWaitAction::AwaitStart:
      if (waits) aLink_Start(number);
      break;
    case LinkWaitAction::Busy:
      return aErrBusy;
    case LinkWaitAction::Failed:
      return aErrConnection;
    case LinkWaitAction::UnknownStatus:
      return aErrDuplicate;
  }
  return aLink_GetStatus(number) == aLinkStatusRunning ? aErrNone : aErrConnection;
}

Link::Link(const char* name) : impl_(std::make_unique<Impl>(this, name)) {}

Link::Link(const linkSpec& spec, const char* name) : Link(name) {
  setLinkSpecifier(spec);
}

Link::~Link() {
  disconnect();
}

uint32_t Link::linkNumber() const {
  return impl_->number.load();
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
  if (isConnected()) return aErrBusy;
  SpecPtr copy(aLinkSpec_Copy(&spec));
  if (copy == nullptr) return aErrMemory;
  impl_->spec = std::move(copy);
  return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
  if (spec == nullptr) return aErrParam;
  if (impl_->spec == nullptr) return aErrNotFound;
  std::memcpy(spec, impl_->spec.get(), sizeof(linkSpec));
  return aErrNone;
}

const char* Link::getName() const {
  return impl_->name.c_str();
}

aErr Link::getConfig(VelnetConfig* config) const {
  if (config == nullptr) return aErrParam;
  *config = impl_->config;
  return aErrNone;
}

aErr Link::setConfig(const VelnetConfig& config) {
  if (isConnected()) return aErrMode;
  impl_->config = config;
  return aErrNone;
}

aErr Link::setConnectTimeout(uint32_t timeoutMs) {
  if (isConnected()) return aErrMode;
  impl_->connectTimeoutMs = timeoutMs;
  return aErrNone;
}

// A USB spec while the configuration is enabled puts the device behind a local link-sharing server
// and connects to it as a client, writing the server's port and interface back into the
// configuration; a VELNET spec connects as a client of a server, or shares the number of the link
// taken over by connectThroughLinkModule (shareWith; else 0). A program that wants the device for
// itself clears `enabled`, and USB links are then made directly.
aErr Link::linkCreateHelper(uint32_t shareWith) {
  const linkSpec& spec = *impl_->spec;
  std::unique_lock<std::mutex> processWide(creationMutex(), std::defer_lock);
  std::optional<TcpCreationGuard> endpoint;
  if (spec.type == TCPIP) {
    endpoint.emplace(TcpEndpoint{spec.t.ip.ipAddress, spec.t.ip.ipPort});
  } else {
    processWide.lock();
  }
  uint32_t number = 0;
  aErr result = aErrNone;
  switch (spec.type) {
    case USB:
      if (!impl_->config.enabled) {
        number = aLink_CreateUSB(spec.serialNumber);
      } else {
        VelnetConfig& config = impl_->config;
        number = aLink_CreateServer(spec.serialNumber, &config.assignedPort, &config.networkInterface,
                                    config.localOnly ? 1 : 0);
      }
      break;
    case TCPIP:
      number = aLink_CreateTCPIPWithin(spec.t.ip.ipAddress, spec.t.ip.ipPort, impl_->connectTimeoutMs);
      break;
    case SERIAL: {
      // The record may come from outside: its port name need not be terminated.
      char port[aLINKSPEC_PORTNAME_SIZE + 1];
      std::memcpy(port, spec.t.serial.portName, aLINKSPEC_PORTNAME_SIZE);
      port[aLINKSPEC_PORTNAME_SIZE] = '\0';
      number = aLink_CreateSerial(spec.serialNumber, port, spec.t.serial.baudRate);
      break;
    }
    case VELNET:
      if (!impl_->config.enabled) {
        result = aErrConfiguration;
      } else {
        number = aLink_CreateClient(spec.t.ip.ipAddress, spec.t.ip.ipPort, shareWith);
      }
      break;
    default:
      result = aErrMode;
      break;
  }
  impl_->number = number;
  return result;
}

aErr Link::connectHelper(uint32_t shareWith) {
  if (impl_->spec == nullptr) return aErrConfiguration;
  const aErr result = linkCreateHelper(shareWith);
  if (result != aErrNone) return result;
  if (linkNumber() == 0) return aErrConnection;
  return waitForLink(linkNumber(), true);
}

aErr Link::connect() {
  if (linkNumber() != 0) return aErrConnection;
  return connectHelper(0);
}

// The other link's number is only the link to share: this link holds a use of a number only once
// the engine handed it out, so a connect that fails before that leaves it without one (and its
// disconnect can never end the other link's use).
aErr Link::connectThroughLinkModule(Link& other) {
  if (other.linkNumber() == 0) return aErrInitialization;
  if (linkNumber() != 0) return aErrConnection;
  return connectHelper(other.linkNumber());
}

bool Link::isConnected() const {
  const uint32_t number = linkNumber();
  return number != 0 && aLink_GetStatus(number) == aLinkStatusRunning;
}

bool Link::awaitNotConnected(uint64_t timeoutMs) const {
  const uint32_t number = linkNumber();
  return number == 0 || aLink_AwaitStatusChange(number, aLinkStatusRunning, timeoutMs) == aErrNone;
}

uint32_t Link::getStatus() const {
  const uint32_t number = linkNumber();
  return number == 0 ? static_cast<uint32_t>(aLinkStatusError) : aLink_GetStatus(number);
}

aErr Link::disconnect() {
  // The stream filter and the packet log refer to this link's state: both end before the number
  // is given up (another Link may keep the number alive).
  stopStreamsAndLog();
  uint32_t number = impl_->number.exchange(0);
  if (number != 0) aLink_Destroy(&number);
  return aErrNone;
}

aErr Link::reset() {
  const uint32_t number = linkNumber();
  if (number != 0) aLink_Reset(number);
  return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
  return aLink_EnablePooledPackets(linkNumber(), enable ? 1 : 0);
}

aErr Link::getModuleAddress(uint8_t* address) {
  if (address == nullptr) return aErrParam;
  *address = 0;
  if (!isConnected()) return aErrNotReady;
  static const uint8_t kNoData = 0;
  PacketPtr question(aPacket_CreateWithData(aLINK_SYNC_ADDRESS, 0, &kNoData));
  if (question == nullptr) return aErrResource;
  const aErr result = aLink_PutPacket(linkNumber(), question.get());
  if (result != aErrNone) return result;
  PacketPtr answer(aLink_AwaitFirst(linkNumber(), isEmptyPacket, nullptr, kReplyTimeoutMs));
  if (answer == nullptr) return aErrNotReady;
  *address = answer->address;
  return aErrNone;
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
  if (!isConnected()) return aErrConnection;
  if (length > kMaxRawData || (length > 0 && data == nullptr)) return aErrParam;
  if (!isModuleAddress(module)) return aErrPacket;
  uint8_t bytes[aPACKET_MAX_DATA];
  bytes[0] = command;
  if (length > 0) std::memcpy(bytes + 1, data, length);
  PacketPtr packet(aPacket_CreateWithData(module, static_cast<uint8_t>(length + 1), bytes));
  if (packet == nullptr) return aErrResource;
  return aLink_PutPacket(linkNumber(), packet.get());
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* buffer, uint32_t timeoutMs,
                         uint8_t* from) {
  const bool connected = isConnected();
  if (!connected && linkNumber() == 0) return aErrConnection;
  if (!isModuleAddress(module)) return aErrPacket;
  if (length == nullptr || buffer == nullptr || *length > aPACKET_MAX_DATA || (*length > 0 && match == nullptr)) {
    return aErrParam;
  }
  const RawMatch reference{match, *length};
  // A link that went down keeps what it received before: a reply that came just before the device
  // dropped the link (a loader answering its start, then restarting) is still the reply.
  PacketPtr reply(aLink_AwaitFirst(linkNumber(), matchesLeadingBytes, &reference, timeoutMs));
  if (reply == nullptr) return connected ? aErrTimeout : aErrConnection;
  *length = reply->dataSize;
  std::memcpy(buffer, reply->data, reply->dataSize);
  if (from != nullptr) *from = reply->address;
  return aErrNone;
}

aErr Link::dropMatchingPackets(const uint8_t* match, uint8_t length, uint64_t* dropped) {
  if (dropped != nullptr) *dropped = 0;
  if (!isConnected()) return aErrConnection;
  if (length > aPACKET_MAX_DATA || (length > 0 && match == nullptr)) return aErrParam;
  const RawMatch reference{match, length};
  const uint64_t count = aLink_DrainPackets(linkNumber(), matchesLeadingBytes, &reference);
  if (dropped != nullptr) *dropped = count;
  return aErrNone;
}

}  // namespace Halvorix::Corvantis
