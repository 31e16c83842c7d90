// The link-sharing server: a broker thread between the clients' ROUTER socket and a sync thread
// that alone writes to the served link, plus the stream filter on the served link's reading
// thread. See aServer.h; the request queues and reply matching are in aServerRequests.h.
//
// One request at a time. The broker keeps the clients' requests (aServerRequests: a queue per
// client, served in turn) and hands the sync thread the next one only when the sync thread has
// finished the last: it sends the request's packets (one message, a byte transfer in one burst) and
// gets back one message, either SERVER_CMD_DROPPED_PACKET or SERVER_CMD_INCOMING_PACKETS followed
// by the reply group's packets, which go to the client whose request it was. The route of a reply
// is therefore the request in hand, never a position in a list that a lost or extra reply could
// shift.
//
// Replies. Before each request the sync thread empties the served link's inbound queue: whatever is
// there answers nothing that is still asked (a reply that came after its wait ran out, a packet the
// device sent unasked). It then takes only the packets that answer the request (same module address
// and command, for entity messages the same option and index: aServer_IsReplyTo); anything else
// stays for the next emptying. Stream packets never get there: the stream filter takes them first.
//
// How long one client can hold the others. A reply is awaited up to kReplyWaitMs (2 s) while no
// other client has a request waiting; once one has, the wait ends kContendedWaitMs (500 ms) after the
// request (or the reply group's last packet) went out, so a request waits at most 500 ms for each
// other client that has requests waiting, on top of the device's own answer times. A request whose
// reply key went unanswered in the last 5 s is awaited only kKnownSilentWaitMs (50 ms): a device
// that answers again is heard, and a client repeating a request that nobody answers (a module
// address that does not exist) does not cost a whole wait each time. A client has at most 64
// requests waiting, all clients together 4096; more are dropped.
#include "devlib/common/aServer.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "devlib/common/aBeaconInterface.h"
#include "devlib/common/aDiscovery.h"
#include "devlib/common/aLink.h"
#include "devlib/common/aLinkRegistry.h"
#include "devlib/common/aPacket.h"
#include "devlib/common/aServerRequests.h"
#include "devlib/common/aUEI.h"

namespace {

constexpr uint16_t kServerMagic = 0x5E4F;
constexpr uint8_t kCmdDroppedPacket = 0;    // SERVER_CMD_DROPPED_PACKET
constexpr uint8_t kCmdIncomingPackets = 1;  // SERVER_CMD_INCOMING_PACKETS
constexpr uint8_t kSignalFlush = 5;         // first byte of the flush signal on the broker's pipe
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kStreamEnable = 0x81;
constexpr int kPollMs = 1000;
// Reply waits (see above): alone, with other clients waiting, and for a request that just went
// unanswered. The wait is taken in slices of kWaitSliceMs: the served link's queue cannot be woken
// by the broker, so a wait notices within a slice that another client began to wait, or a stop.
constexpr int64_t kReplyWaitMs = 2000;
constexpr int64_t kContendedWaitMs = 500;
constexpr int64_t kKnownSilentWaitMs = 50;
constexpr int64_t kWaitSliceMs = 20;
// Largest message any socket of the server or its clients takes in: packets are 30 bytes, stream
// bundles about 4 KB. ZeroMQ drops the connection of a peer that announces more, before it holds
// any of it.
constexpr int kMaxMessageBytes = 8192;
constexpr size_t kStreamBufferSize = 4096;
constexpr size_t kStreamFlushAbove = 4065;
// Discovery: how long a beacon answer is published after a question, and how often the responder
// looks at its stop signal while no question comes.
constexpr int64_t kPublishMs = 2000;
constexpr int kResponderWaitMs = 1000;
constexpr int kResponderScans = 50;

using Bytes = std::vector<uint8_t>;

// CZMQ installs its own interrupt handler when it first starts; a library must not take Ctrl+C
// away from the program, so the handler is switched off before any socket is made.
void prepareCzmq() {
  static std::once_flag once;
  std::call_once(once, [] { zsys_handler_set(nullptr); });
}

Bytes frameBytes(zframe_t* frame) {
  const uint8_t* data = zframe_data(frame);
  return Bytes(data, data + zframe_size(frame));
}

// Sends bytes as one frame; true when ZeroMQ took it.
bool sendBytes(zsock_t* socket, const uint8_t* data, size_t size) {
  zframe_t* frame = zframe_new(data, size);
  if (frame == nullptr) return false;
  if (zframe_send(&frame, socket, 0) != 0) {
    zframe_destroy(&frame);
    return false;
  }
  return true;
}

bool sendToClient(zsock_t* router, const Bytes& identity, const uint8_t* data, size_t size) {
  zframe_t* id = zframe_new(identity.data(), identity.size());
  if (id == nullptr) return false;
  if (zframe_send(&id, router, ZFRAME_MORE) != 0) {
    zframe_destroy(&id);
    return false;
  }
  return sendBytes(router, data, size);
}

// Binds a loopback endpoint on an ephemeral port and connects its partner; false on failure.
bool joinPair(zsock_t* bound, zsock_t* connected) {
  const int port = zsock_bind(bound, "tcp://127.0.0.1:*");
  if (port <= 0) return false;
  return zsock_connect(connected, "tcp://127.0.0.1:%d", port) == 0;
}

}  // namespace

