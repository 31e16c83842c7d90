/*
 * Keeps every open link's entry in one process-wide list, hands out link numbers, and counts
 * references and uses under a single mutex. sCreate2 draws a number under the lock, builds the
 * entry and its record without it, then lists the entry holding the list's reference. Lookups add
 * a reference. sExtractEntry or sDropUse unlist an entry and pass the list's reference to the
 * caller. sReleaseEntry frees the entry and its record, outside the lock, once the last reference
 * is gone.
 */
#include "devlib/common/aLinkRegistry.h"

#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>

namespace {

struct LinkRegistry {
  std::mutex mutex;
  // Guarded by mutex. Newest first; every listed entry holds one reference for the list.
  std::list<aLinkEntry*> entries;
  // Guarded by mutex. The next link number: 1 at start, skips 0 when it wraps.
  uint32_t nextNumber = 1;
};

// Made on first use and never destroyed: link threads may still look links up while the process
// exits.
LinkRegistry& registry() {
  // The raw storage and placement construction give the registry no destructor to run at exit; the
  // function-local static makes the first construction thread-safe.
  alignas(LinkRegistry) static unsigned char storage[sizeof(LinkRegistry)];
  static LinkRegistry* table = std::construct_at(reinterpret_cast<LinkRegistry*>(storage));
  return *table;
}

bool isValid(const aLinkEntry* entry) {
  return entry != nullptr && entry->magic == aLINKENTRY_MAGIC;
}

// Caller holds the registry mutex.
aLinkEntry* reference(aLinkEntry* entry) {
  entry->references++;
  return entry;
}

template <typename Match>
aLinkEntry* lookup(Match match) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  for (aLinkEntry* entry : registry().entries) {
    // The list is newest first, so the first match is the newest matching entry; its reference is
    // taken before the lock drops, so the entry cannot be freed between the match and the return.
    if (match(*entry)) return reference(entry);
  }
  return nullptr;
}

// The sum is formed in 32 bits and then narrowed, which wraps: 32767 + 1 gives -32768.
int16_t wrapped(int16_t count, int delta) {
  return static_cast<int16_t>(static_cast<int32_t>(count) + delta);
}

void freeEntry(aLinkEntry* entry) {
  // Every caller reaches this without the registry mutex, so the release callback never runs under
  // it.
  if (entry->link != nullptr && entry->releaseLink != nullptr) entry->releaseLink(entry->link);
  entry->magic = 0;
  std::free(entry);
}

}  // namespace

extern "C" {

uint32_t sCreate(uint32_t identifier, uint32_t port, linkType type, const aLinkRecordOps* ops) {
  return sCreate2(identifier, port, 0, type, ops);
}

uint32_t sCreate2(uint32_t identifier, uint32_t port, uint32_t clientIndex, linkType type, const aLinkRecordOps* ops) {
  uint32_t number = 0;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    // Drawn under the lock so concurrent creations never share a number; when the counter wraps to
    // 0, that value is skipped, giving 1 here and 2 to the next call.
    number = registry().nextNumber++;
    if (number == 0) number = registry().nextNumber++;
  }

  // The number is already used up, so a failure from here on leaves a gap in the sequence.
  auto* entry = static_cast<aLinkEntry*>(std::calloc(1, sizeof(aLinkEntry)));
  if (entry == nullptr) return 0;
  entry->magic = aLINKENTRY_MAGIC;
  entry->number = number;
  entry->identifier = identifier;
  entry->port = port;
  entry->clientIndex = clientIndex;
  entry->type = type;
  if (ops != nullptr && ops->create != nullptr) {
    // Without ops or a create callback, link and releaseLink both stay null, and freeEntry
    // releases nothing.
    entry->link = ops->create(number);
    entry->releaseLink = ops->release;
    if (entry->link == nullptr) {
      freeEntry(entry);
      return 0;
    }
  }
  // This single reference belongs to the list; the caller receives only the number and must look
  // the entry up to hold a reference of its own.
  entry->references = 1;
  entry->listed = true;

  bool inserted = false;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    // push_front can throw std::bad_alloc; catching it keeps the exception out of the C interface,
    // and the entry is freed after the lock is released.
    try {
      registry().entries.push_front(entry);
      inserted = true;
    } catch (...) {
    }
  }
  if (!inserted) {
    freeEntry(entry);
    return 0;
  }
  return number;
}

