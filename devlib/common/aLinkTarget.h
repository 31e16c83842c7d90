/* How a device is named and reached: the transport kind, the fixed 128-byte device record
 * and the per-link sharing setting.
 *
 * A linkSpec travels unchanged through discovery answers, beacons and link-sharing frames, so its
 * layout is fixed (checked at compile time below); its bytes come from the network and must be
 * treated as untrusted by whoever reads them (the serial port name is not guaranteed to be
 * terminated, and the type may be any 32-bit value). */
#ifndef DEVLIB_COMMON_ALINKTARGET_H
#define DEVLIB_COMMON_ALINKTARGET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "devlib/common/aError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Transports. An unsigned 32-bit value: a record read from the wire may carry any value, so the
 * C++ form fixes the underlying type (every value is a valid linkType, none is undefined). */
#ifdef __cplusplus
typedef enum linkType : uint32_t {
#else
typedef enum linkType {
#endif
  INVALID = 0, /* no transport (unset); refused with aErrMode */
  USB = 1,     /* a device on the local USB bus, named by serial number */
  TCPIP = 2,   /* a device with its own network interface: IPv4 address and port */
  SERIAL = 3,  /* a device on a serial port */
  VELNET = 4   /* a client of a link-sharing server: the server's IPv4 address and port */
} linkType;

#define aLINKSPEC_SIZE 128
#define aLINKSPEC_PORTNAME_SIZE 100

typedef struct linkSpec {
  linkType type;               /* offset 0 */
  uint32_t serialNumber;       /* 4: 0 when none is given */
  uint32_t moduleAddress;      /* 8: 8-bit module address; 0 when not carried (USB discovery) */
  uint32_t routerAddress;      /* 12: 8-bit address of the routing module; 0 when none */
  uint32_t routerSerialNumber; /* 16: serial number of that router; 0 when none */
  uint32_t model;              /* 20: model number; 0 means any */
  union {
    /* TCPIP and VELNET. A USB spec from discovery carries the serial number again in ipAddress. */
    struct {
      uint32_t ipAddress; /* 24: IPv4 address, network byte order */
      uint16_t ipPort;    /* 28: TCP port (the low 16 bits of the word at 28) */
      uint16_t reserved;  /* 30 */
    } ip;
    /* SERIAL. */
    struct {
      uint32_t baudRate;                      /* 24 */
      char portName[aLINKSPEC_PORTNAME_SIZE]; /* 28: the serial device's path, zero-terminated */
    } serial;
  } t;
} linkSpec;

#ifdef __cplusplus
static_assert(sizeof(linkType) == 4, "linkType is a 32-bit value");
static_assert(sizeof(linkSpec) == aLINKSPEC_SIZE, "linkSpec travels as exactly 128 bytes");
static_assert(offsetof(linkSpec, model) == 20 && offsetof(linkSpec, t) == 24, "linkSpec layout is fixed");
#endif

/* 127.0.0.1 as an IPv4 address in network byte order, read as a host integer. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define aVELNET_LOOPBACK 0x7F000001u
#else
#define aVELNET_LOOPBACK 0x0100007Fu
#endif

/* Whether a link's USB connection goes through a local link-sharing server, and where such
 * servers live. A C++ VelnetConfig starts with the defaults; in C use aVelnetConfig_SetDefault(). */
#ifdef __cplusplus
#define aVELNET_DEFAULT(value) = value
#else
#define aVELNET_DEFAULT(value)
#endif
typedef struct VelnetConfig {
  /* USB links are created behind a link-sharing server; VELNET links are allowed. */
  bool enabled aVELNET_DEFAULT(true);
  /* When discovery or connection over USB or VELNET fails, try the other of the two. */
  bool fallback aVELNET_DEFAULT(true);
  /* A server made for this link binds only to loopback and answers discovery by loopback
   * multicast; when false it binds to networkInterface and announces itself by beacon. */
  bool localOnly aVELNET_DEFAULT(true);
  /* Written back with the TCP port of the server made for this link. */
  uint16_t assignedPort aVELNET_DEFAULT(0);
  /* IPv4 interface (network byte order) for network discovery and a non-local server; written
   * back with the interface the server used. */
  uint32_t networkInterface aVELNET_DEFAULT(aVELNET_LOOPBACK);
} VelnetConfig;
#undef aVELNET_DEFAULT

/* Fills the record with the defaults: enabled, with fallback, local only, port 0, interface
 * 127.0.0.1. aErrParam for a null record. */
aErr aVelnetConfig_SetDefault(VelnetConfig* config);

/* A zero-filled heap record of the given type; null when memory is short. */
linkSpec* aLinkSpec_Create(linkType type);
/* A heap copy of all 128 bytes; null for a null spec or when memory is short. */
linkSpec* aLinkSpec_Copy(const linkSpec* spec);
/* Frees the record and nulls the caller's pointer; aErrParam when the pointer or the record is
 * already null. */
aErr aLinkSpec_Destroy(linkSpec** spec);

#ifdef __cplusplus
}
#endif

#endif