struct aServer {
  std::atomic<uint16_t> magic{kServerMagic};
  uint32_t linkNumber = 0;
  std::atomic<uint32_t> serialNumber{0};
  std::atomic<uint8_t> model{0};
  std::atomic<uint8_t> moduleAddress{0};
  bool localOnly = true;
  uint32_t interface = 0;  // network order
  uint16_t port = 0;
  bool started = false;
  bool filterInstalled = false;
  // The served device's lock, or null; the owner's thread only (set before serving, released by Destroy).
  aDeviceLock* deviceLock = nullptr;

  zsock_t* frontEnd = nullptr;    // broker thread
  zsock_t* syncBroker = nullptr;  // broker thread
  zsock_t* syncWorker = nullptr;  // sync thread
  zsock_t* streamBroker = nullptr;  // broker thread
  zsock_t* streamLink = nullptr;    // the served link's reading thread (stream filter)
  zactor_t* broker = nullptr;
  zactor_t* sync = nullptr;
  // Discovery: a CZMQ beacon (polled by the broker thread) or the loopback multicast responder.
  zactor_t* discovery = nullptr;
  bool beaconMode = false;
  uint32_t beaconHost = 0;  // network order; the ipAddress of the spec the server answers with
  std::atomic<int> slot{-1};  // the responder's slot, written by it before its start signal
  std::atomic<bool> discoveryEnded{false};
  // Set by the broker as its last step. Destroy reads it after the broker ended: ZeroMQ's own
  // end-of-actor signal orders the two already, but invisibly to the thread sanitizer.
  std::atomic<bool> brokerEnded{false};
  std::atomic<bool> syncEnded{false};

  // The stream filter's accumulation buffer; the served link's reading thread only.
  uint8_t streamBuffer[kStreamBufferSize] = {};
  uint16_t streamFill = 0;

  // Written by the broker, read by the sync thread: another client than the one whose request is in
  // hand has requests waiting (shortens the reply wait); the server is being destroyed.
  std::atomic<bool> othersWaiting{false};
  std::atomic<bool> stopping{false};

  // Broker thread only.
  bool publishing = false;
  int64_t publishStart = 0;
  aServerRequests requests;
  bool busy = false;  // the sync thread has a request in hand
  Bytes current;      // whose it is; empty when its replies go to nobody (after a flush)
  std::vector<Bytes> streamingClients;

  // Sync thread only.
  aServerSilentRequests silent;
};

