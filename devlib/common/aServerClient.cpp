// The client side of link sharing: the client byte stream (a broker thread moving frames between
// the server's socket and two loopback pairs that the link's reading and writing threads use) and
// the creation of client links and served links. See aServer.h.
#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "devlib/common/aDeviceLock.h"
#include "devlib/common/aLink.h"
#include "devlib/common/aLinkRegistry.h"
#include "devlib/common/aServer.h"

namespace {

constexpr int kPollMs = 1000;
constexpr int kReadWaitMs = 1000;
constexpr int kSendAttempts = 100;
constexpr int kConnectWaitMs = 2000;
// Largest message a client's socket takes in (stream bundles are about 4 KB, packets 30 bytes): a
// server, or anything on its port, that announces more is disconnected before any of it is held.
constexpr int kMaxMessageBytes = 8192;

void prepareCzmq() {
  static std::once_flag once;
  std::call_once(once, [] { zsys_handler_set(nullptr); });
}

struct ClientStream {
  zsock_t* server = nullptr;       // broker thread
  zsock_t* outBroker = nullptr;    // broker thread: frames to send to the server
  zsock_t* outWriter = nullptr;    // the link's writing thread
  zsock_t* inBroker = nullptr;     // broker thread: frames from the server
  zsock_t* inReader = nullptr;     // the link's reading thread
  zpoller_t* readPoller = nullptr; // the link's reading thread
  zactor_t* broker = nullptr;
  zframe_t* frame = nullptr;  // the reading thread's current frame
  size_t position = 0;
  // Set by the broker thread as it ends: zactor_destroy returns after it did, but through ZeroMQ's own
  // signalling, which the race detector cannot see; this makes the order visible to it.
  std::atomic<bool> brokerEnded{false};
};

// Sends a copy of the bytes as one frame, retrying a full queue for about 100 ms.
bool sendFrame(zsock_t* socket, const uint8_t* data, size_t size) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    zframe_t* frame = zframe_new(data, size);
    if (frame == nullptr) return false;
    if (zframe_send(&frame, socket, ZFRAME_DONTWAIT) == 0) return true;
    zframe_destroy(&frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void forward(zsock_t* from, zsock_t* to) {
  zframe_t* frame = zframe_recv(from);
  if (frame == nullptr) return;
  sendFrame(to, zframe_data(frame), zframe_size(frame));
  zframe_destroy(&frame);
}

void clientBroker(zsock_t* pipe, void* args) {
  auto* client = static_cast<ClientStream*>(args);
  zpoller_t* poller = zpoller_new(pipe, client->server, client->outBroker, nullptr);
  zsock_signal(pipe, 0);
  if (poller == nullptr) {
    client->brokerEnded.store(true, std::memory_order_release);
    return;
  }
  for (;;) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == pipe) break;
    if (which == client->server) {
      forward(client->server, client->inBroker);
    } else if (which == client->outBroker) {
      forward(client->outBroker, client->server);
    } else if (zpoller_terminated(poller)) {
      break;
    }
  }
  zpoller_destroy(&poller);
  client->brokerEnded.store(true, std::memory_order_release);
}

void freeClient(ClientStream* client) {
  zactor_destroy(&client->broker);
  (void)client->brokerEnded.load(std::memory_order_acquire);
  zpoller_destroy(&client->readPoller);
  zframe_destroy(&client->frame);
  zsock_destroy(&client->server);
  zsock_destroy(&client->outBroker);
  zsock_destroy(&client->outWriter);
  zsock_destroy(&client->inBroker);
  zsock_destroy(&client->inReader);
  delete client;
}

aErr clientGet(uint8_t* byte, void* reference) {
  auto* client = static_cast<ClientStream*>(reference);
  if (client->frame == nullptr || client->position >= zframe_size(client->frame)) {
    zframe_destroy(&client->frame);
    client->position = 0;
    void* which = zpoller_wait(client->readPoller, kReadWaitMs);
    if (which == nullptr) return zpoller_terminated(client->readPoller) ? aErrIO : aErrNotReady;
    if (which != client->inReader) return aErrUnknown;
    client->frame = zframe_recv(client->inReader);
    if (client->frame == nullptr) return aErrIO;
    if (zframe_size(client->frame) == 0) return aErrNotReady;
  }
  *byte = zframe_data(client->frame)[client->position++];
  return aErrNone;
}

aErr clientPut(const uint8_t*, void*) {
  return aErrUnimplemented;
}

aErr clientWrite(const uint8_t* data, uint64_t length, void* reference) {
  auto* client = static_cast<ClientStream*>(reference);
  // A lost frame is a lost request: the caller's wait for the reply reports it.
  sendFrame(client->outWriter, data, static_cast<size_t>(length));
  return aErrNone;
}

aErr clientDelete(void* reference) {
  freeClient(static_cast<ClientStream*>(reference));
  return aErrNone;
}

