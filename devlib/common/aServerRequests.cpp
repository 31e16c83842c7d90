// The link-sharing server's request handling apart from its sockets. See aServerRequests.h.
#include "devlib/common/aServerRequests.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "devlib/common/aLink.h"
#include "devlib/common/aUEI.h"

namespace {

bool isForceRoute(const aPacket& packet) {
  return packet.address == aLINK_ROUTE_ADDRESS && packet.dataSize == 1;
}

// A full byte-payload packet with more to come: the device answers only the transfer's last one.
bool isContinuedTransfer(const aPacket* packet) {
  return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet) != 0;
}

aServerBytes bytesOf(const uint8_t* frame, size_t size) {
  return aServerBytes(frame, frame + size);
}

// Whether the packet carries on the transfer the pool began with first: the same module, command,
// option and index.
bool sameTransfer(const aServerBytes& first, const aPacket& packet) {
  // first is a stored frame, so its address is byte 0 and its data begins at byte 2, after the
  // size byte. Both it and the packet must hold more than the header before the header bytes are
  // compared.
  return packet.address == first[0] && packet.dataSize > aUEI_HEADER_SIZE && first.size() > 2u + aUEI_HEADER_SIZE &&
         std::memcmp(packet.data, first.data() + 2, aUEI_HEADER_SIZE) == 0;
}

}  // namespace

// bytes[1] is the data size, and the frame must be exactly that plus two. A 5-byte frame with
// bytes[1] == 3 passes; with bytes[1] == 4 it fails.
bool aServer_FrameIsPacket(const uint8_t* bytes, size_t size) {
  return bytes != nullptr && size >= 2 && size <= aPACKET_MAX_WIRE && bytes[1] <= aPACKET_MAX_DATA &&
         size == size_t{bytes[1]} + 2u;
}

aPacket aServer_PacketOf(const uint8_t* bytes, size_t size) {
  aPacket packet{};
  // A rejected frame gives an all-zero packet without the magic.
  if (!aServer_FrameIsPacket(bytes, size)) return packet;
  packet.magic = aPACKET_MAGIC;
  packet.address = bytes[0];
  packet.dataSize = bytes[1];
  // fillCount counts the two leading bytes as well as the data.
  packet.fillCount = static_cast<uint8_t>(size);
  std::memcpy(packet.data, bytes + 2, packet.dataSize);
  return packet;
}

aServerReplyKey aServer_ReplyKeyOf(const aPacket& request) {
  aServerReplyKey key;
  if (request.magic != aPACKET_MAGIC || request.dataSize > aPACKET_MAX_DATA) return key;
  // Route packets and non-final transfer packets get kNone before the address is even recorded.
  if (request.address == aLINK_ROUTE_ADDRESS || isContinuedTransfer(&request)) return key;
  key.address = request.address;
  // This must come before the no-data return below, or the address question would get kNone.
  if (request.address == aLINK_SYNC_ADDRESS && request.dataSize == 0) {
    key.kind = aServerReplyKey::kAddressQuery;
    return key;
  }
  if (request.dataSize == 0) return key;  // no command: nothing to answer
  key.command = request.data[0];
  if (request.dataSize < aUEI_HEADER_SIZE || aUEI_isNotUEIPayload(&request)) {
    key.kind = aServerReplyKey::kCommand;
    return key;
  }
  key.kind = aServerReplyKey::kEntity;
  // A set is answered with option + 0xC0, a get with the plain option.
  const uint8_t option = request.data[1];
  if ((option & aUEI_OPTION_SET) != 0) {
    key.option = static_cast<uint8_t>(option | aUEI_OPTION_SET_REPLY);
  } else {
    key.option = option & aUEI_OPTION_MASK;
  }
  // Only the masked index bits are kept. aServer_IsReplyTo separately requires the stream bit to
  // be clear in a reply.
  key.index = request.data[2] & aUEI_INDEX_MASK;
  return key;
}