namespace {

bool isValid(const aServer* server) {
  return server != nullptr && server->magic == kServerMagic;
}

// --- Discovery. ---

// What the server answers discovery with: a VELNET spec of its device and endpoint.
linkSpec serverSpec(const aServer* server) {
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.type = VELNET;
  spec.serialNumber = server->serialNumber.load();
  spec.model = server->model.load();
  spec.t.ip.ipAddress = server->beaconHost;
  spec.t.ip.ipPort = server->port;
  return spec;
}

// Takes the first free slot: a receiver on its question port (address reuse is off, so a slot
// another server holds cannot be bound) and a sender to its answer port. -1 when none is free.
int takeSlot(aMulticast** question, aMulticast** answer) {
  uint32_t group = 0;
  inet_pton(AF_INET, aDISCOVERY_VELNET_GROUP, &group);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  for (int scan = 0; scan < kResponderScans; ++scan) {
    for (int slot = 0; slot < aDISCOVERY_VELNET_SLOTS; ++slot) {
      *question =
          aMulticast_Create(loopback, group, static_cast<uint16_t>(aDISCOVERY_VELNET_QUESTION_PORT + slot), false);
      if (*question == nullptr) continue;
      *answer = aMulticast_Create(loopback, group, static_cast<uint16_t>(aDISCOVERY_VELNET_ANSWER_PORT + slot), true);
      if (*answer != nullptr) return slot;
      aMulticast_Destroy(question);
      break;  // scan again from the start
    }
  }
  return -1;
}

// The loopback multicast responder: answers the question on its slot's question port with the
// server's spec on the answer port, once the model is known. Waits on its pipe and its socket
// together, so a stop is taken at once.
void responderActor(zsock_t* pipe, void* args) {
  auto* server = static_cast<aServer*>(args);
  aMulticast* question = nullptr;
  aMulticast* answer = nullptr;
  server->slot = takeSlot(&question, &answer);
  zsock_signal(pipe, 0);
  if (server->slot >= 0) {
    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {nullptr, aMulticast_Descriptor(question), ZMQ_POLLIN, 0}};
    for (;;) {
      if (zmq_poll(items, 2, kResponderWaitMs) < 0 && zmq_errno() != EINTR) break;
      if (items[0].revents & ZMQ_POLLIN) break;  // any message on the pipe ends the responder
      if ((items[1].revents & ZMQ_POLLIN) == 0) continue;
      uint8_t asked[4];
      const uint32_t expected = aDISCOVERY_VELNET_QUESTION;
      if (aMulticast_Receive(question, asked, sizeof asked) != sizeof asked ||
          std::memcmp(asked, &expected, sizeof asked) != 0 || server->model.load() == 0) {
        continue;
      }
      const linkSpec spec = serverSpec(server);
      aMulticast_Send(answer, &spec, sizeof spec);
    }
  }
  aMulticast_Destroy(&question);
  aMulticast_Destroy(&answer);
  server->discoveryEnded.store(true, std::memory_order_release);
}

// Starts the beacon on the server's interface: its host address becomes the beacon host, and it
// passes on the clients' questions. CZMQ's beacon reads the process-wide interface setting when it
// is configured, so the lock is held until that is done.
bool startBeacon(aServer* server) {
  char text[INET_ADDRSTRLEN] = {};
  struct in_addr address{};
  address.s_addr = server->interface;
  if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return false;
  if (!zBeaconInterface_setAndLock(text)) return false;
  server->discovery = zactor_new(zbeacon, nullptr);
  char* host = nullptr;
  if (server->discovery != nullptr) {
    zsock_set_rcvtimeo(server->discovery, kPollMs);
    if (zsock_send(server->discovery, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT) == 0) {
      host = zstr_recv(server->discovery);
    }
  }
  zBeaconInterface_unlock();
  in_addr hostAddress{};
  const bool configured = host != nullptr && inet_pton(AF_INET, host, &hostAddress) == 1;
  zstr_free(&host);
  if (!configured) return false;
  server->beaconHost = hostAddress.s_addr;
  zsock_send(server->discovery, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_QUESTION, aDISCOVERY_BEACON_QUESTION_SIZE);
  zsock_set_rcvtimeo(server->discovery, aDISCOVERY_BEACON_RECEIVE_MS);
  return true;
}

