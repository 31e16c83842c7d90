// The link-sharing server's request handling without sockets: reply matching, byte-transfer pools,
// per-client queues served in turn, their limits, and the memory of unanswered requests.
#include "devlib/common/aServerRequests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = aServerBytes;
using Taken = aServerRequests::Taken;

// Every request frame below is laid out as module address, data size, then that many data bytes;
// this address is the one the replies must carry back.
constexpr uint8_t kModule = 6;

// One byte is enough for a client identity here; the server keeps its queues apart by these
// identity bytes and hands them back in each job.
Bytes Id(char c) {
  return Bytes{static_cast<uint8_t>(c)};
}

// Parses the frame into a packet and derives the key that later device packets are matched
// against, the same way the server does for a taken request.
aServerReplyKey KeyOf(const Bytes& frame) {
  const aPacket packet = aServer_PacketOf(frame.data(), frame.size());
  return aServer_ReplyKeyOf(packet);
}

// True when the reply packet answers the request's key; the request is only ever reduced to its
// key, never kept whole.
bool Answers(const Bytes& request, const Bytes& reply) {
  const aPacket packet = aServer_PacketOf(reply.data(), reply.size());
  return aServer_IsReplyTo(KeyOf(request), &packet);
}

// Hands one frame to the server's request handling as coming from that client; the Taken value
// says whether it was queued, pooled, blocked, refused or dropped.
Taken Take(aServerRequests& requests, char client, const Bytes& frame) {
  return requests.take(Id(client), frame.data(), frame.size());
}

// A byte-payload packet of the name (system option 32): a set, 24 bytes of payload when full.
Bytes NamePacket(uint8_t sequence, bool more, size_t payload = 24) {
  // Data size is the payload plus four: command 3, the option byte, the index byte and the closing
  // sequence byte. A full packet thus has data size 28 and is 30 bytes long; five bytes of payload
  // give data size 9.
  Bytes p = {kModule, static_cast<uint8_t>(payload + 4), 3, 0xA0, 0x20};
  p.insert(p.end(), payload, 'n');
  // The low bits carry the sequence number and 0x80 marks that more packets follow.
  p.push_back(static_cast<uint8_t>(sequence | (more ? 0x80 : 0)));
  return p;
}

// The cases show that a reply must match module, command, option and index: a get sent with option
// byte 0x48 is answered by 0x08, not by the byte as sent, and an error flag 0x80 in the index byte
// still answers while the stream flag 0x40 does not.
TEST(ServerReplyKey, RepliesAreToldByAddressCommandOptionAndIndex) {
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
    bool answers;
  };
  const Bytes getModel = {kModule, 3, 3, 0x48, 0x20};
  const Bytes setName = NamePacket(0, false, 5);
  const Case cases[] = {
      {"get answered with the plain option", getModel, {kModule, 4, 3, 0x08, 0x00, 4}, true},
      {"get answered with an error", getModel, {kModule, 4, 3, 0x08, 0x80, 29}, true},
      {"get: another option", getModel, {kModule, 4, 3, 0x09, 0x00, 4}, false},
      {"get: another index", getModel, {kModule, 4, 3, 0x08, 0x01, 4}, false},
      {"get: another module", getModel, {8, 4, 3, 0x08, 0x00, 4}, false},
      {"get: another command", getModel, {kModule, 4, 4, 0x08, 0x00, 4}, false},
      {"get: a stream packet of the option", getModel, {kModule, 7, 3, 0x08, 0x40, 0, 0, 0, 4}, false},
      {"get: the option byte as sent", getModel, {kModule, 4, 3, 0x48, 0x00, 4}, false},
      {"set answered with option + 0xC0", setName, {kModule, 3, 3, 0xE0, 0x00}, true},
      {"set answered with an error", setName, {kModule, 4, 3, 0xE0, 0x80, 15}, true},
      {"set: a get reply of the option", setName, {kModule, 4, 3, 0x20, 0x00, 4}, false},
      {"echo answered by an echo", {kModule, 2, 23, 1}, {kModule, 2, 23, 9}, true},
      {"echo: another module's echo", {kModule, 2, 23, 1}, {8, 2, 23, 1}, false},
      {"echo: an entity reply", {kModule, 2, 23, 1}, {kModule, 4, 3, 0x08, 0x00, 4}, false},
      {"module information", {kModule, 2, 0x49, 0xFF}, {kModule, 6, 0x49, 0xFF, 0, 0, 4, 0xD2}, true},
      {"address question answered by a module", {0xAD, 0}, {kModule, 0}, true},
      {"address question: a packet with data", {0xAD, 0}, {kModule, 1, 0}, false},
      {"route packets are not answered", {0xAF, 2, 1, 0}, {0xAF, 2, 1, 0}, false},
      {"a transfer packet with more to come is not answered", NamePacket(0, true), {kModule, 3, 3, 0xE0, 0}, false},
  };
  // The case name goes with each failure, so one bad case doesn't hide the others.
  for (const Case& c : cases) {
    EXPECT_EQ(Answers(c.request, c.reply), c.answers) << c.name;
  }
}

