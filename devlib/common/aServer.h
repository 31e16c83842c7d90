/* Link sharing: a server that owns one link to a device and serves it to client links over TCP
 * (ZeroMQ through CZMQ), and the client byte stream that a client link runs over.
 *
 * The server serialises the clients' requests to the device (one request and its reply group at a
 * time), routes every reply group back to the client that asked, fans stream packets out to every
 * client that enabled streaming, keeps a client's multi-packet byte transfer together and blocks
 * the route link-control packet (0xAF with one data byte) from clients. A reply goes to a client
 * only when it answers that client's request (module address, command, and for entity messages
 * option and index); a late or unasked packet goes to nobody.
 *
 * Fairness: each client's requests wait in a queue of their own, served in turn; a client has at
 * most 64 waiting (more are dropped). A reply is awaited up to 2 s while no other client waits,
 * and up to 500 ms once one does, so a request waits at most 500 ms for each other client with
 * requests waiting, besides the device's own answer times. A request like one the device just left
 * unanswered (the last 5 s) is awaited 50 ms.
 *
 * Discovery (aDiscovery.h, VELNET): a local-only server, or one on a host without network
 * interfaces, answers the loopback multicast question on the first free slot 0..49; any other
 * announces itself by CZMQ beacon on port 8585 of its interface for 2 s after each client's
 * question. Either answers with its linkSpec: VELNET, the device's serial number and model, the
 * server's address and port.
 *
 * Frames: a client sends one packet per frame (address, data size, data); a frame whose length is
 * not data size + 2, or whose data size is above 28, is dropped. The server sends reply packets one
 * per frame and stream bundles (packet records back to back, up to about 4 KB). Every socket of
 * server and client takes messages of at most 8 KiB: ZeroMQ disconnects a peer that announces a
 * larger one before holding any of it.
 *
 * Threads: per server a broker thread (the only user of the client-facing socket) and a sync
 * thread (the only writer to the device link), joined by a pair of loopback sockets; the stream
 * filter runs on the served link's reading thread and reaches the broker through a second pair.
 * Every function has C linkage, never throws and never prints. */
#ifndef DEVLIB_COMMON_ASERVER_H
#define DEVLIB_COMMON_ASERVER_H

#include <stdint.h>

#include "devlib/common/aDeviceLock.h"
#include "devlib/common/aError.h"
#include "devlib/common/aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aServer aServer;

/* A new, stopped server for the registered link with that number; null when the number names no
 * link or memory is short. interface: IPv4 address in network order, 0 for 127.0.0.1. */
aServer* aServer_Create(uint32_t linkNumber, uint32_t interface, uint8_t localOnly);
/* Makes the sockets, binds the client-facing socket on an ephemeral port (loopback when local
 * only, else the interface) and starts the threads. aErrParam for an invalid server; aErrResource
 * when any part failed (what was made is undone by aServer_Destroy). */
aErr aServer_Start(aServer* server);
/* Stops the threads, releases the sockets and frees the record; nulls the caller's pointer.
 * aErrParam for a null pointer or an invalid server. */
aErr aServer_Destroy(aServer** server);
/* The port (host order) and interface (network order) the server serves; aErrParam for a null
 * argument or an invalid server. */
aErr aServer_GetPort(const aServer* server, uint16_t* port);
aErr aServer_GetInterface(const aServer* server, uint32_t* interface);
/* The device's identity; aErrParam for an invalid server. The serial number starts as the served
 * link's when it is a USB link, else 0. Discovery answers only once the model is non-zero. */
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetSerialNumber(aServer* server, uint32_t serialNumber);
/* The serial number the server answers discovery with; 0 for none or an invalid server. */
uint32_t aServer_GetSerialNumber(const aServer* server);
aErr aServer_SetModel(aServer* server, uint8_t model);
/* The server keeps the device's lock (aDeviceLock.h) for as long as it serves, and releases it when
 * destroyed; the caller's handle is nulled. aErrParam for an invalid server or lock; aErrDuplicate
 * when it holds one already (the caller keeps the one given). */
aErr aServer_HoldDeviceLock(aServer* server, aDeviceLock** lock);
/* Tells the broker to forget every pending reply route. aErrParam for an invalid server;
 * aErrNotReady when it is not started. */
aErr aServer_FlushFIFO(aServer* server);

/* A byte stream connected to a server at address (IPv4, network order) and port (host order).
 * aErrParam for a null output; aErrMemory when memory or a socket cannot be had; aErrConnection
 * when a connect fails; aErrResource when the stream object cannot be made.
 * Reading: the bytes of the frames from the server in order, waiting up to 1000 ms for a frame
 * (aErrNotReady). Writing: each write goes out as one frame. */
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);

/* Client link through the server at address and port; a non-zero reference instead adds a use to
 * that existing link and returns it. The link number, 0 on failure. */
uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t reference);
/* Opens the USB device, serves it through a new server and returns a client link to it (the USB
 * link is its paired link: destroying the client link ends both when nobody else uses them).
 * The server holds the device's lock (aDeviceLock.h, role "serve") from before the device is opened
 * until it ends: a device whose lock another process (or another open in this one) holds is not
 * opened, and the result is 0. A lock that cannot be made at all (no lock directory) does not
 * stop the serving.
 * *interface in: the interface for the server (0: loopback); out: the interface served. *port
 * out: the server's port. 0 on failure or for a null pointer. */
uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interface, uint8_t localOnly);
/* Serves an already running link (of any transport) that the caller created, and returns a client
 * link to it as aLink_CreateServer does; the served link's use passes to the client link. The
 * server takes the device's lock as soon as it knows the serial number; when another process holds
 * it, nothing is served and the result is 0 (the served link is destroyed as on any failure). */
uint32_t aLink_ShareLink(uint32_t servedNumber, uint16_t* port, uint32_t* interface, uint8_t localOnly);
/* Queries the module address and model over the link and stores them in the server; on failure
 * the server's pending routes are flushed. The first failure. */
aErr _aLink_ConfigureServerDetails(uint32_t number, aServer* server);

#ifdef __cplusplus
}
#endif

#endif