bool startResponder(aServer* server) {
  server->beaconHost = htonl(INADDR_LOOPBACK);
  server->discovery = zactor_new(responderActor, server);
  return server->discovery != nullptr && server->slot >= 0;
}

// Chooses the interface and the kind of discovery: a beacon on a network interface when not local
// only and the host has one (an interface of 0 or loopback then means the first one found);
// otherwise the loopback responder.
void chooseDiscovery(aServer* server) {
  uint32_t interfaces[aDISCOVERY_MAX_INTERFACES];
  const uint32_t count = server->localOnly ? 0 : aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
  server->beaconMode = count > 0;
  if (server->beaconMode && server->interface == htonl(INADDR_LOOPBACK)) server->interface = interfaces[0];
}

// --- Stream filter (the served link's reading thread). ---

void flushStream(aServer* server) {
  if (server->streamFill == 0) return;
  sendBytes(server->streamLink, server->streamBuffer, server->streamFill);
  server->streamFill = 0;
}

uint8_t streamFilter(const aPacket* packet, const void* reference) {
  auto* server = static_cast<aServer*>(const_cast<void*>(reference));
  uint8_t consumed = 0;
  if (aUEI_isStreamPacket(packet)) {
    const size_t record = size_t{packet->dataSize} + 2u;
    if (server->streamFill + record > kStreamBufferSize) flushStream(server);
    server->streamBuffer[server->streamFill] = packet->address;
    server->streamBuffer[server->streamFill + 1] = packet->dataSize;
    std::memcpy(server->streamBuffer + server->streamFill + 2, packet->data, packet->dataSize);
    server->streamFill = static_cast<uint16_t>(server->streamFill + record);
    consumed = 1;
  }
  const bool heartbeat = packet->dataSize == 2 && packet->data[0] == 0;
  if (heartbeat || server->streamFill > kStreamFlushAbove) flushStream(server);
  return consumed;
}

// --- Sync thread: the only writer to the served link. ---

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint8_t everything(const aPacket*, const void*) {
  return 1;
}

// What the sync thread waits for: the first packet of the reply group, or the one after previous.
struct Awaited {
  aServerReplyKey key;
  const aPacket* previous = nullptr;
};

uint8_t isAwaited(const aPacket* packet, const void* reference) {
  const auto* awaited = static_cast<const Awaited*>(reference);
  if (awaited->previous == nullptr) return aServer_IsReplyTo(awaited->key, packet) ? 1 : 0;
  return aServer_ContinuesReplyGroup(awaited->key, awaited->previous, packet) ? 1 : 0;
}

// The awaited packet, or null when its wait ran out (or the server is stopping, or the served link
// is gone). The wait's length follows the rules at the top of this file and is looked at again
// after every slice, so a wait that began alone is cut short once another client waits.
aPacket* awaitReplyPacket(aServer* server, const Awaited& awaited, bool knownSilent) {
  const int64_t start = nowMs();
  for (;;) {
    if (server->stopping.load(std::memory_order_acquire)) return nullptr;
    const int64_t limit =
        knownSilent ? kKnownSilentWaitMs : (server->othersWaiting.load() ? kContendedWaitMs : kReplyWaitMs);
    const int64_t left = start + limit - nowMs();
    if (left <= 0) return nullptr;
    aPacket* packet = aLink_AwaitFirst(server->linkNumber, isAwaited, &awaited,
                                       static_cast<uint64_t>(std::min(left, kWaitSliceMs)));
    if (packet != nullptr) return packet;
    if (aLink_GetStatus(server->linkNumber) == aLinkStatusInvalidStream) return nullptr;
  }
}

