// The searches for link-sharing servers (VELNET): loopback multicast over the servers' slots, or
// CZMQ beacons on a network interface. See aDiscovery.h.
#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "devlib/common/aBeaconInterface.h"
#include "devlib/common/aDiscoveryInternal.h"

namespace {

// How long the loopback search waits for one server's answer.
constexpr int64_t kAnswerWaitMs = 1000;
// The beacon actor answers its configuration at once; this only bounds a broken one.
constexpr int kConfigureWaitMs = 1000;

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What one search has reported so far, and how it checks an answer before reporting it.
class Search {
 public:
  Search(aDiscoveryTally* tally, bool localOnly) : tally_(tally), localOnly_(localOnly) {}

  // An answer of exactly one spec: reported unless it is not a server's spec, names no model or
  // port (a server answers only once it knows its device), is not on loopback in a local search,
  // or its serial number was reported already. False once the callback asked to stop.
  bool Offer(const void* bytes, size_t size) {
    if (size != sizeof(linkSpec)) return !tally_->stopped;
    linkSpec spec;
    std::memcpy(&spec, bytes, sizeof spec);
    if (spec.type != VELNET || spec.model == 0 || spec.t.ip.ipPort == 0) return !tally_->stopped;
    if (localOnly_ && spec.t.ip.ipAddress != htonl(INADDR_LOOPBACK)) return !tally_->stopped;
    for (uint32_t seen : seen_) {
      if (seen == spec.serialNumber) return !tally_->stopped;
    }
    seen_.push_back(spec.serialNumber);
    return aDiscovery_Report(tally_, &spec);
  }
  bool Stopped() const { return tally_->stopped; }

 private:
  aDiscoveryTally* tally_;
  bool localOnly_;
  std::vector<uint32_t> seen_;
};

// Waits for one whole datagram of at most size bytes until the deadline: its length, or -1.
int ReceiveBefore(aMulticast* receiver, void* buffer, size_t size, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return -1;
    pollfd wait = {aMulticast_Descriptor(receiver), POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    const int got = aMulticast_Receive(receiver, buffer, size);
    if (got >= 0) return got;
    // A datagram longer than the buffer was dropped: keep waiting for an answer.
  }
}

// Asks the server in one slot and offers its answer. False once the callback asked to stop.
bool AskSlot(Search& search, uint32_t group, int slot) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  // A receiver on the question port can be made only while no server holds it.
  aMulticast* probe =
      aMulticast_Create(loopback, group, static_cast<uint16_t>(aDISCOVERY_VELNET_QUESTION_PORT + slot), false);
  if (probe != nullptr) {
    aMulticast_Destroy(&probe);
    return true;
  }
  aMulticast* answers =
      aMulticast_Create(loopback, group, static_cast<uint16_t>(aDISCOVERY_VELNET_ANSWER_PORT + slot), false);
  aMulticast* question =
      aMulticast_Create(loopback, group, static_cast<uint16_t>(aDISCOVERY_VELNET_QUESTION_PORT + slot), true);
  bool goOn = true;
  const uint32_t asked = aDISCOVERY_VELNET_QUESTION;
  if (answers != nullptr && question != nullptr && aMulticast_Send(question, &asked, sizeof asked) == sizeof asked) {
    // One byte more than a spec, so that a longer datagram is told apart and not read as one.
    uint8_t answer[sizeof(linkSpec) + 1];
    const int64_t deadline = MonotonicMs() + kAnswerWaitMs;
    int got;
    while ((got = ReceiveBefore(answers, answer, sizeof answer, deadline)) >= 0) {
      if (got == static_cast<int>(sizeof(linkSpec))) {
        goOn = search.Offer(answer, static_cast<size_t>(got));
        break;
      }
    }
  }
  aMulticast_Destroy(&answers);
  aMulticast_Destroy(&question);
  return goOn;
}

void SearchLoopback(aDiscoveryTally* tally) {
  Search search(tally, true);
  uint32_t group = 0;
  inet_pton(AF_INET, aDISCOVERY_VELNET_GROUP, &group);
  for (int slot = 0; slot < aDISCOVERY_VELNET_SLOTS; ++slot) {
    if (!AskSlot(search, group, slot)) break;
  }
}

// The beacon search on the interface with that dotted address; the beacon-interface lock is held
// by the caller.
void SearchByBeacon(aDiscoveryTally* tally) {
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (beacon == nullptr) return;
  zsock_set_rcvtimeo(beacon, kConfigureWaitMs);
  char* host = nullptr;
  if (zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT) == 0) host = zstr_recv(beacon);
  // An empty host: CZMQ found no such interface to broadcast on.
  const bool configured = host != nullptr && host[0] != '\0';
  zstr_free(&host);
  if (configured) {
    zsock_send(beacon, "sbi", "PUBLISH", aDISCOVERY_BEACON_QUESTION, aDISCOVERY_BEACON_QUESTION_SIZE,
               aDISCOVERY_BEACON_INTERVAL_MS);
    zsock_send(beacon, "sb", "SUBSCRIBE", "", 0);
    zsock_set_rcvtimeo(beacon, aDISCOVERY_BEACON_RECEIVE_MS);
    Search search(tally, false);
    for (int attempt = 0; attempt < aDISCOVERY_BEACON_ATTEMPTS && !search.Stopped(); ++attempt) {
      char* sender = zstr_recv(beacon);
      if (sender == nullptr) continue;
      zframe_t* payload = zframe_recv(beacon);
      zstr_free(&sender);
      if (payload == nullptr) continue;
      // Other clients' questions and anything else that is not exactly one spec are passed over.
      const bool goOn = search.Offer(zframe_data(payload), zframe_size(payload));
      zframe_destroy(&payload);
      if (!goOn) break;
    }
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
  }
  zactor_destroy(&beacon);
}

}  // namespace

void aDiscovery_SearchVelnet(aDiscoveryTally* tally, uint32_t networkInterface) {
  const bool local = networkInterface == htonl(INADDR_ANY) || networkInterface == htonl(INADDR_LOOPBACK);
  uint32_t interfaces[aDISCOVERY_MAX_INTERFACES];
  const uint32_t count = local ? 0 : aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
  if (local || count == 0) {
    SearchLoopback(tally);
    return;
  }
  char text[aDISCOVERY_IPV4_TEXT_SIZE] = {};
  if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) return;
  if (!zBeaconInterface_backupSetAndLock(text)) return;
  SearchByBeacon(tally);
  zBeaconInterface_restoreAndUnlock();
}
