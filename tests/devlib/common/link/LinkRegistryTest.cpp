/*
 * Tests the link registry: how it numbers entries, finds them by number, by identifier, port and
 * type, and by client triple, counts their uses, and keeps each record alive until the last
 * reference goes. Lookups and extractions hand out counted entry references that must be given
 * back with sReleaseEntry, which the Entry wrapper does. Records come from kOps, whose release
 * callback logs each number in a mutex-guarded global set and flags a second release. Each test
 * draws its own identifiers, so entries left by other tests in the process don't match.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "devlib/common/aLinkRegistry.h"

namespace {

// Stands in for the link engine's record; the registry only carries the pointer.
struct TestRecord {
  uint32_t number;
  // Concurrent users bump this so that record memory is read and written while links are being
  // torn down.
  std::atomic<int> touches{0};
};

// These are process-wide totals; tests compare differences, not absolute values.
std::atomic<int> gCreated{0};
std::atomic<int> gReleased{0};
std::mutex gReleasedMutex;
std::set<uint32_t> gReleasedNumbers;  // guarded by gReleasedMutex

aLinkRecord* CreateRecord(uint32_t number) {
  ++gCreated;
  auto record = std::make_unique<TestRecord>();
  record->number = number;
  // Ownership passes to the registry as an opaque pointer until ReleaseRecord takes it back.
  return reinterpret_cast<aLinkRecord*>(record.release());
}

void ReleaseRecord(aLinkRecord* link) {
  std::unique_ptr<TestRecord> record(reinterpret_cast<TestRecord*>(link));
  std::lock_guard<std::mutex> lock(gReleasedMutex);
  // insert() returns false in .second when the number is already in the set, which means a second
  // release.
  EXPECT_TRUE(gReleasedNumbers.insert(record->number).second) << "released twice: " << record->number;
  ++gReleased;
}

bool WasReleased(uint32_t number) {
  std::lock_guard<std::mutex> lock(gReleasedMutex);
  return gReleasedNumbers.count(number) != 0;
}

// Makes record creation fail, so sCreate must return 0.
aLinkRecord* FailToCreate(uint32_t) {
  return nullptr;
}

const aLinkRecordOps kOps{CreateRecord, ReleaseRecord};

// Only entries made with kOps are read through this.
TestRecord* Record(const aLinkEntry* entry) {
  return reinterpret_cast<TestRecord*>(entry->link);
}

// Identifiers no other test uses, so the tests are independent of each other within one process.
uint32_t FreshIdentifier() {
  // Steps of 0x100 leave room for id + 1 and for the 40 consecutive identifiers of the concurrent
  // test.
  static std::atomic<uint32_t> next{0x5E000000};
  return next.fetch_add(0x100);
}

struct EntryDeleter {
  void operator()(aLinkEntry* entry) const { sReleaseEntry(&entry); }
};
using Entry = std::unique_ptr<aLinkEntry, EntryDeleter>;

// Removes a link made by a test, whatever its use count.
void Remove(uint32_t number) {
  // The extracted reference is given back when the temporary wrapper ends with this statement; a
  // null result is simply not released.
  Entry(sExtractEntry(number));
}

TEST(LinkRegistry, NumbersIncreaseAndAreNeverReused) {
  const uint32_t id = FreshIdentifier();
  const uint32_t first = sCreate(id, 0, USB, nullptr);
  const uint32_t second = sCreate(id + 1, 0, USB, nullptr);
  ASSERT_NE(first, 0u);
  ASSERT_GT(second, first);
  Remove(first);
  // A number freed by Remove is not handed out again: the new link gets a number larger than
  // second.
  const uint32_t third = sCreate(id, 0, USB, nullptr);
  EXPECT_GT(third, second);
  Remove(second);
  Remove(third);
}

TEST(LinkRegistry, CreateFillsTheEntryAndItsRecord) {
  const uint32_t id = FreshIdentifier();
  // sCreate2 also takes a client index; links made with sCreate get index 0, which the triple test
  // relies on.
  const uint32_t number = sCreate2(id, 8000, 3, VELNET, &kOps);
  ASSERT_NE(number, 0u);
  Entry entry(sLookupEntryByID(number));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->number, number);
  EXPECT_EQ(entry->identifier, id);
  EXPECT_EQ(entry->port, 8000u);
  EXPECT_EQ(entry->clientIndex, 3u);
  EXPECT_EQ(entry->type, VELNET);
  EXPECT_EQ(sGetUseCount(entry.get()), 0);
  EXPECT_EQ(sGetServer(entry.get()), nullptr);
  EXPECT_EQ(sGetPairedLink(entry.get()), 0u);
  ASSERT_NE(entry->link, nullptr);
  EXPECT_EQ(Record(entry.get())->number, number);
  Remove(number);

  // A record that cannot be made leaves no entry behind.
  const aLinkRecordOps failing{FailToCreate, ReleaseRecord};
  // A failing record callback makes sCreate return 0 and leaves nothing to look up.
  EXPECT_EQ(sCreate(id + 1, 0, USB, &failing), 0u);
  EXPECT_EQ(Entry(sLookupEntryByIdentifier(id + 1, 0, USB)), nullptr);
}

TEST(LinkRegistry, NewestEntryWinsAndExtractionKeepsTheOthers) {
  const uint32_t id = FreshIdentifier();
  const uint32_t older = sCreate(id, 0, USB, nullptr);
  const uint32_t between = sCreate(id + 1, 0, USB, nullptr);
  const uint32_t newer = sCreate(id, 0, USB, nullptr);
  // Two entries share identifier, port and type; the lookup returns the newer one.
  EXPECT_EQ(Entry(sLookupEntryByIdentifier(id, 0, USB))->number, newer);

  Entry extracted(sExtractEntry(newer));
  ASSERT_NE(extracted, nullptr);
  EXPECT_EQ(extracted->number, newer);
  EXPECT_EQ(Entry(sExtractEntry(newer)), nullptr);
  EXPECT_EQ(Entry(sLookupEntryByID(newer)), nullptr);
  // Extracting the newer entry makes the older one visible again and leaves the unrelated entry
  // listed.
  EXPECT_EQ(Entry(sLookupEntryByIdentifier(id, 0, USB))->number, older);
  EXPECT_EQ(Entry(sLookupEntryByID(between))->number, between);
  EXPECT_EQ(Entry(sLookupEntryByID(0)), nullptr);
  Remove(older);
  Remove(between);
}

TEST(LinkRegistry, LinksAreSharedOnlyWithinOneTransport) {
  // A device serial number whose value equals an IPv4 address in network order, and a serial
  // port device with the same number.
  const uint32_t value = FreshIdentifier();
  const uint32_t usb = sCreate(value, 0, USB, nullptr);
  const uint32_t tcp = sCreate(value, 5000, TCPIP, nullptr);
  const uint32_t caller = sCreate(value, 0, INVALID, nullptr);

  struct Case {
    uint32_t port;
    linkType type;
    uint32_t expected;  // 0: none
  };
  // A hit needs identifier, port and type all equal; the INVALID case shows that even an INVALID
  // entry with matching fields is not found.
  const Case cases[] = {
      {0, USB, usb},  {5000, TCPIP, tcp}, {0, TCPIP, 0},   {5001, TCPIP, 0},
      {0, SERIAL, 0}, {5000, VELNET, 0},  {0, INVALID, 0}, {5000, USB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " port " << c.port);
    Entry found(sLookupEntryByIdentifier(value, c.port, c.type));
    EXPECT_EQ(found ? found->number : 0u, c.expected);
  }
  EXPECT_EQ(Entry(sLookupEntryByIdentifier(value + 1, 0, USB)), nullptr);
  Remove(usb);
  Remove(tcp);
  Remove(caller);
}

TEST(LinkRegistry, TridentFindsClientLinksOnly) {
  const uint32_t address = FreshIdentifier();
  const uint32_t tcp = sCreate(address, 7000, TCPIP, nullptr);  // client index 0 as well
  // The TCPIP entry matches address, port and index 0 but is not a VELNET client, so the triple
  // lookup skips it.
  EXPECT_EQ(Entry(sLookupEntryByTrident(address, 7000, 0)), nullptr);
  const uint32_t client0 = sCreate2(address, 7000, 0, VELNET, nullptr);
  const uint32_t client1 = sCreate2(address, 7000, 1, VELNET, nullptr);
  EXPECT_EQ(Entry(sLookupEntryByTrident(address, 7000, 0))->number, client0);
  EXPECT_EQ(Entry(sLookupEntryByTrident(address, 7000, 1))->number, client1);
  EXPECT_EQ(Entry(sLookupEntryByTrident(address, 7000, 2)), nullptr);
  EXPECT_EQ(Entry(sLookupEntryByTrident(address, 7001, 1)), nullptr);
  Remove(tcp);
  Remove(client0);
  Remove(client1);
}

TEST(LinkRegistry, UseCounts) {
  const uint32_t number = sCreate(FreshIdentifier(), 0, SERIAL, nullptr);
  Entry entry(sLookupEntryByID(number));
  ASSERT_NE(entry, nullptr);
  // The 99 is overwritten, which shows the new count is reported back; counts may go negative.
  int16_t count = 99;
  EXPECT_EQ(sChangeUseCount(entry.get(), -1, &count), aErrNone);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(sChangeUseCount(entry.get(), 3, &count), aErrNone);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(sChangeUseCount(entry.get(), INT16_MAX - 2, &count), aErrNone);
  EXPECT_EQ(count, INT16_MAX);
  // The count is 16-bit and wraps: INT16_MAX + 1 becomes INT16_MIN.
  EXPECT_EQ(sChangeUseCount(entry.get(), 1, nullptr), aErrNone);
  EXPECT_EQ(sGetUseCount(entry.get()), INT16_MIN);
  EXPECT_EQ(sChangeUseCount(nullptr, 1, &count), aErrParam);

  // Dropping uses: the last one unlists the entry in the same step.
  EXPECT_EQ(sChangeUseCount(entry.get(), static_cast<int16_t>(2 - INT16_MIN), &count), aErrNone);
  // 2 - INT16_MIN is 32770, which as int16_t is -32766; -32768 - 32766 wraps to 2, leaving two
  // uses to drop.
  EXPECT_EQ(count, 2);
  // A non-null start value shows that sDropUse writes null while uses remain.
  aLinkEntry* extracted = reinterpret_cast<aLinkEntry*>(1);
  EXPECT_EQ(sDropUse(number, &extracted), aErrNone);
  EXPECT_EQ(extracted, nullptr);
  EXPECT_EQ(sGetUseCount(entry.get()), 1);
  // The drop from 1 to 0 unlists the entry and hands its reference to the caller.
  EXPECT_EQ(sDropUse(number, &extracted), aErrNone);
  ASSERT_NE(extracted, nullptr);
  Entry last(extracted);
  EXPECT_EQ(last->number, number);
  EXPECT_EQ(Entry(sLookupEntryByID(number)), nullptr);
  // Once the entry is unlisted its number is unknown, and a null output pointer is refused.
  EXPECT_EQ(sDropUse(number, &extracted), aErrNotFound);
  EXPECT_EQ(sDropUse(number, nullptr), aErrParam);

  // A link being torn down cannot gain a user through an old lookup.
  EXPECT_EQ(sChangeUseCount(entry.get(), 1, &count), aErrNotFound);
  EXPECT_EQ(sGetUseCount(entry.get()), 0);
}

TEST(LinkRegistry, ServerAndPairedLink) {
  const uint32_t number = sCreate(FreshIdentifier(), 0, USB, nullptr);
  Entry entry(sLookupEntryByID(number));
  auto* server = reinterpret_cast<aServer*>(0x1000);
  // The server pointer is an arbitrary address that this test only stores and compares.
  EXPECT_EQ(sSetServer(entry.get(), server), aErrNone);
  EXPECT_EQ(sSetPairedLink(entry.get(), 77), aErrNone);
  EXPECT_EQ(sGetServer(Entry(sLookupEntryByID(number)).get()), server);
  EXPECT_EQ(sGetPairedLink(Entry(sLookupEntryByID(number)).get()), 77u);

  // A zeroed entry lacks the registry's magic value, so setters, getters and use-count changes
  // refuse it; sReleaseEntry refuses it too but still clears the handle.
  aLinkEntry forged{};
  EXPECT_EQ(sSetServer(&forged, server), aErrParam);
  EXPECT_EQ(sSetPairedLink(nullptr, 1), aErrParam);
  EXPECT_EQ(sGetServer(&forged), nullptr);
  EXPECT_EQ(sChangeUseCount(&forged, 1, nullptr), aErrParam);
  aLinkEntry* handle = &forged;
  EXPECT_EQ(sReleaseEntry(&handle), aErrParam);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(sReleaseEntry(nullptr), aErrParam);
  Remove(number);
}

TEST(LinkRegistry, RecordLivesUntilTheLastReference) {
  const uint32_t number = sCreate(FreshIdentifier(), 0, USB, &kOps);
  Entry entry(sLookupEntryByID(number));
  ASSERT_NE(entry, nullptr);
  // Gives the entry one use, so the single drop below extracts it.
  sChangeUseCount(entry.get(), 1, nullptr);
  aLinkEntry* extracted = nullptr;
  ASSERT_EQ(sDropUse(number, &extracted), aErrNone);
  ASSERT_NE(extracted, nullptr);
  EXPECT_EQ(sReleaseEntry(&extracted), aErrNone);
  EXPECT_EQ(extracted, nullptr);
  // Still held by the lookup: record and entry remain readable.
  EXPECT_FALSE(WasReleased(number));
  EXPECT_EQ(Record(entry.get())->number, number);
  EXPECT_EQ(entry->magic, aLINKENTRY_MAGIC);
  entry.reset();
  EXPECT_TRUE(WasReleased(number));
}

TEST(LinkRegistry, ConcurrentCreationLookupAndTeardown) {
  constexpr int kLinks = 40;
  constexpr int kCreators = 2;
  const uint32_t base = FreshIdentifier();
  const int releasedBefore = gReleased.load();

  // Numbers drawn concurrently are distinct.
  std::vector<uint32_t> numbers[kCreators];
  std::vector<std::thread> creators;
  for (int c = 0; c < kCreators; ++c) {
    creators.emplace_back([&, c] {
      // Creators take alternate indices, so together they cover base to base + 39, each exactly
      // once.
      for (int i = c; i < kLinks; i += kCreators) {
        const uint32_t number = sCreate(base + static_cast<uint32_t>(i), 0, USB, &kOps);
        EXPECT_NE(number, 0u);
        Entry entry(sLookupEntryByID(number));
        // Each link starts with one use, which the teardown loop below drops.
        sChangeUseCount(entry.get(), 1, nullptr);
        numbers[c].push_back(number);
      }
    });
  }
  for (std::thread& t : creators) t.join();
  std::set<uint32_t> all;
  for (const auto& list : numbers) all.insert(list.begin(), list.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kLinks));

  // Users look links up, share them and work with their records while the links are torn down.
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int u = 0; u < 3; ++u) {
    users.emplace_back([&, u] {
      uint32_t i = static_cast<uint32_t>(u);
      while (!stop.load()) {
        // 7 and 40 share no factor, so the index cycles through all 40 links.
        i = (i + 7) % kLinks;
        // User 0 looks links up by identifier, the others by number counted from the smallest
        // number drawn.
        Entry entry(u == 0 ? sLookupEntryByIdentifier(base + i, 0, USB) : sLookupEntryByID(*all.begin() + i));
        if (!entry) continue;
        Record(entry.get())->touches++;
        // A user that gains a use drops it again; if the main loop's drop came first, this drop
        // reaches zero and the user tears the link down.
        if (sChangeUseCount(entry.get(), 1, nullptr) == aErrNone) {
          aLinkEntry* extracted = nullptr;
          sDropUse(entry->number, &extracted);
          Entry teardown(extracted);
        }
      }
    });
  }
  for (uint32_t number : all) {
    // Retries while a user holds an extra use; the loop ends when this drop extracts the entry or
    // a user's drop already did.
    for (;;) {
      aLinkEntry* extracted = nullptr;
      if (sDropUse(number, &extracted) != aErrNone) break;  // a user finished it off
      if (extracted != nullptr) {
        Record(extracted)->touches++;
        sReleaseEntry(&extracted);
        break;
      }
    }
  }
  stop = true;
  for (std::thread& t : users) t.join();

  // Every link's record was released exactly once, whichever thread ended it.
  EXPECT_EQ(gReleased.load() - releasedBefore, kLinks);
  for (uint32_t number : all) EXPECT_TRUE(WasReleased(number)) << number;
}

}  // namespace