// A get can be answered by several packets in a row; each one after the first must carry the next
// sequence number, and only a packet with 0x80 set lets another follow.
TEST(ServerReplyKey, AReplyGroupRunsOnInSequence) {
  const Bytes get = {kModule, 3, 3, 0x60, 0x20};
  const aServerReplyKey key = KeyOf(get);
  auto packet = [](uint8_t sequence, bool more) {
    Bytes p = {kModule, 28, 3, 0x20, 0x00};
    p.insert(p.end(), 24, 'x');
    p.push_back(static_cast<uint8_t>(sequence | (more ? 0x80 : 0)));
    return aServer_PacketOf(p.data(), p.size());
  };
  const aPacket first = packet(0, true), second = packet(1, true), skipped = packet(2, false);
  EXPECT_TRUE(aServer_IsReplyTo(key, &first));
  EXPECT_TRUE(aServer_ReplyContinues(&first));
  EXPECT_TRUE(aServer_ContinuesReplyGroup(key, &first, &second));
  // Sequence 2 straight after 0 skips a packet, so it isn't taken as part of the group.
  EXPECT_FALSE(aServer_ContinuesReplyGroup(key, &first, &skipped));
  // The skipped packet has no more-to-come bit, so nothing can follow it, not even sequence 0.
  EXPECT_FALSE(aServer_ContinuesReplyGroup(key, &skipped, &first));  // the group ended
}

// Ten of a's requests are already queued when b and c ask; turns go client by client, so b and c
// wait behind only one of a's, not all ten.
TEST(ServerRequests, QueuesAreServedInTurn) {
  aServerRequests requests;
  // a floods before b and c ask once each.
  for (uint8_t n = 0; n < 10; ++n) ASSERT_EQ(Take(requests, 'a', {kModule, 2, 23, n}), Taken::kQueued);
  ASSERT_EQ(Take(requests, 'b', {kModule, 2, 23, 100}), Taken::kQueued);
  ASSERT_EQ(Take(requests, 'c', {kModule, 2, 23, 200}), Taken::kQueued);
  EXPECT_EQ(requests.waiting(), 12u);
  EXPECT_EQ(requests.waiting(Id('a')), 10u);
  std::string order;
  aServerJob job;
  while (requests.next(&job)) {
    order.push_back(static_cast<char>(job.identity[0]));
    ASSERT_EQ(job.frames.size(), 1u);
    // An echo request gets a command key, matched by command rather than by entity option.
    EXPECT_EQ(job.reply.kind, aServerReplyKey::kCommand);
  }
  EXPECT_EQ(order, "abcaaaaaaaaa");
  EXPECT_EQ(requests.waiting(), 0u);
}

// The expected order is a, b, a, c: the newcomer c is served after a, who was waiting, but would
// go ahead of b, served last, had b still asked.
TEST(ServerRequests, ANewcomerGoesBeforeTheClientServedLast) {
  aServerRequests requests;
  for (uint8_t n = 0; n < 5; ++n) Take(requests, 'a', {kModule, 2, 23, n});
  aServerJob job;
  ASSERT_TRUE(requests.next(&job));  // a's first is in the device's hands
  Take(requests, 'b', {kModule, 2, 23, 100});
  ASSERT_TRUE(requests.next(&job));
  EXPECT_EQ(job.identity, Id('b'));
  Take(requests, 'c', {kModule, 2, 23, 200});  // a waits, b was served last and has nothing
  ASSERT_TRUE(requests.next(&job));
  EXPECT_EQ(job.identity, Id('a'));
  ASSERT_TRUE(requests.next(&job));
  EXPECT_EQ(job.identity, Id('c'));
}

// The job for a's first request has already been handed out, so only a's own second request is
// left waiting, and that doesn't count for a.
TEST(ServerRequests, OthersWaitingSeesOnlyOtherClients) {
  aServerRequests requests;
  Take(requests, 'a', {kModule, 2, 23, 1});
  Take(requests, 'a', {kModule, 2, 23, 2});
  aServerJob job;
  ASSERT_TRUE(requests.next(&job));
  EXPECT_FALSE(requests.othersWaiting(Id('a')));  // only a's own next request
  Take(requests, 'b', {kModule, 2, 23, 3});
  EXPECT_TRUE(requests.othersWaiting(Id('a')));
  EXPECT_TRUE(requests.othersWaiting(Id('b')));
}

