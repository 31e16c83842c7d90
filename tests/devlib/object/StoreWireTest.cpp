// Store slots and factory data on the wire, against a scripted device: the exact requests (piece
// sizes, flags, counts), and each kind of reply a device may give, short ones included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "devlib/Link.h"
#include "tests/devlib/object/ObjectTestSupport.h"
#include "tests/devlib/object/ScriptedDevice.h"

namespace objecttest {
namespace {

using Halvorix::Corvantis::Link;

// The handle the scripted slot gives on opening; the link must repeat it in each later request on
// that slot.
constexpr uint8_t kHandle = 9;

// Adds bytes from index from onwards, wrapping at 256: {4, 7, 9, 200, 100} from 3 gives 300 - 256
// = 44.
uint8_t Sum(const Bytes& bytes, size_t from) {
  uint8_t sum = 0;
  for (size_t i = from; i < bytes.size(); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

// A slot of the scripted device: answers every slot request correctly unless the test replaces the
// answer to one sub-command.
class SlotScript {
 public:
  // contents is what size and read requests report.
  explicit SlotScript(Bytes contents = {}) : contents_(std::move(contents)) {}
  using Override = std::function<std::vector<WirePacket>(const WirePacket&)>;
  // Takes the same mutex as operator(), so an answer can be swapped while the script is installed;
  // an override runs with that mutex held and must not call back into this object.
  void OverrideSub(uint8_t sub, Override answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[sub] = std::move(answer);
  }
  Bytes Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

  // Requests are laid out as group 4, sub-command, then arguments. Anything shorter or of another
  // group gets no reply, and the host then times out.
  std::vector<WirePacket> operator()(const WirePacket& packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Bytes& d = packet.data;
    if (d.size() < 3 || d[0] != 4) return {};
    if (auto found = overrides_.find(d[1]); found != overrides_.end()) return found->second(packet);
    switch (d[1]) {
      case 1:
        // Capacity 0x01 0x00 is 256, big-endian, echoing the two slot arguments.
        return {From(6, {4, 1, d[2], d[3], 0x01, 0x00})};
      case 2:
        return {From(6, {4, 2, d[2], d[3], static_cast<uint8_t>(contents_.size() >> 8),
                         static_cast<uint8_t>(contents_.size())})};
      case 3:
      case 4:
        readAt_ = 0;
        // 3 opens for reading and 4 for writing, as the loading and unloading tests show; both
        // restart reading at the beginning.
        return {From(6, {4, d[1], d[2], d[3], kHandle})};
      case 6: {
        Bytes reply{4, 6, kHandle};
        // With 60 bytes of contents, reads return 25, 25, 10, then 0 bytes.
        const size_t n = std::min<size_t>(25, contents_.size() - readAt_);
        reply.insert(reply.end(), contents_.begin() + readAt_, contents_.begin() + readAt_ + n);
        readAt_ += n;
        return {From(6, reply)};
      }
      case 7:
        written_.insert(written_.end(), d.begin() + 3, d.end());
        // The acknowledgement carries the payload's sum, which the link checks: a wrong one gives
        // aErrIO in LoadingFaultsStillCloseTheSlot.
        return {From(6, {4, 7, kHandle, Sum(d, 3)})};
      case 8:
        return {From(6, {4, 8, kHandle, 0})};
      default:
        return {};
    }
  }

 private:
  std::mutex mutex_;
  Bytes contents_;
  size_t readAt_ = 0;
  Bytes written_;
  std::map<uint8_t, Override> overrides_;
};

// Each test gets a new device and a link already connected to it.
class StoreWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.ok());
    ASSERT_EQ(link_.connect(), aErrNone);
  }
  // Only the payloads; the address bytes are dropped.
  std::vector<Bytes> Requests() const {
    std::vector<Bytes> requests;
    for (const WirePacket& packet : device_.Received()) requests.push_back(packet.data);
    return requests;
  }

