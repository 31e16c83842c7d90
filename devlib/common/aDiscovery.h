/* Device discovery: finding the devices one transport reaches, each handed to the caller as a
 * linkSpec, and the IPv4 multicast sockets and interface helpers discovery is built on.
 *
 *   USB    a scan of the local bus through the shared libusb context (aStreamUSB.h): vendor
 *          CV_USB_VENDOR_ID, product id below 0x8000, a serial-number string of exactly eight
 *          hexadecimal digits.
 *   TCPIP  a 16-byte question multicast to 232.2.2.2:9888 from every IPv4 interface address of the
 *          host (0.0.0.0 and 127.0.0.1 excepted); devices answer with a 16-byte record to port 9889
 *          of the asking address.
 *   SERIAL and an unset type find nothing.
 *   VELNET link-sharing servers (aServer.h). With the interface 0 or 127.0.0.1 (or a host without
 *          interfaces) by loopback multicast: for each slot 0..49 whose question port 9850+slot is
 *          held by a server, the 4-byte question goes to 224.0.0.7:9850+slot and the server's
 *          128-byte linkSpec comes back on 9950+slot within 1 s; only specs whose ipAddress is
 *          127.0.0.1 are reported. Otherwise by CZMQ beacon on port 8585 on that interface: the
 *          question payload is published every 100 ms and the servers' 128-byte linkSpec beacons
 *          are taken for at most 22 receive attempts of 100 ms each. Either way each serial number
 *          is reported once, and a server whose spec carries no model or port is not reported.
 *
 * Everything that arrives from the network is untrusted. A TCPIP answer is taken only when it is
 * exactly one record long, arrived after the search's question (what was queued before is passed
 * over), came in through an interface the question went out on from an address of that interface's
 * network (or, from a device this host serves, through loopback from the host's own address on such
 * an interface), and is the first of its serial number: each device is reported once, however many
 * interfaces it answered on and however often it repeats. The answer loop ends after
 * aDISCOVERY_TCPIP_MAX_ANSWERS devices or aDISCOVERY_TCPIP_MAX_TIME_MS after the question however
 * fast answers keep coming, and every spec handed to a callback has its serial port name terminated
 * within its 100 bytes.
 *
 * Threads: discovery runs on the caller's thread and blocks for its time-outs; calls may run
 * concurrently with each other and with USB streams. No call prints, throws or reports an error:
 * a failing socket, bind or device only shortens the list. */
#ifndef DEVLIB_COMMON_ADISCOVERY_H
#define DEVLIB_COMMON_ADISCOVERY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "devlib/common/aError.h"
#include "devlib/common/aLinkTarget.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called once for every device found. `spec` lives only for the call (copy it to keep it);
 * `found` starts false and the call counts as a match when the callback sets it; the callback
 * returns true to go on enumerating, false to stop. */
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* found, void* data);

/* TCPIP discovery on the wire. The question is 16 bytes: 1, then 15 zero bytes. The answer record
 * is 16 bytes, multi-byte fields little-endian:
 *   offset 1 module address, 2..3 TCP port of the device's link, 4..7 serial number, 12 model;
 *   offsets 0, 8..11 and 13..15 are not used. */
#define aDISCOVERY_TCPIP_GROUP "232.2.2.2"
#define aDISCOVERY_TCPIP_QUESTION_PORT 9888
#define aDISCOVERY_TCPIP_ANSWER_PORT 9889
#define aDISCOVERY_TCPIP_RECORD_SIZE 16
/* The answer loop ends after this much silence (no new device heard), after this many devices, or
 * this long after the question in all, whichever comes first. Devices answer within milliseconds: the
 * whole bound only ends a search that a peer that never falls silent would keep open. */
#define aDISCOVERY_TCPIP_SILENCE_MS 2000
#define aDISCOVERY_TCPIP_MAX_ANSWERS 256
#define aDISCOVERY_TCPIP_MAX_TIME_MS 3000

/* Room for the dotted text of an IPv4 address and its terminator. */
#define aDISCOVERY_IPV4_TEXT_SIZE 16
/* Interface addresses read at most by the searches that use aDiscovery_GetIPv4Interfaces. */
#define aDISCOVERY_MAX_INTERFACES 50

/* The searches for link-sharing servers (VELNET). */
#define aDISCOVERY_VELNET_GROUP "224.0.0.7"
#define aDISCOVERY_VELNET_QUESTION_PORT 9850 /* + slot */
#define aDISCOVERY_VELNET_ANSWER_PORT 9950   /* + slot */
#define aDISCOVERY_VELNET_SLOTS 50
#define aDISCOVERY_VELNET_QUESTION 0xABCDDCBAu /* sent as 4 bytes in host order */
#define aDISCOVERY_BEACON_PORT 8585
/* The question payload: its 20 characters, without terminator. */
#define aDISCOVERY_BEACON_QUESTION "Dkmnsfsqu3-Ogtlbifmc"
#define aDISCOVERY_BEACON_QUESTION_SIZE 20
#define aDISCOVERY_BEACON_INTERVAL_MS 100
#define aDISCOVERY_BEACON_RECEIVE_MS 100
#define aDISCOVERY_BEACON_ATTEMPTS 22

