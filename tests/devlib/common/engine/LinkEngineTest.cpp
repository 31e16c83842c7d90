// The link engine against the virtual device core in this process, over a stream that shows every
// write the link makes and lets the test slip bytes in front of the device's answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "devlib/common/aLink.h"
#include "devlib/common/aPacketFifo.h"
#include "tests/devlib/common/engine/DeviceStream.h"
#include "tests/devlib/common/engine/LinkThreads.h"

namespace enginetest {
namespace {

using std::chrono::milliseconds;

const std::vector<uint8_t> kSyncRequest = {0xAD, 0x00};
const std::vector<uint8_t> kRouteOn = {0xAF, 0x01, 0x01};
const std::vector<uint8_t> kRouteOff = {0xAF, 0x01, 0x00};
const std::vector<uint8_t> kModelQuery = {0x06, 0x03, 0x03, 0x48, 0x20};

template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

struct PacketDeleter {
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

PacketPtr MakePacket(uint8_t address, std::vector<uint8_t> data) {
  return PacketPtr(aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data()));
}

std::vector<uint8_t> WireOf(const aPacket* packet) {
  return Wire(packet->address, std::vector<uint8_t>(packet->data, packet->data + packet->dataSize));
}

uint8_t AddressIs(const aPacket* packet, const void* reference) {
  return packet->address == *static_cast<const uint8_t*>(reference) ? 1 : 0;
}

uint8_t IsModelAnswer(const aPacket* packet, const void*) {
  return packet->dataSize == 4 && packet->data[0] == 3 ? 1 : 0;
}

class LinkEngine : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    if (number_ != 0) {
      EXPECT_EQ(aLink_Destroy(&number_), aErrNone);
    }
  }
  void Open(vdev::DeviceConfig config = {}) {
    device_ = std::make_unique<DeviceStream>(config);
    number_ = aLink_Create(device_->MakeStream());
    ASSERT_NE(number_, 0u);
  }
  // Destroys the current link and opens a new one over a device with this configuration.
  void Reopen(vdev::DeviceConfig config) {
    ASSERT_EQ(aLink_Destroy(&number_), aErrNone);
    Open(config);
  }
  size_t SyncRequestsWritten() const { return Count(device_->Written(), kSyncRequest); }
  // Puts a marker packet and waits until it went out: everything queued before it went out too.
  void FlushWrites() {
    static uint8_t marker = 0x10;
    const std::vector<uint8_t> wire = Wire(0x0E, {++marker, 0x5A, 0xA5});
    PacketPtr packet = MakePacket(0x0E, {marker, 0x5A, 0xA5});
    ASSERT_EQ(aLink_PutPacket(number_, packet.get()), aErrNone);
    ASSERT_TRUE(device_->WaitWritten([&](const std::vector<uint8_t>& all) { return Count(all, wire) > 0; }));
  }

  std::unique_ptr<DeviceStream> device_;
  uint32_t number_ = 0;
};

TEST_F(LinkEngine, StartsRunningSendsRouteAndStopsWithRouteOff) {
  EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusRunning);
  ASSERT_TRUE(device_->WaitWritten([](const auto& all) { return Count(all, kRouteOn) == 1; }));

  // Starting a running link changes nothing.
  EXPECT_EQ(aLink_Start(number_), aErrNone);
  FlushWrites();
  EXPECT_EQ(Count(device_->Written(), kRouteOn), 1u);

  aLinkEntry* entry = sLookupEntryByID(number_);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(aLink_Stop(entry->link), aErrNone);
  EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusStopped);
  std::vector<uint8_t> written = device_->Written();
  ASSERT_GE(written.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(written.end() - 3, written.end()), kRouteOff);
  EXPECT_EQ(aLink_Stop(entry->link), aErrNone);  // stopping a stopped link
  EXPECT_EQ(device_->device().RouteValue(), 0);

  // A stopped link starts again and says so to the device.
  EXPECT_EQ(aLink_Start(number_), aErrNone);
  EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusRunning);
  ASSERT_TRUE(device_->WaitWritten([](const auto& all) { return Count(all, kRouteOn) == 2; }));
  sReleaseEntry(&entry);

  // The last destroy stops the link (route off last), deletes the stream and forgets the number.
  const uint32_t old = number_;
  ASSERT_EQ(aLink_Destroy(&number_), aErrNone);
  EXPECT_EQ(number_, 0u);
  EXPECT_TRUE(device_->Deleted());
  written = device_->Written();
  EXPECT_EQ(std::vector<uint8_t>(written.end() - 3, written.end()), kRouteOff);
  EXPECT_EQ(aLink_GetStatus(old), aLinkStatusInvalidStream);
  EXPECT_EQ(sLookupEntryByID(old), nullptr);
}