  ScriptedDevice device_;
  // Declared after device_, so it is built once the device has its port.
  Link link_{device_.Spec(), "store"};
};

// 60 bytes go as 25 + 25 + 10, each after the three-byte header {4, 7, handle}: open, three
// pieces, close make five requests.
TEST_F(StoreWire, LoadingSendsPiecesOf25ThenCloses) {
  SlotScript slot;
  // std::ref makes the device call this slot object instead of a copy, so Written() sees what the
  // handler stored. Declared after slot, the guard is destroyed first, so the handler is removed
  // before the slot goes.
  ScriptedDevice::Answering answering1(device_, std::ref(slot));
  const Bytes data = Pattern(60, 5);
  ASSERT_EQ(link_.loadStoreSlot(6, 2, 3, data.data(), data.size()), aErrNone);
  const std::vector<Bytes> requests = Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0], (Bytes{4, 4, 2, 3}));
  EXPECT_EQ(requests[1].size(), 3u + 25);
  EXPECT_EQ(requests[2].size(), 3u + 25);
  EXPECT_EQ(requests[3].size(), 3u + 10);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Bytes(requests[i].begin(), requests[i].begin() + 3), (Bytes{4, 7, kHandle}));
  EXPECT_EQ(requests[4], (Bytes{4, 8, kHandle}));
  EXPECT_EQ(slot.Written(), data);

  // An empty load opens and closes.
  device_.ClearReceived();
  // A null pointer with length 0 is accepted.
  ASSERT_EQ(link_.loadStoreSlot(6, 2, 3, nullptr, 0), aErrNone);
  EXPECT_EQ(Requests(), (std::vector<Bytes>{{4, 4, 2, 3}, {4, 8, kHandle}}));
}

TEST_F(StoreWire, LoadingFaultsStillCloseTheSlot) {
  struct Case {
    const char* what;
    std::function<std::vector<WirePacket>(const WirePacket&)> piece;  // answer to the second piece
    aErr expected;
    size_t pieces;  // pieces sent before the close
  };
  // Requests are open, pieces and close, so their count is pieces + 2. A wrong sum or an error
  // reply stops after the second piece, while a longer acknowledgement is taken and all three
  // pieces go.
  const Case cases[] = {
      {"wrong sum",
       [](const WirePacket&) {
         return std::vector<WirePacket>{From(6, {4, 7, kHandle, 0x00})};
       },
       aErrIO, 2},
      {"error reply",
       [](const WirePacket&) {
         return std::vector<WirePacket>{From(6, {4, 0x87, kHandle, aErrWrite})};
       },
       aErrWrite, 2},
      {"longer reply taken unchecked",
       [](const WirePacket&) {
         return std::vector<WirePacket>{From(6, {4, 7, kHandle, 0x00, 0x00})};
       },
       aErrNone, 3},
      {"no reply", [](const WirePacket&) { return std::vector<WirePacket>{}; }, aErrTimeout, 2},
  };
  const Bytes data = Pattern(60, 5);
  for (const Case& c : cases) {
    SlotScript slot;
    // Atomic because the handler increments it on the device thread.
    std::atomic<int> pieces{0};
    slot.OverrideSub(7, [&](const WirePacket& packet) {
      ++pieces;
      if (pieces == 2) return c.piece(packet);
      return std::vector<WirePacket>{From(6, {4, 7, kHandle, Sum(packet.data, 3)})};
    });
    // Inside the loop, so each case's handler is removed before its slot is destroyed.
    ScriptedDevice::Answering answering2(device_, std::ref(slot));
    device_.ClearReceived();
    EXPECT_EQ(link_.loadStoreSlot(6, 2, 3, data.data(), data.size()), c.expected) << c.what;
    const std::vector<Bytes> requests = Requests();
    ASSERT_EQ(requests.size(), c.pieces + 2) << c.what;
    EXPECT_EQ(requests.back(), (Bytes{4, 8, kHandle})) << c.what;
  }
}