// A client over its own limit is refused with kOverLimit while other clients are still queued;
// handing one job out frees one place again.
TEST(ServerRequests, LimitsPerClientAndInAll) {
  aServerRequests requests;
  for (size_t i = 0; i < aServerRequests::kMaxJobsPerClient; ++i) {
    ASSERT_EQ(Take(requests, 'a', {kModule, 1, 23}), Taken::kQueued);
  }
  EXPECT_EQ(Take(requests, 'a', {kModule, 1, 23}), Taken::kOverLimit);
  EXPECT_EQ(Take(requests, 'b', {kModule, 1, 23}), Taken::kQueued);
  aServerJob job;
  ASSERT_TRUE(requests.next(&job));  // a's first: a has room again
  EXPECT_EQ(Take(requests, 'a', {kModule, 1, 23}), Taken::kQueued);

  aServerRequests all;
  size_t queued = 0;
  for (int client = 0; queued < aServerRequests::kMaxJobs; ++client) {
    // Two-byte identities keep every client distinct even when filling the overall limit takes
    // more than 256 clients.
    const Bytes id = {static_cast<uint8_t>(client >> 8), static_cast<uint8_t>(client)};
    for (size_t i = 0; i < aServerRequests::kMaxJobsPerClient && queued < aServerRequests::kMaxJobs; ++i, ++queued) {
      const Bytes frame = {kModule, 1, 23};
      ASSERT_EQ(all.take(id, frame.data(), frame.size()), Taken::kQueued);
    }
  }
  // z has nothing queued, yet it's refused because the total is full.
  EXPECT_EQ(Take(all, 'z', {kModule, 1, 23}), Taken::kOverLimit);
  EXPECT_EQ(all.waiting(), aServerRequests::kMaxJobs);
}

TEST(ServerRequests, FramesThatAreNotRequests) {
  aServerRequests requests;
  EXPECT_EQ(Take(requests, 'a', {kModule}), Taken::kMalformed);
  EXPECT_EQ(Take(requests, 'a', {kModule, 3, 23}), Taken::kMalformed);
  // Its length does match its data size of 29, so it's the size itself that is refused.
  EXPECT_EQ(Take(requests, 'a', Bytes(31, 0x1D)), Taken::kMalformed);
  // This route packet is blocked outright and never queued, while the two-byte route packet below
  // does go to the device, with a reply key of kNone.
  EXPECT_EQ(Take(requests, 'a', {0xAF, 1, 1}), Taken::kBlocked);
  EXPECT_EQ(requests.waiting(), 0u);
  // Other route packets go to the device, answered by nothing.
  EXPECT_EQ(Take(requests, 'a', {0xAF, 2, 1, 0}), Taken::kQueued);
  aServerJob job;
  ASSERT_TRUE(requests.next(&job));
  EXPECT_EQ(job.reply.kind, aServerReplyKey::kNone);
}

