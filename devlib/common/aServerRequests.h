// The link-sharing server's handling of client requests apart from its sockets and threads: the
// frame checks, the telling of a request's reply from other packets, the pooling of byte transfers
// and the per-client queues served in turn. The server's broker thread drives aServerRequests, its
// sync thread the reply matching and aServerSilentRequests (aServer.cpp); nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "devlib/common/aPacket.h"

using aServerBytes = std::vector<uint8_t>;

// A frame from a client is one packet: 2 to 30 bytes whose length is the data size + 2.
bool aServer_FrameIsPacket(const uint8_t* bytes, size_t size);
// The packet a frame holds (magic set, complete), for a frame aServer_FrameIsPacket accepts.
aPacket aServer_PacketOf(const uint8_t* bytes, size_t size);

// What tells the answer to a request from whatever else the device sends, the way the library's
// own waits match replies: the module address and the command byte; for entity messages also the
// option byte the reply carries (a get is answered with the plain option, a set with option + 0xC0,
// an error reply alike) and the entity index; a stream packet answers nothing. The module address question (0xAD, no data) is answered by the one packet without
// data that comes from a module address.
struct aServerReplyKey {
  enum Kind : uint8_t { kNone, kAddressQuery, kCommand, kEntity };
  Kind kind = kNone;  // kNone: the device does not answer the request
  uint8_t address = 0;
  uint8_t command = 0;
  uint8_t option = 0;  // kEntity: the option byte of the reply
  uint8_t index = 0;   // kEntity: bits 0-4 of the index byte
  bool operator==(const aServerReplyKey&) const = default;
};

// The key of the reply a request asks for. The device answers nothing addressed to 0xAF (link
// control) and no full byte-payload packet with its continue bit set (it answers a transfer once, at
// its last packet): their kind is kNone.
aServerReplyKey aServer_ReplyKeyOf(const aPacket& request);
// Whether the packet answers a request with that key (the first packet of a reply group).
bool aServer_IsReplyTo(const aServerReplyKey& key, const aPacket* packet);
// A reply packet that announces more of its group: a full byte-payload packet with the continue bit.
bool aServer_ReplyContinues(const aPacket* packet);
// Whether next is the packet after previous in the reply group of key: it answers the same
// request and carries the next sequence number (modulo 128).
bool aServer_ContinuesReplyGroup(const aServerReplyKey& key, const aPacket* previous, const aPacket* next);

// One request in a client's queue: a single packet, or a byte transfer that goes to the device in
// one burst. reply is what answers its last packet.
struct aServerJob {
  aServerBytes identity;
  std::vector<aServerBytes> frames;
  aServerReplyKey reply;
};

// The clients' requests between the front end and the device.
//
// Fairness: every client has a queue of its own and the queues are served in turn (round robin),
// one request at a time, so a request waits for at most one request of each other client that has
// requests waiting (the one in the device's hands included). A client holds at most kMaxJobsPerClient requests, all clients together
// kMaxJobs; what comes beyond is dropped (the wire has no answer for "dropped": the client's own
// wait for its reply runs out, as it does for a reply the device never sends).
//
// Byte transfers: a client's full byte-payload packet with the continue bit and sequence 0 opens a
// pool; its next packets of the same transfer (module, command, option and index) join it while
// their sequence numbers run on, and the first one without the continue bit closes it into one
// request. The client's other packets meanwhile are requests of their own; the route packet never
// joins a pool. A packet of the transfer out of step is dropped and leaves the pool to age out: every entity payload packet that reaches take() ages every pool by one, and a pool
// older than kPoolTimeToLive packets is forgotten. So pools together never hold more than
// kPoolTimeToLive + 1 packets.
class aServerRequests {
 public:
  static constexpr size_t kMaxJobsPerClient = 64;
  static constexpr size_t kMaxJobs = 4096;
  static constexpr int kPoolTimeToLive = 2000;

  enum class Taken {
    kQueued,     // a request joined the client's queue (a closed pool too)
    kPooled,     // the packet joined a pool, or opened one
    kBlocked,    // the route link-control packet (0xAF, one data byte): clients may not send it
    kMalformed,  // not a packet
    kOutOfStep,  // a transfer packet whose sequence number does not follow its pool's
    kOverLimit,  // the client's queue, or all queues together, are full
  };

  Taken take(const aServerBytes& identity, const uint8_t* frame, size_t size);
  // The next request in turn: false when none waits.
  bool next(aServerJob* job);
  // Whether a client other than that one has requests waiting.
  bool othersWaiting(const aServerBytes& client) const;
  // Requests waiting, in all queues and in the queue of one client.
  size_t waiting() const { return waiting_; }
  size_t waiting(const aServerBytes& client) const;
  // Packets held in open pools.
  size_t pooledPackets() const;
  // Forgets every waiting request and every pool.
  void clear();

 private:
  struct Client {
    aServerBytes identity;
    std::deque<aServerJob> jobs;
  };
  struct Pool {
    aServerBytes identity;
    std::vector<aServerBytes> frames;
    uint8_t lastSequence = 0;
    int timeToLive = kPoolTimeToLive;
  };

  Taken pool(const aServerBytes& identity, const uint8_t* frame, size_t size, const aPacket& packet, bool* handled);
  Taken enqueue(aServerJob job);

  std::deque<Client> turns_;  // clients with requests waiting; the front one is served next
  aServerBytes lastServed_;   // the client whose request next() gave last
  std::vector<Pool> pools_;
  size_t waiting_ = 0;
};

// Requests the device did not answer, remembered for a while (the sync thread's): a request with
// the same reply key is then awaited only briefly, so a client repeating a request that goes
// unanswered (a module address that does not exist, a command the device ignores) does not hold
// the device for a whole reply wait each time. An answer forgets the key. At most kCapacity keys;
// the oldest goes first.
class aServerSilentRequests {
 public:
  static constexpr size_t kCapacity = 64;
  static constexpr int64_t kRememberMs = 5000;

  void remember(const aServerReplyKey& key, int64_t nowMs);
  void forget(const aServerReplyKey& key);
  bool isSilent(const aServerReplyKey& key, int64_t nowMs) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    aServerReplyKey key;
    int64_t at = 0;
  };
  std::deque<Entry> entries_;  // oldest first
};