// Answers the broker for the request in hand: the reply group, or SERVER_CMD_DROPPED_PACKET when
// there is none (also for a request that asks for no reply: the broker learns that it is done).
void answerBroker(aServer* server, std::vector<aPacket*>* replies) {
  zmsg_t* message = zmsg_new();
  if (message == nullptr) return;
  const uint16_t count = static_cast<uint16_t>(replies->size());
  const uint8_t command[3] = {replies->empty() ? kCmdDroppedPacket : kCmdIncomingPackets,
                              static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count & 0xFF)};
  zmsg_addmem(message, command, sizeof command);
  for (aPacket*& reply : *replies) {
    uint8_t wire[aPACKET_MAX_WIRE];
    wire[0] = reply->address;
    wire[1] = reply->dataSize;
    std::memcpy(wire + 2, reply->data, reply->dataSize);
    zmsg_addmem(message, wire, size_t{reply->dataSize} + 2u);
    aPacket_Destroy(&reply);
  }
  replies->clear();
  if (zmsg_send(&message, server->syncWorker) != 0) zmsg_destroy(&message);
}

void handleRequest(aServer* server, zmsg_t* request) {
  std::vector<aPacket*> replies;
  // Nothing is asked of the device now: whatever it sent so far is stale.
  aLink_DrainPackets(server->linkNumber, everything, nullptr);
  aServerReplyKey key;
  for (zframe_t* frame = zmsg_first(request); frame != nullptr; frame = zmsg_next(request)) {
    const aPacket wire = aServer_PacketOf(zframe_data(frame), zframe_size(frame));
    if (wire.magic != aPACKET_MAGIC || aLink_PutPacket(server->linkNumber, &wire) != aErrNone) {
      answerBroker(server, &replies);
      return;
    }
    key = aServer_ReplyKeyOf(wire);
  }
  if (key.kind == aServerReplyKey::kNone) {
    answerBroker(server, &replies);
    return;
  }
  const bool knownSilent = server->silent.isSilent(key, nowMs());
  Awaited awaited{key, nullptr};
  for (aPacket* reply = awaitReplyPacket(server, awaited, knownSilent); reply != nullptr;) {
    replies.push_back(reply);
    if (!aServer_ReplyContinues(reply) || replies.size() >= 0xFFFF) break;
    awaited.previous = reply;
    reply = awaitReplyPacket(server, awaited, false);
  }
  if (replies.empty()) {
    server->silent.remember(key, nowMs());
  } else {
    server->silent.forget(key);
  }
  answerBroker(server, &replies);
}

void syncActor(zsock_t* pipe, void* args) {
  auto* server = static_cast<aServer*>(args);
  zpoller_t* poller = zpoller_new(pipe, server->syncWorker, nullptr);
  zsock_signal(pipe, 0);
  if (poller == nullptr) {
    server->syncEnded.store(true, std::memory_order_release);
    return;
  }
  for (;;) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == pipe) break;  // any message on the pipe ends the thread
    if (which == nullptr) {
      if (zpoller_terminated(poller)) break;
      continue;
    }
    zmsg_t* request = zmsg_recv(server->syncWorker);
    if (request == nullptr) continue;
    handleRequest(server, request);
    zmsg_destroy(&request);
  }
  zpoller_destroy(&poller);
  server->syncEnded.store(true, std::memory_order_release);
}

// --- Broker thread. ---

// Hands the sync thread the next request in turn when it has none in hand.
void dispatch(aServer* server) {
  if (!server->busy) {
    aServerJob job;
    while (server->requests.next(&job)) {
      zmsg_t* message = zmsg_new();
      if (message == nullptr) break;
      for (const Bytes& frame : job.frames) zmsg_addmem(message, frame.data(), frame.size());
      if (zmsg_send(&message, server->syncBroker) == 0) {
        server->busy = true;
        server->current = std::move(job.identity);
        break;
      }
      zmsg_destroy(&message);  // lost: the client's wait runs out
    }
  }
  server->othersWaiting.store(server->busy && server->requests.othersWaiting(server->current));
}