TEST_F(LinkEngine, SyncCompletesOnTheDeviceAnswerAndDiscardsTheSurplus) {
  // Each sync queues six requests and completes on the first two answers; the requests not written
  // by then are dropped, and the answers to those that were written are awaited and discarded. So
  // every sync returns with nothing left over: the next packet received is the answer to the next
  // question, however many syncs came before.
  constexpr uint64_t kSyncs = 30;
  for (uint64_t i = 0; i < kSyncs; ++i) {
    SCOPED_TRACE(testing::Message() << "sync " << i);
    ASSERT_EQ(aLink_Sync(number_), aErrNone);
    EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusRunning);
    PacketPtr left(aLink_GetPacket(number_));
    ASSERT_EQ(left, nullptr);
    uint8_t model = 0;
    ASSERT_EQ(_aLink_GetModel(number_, 6, &model), aErrNone);
    EXPECT_EQ(model, 4);
  }
  const vdev::VirtualDevice::Stats stats = device_->device().GetStats();
  EXPECT_GE(stats.syncRequests, 2 * kSyncs);
  EXPECT_EQ(SyncRequestsWritten(), stats.syncRequests);
  // The device answered every request it heard, and every query.
  EXPECT_EQ(stats.packetsOut, stats.syncRequests + kSyncs);
}

TEST_F(LinkEngine, SyncWithoutAnswerReportsNotReady) {
  device_->SetMuted(true);
  EXPECT_EQ(aLink_Sync(number_), aErrNotReady);
  EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusSyncing);
  // Answers that come later complete it.
  device_->SetMuted(false);
  EXPECT_TRUE(WaitFor([&] { return aLink_GetStatus(number_) == aLinkStatusRunning; }));
}

TEST_F(LinkEngine, BadByteWhereAnAddressIsDueStartsASynchronisation) {
  // 0x00, odd addresses (the link-control codes included) and a data size above 28.
  const std::vector<std::vector<uint8_t>> cases = {{0x00}, {0x03}, {0xAD}, {0xAF}, {0x04, 0x1D}};
  for (const auto& bad : cases) {
    SCOPED_TRACE(testing::Message() << "first bad byte 0x" << std::hex << int(bad[0]));
    device_->SetMuted(true);
    const size_t before = SyncRequestsWritten();
    device_->Inject(bad);
    ASSERT_TRUE(device_->WaitInjectedRead());
    EXPECT_TRUE(WaitFor([&] { return aLink_GetStatus(number_) == aLinkStatusSyncing; }));
    ASSERT_TRUE(device_->WaitWritten([&](const auto& all) { return Count(all, kSyncRequest) >= before + 6; }));
    EXPECT_EQ((SyncRequestsWritten() - before) % 6, 0u);
    // The device's answers bring it back, and packets flow again.
    device_->SetMuted(false);
    ASSERT_TRUE(WaitFor([&] { return aLink_GetStatus(number_) == aLinkStatusRunning; }));
    PacketPtr query = MakePacket(0x06, {0x03, 0x48, 0x20});
    ASSERT_EQ(aLink_PutPacket(number_, query.get()), aErrNone);
    PacketPtr answer(aLink_AwaitFirst(number_, IsModelAnswer, nullptr, 5000));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->data[3], 4);
  }
}

TEST_F(LinkEngine, SyncMachineNeedsTwoEqualAnswersInARow) {
  device_->SetMuted(true);
  device_->Inject({0x00});
  ASSERT_TRUE(WaitFor([&] { return aLink_GetStatus(number_) == aLinkStatusSyncing; }));
  ASSERT_TRUE(device_->WaitWritten([](const auto& all) { return Count(all, kSyncRequest) >= 6; }));
  const size_t before = SyncRequestsWritten();
  // 04 00 then 06: back to the start state, where the next byte (04) is dropped and sends six
  // requests; then 00 is no address and sends six more; 04 00 is only half an answer.
  device_->Inject({0x04, 0x00, 0x06, 0x04, 0x00, 0x04, 0x00});
  ASSERT_TRUE(device_->WaitInjectedRead());
  ASSERT_TRUE(device_->WaitWritten([&](const auto& all) { return Count(all, kSyncRequest) >= before + 12; }));
  EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusSyncing);
  // A full answer a, 0, a, 0 completes it.
  device_->Inject({0x04, 0x00, 0x04, 0x00});
  EXPECT_TRUE(WaitFor([&] { return aLink_GetStatus(number_) == aLinkStatusRunning; }));
}

