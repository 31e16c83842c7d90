// The link-sharing server's handling of client frames (aServerRequests.h) over arbitrary sequences
// of frames from several clients, with the device's packets matched against the requests, checked
// against a model of the queues kept here: every request is served once, in turn, from its own
// client, within the limits, and a reply is only ever taken for the request it answers.
//
// Input: records of an operation byte, a client byte (one of 8 clients) and a length byte,
// followed by that many frame bytes (fewer at the end of the input).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devlib/common/aLink.h"
#include "devlib/common/aServerRequests.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr size_t kClients = 8;

bool isForceRoute(const uint8_t* frame, size_t size) {
  return size == 3 && frame[0] == aLINK_ROUTE_ADDRESS && frame[1] == 1;
}

void checkJob(const aServerJob& job) {
  FUZZ_CHECK(!job.frames.empty());
  for (const aServerBytes& frame : job.frames) {
    FUZZ_CHECK(aServer_FrameIsPacket(frame.data(), frame.size()));
    FUZZ_CHECK(!isForceRoute(frame.data(), frame.size()));
  }
  const aServerBytes& last = job.frames.back();
  FUZZ_CHECK(job.reply == aServer_ReplyKeyOf(aServer_PacketOf(last.data(), last.size())));
  // A pooled transfer: one module, command, option and index, its sequence numbers running on.
  for (size_t i = 1; i < job.frames.size(); ++i) {
    const aServerBytes& before = job.frames[i - 1];
    const aServerBytes& frame = job.frames[i];
    FUZZ_CHECK(frame.size() >= 6 && before.size() >= 6);
    FUZZ_CHECK(frame[0] == before[0] && std::memcmp(frame.data() + 2, before.data() + 2, 3) == 0);
    FUZZ_CHECK((frame.back() & 0x7F) == ((before.back() + 1) & 0x7F));
  }
}

// What a packet the reply matching takes must be.
void checkReply(const aServerReplyKey& key, const aPacket& packet) {
  if (!aServer_IsReplyTo(key, &packet)) return;
  switch (key.kind) {
    case aServerReplyKey::kNone:
      FUZZ_CHECK(false);
      break;
    case aServerReplyKey::kAddressQuery:
      FUZZ_CHECK(packet.dataSize == 0);
      break;
    case aServerReplyKey::kEntity:
      FUZZ_CHECK(packet.dataSize >= 3 && packet.data[1] == key.option && (packet.data[2] & 0x1F) == key.index);
      FUZZ_CHECK((packet.data[2] & 0x40) == 0);
      [[fallthrough]];
    case aServerReplyKey::kCommand:
      FUZZ_CHECK(packet.address == key.address && packet.dataSize >= 1 && packet.data[0] == key.command);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
  aServerRequests requests;
  aServerSilentRequests silent;
  std::array<size_t, kClients> queued{};  // the model: requests waiting per client
  aServerBytes lastServed;
  aServerReplyKey lastKey;
  aPacket lastReply{};
  int64_t clock = 0;
  size_t at = 0;
  while (at + 3 <= length) {
    const uint8_t operation = bytes[at];
    const size_t client = bytes[at + 1] % kClients;
    const size_t size = bytes[at + 2] < length - at - 3 ? bytes[at + 2] : length - at - 3;
    const uint8_t* frame = bytes + at + 3;
    at += 3 + size;
    const aServerBytes identity = {static_cast<uint8_t>('A' + client)};
    switch (operation % 6) {
      case 0:
      case 1: {
        const size_t before = requests.waiting();
        const aServerRequests::Taken taken = requests.take(identity, frame, size);
        FUZZ_CHECK((taken == aServerRequests::Taken::kMalformed) == !aServer_FrameIsPacket(frame, size));
        if (taken != aServerRequests::Taken::kMalformed) {
          FUZZ_CHECK((taken == aServerRequests::Taken::kBlocked) == isForceRoute(frame, size));
        }
        if (taken == aServerRequests::Taken::kQueued) ++queued[client];
        FUZZ_CHECK(requests.waiting() == before + (taken == aServerRequests::Taken::kQueued ? 1 : 0));
        break;
      }
      case 2: {
        const bool others = !lastServed.empty() && requests.othersWaiting(lastServed);
        const size_t before = requests.waiting();
        aServerJob job;
        const bool got = requests.next(&job);
        FUZZ_CHECK(got == (before > 0));
        if (!got) break;
        FUZZ_CHECK(job.identity.size() == 1 && job.identity[0] >= 'A' && job.identity[0] < 'A' + kClients);
        const size_t owner = job.identity[0] - 'A';
        FUZZ_CHECK(queued[owner] > 0);
        --queued[owner];
        // In turn: nobody is served twice in a row while another waits.
        if (others) FUZZ_CHECK(job.identity != lastServed);
        checkJob(job);
        lastServed = job.identity;
        lastKey = job.reply;
        break;
      }
      case 3: {
        // A packet from the device, against the request in hand.
        if (!aServer_FrameIsPacket(frame, size)) break;
        const aPacket packet = aServer_PacketOf(frame, size);
        checkReply(lastKey, packet);
        if (aServer_ContinuesReplyGroup(lastKey, &lastReply, &packet)) {
          FUZZ_CHECK(aServer_ReplyContinues(&lastReply) && aServer_IsReplyTo(lastKey, &packet));
        }
        lastReply = packet;
        break;
      }
      case 4:
        clock += size * 100;
        silent.remember(lastKey, clock);
        FUZZ_CHECK(silent.isSilent(lastKey, clock));
        FUZZ_CHECK(silent.size() <= aServerSilentRequests::kCapacity);
        break;
      default:
        if (size == 0) {
          requests.clear();
          queued.fill(0);
        } else {
          silent.forget(lastKey);
          FUZZ_CHECK(!silent.isSilent(lastKey, clock));
        }
        break;
    }
    // The limits, and the model.
    FUZZ_CHECK(requests.waiting() <= aServerRequests::kMaxJobs);
    FUZZ_CHECK(requests.pooledPackets() <= static_cast<size_t>(aServerRequests::kPoolTimeToLive) + 1);
    size_t total = 0;
    for (size_t c = 0; c < kClients; ++c) {
      const aServerBytes id = {static_cast<uint8_t>('A' + c)};
      FUZZ_CHECK(requests.waiting(id) == queued[c]);
      FUZZ_CHECK(queued[c] <= aServerRequests::kMaxJobsPerClient);
      total += queued[c];
    }
    FUZZ_CHECK(total == requests.waiting());
  }
  return 0;
}