// Both opening sub-commands are overridden. Each failure gives aErrMedia, even when the reply
// carries aErrBusy.
TEST_F(StoreWire, SlotThatDoesNotOpen) {
  struct Case {
    const char* what;
    std::vector<WirePacket> reply;
  };
  const Case cases[] = {
      {"error reply", {From(6, {4, 0x84, 2, 3, aErrBusy})}},
      // Four bytes: no handle to name the slot with.
      {"reply without handle", {From(6, {4, 4, 2, 3})}},
  };
  for (const Case& c : cases) {
    SlotScript slot;
    slot.OverrideSub(4, [&](const WirePacket&) { return c.reply; });
    slot.OverrideSub(3, [&](const WirePacket&) { return c.reply; });
    ScriptedDevice::Answering answering3(device_, std::ref(slot));
    device_.ClearReceived();
    const Bytes data = Pattern(10);
    EXPECT_EQ(link_.loadStoreSlot(6, 2, 3, data.data(), data.size()), aErrMedia) << c.what;
    // Nothing was written and nothing is closed.
    EXPECT_EQ(Requests(), (std::vector<Bytes>{{4, 4, 2, 3}})) << c.what;
  }
}

// The device reads 25 bytes at a time. The second reply brings 25, but only 15 fit, so count stops
// at 40 and the result is aErrOverrun. The size is asked before opening.
TEST_F(StoreWire, UnloadingIntoASmallerBufferIsAnOverrun) {
  const Bytes contents = Pattern(100, 9);
  SlotScript slot(contents);
  ScriptedDevice::Answering answering4(device_, std::ref(slot));
  Bytes buffer(40, 0xEE);
  size_t count = 0;
  EXPECT_EQ(link_.unloadStoreSlot(6, 1, 0, buffer.data(), buffer.size(), &count), aErrOverrun);
  EXPECT_EQ(count, 40u);
  EXPECT_EQ(buffer, Bytes(contents.begin(), contents.begin() + 40));
  const std::vector<Bytes> requests = Requests();
  // Size, open for reading, two pieces (25 and 15 of the 40 bytes wanted), close.
  EXPECT_EQ(requests,
            (std::vector<Bytes>{{4, 2, 1, 0}, {4, 3, 1, 0}, {4, 6, kHandle}, {4, 6, kHandle}, {4, 8, kHandle}}));

  // The whole contents into a buffer large enough.
  Bytes whole(256, 0xEE);
  // The script restarts at 0 on opening, so the 100 bytes come as four pieces of 25; byte 100
  // keeps 0xEE, so nothing is written past count.
  ASSERT_EQ(link_.unloadStoreSlot(6, 1, 0, whole.data(), whole.size(), &count), aErrNone);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 100), contents);
  EXPECT_EQ(whole[100], 0xEE);
}

// The second piece gets no reply: count keeps the first piece's 25, and the close is still sent.
TEST_F(StoreWire, UnloadingThatTimesOutStillCloses) {
  SlotScript slot(Pattern(60));
  std::atomic<int> pieces{0};
  slot.OverrideSub(6, [&](const WirePacket&) {
    if (++pieces == 2) return std::vector<WirePacket>{};
    return std::vector<WirePacket>{From(6, [] {
      Bytes reply{4, 6, kHandle};
      const Bytes first = Pattern(25);
      reply.insert(reply.end(), first.begin(), first.end());
      return reply;
    }())};
  });
  ScriptedDevice::Answering answering5(device_, std::ref(slot));
  Bytes buffer(64);
  size_t count = 0;
  EXPECT_EQ(link_.unloadStoreSlot(6, 1, 0, buffer.data(), buffer.size(), &count), aErrTimeout);
  EXPECT_EQ(count, 25u);
  EXPECT_EQ(Requests().back(), (Bytes{4, 8, kHandle}));

  // An error reply to a piece gives its code.
  pieces = 0;
  // Replaces the override while the guard is installed; the error reply to the first piece
  // (sub-command 0x86) gives its code and leaves count at 0.
  slot.OverrideSub(6, [](const WirePacket&) { return std::vector<WirePacket>{From(6, {4, 0x86, kHandle, aErrRead})}; });
  EXPECT_EQ(link_.unloadStoreSlot(6, 1, 0, buffer.data(), buffer.size(), &count), aErrRead);
  EXPECT_EQ(count, 0u);
}

