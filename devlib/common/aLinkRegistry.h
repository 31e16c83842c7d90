/* The process-wide registry of open links.
 *
 * Every link is known by a non-zero 32-bit number, handed out in order from 1 and never reused in
 * a run. An entry records how the link's stream is made (type, identifier, port), counts the
 * link's users, and owns the link engine's record for the link.
 *
 * Entries are reference counted. Every lookup returns a new reference that the caller gives back
 * with sReleaseEntry; the registry's own list holds one more. An entry, and the link record it
 * owns, stay allocated until the last reference is gone, so a thread still working with a looked-
 * up entry never touches freed memory while another thread tears the link down.
 *
 * Locking: one registry mutex serialises every list and use-count operation and guards the fields
 * marked below; it is held only inside these functions and never while calling out (record
 * callbacks run without it). */
#ifndef DEVLIB_COMMON_ALINKREGISTRY_H
#define DEVLIB_COMMON_ALINKREGISTRY_H

#include <stdbool.h>
#include <stdint.h>

#include "devlib/common/aError.h"
#include "devlib/common/aLinkTarget.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aLINKENTRY_MAGIC 0xC0DE
/* The identifier of a link made around a caller's own stream. */
#define aLINK_CALLER_STREAM_ID 0xFFFFFFFFu

/* The link engine's per-link record; defined by the engine. */
typedef struct aLinkRecord aLinkRecord;
/* A link-sharing server; defined by the sharing server. */
struct aServer;

/* How an entry's link record is made and freed. */
typedef struct aLinkRecordOps {
  /* A new zeroed record carrying the link number, or null when it cannot be made (the entry is
   * then not made either). Called without the registry mutex, before the entry is listed. */
  aLinkRecord* (*create)(uint32_t linkNumber);
  /* Frees a record once its entry's last reference is gone. Called without the registry mutex.
   * May be null when create is null. */
  void (*release)(aLinkRecord* record);
} aLinkRecordOps;

typedef struct aLinkEntry {
  uint16_t magic; /* aLINKENTRY_MAGIC while the entry is allocated */

  /* Fixed when the entry is made; read freely while holding a reference. */
  uint32_t number;      /* never 0 */
  uint32_t identifier;  /* device serial number (USB, SERIAL), IPv4 address in network order
                           (TCPIP, VELNET), or aLINK_CALLER_STREAM_ID */
  uint32_t port;        /* TCP port for TCPIP and VELNET, else 0 */
  uint32_t clientIndex; /* VELNET: the process-wide client count when the entry was made; else 0 */
  linkType type;        /* how the stream is made; INVALID for a caller's own stream */
  aLinkRecord* link;    /* owned; null when the entry was made without record operations */

  /* Guarded by the registry mutex; use the accessor functions. */
  uint32_t pairedNumber;  /* a client link made for a USB link's server: that USB link; else 0 */
  struct aServer* server; /* the server serving this USB link, or null; not owned */
  int16_t useCount;       /* users of the link; starts at 0 */

  /* Registry-private, guarded by the registry mutex. */
  uint32_t references;
  bool listed;
  void (*releaseLink)(aLinkRecord* record);
} aLinkEntry;

/* sCreate2 with client index 0. */
uint32_t sCreate(uint32_t identifier, uint32_t port, linkType type, const aLinkRecordOps* ops);
/* Makes an entry with the next link number, a link record from ops (none for null ops or a null
 * create) and a use count of 0, and lists it as the newest entry. Returns its number; 0 when
 * memory is short or the record cannot be made (a number drawn for a failed entry is not handed
 * out again). */
uint32_t sCreate2(uint32_t identifier, uint32_t port, uint32_t clientIndex, linkType type, const aLinkRecordOps* ops);

/* Lookups return a new reference to the newest matching listed entry, or null. */
aLinkEntry* sLookupEntryByID(uint32_t number);
/* Links are shared only between links of the same transport: the identifier, the type and the
 * port must all match (USB and serial entries have port 0), so a TCP address is never handed a USB
 * link whose serial number has the same value. Entries of caller-made streams (INVALID) are never
 * found: each wraps its own stream. */
aLinkEntry* sLookupEntryByIdentifier(uint32_t identifier, uint32_t port, linkType type);
/* Client links (VELNET) only: identifier, port and client index must all match. */
aLinkEntry* sLookupEntryByTrident(uint32_t identifier, uint32_t port, uint32_t clientIndex);

/* Unlists the entry (the others keep their order) and hands the list's reference to the caller;
 * null when the number names no listed entry. */
aLinkEntry* sExtractEntry(uint32_t number);
/* Gives back one reference and nulls the caller's handle. The last reference frees the link record
 * (through the release operation) and the entry. aErrParam for a null or invalid handle. */
aErr sReleaseEntry(aLinkEntry** entry);

/* Adds delta to the use count, wrapping as a signed 16-bit value; *count (optional) receives the
 * new count. aErrParam for an invalid entry; aErrNotFound for an entry no longer listed: the count
 * of an extracted entry never changes, so a user can not be added to a link being torn down. */
aErr sChangeUseCount(aLinkEntry* entry, int16_t delta, int16_t* count);
/* Drops one use of the listed entry with that number. When that leaves no use (0 or below), the
 * entry is unlisted in the same step and its list reference handed over in *extracted, for the
 * caller to tear the link down; otherwise *extracted is null. aErrParam for a null extracted,
 * aErrNotFound for a number that names no listed entry. */
aErr sDropUse(uint32_t number, aLinkEntry** extracted);

/* Accessors for the fields guarded by the registry mutex. Getters answer 0 or null for an invalid
 * entry; setters answer aErrParam for one. */
int16_t sGetUseCount(const aLinkEntry* entry);
struct aServer* sGetServer(const aLinkEntry* entry);
aErr sSetServer(aLinkEntry* entry, struct aServer* server);
uint32_t sGetPairedLink(const aLinkEntry* entry);
aErr sSetPairedLink(aLinkEntry* entry, uint32_t number);

#ifdef __cplusplus
}
#endif

#endif