TEST_F(LinkEngine, HeartbeatIsAnsweredAndNotDelivered) {
  struct Case {
    uint8_t value;
    uint8_t answer;
  };
  for (const Case& c : {Case{0x01, 0x03}, Case{0x00, 0x02}, Case{0xFE, 0x00}, Case{0xFF, 0x01}}) {
    SCOPED_TRACE(int(c.value));
    device_->Inject({0x04, 0x02, 0x00, c.value});
    device_->Inject({0x04, 0x02, 0x05, c.value});  // data[0] not 0: an ordinary packet
    EXPECT_TRUE(device_->WaitWritten([&](const auto& all) { return Count(all, {0x04, 0x02, 0x00, c.answer}) == 1; }));
    PacketPtr first(aLink_AwaitPacket(number_, 5000));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(WireOf(first.get()), (std::vector<uint8_t>{0x04, 0x02, 0x05, c.value}));
    PacketPtr none(aLink_GetPacket(number_));
    EXPECT_EQ(none, nullptr);
  }
}

TEST_F(LinkEngine, DeviceHeartbeatsAreAnsweredInTime) {
  vdev::DeviceConfig config;
  config.heartbeatMs = 20;
  Reopen(config);
  ASSERT_TRUE(WaitFor([&] { return device_->device().GetStats().heartbeatAnswersOk >= 5; }));
  const vdev::VirtualDevice::Stats stats = device_->device().GetStats();
  EXPECT_EQ(stats.heartbeatAnswersBad, 0u);
  PacketPtr none(aLink_GetPacket(number_));
  EXPECT_EQ(none, nullptr);
}

TEST_F(LinkEngine, UserFilterSeesPacketsFirst) {
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<uint8_t> consume{0};  // address consumed; 0xFF: everything
  } seen;
  auto filter = [](const aPacket* packet, const void* reference) -> uint8_t {
    auto* s = static_cast<Seen*>(const_cast<void*>(reference));
    s->calls++;
    return s->consume == 0xFF || packet->address == s->consume ? 1 : 0;
  };

  // Consuming everything: the heartbeat is not answered and nothing is queued.
  seen.consume = 0xFF;
  ASSERT_EQ(aLink_InstallUserPacketFilter(number_, filter, &seen), aErrNone);
  device_->Inject({0x04, 0x02, 0x00, 0x01});
  device_->Inject({0x08, 0x01, 0x42});
  ASSERT_TRUE(WaitFor([&] { return seen.calls == 2; }));
  std::this_thread::sleep_for(milliseconds(50));  // an answer would be queued by now; the marker follows it
  FlushWrites();
  EXPECT_EQ(Count(device_->Written(), {0x04, 0x02, 0x00, 0x03}), 0u);
  PacketPtr none(aLink_GetPacket(number_));
  EXPECT_EQ(none, nullptr);

  // Consuming one address: the rest is answered or queued as usual.
  seen.calls = 0;
  seen.consume = 0x08;
  device_->Inject({0x08, 0x01, 0x42});
  device_->Inject({0x0A, 0x01, 0x43});
  device_->Inject({0x04, 0x02, 0x00, 0x01});
  PacketPtr kept(aLink_AwaitPacket(number_, 5000));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->address, 0x0A);
  EXPECT_TRUE(device_->WaitWritten([](const auto& all) { return Count(all, {0x04, 0x02, 0x00, 0x03}) == 1; }));
  EXPECT_EQ(seen.calls, 3);

  // Removed: packets reach the queue again without being offered.
  ASSERT_EQ(aLink_InstallUserPacketFilter(number_, nullptr, nullptr), aErrNone);
  device_->Inject({0x08, 0x01, 0x44});
  PacketPtr back(aLink_AwaitPacket(number_, 5000));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->address, 0x08);
  EXPECT_EQ(seen.calls, 3);
}