TEST_F(StoreWire, CapacitySizeAndClose) {
  struct Case {
    const char* what;
    std::vector<WirePacket> reply;
    aErr expected;
    size_t value;  // the output afterwards (it starts at 777)
  };
  // Bytes 0x12 0x34 read big-endian as 0x1234. On every failure the output stays at 777. A reply
  // naming slot 2, 4 instead of 2, 3 is ignored, so it times out.
  const Case cases[] = {
      {"value", {From(6, {4, 1, 2, 3, 0x12, 0x34})}, aErrNone, 0x1234},
      {"error reply", {From(6, {4, 0x81, 2, 3, aErrRange})}, aErrRange, 777},
      {"error reply without code", {From(6, {4, 0x81, 2, 3})}, aErrUnknown, 777},
      {"short reply", {From(6, {4, 1, 2, 3, 0x12})}, aErrUnknown, 777},
      {"no reply", {}, aErrTimeout, 777},
      {"another slot's reply only", {From(6, {4, 1, 2, 4, 0x12, 0x34})}, aErrTimeout, 777},
  };
  for (const Case& c : cases) {
    SlotScript slot;
    slot.OverrideSub(1, [&](const WirePacket&) { return c.reply; });
    ScriptedDevice::Answering answering6(device_, std::ref(slot));
    size_t capacity = 777;
    EXPECT_EQ(link_.storeSlotCapacity(6, 2, 3, &capacity), c.expected) << c.what;
    EXPECT_EQ(capacity, c.value) << c.what;
  }

  struct CloseCase {
    const char* what;
    std::vector<WirePacket> reply;
    aErr expected;
  };
  // Closing is tested through a one-byte load, whose single piece succeeds before the close reply
  // decides the result; a five-byte close reply gives aErrIO.
  const CloseCase closes[] = {
      {"closed", {From(6, {4, 8, kHandle, 0})}, aErrNone},
      {"error reply", {From(6, {4, 0x88, kHandle, aErrMedia})}, aErrMedia},
      {"reply of another length", {From(6, {4, 8, kHandle, 0, 0})}, aErrIO},
      {"no reply", {}, aErrTimeout},
  };
  for (const CloseCase& c : closes) {
    SlotScript slot;
    slot.OverrideSub(8, [&](const WirePacket&) { return c.reply; });
    ScriptedDevice::Answering answering7(device_, std::ref(slot));
    const uint8_t byte = 1;
    EXPECT_EQ(link_.loadStoreSlot(6, 2, 3, &byte, 1), c.expected) << c.what;
  }
}

// Each bad argument is refused before anything is sent: null outputs, module addresses 5 and 0,
// factory type 16 and a length of 0x10000. A link made without a specifier gives aErrConnection
// for every call.
TEST_F(StoreWire, ArgumentsAreCheckedFirst) {
  size_t value = 0;
  uint8_t buffer[4];
  EXPECT_EQ(link_.storeSlotSize(6, 0, 0, nullptr), aErrParam);
  EXPECT_EQ(link_.storeSlotCapacity(5, 0, 0, &value), aErrPacket);
  EXPECT_EQ(link_.loadStoreSlot(6, 0, 0, nullptr, 3), aErrParam);
  EXPECT_EQ(link_.unloadStoreSlot(6, 0, 0, buffer, sizeof buffer, nullptr), aErrParam);
  EXPECT_EQ(link_.unloadStoreSlot(6, 0, 0, nullptr, 4, &value), aErrParam);
  EXPECT_EQ(link_.getFactoryData(6, 16, buffer, sizeof buffer, &value), aErrParam);
  EXPECT_EQ(link_.getFactoryData(0, 1, buffer, sizeof buffer, &value), aErrPacket);
  EXPECT_EQ(link_.setFactoryData(6, 16, buffer, 1), aErrParam);
  const Bytes tooLong(0x10000);
  EXPECT_EQ(link_.setFactoryData(6, 1, tooLong.data(), tooLong.size()), aErrParam);
  EXPECT_TRUE(device_.Received().empty());

  Link idle("idle");
  EXPECT_EQ(idle.storeSlotCapacity(6, 0, 0, &value), aErrConnection);
  EXPECT_EQ(idle.storeSlotSize(6, 0, 0, &value), aErrConnection);
  EXPECT_EQ(idle.loadStoreSlot(6, 0, 0, buffer, 1), aErrConnection);
  EXPECT_EQ(idle.unloadStoreSlot(6, 0, 0, buffer, 1, &value), aErrConnection);
  EXPECT_EQ(idle.getFactoryData(6, 0, buffer, 1, &value), aErrConnection);
  EXPECT_EQ(idle.setFactoryData(6, 0, buffer, 1), aErrConnection);
}