bool isStreamEnable(const uint8_t* frame, size_t size) {
  return size == 9 && frame[1] == 7 && frame[2] == kStreamCommand && frame[3] == kStreamEnable;
}

void handleClient(aServer* server) {
  zmsg_t* message = zmsg_recv(server->frontEnd);
  if (message == nullptr) return;
  zframe_t* id = zmsg_first(message);
  zframe_t* payload = zmsg_next(message);
  if (id != nullptr && payload != nullptr) {
    const Bytes identity = frameBytes(id);
    const uint8_t* frame = zframe_data(payload);
    const size_t size = zframe_size(payload);
    if (aServer_FrameIsPacket(frame, size) && isStreamEnable(frame, size) &&
        std::find(server->streamingClients.begin(), server->streamingClients.end(), identity) ==
            server->streamingClients.end()) {
      server->streamingClients.push_back(identity);
    }
    server->requests.take(identity, frame, size);
  }
  zmsg_destroy(&message);
}

void handleSync(aServer* server) {
  zmsg_t* message = zmsg_recv(server->syncBroker);
  if (message == nullptr) return;
  zframe_t* command = zmsg_first(message);
  // The command frame says how many reply packets follow; they are the frames that do.
  if (command != nullptr && zframe_size(command) == 3 && zframe_data(command)[0] == kCmdIncomingPackets &&
      !server->current.empty()) {
    for (zframe_t* reply = zmsg_next(message); reply != nullptr; reply = zmsg_next(message)) {
      sendToClient(server->frontEnd, server->current, zframe_data(reply), zframe_size(reply));
    }
  }
  zmsg_destroy(&message);
  server->busy = false;
  server->current.clear();
}

void handleStream(aServer* server) {
  zframe_t* frame = zframe_recv(server->streamBroker);
  if (frame == nullptr) return;
  for (const Bytes& client : server->streamingClients) {
    sendToClient(server->frontEnd, client, zframe_data(frame), zframe_size(frame));
  }
  zframe_destroy(&frame);
}

// True when the message ends the broker.
bool handlePipe(aServer* server, zsock_t* pipe) {
  zmsg_t* message = zmsg_recv(pipe);
  if (message == nullptr) return true;
  bool end = true;
  zframe_t* first = zmsg_first(message);
  if (first != nullptr && zframe_size(first) == 8 && zframe_data(first)[0] == kSignalFlush) {
    // Every waiting request is forgotten, and the replies to the one in hand go to nobody.
    server->requests.clear();
    server->current.clear();
    end = false;
  }
  zmsg_destroy(&message);
  return end;
}

// A beacon heard by the server: a client's question starts publishing the server's spec, once the
// model is known. Every beacon is taken off the actor, answered or not.
void handleBeacon(aServer* server) {
  char* sender = zstr_recv(server->discovery);
  zframe_t* payload = sender == nullptr ? nullptr : zframe_recv(server->discovery);
  const bool question =
      payload != nullptr && zframe_size(payload) >= aDISCOVERY_BEACON_QUESTION_SIZE &&
      std::memcmp(zframe_data(payload), aDISCOVERY_BEACON_QUESTION, aDISCOVERY_BEACON_QUESTION_SIZE) == 0;
  if (question && server->model.load() != 0 && !server->publishing) {
    const linkSpec spec = serverSpec(server);
    if (zsock_send(server->discovery, "sbi", "PUBLISH", &spec, sizeof spec, aDISCOVERY_BEACON_INTERVAL_MS) == 0) {
      server->publishing = true;
      server->publishStart = zclock_mono();
    }
  }
  zframe_destroy(&payload);
  zstr_free(&sender);
}