TEST_F(LinkEngine, PooledWritesPackQueuedPacketsIntoBlocksOf4096Bytes) {
  // The device has taken the start's route packet: nothing else is on its way.
  ASSERT_TRUE(WaitFor([&] { return device_->device().RouteValue() == 1; }));
  const uint64_t packetsBefore = device_->device().GetStats().packetsIn;
  ASSERT_EQ(aLink_EnablePooledPackets(number_, 1), aErrNone);
  // The first packet goes out alone and its write is held, so that the next 200 queue up.
  device_->HoldWrites(true);
  PacketPtr plug = MakePacket(0x0C, {0x01});
  ASSERT_EQ(aLink_PutPacket(number_, plug.get()), aErrNone);
  ASSERT_TRUE(device_->WaitWriteHeld());
  const size_t writesBefore = device_->Writes().size();
  std::vector<uint8_t> data(28);
  for (int i = 0; i < 200; ++i) {
    data[0] = static_cast<uint8_t>(i);
    PacketPtr packet = MakePacket(0x0C, data);
    ASSERT_EQ(aLink_PutPacket(number_, packet.get()), aErrNone);
  }
  device_->HoldWrites(false);
  ASSERT_TRUE(device_->WaitWritten([](const auto& all) { return all.size() >= 3 + 3 + 200 * 30; }));
  const auto writes = device_->Writes();
  // The held write is recorded once released: the plug, then 136 packets (4080 bytes), then 64.
  ASSERT_EQ(writes.size(), writesBefore + 3);
  EXPECT_EQ(writes[writesBefore].size(), 3u);
  EXPECT_EQ(writes[writesBefore + 1].size(), 136u * 30);
  EXPECT_EQ(writes[writesBefore + 2].size(), 64u * 30);
  // Framing survives pooling: packet i carries i in its first data byte, in order.
  for (int i = 0; i < 200; ++i) {
    const auto& block = writes[writesBefore + (i < 136 ? 1 : 2)];
    const size_t at = static_cast<size_t>(i < 136 ? i : i - 136) * 30;
    ASSERT_EQ(block[at], 0x0C);
    ASSERT_EQ(block[at + 1], 28);
    ASSERT_EQ(block[at + 2], static_cast<uint8_t>(i));
  }
  EXPECT_TRUE(WaitFor([&] { return device_->device().GetStats().packetsIn == packetsBefore + 201; }));

  // Not pooled: one write per packet.
  ASSERT_EQ(aLink_EnablePooledPackets(number_, 0), aErrNone);
  device_->HoldWrites(true);
  ASSERT_EQ(aLink_PutPacket(number_, plug.get()), aErrNone);
  ASSERT_TRUE(device_->WaitWriteHeld());
  const size_t plainBefore = device_->Writes().size();
  for (int i = 0; i < 5; ++i) {
    PacketPtr packet = MakePacket(0x0C, data);
    ASSERT_EQ(aLink_PutPacket(number_, packet.get()), aErrNone);
  }
  device_->HoldWrites(false);
  ASSERT_TRUE(WaitFor([&] { return device_->Writes().size() == plainBefore + 6; }));
  for (size_t i = plainBefore + 1; i < plainBefore + 6; ++i) EXPECT_EQ(device_->Writes()[i].size(), 30u);
}

TEST_F(LinkEngine, AwaitFirstOffersEachPacketOnce) {
  struct Offers {
    std::atomic<int> calls{0};
  } offers;
  auto wantsTen = [](const aPacket* packet, const void* reference) -> uint8_t {
    static_cast<Offers*>(const_cast<void*>(reference))->calls++;
    return packet->address == 0x0A ? 1 : 0;
  };
  device_->Inject(Wire(0x08, {1}));
  device_->Inject(Wire(0x08, {2}));
  device_->Inject(Wire(0x08, {3}));
  PacketPtr found;
  std::thread waiter([&] { found.reset(aLink_AwaitFirst(number_, wantsTen, &offers, 10000)); });
  ASSERT_TRUE(WaitFor([&] { return offers.calls >= 3; }));
  device_->Inject(Wire(0x0A, {4}));
  waiter.join();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(WireOf(found.get()), Wire(0x0A, {4}));
  EXPECT_EQ(offers.calls, 4);
  // The rejected packets stay queued, in order.
  uint8_t eight = 0x08;
  for (uint8_t i = 1; i <= 3; ++i) {
    PacketPtr next(aLink_GetFirst(number_, AddressIs, &eight));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->data[0], i);
  }
}