// Factory data of the scripted device: a block read in full packets and a shorter last one, writes
// acknowledged with two bytes, the closing exchange answered with 0x5E 0x00.
class FactoryScript {
 public:
  // The first byte 0x5E marks a factory request. 0x20 is the close; otherwise the low nibble is
  // the type, bit 0x10 marks a write and bit 0x40 starts reading from the beginning. Reads return
  // up to 26 bytes.
  explicit FactoryScript(Bytes block = {}) : block_(std::move(block)) {}
  // Set before the device is asked.
  std::function<std::vector<WirePacket>(const WirePacket&)> close;  // replaces the closing answer
  std::function<std::vector<WirePacket>(const WirePacket&)> write;  // replaces write acknowledgements
  Bytes Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

  std::vector<WirePacket> operator()(const WirePacket& packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Bytes& d = packet.data;
    if (d.size() < 2 || d[0] != 0x5E) return {};
    if (d[1] == 0x20) {
      if (close) return close(packet);
      return {From(6, {0x5E, 0x00})};
    }
    const uint8_t type = d[1] & 0x0F;
    if ((d[1] & 0x10) != 0) {
      written_.insert(written_.end(), d.begin() + 2, d.end());
      if (write) return write(packet);
      return {From(6, {0x5E, type})};
    }
    if ((d[1] & 0x40) != 0) readAt_ = 0;
    Bytes reply{0x5E, type};
    const size_t n = std::min<size_t>(26, block_.size() - readAt_);
    reply.insert(reply.end(), block_.begin() + readAt_, block_.begin() + readAt_ + n);
    readAt_ += n;
    return {From(6, reply)};
  }

 private:
  std::mutex mutex_;
  Bytes block_;
  size_t readAt_ = 0;
  Bytes written_;
};

// 34 bytes: the first request, 0x43 (0x40 with type 3), returns 26; the second, 0x03, returns the
// remaining 8, whose short reply ends the read. The close carries the count 34 as two bytes.
TEST_F(StoreWire, FactoryDataReadInFullPacketsThenAShortOne) {
  const Bytes block = Pattern(34, 2);
  FactoryScript script(block);
  ScriptedDevice::Answering answering8(device_, std::ref(script));
  Bytes buffer(64, 0xEE);
  size_t count = 0;
  ASSERT_EQ(link_.getFactoryData(6, 3, buffer.data(), buffer.size(), &count), aErrNone);
  EXPECT_EQ(count, 34u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 34), block);
  EXPECT_EQ(Requests(), (std::vector<Bytes>{{0x5E, 0x43}, {0x5E, 0x03}, {0x5E, 0x20, 0, 34}}));

  // A block that exactly fills full packets ends with an empty reply.
  device_.ClearReceived();
  // 52 = 26 + 26, so a third, empty reply is needed to end it: three reads and the close make four
  // requests.
  FactoryScript exact(Pattern(52));
  ScriptedDevice::Answering answering9(device_, std::ref(exact));
  ASSERT_EQ(link_.getFactoryData(6, 3, buffer.data(), buffer.size(), &count), aErrNone);
  EXPECT_EQ(count, 52u);
  EXPECT_EQ(Requests().size(), 4u);
}