// Connects the socket to the server and waits (bounded) until the TCP connection stands: ZeroMQ
// connects in the background and would otherwise hand out a stream to a server that is not there.
bool connectServer(zsock_t* socket, const char* address, uint16_t port) {
  zactor_t* monitor = zactor_new(zmonitor, socket);
  if (monitor == nullptr) return false;
  zstr_sendx(monitor, "LISTEN", "CONNECTED", "CONNECT_RETRIED", nullptr);
  zstr_send(monitor, "START");
  zsock_wait(monitor);
  bool connected = false;
  if (zsock_connect(socket, "tcp://%s:%u", address, unsigned{port}) == 0) {
    zpoller_t* poller = zpoller_new(monitor, nullptr);
    const int64_t deadline = zclock_mono() + kConnectWaitMs;
    bool decided = false;
    while (poller != nullptr && !decided) {
      const int64_t left = deadline - zclock_mono();
      if (left <= 0 || zpoller_wait(poller, static_cast<int>(left)) == nullptr) break;
      zmsg_t* event = zmsg_recv(monitor);
      if (event == nullptr) break;
      char* name = zmsg_popstr(event);
      if (name != nullptr && streq(name, "CONNECTED")) {
        connected = true;
        decided = true;
      } else if (name != nullptr && streq(name, "CONNECT_RETRIED")) {
        decided = true;  // refused: nobody listens there
      }
      zstr_free(&name);
      zmsg_destroy(&event);
    }
    zpoller_destroy(&poller);
  }
  zactor_destroy(&monitor);
  return connected;
}

bool joinPair(zsock_t* bound, zsock_t* connected) {
  const int port = zsock_bind(bound, "tcp://127.0.0.1:*");
  if (port <= 0) return false;
  return zsock_connect(connected, "tcp://127.0.0.1:%d", port) == 0;
}

std::atomic<uint32_t> gClientCount{0};

uint8_t everything(const aPacket*, const void*) {
  return 1;
}

// Ends a link still being created (its use count is 0, so the drop tears it down).
void discard(uint32_t number) {
  aLink_Destroy(&number);
}

// Takes the lock of the device with that serial number for a server. aErrBusy when another open holds
// it; any other failure to make the lock leaves *lock null and the device served without one (a host
// without a lock directory still shares its devices).
aErr lockDevice(uint32_t serial, aDeviceLock** lock) {
  *lock = nullptr;
  char name[aDEVICELOCK_NAME_SIZE];
  if (aDeviceLock_SerialName(serial, name, sizeof name) != aErrNone) return aErrNone;
  const aErr taken = aDeviceLock_Acquire(nullptr, name, aDEVICELOCK_ROLE_SERVE, lock, nullptr);
  return taken == aErrBusy ? aErrBusy : aErrNone;
}

// Starts a server for the running link servedNumber and returns a client link to it; on failure
// the served link is destroyed as well. *lock: the device's lock when the caller took it (the server
// takes it over; on failure it is released), else null: the server then takes it once it knows the
// device's serial number.
uint32_t serve(uint32_t servedNumber, uint16_t* port, uint32_t* interface, uint8_t localOnly, aDeviceLock** lock) {
  aLinkEntry* entry = sLookupEntryByID(servedNumber);
  aServer* server = entry == nullptr ? nullptr : aServer_Create(servedNumber, *interface, localOnly);
  if (server == nullptr || sSetServer(entry, server) != aErrNone) {
    if (server != nullptr) aServer_Destroy(&server);
    if (entry != nullptr) sReleaseEntry(&entry);
    if (*lock != nullptr) aDeviceLock_Release(lock);
    aLink_Destroy(&servedNumber);
    return 0;
  }
  const bool locked = *lock != nullptr;
  if (locked) aServer_HoldDeviceLock(server, lock);
  uint32_t client = 0;
  uint16_t serverPort = 0;
  uint32_t served = 0;
  if (aServer_Start(server) == aErrNone && aServer_GetPort(server, &serverPort) == aErrNone &&
      aServer_GetInterface(server, &served) == aErrNone) {
    client = aLink_CreateClient(served, serverPort, 0);
  }
  if (client != 0) {
    aLinkEntry* clientEntry = sLookupEntryByID(client);
    if (clientEntry == nullptr || sSetPairedLink(clientEntry, servedNumber) != aErrNone) {
      aLink_Destroy(&client);
    }
    if (clientEntry != nullptr) sReleaseEntry(&clientEntry);
  }
  aErr configured = aErrConnection;
  for (int attempt = 0; client != 0 && attempt < 5 && configured != aErrNone; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    configured = _aLink_ConfigureServerDetails(client, server);
  }
  // A link the caller made (any transport) is named by the device's serial number only now.
  if (configured == aErrNone && !locked) {
    aDeviceLock* learned = nullptr;
    if (lockDevice(aServer_GetSerialNumber(server), &learned) == aErrBusy) {
      configured = aErrBusy;
    } else if (learned != nullptr) {
      aServer_HoldDeviceLock(server, &learned);
    }
  }
  sReleaseEntry(&entry);
  if (configured != aErrNone) {
    // The client link owns the served link once paired; destroying it ends both.
    if (client != 0) {
      aLink_Destroy(&client);
    } else {
      aLink_Destroy(&servedNumber);
    }
    return 0;
  }
  *port = serverPort;
  *interface = served;
  return client;
}

}  // namespace