TEST_F(LinkEngine, AwaitFirstTimesOutWithNull) {
  uint8_t ten = 0x0A;
  device_->Inject(Wire(0x08, {1}));
  PacketPtr none(aLink_AwaitFirst(number_, AddressIs, &ten, 50));
  EXPECT_EQ(none, nullptr);
  PacketPtr zero(aLink_AwaitFirst(number_, AddressIs, &ten, 0));
  EXPECT_EQ(zero, nullptr);
  device_->Inject(Wire(0x0A, {2}));
  PacketPtr some(aLink_AwaitFirst(number_, AddressIs, &ten, 5000));
  EXPECT_NE(some, nullptr);
}

TEST_F(LinkEngine, ReadErrorsSetTheIOErrorStatusUntilASync) {
  device_->SetReadError(aErrIO);
  ASSERT_TRUE(WaitFor([&] { return aLink_GetStatus(number_) == aLinkStatusIOError; }));
  // A link in error does not wait for packets, whatever the time-out.
  uint8_t any = 0x06;
  PacketPtr none(aLink_AwaitFirst(number_, AddressIs, &any, 60000));
  EXPECT_EQ(none, nullptr);
  // The stream recovers; the status stays until a synchronisation completes.
  device_->SetReadError(aErrNone);
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusIOError);
  EXPECT_EQ(aLink_Sync(number_), aErrNone);
  EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusRunning);
}