TEST_F(StoreWire, FactoryDataReadFaults) {
  Bytes buffer(26);
  size_t count = 0;
  // 26 bytes reach the end of a 26-byte buffer.
  FactoryScript full(Pattern(40));
  ScriptedDevice::Answering answering10(device_, std::ref(full));
  // The first full reply of 26 fills the 26-byte buffer, which gives aErrOverrun.
  EXPECT_EQ(link_.getFactoryData(6, 1, buffer.data(), buffer.size(), &count), aErrOverrun);

  struct Case {
    const char* what;
    std::vector<WirePacket> close;
    aErr expected;
  };
  // Only the close reply is replaced; bit 0x80 marks an error, with its code in the third byte.
  const Case cases[] = {
      {"error code", {From(6, {0x5E, 0x80, aErrPermission})}, aErrPermission},
      {"error without its code", {From(6, {0x5E, 0x80})}, aErrUnknown},
      {"reply without type byte", {From(6, {0x5E})}, aErrUnknown},
      {"no reply", {}, aErrTimeout},
  };
  for (const Case& c : cases) {
    FactoryScript script(Pattern(10));
    script.close = [&](const WirePacket&) { return c.close; };
    ScriptedDevice::Answering answering11(device_, std::ref(script));
    Bytes big(64);
    EXPECT_EQ(link_.getFactoryData(6, 1, big.data(), big.size(), &count), c.expected) << c.what;
  }

  // A data reply without a type byte, and an error reply to the first request.
  ScriptedDevice::Answering answering12(device_,
                                        [](const WirePacket&) { return std::vector<WirePacket>{From(6, {0x5E})}; });
  Bytes big(64);
  // Every reply is just {0x5E}, so the first data reply lacks its type byte.
  EXPECT_EQ(link_.getFactoryData(6, 1, big.data(), big.size(), &count), aErrUnknown);
  // Replaces answering12's handler while that guard is still alive; the error reply to the first
  // read gives its code and count 0.
  ScriptedDevice::Answering answering13(device_, [](const WirePacket&) {
    return std::vector<WirePacket>{From(6, {0x5E, 0x81, aErrNotFound})};
  });
  EXPECT_EQ(link_.getFactoryData(6, 1, big.data(), big.size(), &count), aErrNotFound);
  EXPECT_EQ(count, 0u);
}

TEST_F(StoreWire, FactoryDataWrites) {
  FactoryScript script;
  ScriptedDevice::Answering answering14(device_, std::ref(script));
  const Bytes data = Pattern(60, 4);
  ASSERT_EQ(link_.setFactoryData(6, 7, data.data(), data.size()), aErrNone);
  const std::vector<Bytes> requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  // 0x57 is 0x40 for first, 0x10 for write, and type 7; 60 bytes go as 26 + 26 + 8, and the close
  // carries the count 60.
  EXPECT_EQ(Bytes(requests[0].begin(), requests[0].begin() + 2), (Bytes{0x5E, 0x57}));
  EXPECT_EQ(requests[0].size(), 28u);
  EXPECT_EQ(Bytes(requests[1].begin(), requests[1].begin() + 2), (Bytes{0x5E, 0x17}));
  EXPECT_EQ(requests[2].size(), 2u + 8);
  EXPECT_EQ(requests[3], (Bytes{0x5E, 0x20, 0, 60}));
  EXPECT_EQ(script.Written(), data);

  // An empty block is one first packet, then the count 0.
  device_.ClearReceived();
  // A null pointer with length 0 still sends the first packet, with no data.
  ASSERT_EQ(link_.setFactoryData(6, 7, nullptr, 0), aErrNone);
  EXPECT_EQ(Requests(), (std::vector<Bytes>{{0x5E, 0x57}, {0x5E, 0x20, 0, 0}}));

  struct Case {
    const char* what;
    std::vector<WirePacket> ack;
    aErr expected;
  };
  // A three-byte acknowledgement gives aErrSize and an error reply gives its code. In every case
  // the write stops after the first packet and no close is sent.
  const Case cases[] = {
      {"acknowledgement of 3 bytes", {From(6, {0x5E, 0x07, 0x00})}, aErrSize},
      {"error reply", {From(6, {0x5E, 0x87, aErrWrite})}, aErrWrite},
      {"no reply", {}, aErrTimeout},
  };
  for (const Case& c : cases) {
    FactoryScript faulty;
    faulty.write = [&](const WirePacket&) { return c.ack; };
    ScriptedDevice::Answering answering15(device_, std::ref(faulty));
    device_.ClearReceived();
    EXPECT_EQ(link_.setFactoryData(6, 7, data.data(), data.size()), c.expected) << c.what;
    EXPECT_EQ(Requests().size(), 1u) << c.what;  // stopped at the first packet
  }
}

}  // namespace
}  // namespace objecttest