void endPublishing(aServer* server) {
  if (!server->publishing || zclock_mono() - server->publishStart <= kPublishMs) return;
  zstr_sendx(server->discovery, "SILENCE", nullptr);
  server->publishing = false;
}

void brokerActor(zsock_t* pipe, void* args) {
  auto* server = static_cast<aServer*>(args);
  zpoller_t* poller = zpoller_new(pipe, server->syncBroker, server->frontEnd, server->streamBroker, nullptr);
  if (poller != nullptr && server->beaconMode && zpoller_add(poller, server->discovery) != 0) zpoller_destroy(&poller);
  zsock_signal(pipe, 0);
  if (poller == nullptr) {
    server->brokerEnded.store(true, std::memory_order_release);
    return;
  }
  for (;;) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == pipe) {
      if (handlePipe(server, pipe)) break;
    } else if (which == server->frontEnd) {
      handleClient(server);
    } else if (which == server->syncBroker) {
      handleSync(server);
    } else if (which == server->streamBroker) {
      handleStream(server);
    } else if (which != nullptr && which == server->discovery) {
      handleBeacon(server);
    } else if (zpoller_terminated(poller)) {
      break;
    }
    dispatch(server);
    if (server->beaconMode) endPublishing(server);
  }
  zpoller_destroy(&poller);
  server->brokerEnded.store(true, std::memory_order_release);
}

}  // namespace