aLinkEntry* sLookupEntryByID(uint32_t number) {
  // No entry is ever given number 0, so it is refused without taking the lock.
  if (number == 0) return nullptr;
  return lookup([number](const aLinkEntry& entry) { return entry.number == number; });
}

aLinkEntry* sLookupEntryByIdentifier(uint32_t identifier, uint32_t port, linkType type) {
  if (type == INVALID) return nullptr;
  return lookup([&](const aLinkEntry& entry) {
    return entry.type == type && entry.identifier == identifier && entry.port == port;
  });
}

aLinkEntry* sLookupEntryByTrident(uint32_t identifier, uint32_t port, uint32_t clientIndex) {
  return lookup([&](const aLinkEntry& entry) {
    return entry.type == VELNET && entry.identifier == identifier && entry.port == port &&
           entry.clientIndex == clientIndex;
  });
}

aLinkEntry* sExtractEntry(uint32_t number) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  std::list<aLinkEntry*>& entries = registry().entries;
  for (auto at = entries.begin(); at != entries.end(); ++at) {
    aLinkEntry* entry = *at;
    if (entry->number != number) continue;
    entries.erase(at);
    entry->listed = false;
    return entry;
  }
  return nullptr;
}

aErr sReleaseEntry(aLinkEntry** handle) {
  if (handle == nullptr || *handle == nullptr) return aErrParam;
  aLinkEntry* entry = *handle;
  *handle = nullptr;
  if (!isValid(entry)) return aErrParam;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    // Decrementing under the mutex lets only one releasing thread see zero; the free happens after
    // the lock is dropped.
    last = --entry->references == 0;
  }
  if (last) freeEntry(entry);
  return aErrNone;
}

aErr sChangeUseCount(aLinkEntry* entry, int16_t delta, int16_t* count) {
  if (!isValid(entry)) return aErrParam;
  std::lock_guard<std::mutex> lock(registry().mutex);
  if (!entry->listed) return aErrNotFound;
  entry->useCount = wrapped(entry->useCount, delta);
  if (count != nullptr) *count = entry->useCount;
  return aErrNone;
}

aErr sDropUse(uint32_t number, aLinkEntry** extracted) {
  if (extracted == nullptr) return aErrParam;
  *extracted = nullptr;
  std::lock_guard<std::mutex> lock(registry().mutex);
  std::list<aLinkEntry*>& entries = registry().entries;
  for (auto at = entries.begin(); at != entries.end(); ++at) {
    aLinkEntry* entry = *at;
    if (entry->number != number) continue;
    entry->useCount = wrapped(entry->useCount, -1);
    // A count of 1 drops to 0, and the entry is unlisted and handed over. A count of 2 drops to 1,
    // and the entry stays listed with *extracted null.
    if (entry->useCount <= 0) {
      entries.erase(at);
      entry->listed = false;
      *extracted = entry;
    }
    return aErrNone;
  }
  return aErrNotFound;
}

int16_t sGetUseCount(const aLinkEntry* entry) {
  if (!isValid(entry)) return 0;
  std::lock_guard<std::mutex> lock(registry().mutex);
  // The value is read under the lock but returned as a snapshot that may change once the lock
  // drops.
  return entry->useCount;
}

struct aServer* sGetServer(const aLinkEntry* entry) {
  if (!isValid(entry)) return nullptr;
  std::lock_guard<std::mutex> lock(registry().mutex);
  return entry->server;
}

aErr sSetServer(aLinkEntry* entry, struct aServer* server) {
  if (!isValid(entry)) return aErrParam;
  std::lock_guard<std::mutex> lock(registry().mutex);
  entry->server = server;
  return aErrNone;
}

uint32_t sGetPairedLink(const aLinkEntry* entry) {
  if (!isValid(entry)) return 0;
  std::lock_guard<std::mutex> lock(registry().mutex);
  return entry->pairedNumber;
}

aErr sSetPairedLink(aLinkEntry* entry, uint32_t number) {
  if (!isValid(entry)) return aErrParam;
  std::lock_guard<std::mutex> lock(registry().mutex);
  entry->pairedNumber = number;
  return aErrNone;
}

}  // extern "C"