// Transfer packets with more to come wait in a pool; only the last packet queues the whole
// transfer, so it is served after the writer's get that arrived in between, and as one job of
// three frames.
TEST(ServerRequests, ByteTransfersArePooledIntoOneRequest) {
  aServerRequests requests;
  EXPECT_EQ(Take(requests, 'w', NamePacket(0, true)), Taken::kPooled);
  EXPECT_EQ(Take(requests, 'o', {kModule, 1, 23}), Taken::kQueued);
  // The writer's other requests meanwhile are its own, and the route packet never rides along.
  EXPECT_EQ(Take(requests, 'w', {kModule, 3, 3, 0x48, 0x20}), Taken::kQueued);
  EXPECT_EQ(Take(requests, 'w', {0xAF, 1, 1}), Taken::kBlocked);
  EXPECT_EQ(Take(requests, 'w', NamePacket(1, true)), Taken::kPooled);
  EXPECT_EQ(requests.pooledPackets(), 2u);
  EXPECT_EQ(Take(requests, 'w', NamePacket(2, false, 5)), Taken::kQueued);
  EXPECT_EQ(requests.pooledPackets(), 0u);
  aServerJob job;
  ASSERT_TRUE(requests.next(&job));
  EXPECT_EQ(job.identity, Id('o'));
  ASSERT_TRUE(requests.next(&job));
  EXPECT_EQ(job.identity, Id('w'));
  EXPECT_EQ(job.frames, std::vector<Bytes>{Bytes({kModule, 3, 3, 0x48, 0x20})});
  ASSERT_TRUE(requests.next(&job));
  EXPECT_EQ(job.identity, Id('w'));
  ASSERT_EQ(job.frames.size(), 3u);
  EXPECT_EQ(job.frames[2], NamePacket(2, false, 5));
  EXPECT_EQ(job.reply.kind, aServerReplyKey::kEntity);
  // Its key expects the set's reply option 0xE0, the same one the key tests accept for a set.
  EXPECT_EQ(job.reply.option, 0xE0);

  // Out of step: dropped, and the pool ages out after kPoolTimeToLive entity packets.
  EXPECT_EQ(Take(requests, 'w', NamePacket(0, true)), Taken::kPooled);
  // Sequence 5 right after 0 is out of step and dropped, but the pool keeps the packet it already
  // holds.
  EXPECT_EQ(Take(requests, 'w', NamePacket(5, true)), Taken::kOutOfStep);
  // Each get from g counts toward the pool's age; next() takes g's get out again, so g holds at
  // most one waiting request.
  for (int i = 0; i < aServerRequests::kPoolTimeToLive; ++i) {
    EXPECT_EQ(requests.pooledPackets(), 1u);
    Take(requests, 'g', {kModule, 3, 3, 0x48, 0x20});
    requests.next(&job);
  }
  // One get more than the loop's checks allowed, and the pool is gone.
  Take(requests, 'g', {kModule, 3, 3, 0x48, 0x20});
  EXPECT_EQ(requests.pooledPackets(), 0u);

  // A packet with more to come outside a pool goes out alone and is answered by nothing.
  EXPECT_EQ(Take(requests, 's', NamePacket(3, true)), Taken::kQueued);
  while (requests.next(&job)) {
    if (job.identity == Id('s')) {
      EXPECT_EQ(job.reply.kind, aServerReplyKey::kNone);
    }
  }
}

// clear() drops the queued jobs and the open pools alike.
TEST(ServerRequests, ClearForgetsEverything) {
  aServerRequests requests;
  Take(requests, 'a', {kModule, 1, 23});
  Take(requests, 'w', NamePacket(0, true));
  requests.clear();
  aServerJob job;
  EXPECT_FALSE(requests.next(&job));
  EXPECT_EQ(requests.waiting(), 0u);
  EXPECT_EQ(requests.pooledPackets(), 0u);
}

// Times are plain milliseconds given by the caller, so the test steps through them without a
// clock.
TEST(ServerSilentRequests, RememberedForAWhileAndForgottenByAnAnswer) {
  aServerSilentRequests silent;
  const aServerReplyKey absent = KeyOf({0x22, 2, 23, 1});
  const aServerReplyKey echo = KeyOf({kModule, 2, 23, 1});
  silent.remember(absent, 1000);
  EXPECT_TRUE(silent.isSilent(absent, 1000));
  EXPECT_TRUE(silent.isSilent(absent, 1000 + aServerSilentRequests::kRememberMs - 1));
  // A remembered key holds for exactly kRememberMs: still silent at 1000 + kRememberMs - 1, no
  // longer at 1000 + kRememberMs.
  EXPECT_FALSE(silent.isSilent(absent, 1000 + aServerSilentRequests::kRememberMs));
  EXPECT_FALSE(silent.isSilent(echo, 1000));
  // Remembering it again starts the time anew from 7000 instead of adding a second entry, so 8000
  // still falls within it.
  silent.remember(absent, 7000);  // again: remembered from then on, once
  EXPECT_EQ(silent.size(), 1u);
  EXPECT_TRUE(silent.isSilent(absent, 8000));
  silent.forget(absent);
  EXPECT_FALSE(silent.isSilent(absent, 8000));
  // Bounded: the oldest goes first.
  for (int address = 0; address <= static_cast<int>(aServerSilentRequests::kCapacity); ++address) {
    // Each address is different, so this adds kCapacity + 1 distinct keys; the first, address 2,
    // has to go to make room for the last.
    silent.remember(KeyOf({static_cast<uint8_t>(2 * address + 2), 1, 23}), 9000);
  }
  EXPECT_EQ(silent.size(), aServerSilentRequests::kCapacity);
  EXPECT_FALSE(silent.isSilent(KeyOf({2, 1, 23}), 9000));
  EXPECT_TRUE(silent.isSilent(KeyOf({4, 1, 23}), 9000));
}

}  // namespace