bool aServer_IsReplyTo(const aServerReplyKey& key, const aPacket* packet) {
  if (!aVALIDPACKET(packet) || packet->dataSize > aPACKET_MAX_DATA) return false;
  switch (key.kind) {
    case aServerReplyKey::kAddressQuery:
      // An address answer is not tied to key.address: any data-less packet from a non-zero even
      // address matches.
      return packet->dataSize == 0 && packet->address != 0 && (packet->address & 1) == 0;
    case aServerReplyKey::kCommand:
      return packet->address == key.address && packet->dataSize >= 1 && packet->data[0] == key.command;
    case aServerReplyKey::kEntity:
      return packet->address == key.address && packet->dataSize >= aUEI_HEADER_SIZE &&
             packet->data[0] == key.command && packet->data[1] == key.option &&
             (packet->data[2] & aUEI_INDEX_MASK) == key.index && (packet->data[2] & aUEI_INDEX_STREAM) == 0;
    case aServerReplyKey::kNone:
      break;
  }
  return false;
}

bool aServer_ReplyContinues(const aPacket* packet) {
  return aVALIDPACKET(packet) && isContinuedTransfer(packet);
}

bool aServer_ContinuesReplyGroup(const aServerReplyKey& key, const aPacket* previous, const aPacket* next) {
  if (!aServer_ReplyContinues(previous) || !aServer_IsReplyTo(key, next) || next->dataSize == 0) return false;
  // The mask wraps the sequence, so with the modulo 128 of the header, 127 is followed by 0.
  return aUEI_getBytesSequence(next) == ((aUEI_getBytesSequence(previous) + 1) & aUEI_SEQUENCE_MASK);
}

// --- aServerRequests ---

aServerRequests::Taken aServerRequests::take(const aServerBytes& identity, const uint8_t* frame, size_t size) {
  // Malformed and route frames return before pool(), so they neither join nor age any pool.
  if (!aServer_FrameIsPacket(frame, size)) return Taken::kMalformed;
  const aPacket packet = aServer_PacketOf(frame, size);
  if (isForceRoute(packet)) return Taken::kBlocked;
  bool handled = false;
  // When pool() leaves handled false, the packet becomes a one-frame job of its own.
  const Taken pooled = pool(identity, frame, size, packet, &handled);
  if (handled) return pooled;
  aServerJob job;
  job.identity = identity;
  job.frames.push_back(bytesOf(frame, size));
  job.reply = aServer_ReplyKeyOf(packet);
  return enqueue(std::move(job));
}

aServerRequests::Taken aServerRequests::pool(const aServerBytes& identity, const uint8_t* frame, size_t size,
                                             const aPacket& packet, bool* handled) {
  *handled = false;
  // Non-UEI packets return before the aging step, so only entity payload packets age pools.
  if (!aUEI_isUEIPayload(&packet)) return Taken::kQueued;
  // Every call decrements every pool, the pool's own packets included. A fresh pool at 2000 is
  // removed on the 2001st later call, the first whose test finds 0.
  pools_.erase(std::remove_if(pools_.begin(), pools_.end(), [](Pool& p) { return p.timeToLive-- == 0; }),
               pools_.end());
  const uint8_t sequence = aUEI_getBytesSequence(&packet);
  const bool more = isContinuedTransfer(&packet);
  // A pool opens only when none is found for the identity, so each client has at most one.
  auto open = std::find_if(pools_.begin(), pools_.end(), [&](const Pool& p) { return p.identity == identity; });
  // Another request of the same client while its transfer is open is a request of its own.
  if (open != pools_.end() && !sameTransfer(open->frames.front(), packet)) return Taken::kQueued;
  if (open == pools_.end()) {
    // A transfer that is short or not continued from the start is a single request.
    if (packet.dataSize != aPACKET_MAX_DATA || !more || sequence != 0) return Taken::kQueued;
    Pool fresh;
    fresh.identity = identity;
    fresh.frames.push_back(bytesOf(frame, size));
    pools_.push_back(std::move(fresh));
    *handled = true;
    return Taken::kPooled;
  }
  *handled = true;
  // handled is already true, so the out-of-step packet is dropped. The pool and its lastSequence
  // stay as they were until it ages out. A fresh pool's lastSequence of 0 matches its opener, so
  // the next packet must carry 1.
  if (sequence != ((open->lastSequence + 1) & aUEI_SEQUENCE_MASK)) return Taken::kOutOfStep;
  open->frames.push_back(bytesOf(frame, size));
  if (more) {
    open->lastSequence = sequence;
    return Taken::kPooled;
  }
  // The last packet decides whether the device answers the whole transfer.
  aServerJob job;
  job.identity = identity;
  // The frames are moved out before the pool is erased. The reply key comes from the closing
  // packet.
  job.frames = std::move(open->frames);
  job.reply = aServer_ReplyKeyOf(packet);
  pools_.erase(open);
  return enqueue(std::move(job));
}