/* Enumerates the devices reachable over `type` and returns the number of matches (callback calls
 * that set their found flag), 255 when there were more. `networkInterface` (IPv4, network order)
 * is for VELNET searches; USB and TCPIP ignore it. 0 without calling the callback for SERIAL, an
 * unset or unknown type, or a null callback. */
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* data,
                                    uint32_t networkInterface);

/* The VELNET search alone, as described above: the number of matches. */
uint8_t aDiscovery_Enumerate_VelnetModules(aDiscoveryModuleFoundProc callback, void* data, uint32_t networkInterface);

/* A new heap spec (free with aLinkSpec_Destroy) of the first device found over `type` whose serial
 * number is `serialNumber`; null when none answered. Enumeration stops at that device. */
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

/* As aDiscovery_FindModule, for the first device with a non-zero serial number. */
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

/* Counts in *refused the devices of the vendor on the local USB bus that the system does not let this
 * process open (permission denied on the device node): a USB search does not list them, so a caller can
 * say why a device is missing. aErrParam for a null pointer; aErrNone otherwise, with 0 when libusb
 * cannot be used at all. */
aErr aDiscovery_CountRefusedUSB(uint32_t* refused);

/* Writes the IPv4 addresses (network order) of the host's interfaces as CZMQ's interface list gives
 * them (up, broadcast-capable, not loopback, not point-to-point), in its order, at most capacity.
 * Returns the number written; 0 for a null array. */
uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity);

/* Writes the dotted text of an IPv4 address (network order) into buffer and returns its length;
 * 0, with the buffer untouched, when buffer is null or size is below aDISCOVERY_IPV4_TEXT_SIZE. */
size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);

/* Makes the spec of one TCPIP answer: type TCPIP, serialNumber and routerSerialNumber the record's
 * serial number, moduleAddress and routerAddress its module address, its model, ipAddress the
 * answer's source address (network order) and ipPort its port field; every other byte zero.
 * aErrParam for a null record or spec, aErrSize (spec untouched) unless length is exactly
 * aDISCOVERY_TCPIP_RECORD_SIZE. */
aErr aDiscovery_SpecFromTCPIPAnswer(const uint8_t* record, size_t length, uint32_t sourceAddress, linkSpec* spec);

/* --- IPv4 multicast sockets. ---
 *
 * A handle is a UDP socket for one direction: a receiver bound to the port on the wildcard
 * address, or an unbound sender; both joined to the group on the interface, sending through that
 * interface with time-to-live 1 and multicast loopback on. Address reuse is off, so a receiver
 * cannot be made on a port another socket holds (the searches for sharing servers rely on that). */
typedef struct aMulticast aMulticast;

/* Record magic of a live handle; cleared when it is destroyed. */
#define aMULTICAST_MAGIC 0xD15C
/* How long one aMulticast_Receive waits for a datagram. */
#define aMULTICAST_RECEIVE_TIMEOUT_MS 1000

/* A new handle; null when the socket cannot be made, the receiver's port is taken, or the group
 * cannot be joined on the interface. networkInterface and group are IPv4 addresses in network
 * order (an interface of 0 or 127.0.0.1 means loopback); port is in host order. */
aMulticast* aMulticast_Create(uint32_t networkInterface, uint32_t group, uint16_t port, bool sender);
/* Sends one datagram to the group and port: the bytes sent, -1 on failure, -2 for a null handle or
 * one without the magic, -3 on a receiver. */
int aMulticast_Send(aMulticast* handle, const void* data, size_t length);
/* Waits up to aMULTICAST_RECEIVE_TIMEOUT_MS for one whole datagram: its length, -1 on time-out or
 * failure, -2 for a null handle or one without the magic (or a null buffer), -3 on a sender. A datagram longer
 * than size is dropped and answers -1: a part of a datagram is never handed out as if whole. */
int aMulticast_Receive(aMulticast* handle, void* buffer, size_t size);
/* The socket's descriptor, to wait for a datagram beside other things; -1 for no live handle. */
int aMulticast_Descriptor(const aMulticast* handle);
/* Closes the socket, frees the record and nulls *handle: 0, or -2 when there was no live handle
 * (*handle is nulled all the same). */
int aMulticast_Destroy(aMulticast** handle);

#ifdef __cplusplus
}
#endif

#endif