TEST_F(LinkEngine, DestroyWakesWaitersPromptly) {
  uint8_t never = 0x0E;
  std::atomic<int> returned{0};
  std::atomic<bool> gotPacket{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread filtered([&, number = number_] {
    aPacket* packet = aLink_AwaitFirst(number, AddressIs, &never, 60000);
    if (packet != nullptr) gotPacket = true, aPacket_Destroy(&packet);
    returned++;
  });
  std::thread plain([&, number = number_] {
    aPacket* packet = aLink_AwaitPacket(number, 60000);
    if (packet != nullptr) gotPacket = true, aPacket_Destroy(&packet);
    returned++;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(returned, 0);
  ASSERT_EQ(aLink_Destroy(&number_), aErrNone);
  filtered.join();
  plain.join();
  EXPECT_FALSE(gotPacket);
  // Woken by the destruction, long before the one-minute deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(LinkEngine, DeviceQueries) {
  uint8_t address = 0;
  EXPECT_EQ(_aLink_GetModuleAddress(number_, &address), aErrNone);
  EXPECT_EQ(address, 6);
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(number_, address, &model), aErrNone);
  EXPECT_EQ(model, 4);

  // Another device: another address and model.
  vdev::DeviceConfig config;
  config.moduleAddress = 0x1E;
  config.model = 0x0D;
  Reopen(config);
  EXPECT_EQ(_aLink_GetModuleAddress(number_, &address), aErrNone);
  EXPECT_EQ(address, 0x1E);
  EXPECT_EQ(_aLink_GetModel(number_, 0x1E, &model), aErrNone);
  EXPECT_EQ(model, 0x0D);

  // The next packet is the answer, whatever it is.
  device_->SetMuted(true);
  device_->Inject(Wire(0x1E, {0x01}));
  EXPECT_EQ(_aLink_GetModuleAddress(number_, &address), aErrIO);
  device_->Inject(Wire(0x1E, {0x03, 0x08, 0x00}));
  EXPECT_EQ(_aLink_GetModel(number_, 0x1E, &model), aErrIO);
  device_->Inject(Wire(0x20, {0x03, 0x08, 0x00, 0x05}));  // from another address
  EXPECT_EQ(_aLink_GetModel(number_, 0x1E, &model), aErrIO);
  EXPECT_EQ(model, 0x0D);
  EXPECT_EQ(_aLink_GetModuleAddress(number_, &address), aErrTimeout);
  EXPECT_EQ(_aLink_GetModel(number_, 0x1E, &model), aErrTimeout);
}

TEST_F(LinkEngine, RouteIsQueuedOnRequest) {
  EXPECT_EQ(aLink_ForceRoute(number_, 0), aErrNone);
  ASSERT_TRUE(WaitFor([&] { return device_->device().RouteValue() == 0; }));
  EXPECT_EQ(aLink_ForceRoute(number_, 1), aErrNone);
  ASSERT_TRUE(WaitFor([&] { return device_->device().RouteValue() == 1; }));
}

TEST_F(LinkEngine, PacketLogRecordsTrafficWhileEnabled) {
  EXPECT_EQ(aLink_PacketDebug_Disable(number_), aErrNotReady);
  uint8_t direction = 0;
  uint8_t buffer[64];
  size_t length = sizeof buffer;
  EXPECT_EQ(aLink_PacketDebug_Read(number_, &direction, &length, buffer), aErrNotReady);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(number_, aLINK_LOG_MAX_SIZE + 1), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(number_, 256), aErrNone);
  ASSERT_EQ(aLink_PacketDebug_Enable(number_), aErrNone);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(number_, 512), aErrBusy);

  const uint8_t start[] = "START";
  ASSERT_EQ(aLink_PacketDebug_Write(number_, aLINK_LOG_TEXT, sizeof start, start), aErrNone);
  uint8_t model = 0;
  ASSERT_EQ(_aLink_GetModel(number_, 6, &model), aErrNone);

  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> records;
  for (;;) {
    length = sizeof buffer;
    const aErr result = aLink_PacketDebug_Read(number_, &direction, &length, buffer);
    if (result == aErrNotFound) break;
    ASSERT_EQ(result, aErrNone);
    // The route packet of the start may be recorded just after the log was enabled.
    if (direction == aLINK_LOG_SENT && buffer[0] == 0xAF) continue;
    records.emplace_back(direction, std::vector<uint8_t>(buffer, buffer + length));
  }
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> expected = {
      {aLINK_LOG_TEXT, std::vector<uint8_t>(start, start + sizeof start)},
      {aLINK_LOG_SENT, kModelQuery},
      {aLINK_LOG_RECEIVED, {0x06, 0x04, 0x03, 0x08, 0x00, 0x04}},
  };
  EXPECT_EQ(records, expected);

  // Disabled: traffic is no longer recorded, what is there stays readable.
  ASSERT_EQ(aLink_PacketDebug_Disable(number_), aErrNone);
  ASSERT_EQ(aLink_PacketDebug_Write(number_, aLINK_LOG_TEXT, 2, start), aErrNone);
  ASSERT_EQ(_aLink_GetModel(number_, 6, &model), aErrNone);
  length = sizeof buffer;
  ASSERT_EQ(aLink_PacketDebug_Read(number_, &direction, &length, buffer), aErrNone);
  EXPECT_EQ(length, 2u);
  length = sizeof buffer;
  EXPECT_EQ(aLink_PacketDebug_Read(number_, &direction, &length, buffer), aErrNotFound);
}

