// The packet log ring: records in, records out, oldest dropped to make room.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "devlib/common/aLink.h"

namespace {

struct Record {
  uint8_t direction;
  std::vector<uint8_t> bytes;
  bool operator==(const Record&) const = default;
};

class PacketLog : public ::testing::Test {
 protected:
  // Destroys any ring left by an earlier call, so one test can build rings of several sizes; the
  // ASSERT ends only this helper, not the calling test.
  void Make(uint32_t size) {
    if (log_ != nullptr) aPacketLog_Destroy(&log_);
    log_ = aPacketLog_Create(size);
    ASSERT_NE(log_, nullptr);
  }
  void TearDown() override {
    if (log_ != nullptr) {
      EXPECT_EQ(aPacketLog_Destroy(&log_), aErrNone);
    }
  }
  aErr Put(const Record& record) {
    return aPacketLog_Put(log_, record.direction, static_cast<uint8_t>(record.bytes.size()), record.bytes.data());
  }
  // Drains the ring until it reports aErrNotFound; 256 bytes cover any length that Put can pass in
  // one byte.
  std::vector<Record> TakeAll() {
    std::vector<Record> all;
    for (;;) {
      uint8_t direction = 0;
      uint8_t buffer[256];
      size_t length = sizeof buffer;
      const aErr result = aPacketLog_Get(log_, &direction, &length, buffer);
      if (result == aErrNotFound) break;
      EXPECT_EQ(result, aErrNone);
      // A failed Get leaves its record in place, as the short-buffer test shows, so looping on
      // would never end.
      if (result != aErrNone) break;
      all.push_back({direction, std::vector<uint8_t>(buffer, buffer + length)});
    }
    return all;
  }
  aPacketLog* log_ = nullptr;
};

TEST_F(PacketLog, RecordsComeOutInOrder) {
  Make(64);
  // With two header bytes each, these take 4 + 5 + 2 + 5 = 16 of the 64 bytes, so nothing is
  // dropped; the empty payload checks that zero-length records come back too.
  const std::vector<Record> records = {{1, {0x06, 0x00}}, {2, {0x06, 0x01, 0x07}}, {3, {}}, {1, {0xAF, 0x01, 0x01}}};
  for (const Record& r : records) ASSERT_EQ(Put(r), aErrNone);
  EXPECT_EQ(TakeAll(), records);
  uint8_t direction = 0;
  size_t length = 4;
  uint8_t buffer[4];
  EXPECT_EQ(aPacketLog_Get(log_, &direction, &length, buffer), aErrNotFound);
}

TEST_F(PacketLog, ShortBufferLeavesTheRecordInPlace) {
  Make(64);
  ASSERT_EQ(Put({2, {1, 2, 3, 4, 5}}), aErrNone);
  uint8_t direction = 0;
  uint8_t buffer[8] = {};
  size_t length = 4;
  // Four bytes cannot hold five: Get reports aErrOverrun, still writes the needed length and the
  // direction, and keeps the record for the next call.
  EXPECT_EQ(aPacketLog_Get(log_, &direction, &length, buffer), aErrOverrun);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(direction, 2);
  length = sizeof buffer;
  EXPECT_EQ(aPacketLog_Get(log_, &direction, &length, buffer), aErrNone);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(PacketLog, RecordThatCannotFitIsRefusedAndChangesNothing) {
  Make(10);
  ASSERT_EQ(Put({1, {9}}), aErrNone);
  // Ten bytes with its header needs 10 + 2 = 12; eight (10 with the header) fills the ring exactly,
  // which the ring cannot hold either (one byte always stays free).
  EXPECT_EQ(Put({1, std::vector<uint8_t>(10, 0x55)}), aErrOverrun);
  EXPECT_EQ(Put({1, std::vector<uint8_t>(8, 0x55)}), aErrOverrun);
  // Neither refusal evicted the stored record, so a Put that can never fit drops nothing.
  EXPECT_EQ(TakeAll(), (std::vector<Record>{{1, {9}}}));
}

TEST_F(PacketLog, OldestRecordsMakeRoomAcrossTheWrap) {
  // Against a model: a queue of records whose total size (with headers) stays below the ring's.
  for (uint32_t size : {7u, 10u, 33u, 64u}) {
    SCOPED_TRACE(size);
    Make(size);
    std::deque<Record> model;
    size_t modelBytes = 0;
    for (int i = 0; i < 200; ++i) {
      // Lengths cycle 0, 1, 2, 3, 4, 5 as i runs from 0 to 5, and payload byte b is i + b, so each
      // record can be told apart.
      const size_t length = static_cast<size_t>((i * 7) % 6);
      Record record{static_cast<uint8_t>(1 + i % 3), std::vector<uint8_t>(length)};
      for (size_t b = 0; b < length; ++b) record.bytes[b] = static_cast<uint8_t>(i + b);
      // A record that needs the whole ring or more is refused; for size 7 that means lengths 5 and
      // up, since 5 + 2 = 7.
      if (length + 2 >= size) {
        EXPECT_EQ(Put(record), aErrOverrun);
        continue;
      }
      ASSERT_EQ(Put(record), aErrNone);
      // Drops the oldest records until the free space exceeds the new one, so the total stays
      // below the ring size. For example, size 10 holding 6 bytes with a new 2-byte payload: 10 -
      // 6 = 4 is not above 4, so one 3-byte record goes, and 10 - 3 = 7 is enough. The check above
      // keeps this loop from emptying the model.
      while (size - modelBytes <= length + 2) {
        modelBytes -= model.front().bytes.size() + 2;
        model.pop_front();
      }
      model.push_back(record);
      modelBytes += length + 2;
      // Every fifth record, the oldest is taken out and must match the model's front; 16 bytes
      // hold any payload here, which is at most 5.
      if (i % 5 == 4) {  // now and then take one out
        uint8_t direction = 0;
        uint8_t buffer[16];
        size_t got = sizeof buffer;
        ASSERT_EQ(aPacketLog_Get(log_, &direction, &got, buffer), aErrNone);
        EXPECT_EQ((Record{direction, std::vector<uint8_t>(buffer, buffer + got)}), model.front());
        modelBytes -= model.front().bytes.size() + 2;
        model.pop_front();
      }
    }
    EXPECT_EQ(TakeAll(), std::vector<Record>(model.begin(), model.end()));
  }
}

TEST(PacketLogHandles, InvalidArgumentsAreRefused) {
  EXPECT_EQ(aPacketLog_Create(2), nullptr);
  uint8_t byte = 0;
  size_t length = 1;
  EXPECT_EQ(aPacketLog_Put(nullptr, 1, 1, &byte), aErrParam);
  EXPECT_EQ(aPacketLog_Get(nullptr, &byte, &length, &byte), aErrParam);
  aPacketLog* log = aPacketLog_Create(16);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(aPacketLog_Put(log, 1, 1, nullptr), aErrParam);
  EXPECT_EQ(aPacketLog_Get(log, nullptr, &length, &byte), aErrParam);
  EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
  // Destroy clears the handle, so destroying it a second time is refused.
  EXPECT_EQ(log, nullptr);
  EXPECT_EQ(aPacketLog_Destroy(&log), aErrParam);
  EXPECT_EQ(aPacketLog_Destroy(nullptr), aErrParam);
}

}  // namespace