aServerRequests::Taken aServerRequests::enqueue(aServerJob job) {
  // The total limit is checked first, then the client's own limit at the existing-client branch.
  if (waiting_ >= kMaxJobs) return Taken::kOverLimit;
  auto client = std::find_if(turns_.begin(), turns_.end(), [&](const Client& c) { return c.identity == job.identity; });
  if (client == turns_.end()) {
    // A client that had nothing waiting takes its turn after every client that has, but before the
    // one served last, which has had its turn in this round: so it waits for at most the request
    // in hand and one request of each other client.
    Client fresh;
    fresh.identity = job.identity;
    fresh.jobs.push_back(std::move(job));
    // next() puts a served client with jobs left at the back, so the back is lastServed_. With
    // turns A, B, C after C was served, a new D gives A, B, D, C.
    const bool lastAtBack = !turns_.empty() && turns_.back().identity == lastServed_;
    turns_.insert(lastAtBack ? std::prev(turns_.end()) : turns_.end(), std::move(fresh));
  } else {
    if (client->jobs.size() >= kMaxJobsPerClient) return Taken::kOverLimit;
    client->jobs.push_back(std::move(job));
  }
  ++waiting_;
  return Taken::kQueued;
}

bool aServerRequests::next(aServerJob* job) {
  if (turns_.empty()) return false;
  // A client is put back only if jobs remain, so turns_ never holds an empty client and never
  // holds one identity twice.
  Client client = std::move(turns_.front());
  turns_.pop_front();
  *job = std::move(client.jobs.front());
  client.jobs.pop_front();
  --waiting_;
  lastServed_ = client.identity;
  // Putting the client at the back is what makes the service round robin.
  if (!client.jobs.empty()) turns_.push_back(std::move(client));
  return true;
}

bool aServerRequests::othersWaiting(const aServerBytes& client) const {
  // Each client is in the turns at most once.
  return turns_.size() > 1 || (turns_.size() == 1 && turns_.front().identity != client);
}

size_t aServerRequests::waiting(const aServerBytes& client) const {
  auto found = std::find_if(turns_.begin(), turns_.end(), [&](const Client& c) { return c.identity == client; });
  return found == turns_.end() ? 0 : found->jobs.size();
}

size_t aServerRequests::pooledPackets() const {
  size_t count = 0;
  for (const Pool& p : pools_) count += p.frames.size();
  return count;
}

// lastServed_ is kept, so a client arriving after clear() is still placed by it.
void aServerRequests::clear() {
  turns_.clear();
  pools_.clear();
  waiting_ = 0;
}

// --- aServerSilentRequests ---

void aServerSilentRequests::remember(const aServerReplyKey& key, int64_t nowMs) {
  // Forgetting first keeps each key stored once with a fresh time. When full, the oldest entry is
  // evicted.
  forget(key);
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(Entry{key, nowMs});
}

void aServerSilentRequests::forget(const aServerReplyKey& key) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; }),
                 entries_.end());
}

bool aServerSilentRequests::isSilent(const aServerReplyKey& key, int64_t nowMs) const {
  // Expired entries stay stored but no longer count. Only forget() or eviction removes them.
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.key == key && nowMs - e.at < kRememberMs; });
}