extern "C" {

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
  if (stream == nullptr) return aErrParam;
  *stream = nullptr;
  prepareCzmq();
  auto* client = new (std::nothrow) ClientStream;
  if (client == nullptr) return aErrMemory;
  client->server = zsock_new(ZMQ_DEALER);
  client->outBroker = zsock_new(ZMQ_DEALER);
  client->outWriter = zsock_new(ZMQ_DEALER);
  client->inBroker = zsock_new(ZMQ_DEALER);
  client->inReader = zsock_new(ZMQ_DEALER);
  if (client->server == nullptr || client->outBroker == nullptr || client->outWriter == nullptr ||
      client->inBroker == nullptr || client->inReader == nullptr) {
    freeClient(client);
    return aErrMemory;
  }
  for (zsock_t* socket : {client->server, client->outBroker, client->outWriter, client->inBroker, client->inReader}) {
    zsock_set_linger(socket, 0);
    zsock_set_maxmsgsize(socket, kMaxMessageBytes);
  }
  char text[INET_ADDRSTRLEN] = {};
  struct in_addr in{};
  in.s_addr = address;
  if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr || !joinPair(client->outBroker, client->outWriter) ||
      !joinPair(client->inBroker, client->inReader) ||
      !connectServer(client->server, text, port)) {
    freeClient(client);
    return aErrConnection;
  }
  client->readPoller = zpoller_new(client->inReader, nullptr);
  client->broker = client->readPoller == nullptr ? nullptr : zactor_new(clientBroker, client);
  if (client->broker == nullptr) {
    freeClient(client);
    return aErrMemory;
  }
  *stream = aStream_Create(clientGet, clientPut, clientWrite, clientDelete, client);
  if (*stream == nullptr) {
    freeClient(client);
    return aErrResource;
  }
  return aErrNone;
}

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t reference) {
  if (reference != 0) {
    aLinkEntry* entry = sLookupEntryByID(reference);
    if (entry == nullptr) return 0;
    const aErr added = sChangeUseCount(entry, 1, nullptr);
    sReleaseEntry(&entry);
    return added == aErrNone ? reference : 0;
  }
  const uint32_t index = gClientCount.fetch_add(1);
  const uint32_t number = sCreate2(address, port, index, VELNET, aLink_RecordOps());
  if (number == 0) return 0;
  aStream* stream = nullptr;
  if (aStream_CreateClient(address, port, &stream) != aErrNone) {
    discard(number);
    return 0;
  }
  if (aLink_Init(number, stream) != number) {
    aStream_Destroy(&stream);
    discard(number);
    return 0;
  }
  aLinkEntry* entry = nullptr;
  if (aLink_Start(number) != aErrNone || (entry = sLookupEntryByID(number)) == nullptr ||
      sChangeUseCount(entry, 1, nullptr) != aErrNone) {
    if (entry != nullptr) sReleaseEntry(&entry);
    discard(number);
    return 0;
  }
  sReleaseEntry(&entry);
  return number;
}

uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interface, uint8_t localOnly) {
  if (port == nullptr || interface == nullptr) return 0;
  // Taken before the device is opened: opening a device another process updates would disturb it.
  aDeviceLock* lock = nullptr;
  if (lockDevice(serialNumber, &lock) == aErrBusy) return 0;
  const uint32_t usb = aLink_CreateUSB(serialNumber);
  if (usb == 0) {
    if (lock != nullptr) aDeviceLock_Release(&lock);
    return 0;
  }
  return serve(usb, port, interface, localOnly, &lock);
}

uint32_t aLink_ShareLink(uint32_t servedNumber, uint16_t* port, uint32_t* interface, uint8_t localOnly) {
  if (port == nullptr || interface == nullptr || aLink_GetStatus(servedNumber) != aLinkStatusRunning) return 0;
  aDeviceLock* lock = nullptr;
  return serve(servedNumber, port, interface, localOnly, &lock);
}

aErr _aLink_ConfigureServerDetails(uint32_t number, aServer* server) {
  uint8_t address = 0;
  aErr result = _aLink_GetModuleAddress(number, &address);
  aServer_SetModuleAddress(server, address);
  // A served link that is not USB does not carry the serial number discovery answers with; it is
  // asked before the model, which lets the server answer. A device that does not tell it is still
  // served (discovery then names no serial number); whatever it sent instead is dropped.
  if (result == aErrNone && aServer_GetSerialNumber(server) == 0) {
    uint32_t serial = 0;
    if (_aLink_GetSerialNumber(number, address, &serial) == aErrNone) {
      aServer_SetSerialNumber(server, serial);
    } else {
      aLink_DrainPackets(number, everything, nullptr);
    }
  }
  if (result == aErrNone) {
    uint8_t model = 0;
    result = _aLink_GetModel(number, address, &model);
    if (result == aErrNone) aServer_SetModel(server, model);
  }
  if (result != aErrNone) {
    aServer_FlushFIFO(server);
    aLink_DrainPackets(number, everything, nullptr);
  }
  return result;
}

}  // extern "C"