extern "C" {

aServer* aServer_Create(uint32_t linkNumber, uint32_t interface, uint8_t localOnly) {
  aLinkEntry* entry = sLookupEntryByID(linkNumber);
  if (entry == nullptr) return nullptr;
  // Only a USB link is named by its device's serial number; others learn it from the device.
  const uint32_t serial = entry->type == USB ? entry->identifier : 0;
  sReleaseEntry(&entry);
  auto* server = new (std::nothrow) aServer;
  if (server == nullptr) return nullptr;
  server->linkNumber = linkNumber;
  server->serialNumber = serial;
  server->localOnly = localOnly != 0;
  server->interface = interface == 0 ? htonl(INADDR_LOOPBACK) : interface;
  return server;
}

aErr aServer_Start(aServer* server) {
  if (!isValid(server)) return aErrParam;
  if (server->started) return aErrNone;
  prepareCzmq();
  server->frontEnd = zsock_new(ZMQ_ROUTER);
  server->syncBroker = zsock_new(ZMQ_DEALER);
  server->syncWorker = zsock_new(ZMQ_DEALER);
  server->streamBroker = zsock_new(ZMQ_DEALER);
  server->streamLink = zsock_new(ZMQ_DEALER);
  if (server->frontEnd == nullptr || server->syncBroker == nullptr || server->syncWorker == nullptr ||
      server->streamBroker == nullptr || server->streamLink == nullptr) {
    return aErrResource;
  }
  for (zsock_t* socket :
       {server->frontEnd, server->syncBroker, server->syncWorker, server->streamBroker, server->streamLink}) {
    zsock_set_linger(socket, 0);
    zsock_set_maxmsgsize(socket, kMaxMessageBytes);
  }
  int port = 0;
  chooseDiscovery(server);
  if (server->localOnly) {
    server->interface = htonl(INADDR_LOOPBACK);
    port = zsock_bind(server->frontEnd, "tcp://127.0.0.1:*");
  } else {
    char text[INET_ADDRSTRLEN] = {};
    struct in_addr address{};
    address.s_addr = server->interface;
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return aErrResource;
    port = zsock_bind(server->frontEnd, "tcp://%s:*", text);
  }
  if (port <= 0 || port > 0xFFFF) return aErrResource;
  server->port = static_cast<uint16_t>(port);
  // The port is known now, so the answers the discovery gives are complete from the start.
  if (!(server->beaconMode ? startBeacon(server) : startResponder(server))) return aErrResource;
  if (!joinPair(server->streamBroker, server->streamLink) || !joinPair(server->syncBroker, server->syncWorker)) {
    return aErrResource;
  }
  server->broker = zactor_new(brokerActor, server);
  server->sync = zactor_new(syncActor, server);
  if (server->broker == nullptr || server->sync == nullptr) return aErrResource;
  if (aLink_InstallUserPacketFilter(server->linkNumber, streamFilter, server) != aErrNone) return aErrResource;
  server->filterInstalled = true;
  aLink_DrainPackets(server->linkNumber, everything, nullptr);
  server->started = true;
  return aErrNone;
}

aErr aServer_Destroy(aServer** handle) {
  if (handle == nullptr || !isValid(*handle)) return aErrParam;
  aServer* server = *handle;
  *handle = nullptr;
  // The filter is done with the stream socket once it is removed.
  if (server->filterInstalled) aLink_InstallUserPacketFilter(server->linkNumber, nullptr, nullptr);
  // A reply wait ends within a slice of this.
  server->stopping.store(true, std::memory_order_release);
  zactor_destroy(&server->sync);
  zactor_destroy(&server->broker);
  // The broker polled the beacon; it has ended, so the beacon can go.
  zactor_destroy(&server->discovery);
  (void)server->discoveryEnded.load(std::memory_order_acquire);
  // What the actors touched is ours now: zactor_destroy returned after their functions did, which the
  // atomics make visible to the race detector too (ZeroMQ's own hand-over is not).
  (void)server->syncEnded.load(std::memory_order_acquire);
  (void)server->brokerEnded.load(std::memory_order_acquire);
  zsock_destroy(&server->frontEnd);
  zsock_destroy(&server->syncBroker);
  zsock_destroy(&server->syncWorker);
  zsock_destroy(&server->streamBroker);
  zsock_destroy(&server->streamLink);
  // Nobody is served any more. The served link's stream closes only after this (its link's teardown
  // ends the server first): a process that takes the lock in between finds the device still open for
  // a moment, as it would any device that another program is just closing.
  if (server->deviceLock != nullptr) aDeviceLock_Release(&server->deviceLock);
  server->magic = 0;
  delete server;
  return aErrNone;
}

aErr aServer_GetPort(const aServer* server, uint16_t* port) {
  if (!isValid(server) || port == nullptr) return aErrParam;
  *port = server->port;
  return aErrNone;
}

aErr aServer_GetInterface(const aServer* server, uint32_t* interface) {
  if (!isValid(server) || interface == nullptr) return aErrParam;
  *interface = server->interface;
  return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
  if (!isValid(server)) return aErrParam;
  server->moduleAddress = address;
  return aErrNone;
}

aErr aServer_SetSerialNumber(aServer* server, uint32_t serialNumber) {
  if (!isValid(server)) return aErrParam;
  server->serialNumber = serialNumber;
  return aErrNone;
}

uint32_t aServer_GetSerialNumber(const aServer* server) {
  return isValid(server) ? server->serialNumber.load() : 0;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
  if (!isValid(server)) return aErrParam;
  server->model = model;
  return aErrNone;
}

aErr aServer_HoldDeviceLock(aServer* server, aDeviceLock** lock) {
  if (!isValid(server) || lock == nullptr || *lock == nullptr) return aErrParam;
  if (server->deviceLock != nullptr) return aErrDuplicate;
  server->deviceLock = *lock;
  *lock = nullptr;
  return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
  if (!isValid(server)) return aErrParam;
  if (server->broker == nullptr) return aErrNotReady;
  const uint8_t signal[8] = {kSignalFlush, 0, 0, 0, 0, 0, 0, 0};
  // The actor's pipe is written only by its owner's caller thread; the broker reads it.
  return sendBytes(zactor_sock(server->broker), signal, sizeof signal) ? aErrNone : aErrIO;
}

}  // extern "C"