TEST_F(LinkEngine, PooledPacketsAreAllLogged) {
  ASSERT_EQ(aLink_PacketDebug_Enable(number_), aErrNone);
  ASSERT_EQ(aLink_EnablePooledPackets(number_, 1), aErrNone);
  device_->HoldWrites(true);
  PacketPtr plug = MakePacket(0x0C, {0x00});
  ASSERT_EQ(aLink_PutPacket(number_, plug.get()), aErrNone);
  ASSERT_TRUE(device_->WaitWriteHeld());
  for (uint8_t i = 1; i <= 5; ++i) {
    PacketPtr packet = MakePacket(0x0C, {i});
    ASSERT_EQ(aLink_PutPacket(number_, packet.get()), aErrNone);
  }
  device_->HoldWrites(false);
  ASSERT_TRUE(device_->WaitWritten([](const auto& all) { return Count(all, {0x0C, 0x01, 0x05}) == 1; }));
  std::vector<uint8_t> sent;
  uint8_t direction = 0;
  uint8_t buffer[32];
  size_t length = sizeof buffer;
  while (aLink_PacketDebug_Read(number_, &direction, &length, buffer) == aErrNone) {
    if (direction == aLINK_LOG_SENT && length == 3 && buffer[0] == 0x0C) sent.push_back(buffer[2]);
    length = sizeof buffer;
  }
  EXPECT_EQ(sent, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(LinkEngine, ConcurrentCallersEachGetTheirOwnPackets) {
  constexpr int kThreads = 4;
  constexpr int kPackets = 50;
  std::atomic<bool> done{false};
  // Meanwhile the settings change under the threads' feet.
  std::thread fiddler([&] {
    const aPacketFilter passAll = [](const aPacket*, const void*) -> uint8_t { return 0; };
    for (int i = 0; !done; ++i) {
      aLink_EnablePooledPackets(number_, static_cast<uint8_t>(i & 1));
      aLink_InstallUserPacketFilter(number_, (i & 2) ? passAll : nullptr, nullptr);
      aLink_PacketDebug_Enable(number_);
      uint8_t direction = 0;
      uint8_t buffer[32];
      size_t length = sizeof buffer;
      aLink_PacketDebug_Read(number_, &direction, &length, buffer);
      if (i % 7 == 0) aLink_PacketDebug_Disable(number_);
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> inOrder{0};
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      const uint8_t address = static_cast<uint8_t>(0x10 + 2 * t);
      int expected = 0;
      for (int i = 0; i < kPackets; ++i) {
        device_->Inject(Wire(address, {static_cast<uint8_t>(i)}));
        PacketPtr echo = MakePacket(address, {static_cast<uint8_t>(i)});
        aLink_PutPacket(number_, echo.get());  // the device ignores these; they cross the writer
        PacketPtr mine(aLink_AwaitFirst(number_, AddressIs, &address, 5000));
        if (mine != nullptr && mine->data[0] == expected) ++expected;
      }
      if (expected == kPackets) inOrder++;
    });
  }
  for (std::thread& caller : callers) caller.join();
  done = true;
  fiddler.join();
  EXPECT_EQ(inOrder, kThreads);
  EXPECT_EQ(aLink_GetStatus(number_), aLinkStatusRunning);
}

TEST(LinkEngineNoLink, EveryCallOnAnUnknownNumberGivesItsEmptyResult) {
  const uint32_t unknown = 0x7FFFFFF0;
  PacketPtr packet = MakePacket(0x06, {1});
  EXPECT_EQ(aLink_GetStatus(unknown), aLinkStatusInvalidStream);
  EXPECT_EQ(aLink_GetStatus(0), aLinkStatusInvalidStream);
  EXPECT_EQ(aLink_PutPacket(unknown, packet.get()), aErrParam);
  EXPECT_EQ(aLink_GetPacket(unknown), nullptr);
  EXPECT_EQ(aLink_AwaitPacket(unknown, 10), nullptr);
  EXPECT_EQ(aLink_GetFirst(unknown, IsModelAnswer, nullptr), nullptr);
  EXPECT_EQ(aLink_AwaitFirst(unknown, IsModelAnswer, nullptr, 10), nullptr);
  EXPECT_EQ(aLink_DrainPackets(unknown, IsModelAnswer, nullptr), 0u);
  EXPECT_EQ(aLink_InstallUserPacketFilter(unknown, IsModelAnswer, nullptr), aErrParam);
  EXPECT_EQ(aLink_EnablePooledPackets(unknown, 1), aErrParam);
  EXPECT_EQ(aLink_Start(unknown), aErrParam);
  EXPECT_EQ(aLink_Sync(unknown), aErrParam);
  EXPECT_EQ(aLink_Reset(unknown), aErrParam);
  EXPECT_EQ(aLink_ForceRoute(unknown, 1), aErrNotFound);
  EXPECT_EQ(aLink_Init(unknown, nullptr), 0u);
  EXPECT_EQ(aLink_Stop(nullptr), aErrParam);
  uint8_t byte = 0;
  size_t length = 1;
  EXPECT_EQ(_aLink_GetModuleAddress(unknown, &byte), aErrParam);
  EXPECT_EQ(_aLink_GetModel(unknown, 6, &byte), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(unknown, 0), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_Enable(unknown), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_Disable(unknown), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_Read(unknown, &byte, &length, &byte), aErrParam);
  EXPECT_EQ(aLink_PacketDebug_Write(unknown, 1, 1, &byte), aErrParam);
  uint32_t number = unknown;
  EXPECT_EQ(aLink_Destroy(&number), aErrParam);
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
  EXPECT_EQ(aLink_Create(nullptr), 0u);
}

TEST(LinkEngineNoLink, EntryWithoutRecordIsRefused) {
  uint32_t bare = sCreate(0x1234, 0, USB, nullptr);
  ASSERT_NE(bare, 0u);
  EXPECT_EQ(aLink_Init(bare, nullptr), 0u);
  EXPECT_EQ(aLink_ForceRoute(bare, 1), aErrParam);
  EXPECT_EQ(aLink_GetStatus(bare), aLinkStatusInvalidStream);
  EXPECT_EQ(aLink_Reset(bare), aErrParam);
  EXPECT_EQ(aLink_Destroy(&bare), aErrUnknown);
  EXPECT_EQ(sLookupEntryByID(bare), nullptr);
}

TEST(LinkEngineNoLink, LinkWithoutStreamReportsInvalidStreamThenIOError) {
  uint32_t number = sCreate(0x5678, 0, INVALID, aLink_RecordOps());
  ASSERT_NE(number, 0u);
  ASSERT_EQ(aLink_Init(number, nullptr), number);
  EXPECT_EQ(aLink_GetStatus(number), aLinkStatusInvalidStream);
  EXPECT_EQ(aLink_Start(number), aErrNone);
  EXPECT_TRUE(WaitFor([&] { return aLink_GetStatus(number) == aLinkStatusIOError; }));
  EXPECT_EQ(aLink_Destroy(&number), aErrNone);
}

// A start whose threads do not come up in time gives up with aErrTimeout and leaves nothing of
// itself: both threads are joined, no route packet went out, the link is stopped and can be
// started again.
TEST(LinkStart, ThreadThatNeverGetsReadyTimesOutAndLeavesNoThread) {
  for (const auto kind : {RefuseLinkThread::Kind::kReading, RefuseLinkThread::Kind::kWriting}) {
    SCOPED_TRACE(kind == RefuseLinkThread::Kind::kReading ? "reading thread refused" : "writing thread refused");
    DeviceStream device;
    uint32_t number = sCreate(aLINK_CALLER_STREAM_ID, 0, INVALID, aLink_RecordOps());
    ASSERT_NE(number, 0u);
    ASSERT_EQ(aLink_Init(number, device.MakeStream()), number);
    const size_t before = BaselineThreadCount();
    ASSERT_NE(before, 0u);
    {
      RefuseLinkThread refuse(kind);
      EXPECT_EQ(aLink_Start(number), aErrTimeout);
    }
    // A joined thread may still be listed for a moment while the kernel finishes its exit.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; })) << ThreadCount();
    EXPECT_EQ(aLink_GetStatus(number), aLinkStatusStopped);
    EXPECT_EQ(Count(device.Written(), kRouteOn), 0u);
    // Without threads nobody answers a synchronisation.
    EXPECT_EQ(aLink_Sync(number), aErrNotReady);

    ASSERT_EQ(aLink_Start(number), aErrNone);
    EXPECT_EQ(ThreadCount(), before + 2);
    EXPECT_EQ(aLink_GetStatus(number), aLinkStatusRunning);
    uint8_t model = 0;
    EXPECT_EQ(_aLink_GetModel(number, 6, &model), aErrNone);
    EXPECT_EQ(aLink_Destroy(&number), aErrNone);
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; })) << ThreadCount();
    EXPECT_TRUE(device.Deleted());
  }
}

// A link around a caller's stream whose start times out is not made: no thread, no registry entry
// (its number lies between two probe entries made just before and just after), and the stream it
// took over is deleted.
TEST(LinkStart, CreateWhoseStartTimesOutLeavesNothingBehind) {
  DeviceStream device;
  const size_t before = BaselineThreadCount();
  uint32_t first = sCreate(0x7E570001, 0, USB, nullptr);
  ASSERT_NE(first, 0u);
  {
    RefuseLinkThread refuse(RefuseLinkThread::Kind::kReading);
    EXPECT_EQ(aLink_Create(device.MakeStream()), 0u);
  }
  uint32_t last = sCreate(0x7E570002, 0, USB, nullptr);
  ASSERT_GT(last, first + 1);
  for (uint32_t number = first + 1; number < last; ++number) EXPECT_EQ(sLookupEntryByID(number), nullptr);
  EXPECT_TRUE(device.Deleted());
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(aLink_Destroy(&first), aErrUnknown);  // entries without a link record
  EXPECT_EQ(aLink_Destroy(&last), aErrUnknown);
}

}  // namespace
}  // namespace enginetest
