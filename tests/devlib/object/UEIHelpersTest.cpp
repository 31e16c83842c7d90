// The C helpers of entity messages: big-endian fields and packet classification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "devlib/common/aUEI.h"

namespace {

// Lets a PacketPtr hand its packet to aPacket_Destroy, which takes the pointer's address, so each
// test's packets are released when they leave scope.
struct PacketDeleter {
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// The size is cast to uint8_t, so data must stay within 255 bytes to keep its length; the address
// defaults to 6.
PacketPtr Make(std::vector<uint8_t> data, uint8_t address = 6) {
  static const uint8_t kNone = 0;
  // An empty vector may give a null data(), so a static zero byte is passed instead, keeping the
  // pointer non-null while the size stays 0.
  const uint8_t* bytes = data.empty() ? &kNone : data.data();
  return PacketPtr(aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), bytes));
}

// Fields are stored most significant byte first: 0x1234 becomes 12 34. A null buffer gives
// aErrParam on store and 0 on retrieve.
TEST(UEIFields, BigEndianBothWays) {
  uint8_t bytes[4] = {};
  EXPECT_EQ(aUEI_StoreShort(bytes, 0x1234), aErrNone);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[1], 0x34);
  EXPECT_EQ(aUEI_RetrieveShort(bytes), 0x1234);
  EXPECT_EQ(aUEI_StoreInt(bytes, 0xA1B2C3D4u), aErrNone);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(aUEI_RetrieveInt(bytes), 0xA1B2C3D4u);

  EXPECT_EQ(aUEI_StoreShort(nullptr, 1), aErrParam);
  EXPECT_EQ(aUEI_StoreInt(nullptr, 1), aErrParam);
  EXPECT_EQ(aUEI_RetrieveShort(nullptr), 0);
  EXPECT_EQ(aUEI_RetrieveInt(nullptr), 0u);
}

// The wire bytes are copied raw into host words, and the call swaps each word in place: 00 00 01
// 02 reads back as 0x0102. A null buffer is accepted only with a count of 0.
TEST(UEIFields, IntBufferTurnsWireWordsIntoHostWords) {
  const uint8_t wire[8] = {0x00, 0x00, 0x01, 0x02, 0xFF, 0xEE, 0xDD, 0xCC};
  uint32_t words[2];
  std::memcpy(words, wire, sizeof wire);
  EXPECT_EQ(aUEI_ModifyIntBuffer(words, 2), aErrNone);
  EXPECT_EQ(words[0], 0x0102u);
  EXPECT_EQ(words[1], 0xFFEEDDCCu);
  EXPECT_EQ(aUEI_ModifyIntBuffer(nullptr, 0), aErrNone);
  EXPECT_EQ(aUEI_ModifyIntBuffer(nullptr, 1), aErrParam);
}

TEST(UEIBytesPackets, SequenceContinueAndFullness) {
  struct Case {
    std::vector<uint8_t> data;
    uint8_t sequence;
    uint8_t continues;
    bool full;
  };
  // 28 bytes ending in 0x85 give sequence 5 (the low seven bits) and continue 0x80 (the high bit).
  // 27 bytes ending in 0x7F give sequence 0x7F with no continue bit. Both of these count as full,
  // while the 1-, 4- and 6-byte cases do not.
  std::vector<uint8_t> full28(28, 0x11);
  full28.back() = 0x85;
  std::vector<uint8_t> full27(27, 0x11);
  full27.back() = 0x7F;
  const Case cases[] = {
      {{32, 0x40, 0x20, 0x00}, 0, 0, false},
      {{32, 0x40, 0x20, 1, 2, 0x81}, 1, 0x80, false},
      {full28, 5, 0x80, true},
      {full27, 0x7F, 0, true},
      {{7}, 7, 0, false},  // the last data byte whatever the packet is
  };
  // The data size is streamed into each failure message to tell the cases apart.
  for (const Case& c : cases) {
    PacketPtr packet = Make(c.data);
    EXPECT_EQ(aUEI_getBytesSequence(packet.get()), c.sequence) << c.data.size();
    EXPECT_EQ(aUEI_getBytesContinue(packet.get()), c.continues) << c.data.size();
    EXPECT_EQ(aUEI_getBytesFullPacket(packet.get()), c.full) << c.data.size();
  }
  // No data byte to read: no sequence, no continue bit.
  PacketPtr empty = Make({});
  EXPECT_EQ(aUEI_getBytesSequence(empty.get()), 0);
  EXPECT_EQ(aUEI_getBytesContinue(empty.get()), 0);
  EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
  EXPECT_EQ(aUEI_getBytesContinue(nullptr), 0);
  EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
}

TEST(UEIPayloads, CommandBytesThatAreNotEntityMessages) {
  // Every command byte from 0 to 255 is tried. Only those in this list are refused as entity
  // messages, and the two predicates must always disagree.
  const std::vector<uint8_t> notUEI = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
  for (int command = 0; command < 256; ++command) {
    PacketPtr packet = Make({static_cast<uint8_t>(command), 0x41, 0x20});
    const bool listed = std::find(notUEI.begin(), notUEI.end(), command) != notUEI.end();
    EXPECT_EQ(aUEI_isNotUEIPayload(packet.get()), listed) << command;
    EXPECT_EQ(aUEI_isUEIPayload(packet.get()), !listed) << command;
  }
  // A packet without a command byte is no entity message; a null packet counts as one.
  PacketPtr empty = Make({});
  EXPECT_TRUE(aUEI_isNotUEIPayload(empty.get()));
  EXPECT_FALSE(aUEI_isUEIPayload(empty.get()));
  EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
  EXPECT_TRUE(aUEI_isUEIPayload(nullptr));
  // A record that is not a packet is treated like null.
  aPacket forged{};
  forged.dataSize = 3;
  forged.data[0] = 4;
  EXPECT_FALSE(aUEI_isNotUEIPayload(&forged));
}

TEST(UEIPayloads, StreamPackets) {
  struct Case {
    std::vector<uint8_t> data;
    bool stream;
  };
  // Against the first two cases, the get and set cases differ only by bit 0x40 or 0x80 in the
  // second byte. The no-flag case differs only by bit 0x40 in the third byte.
  const Case cases[] = {
      {{18, 5, 0x41, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0}, true},  // a one-byte sample
      {{18, 5, 0x41, 1, 0}, true},                             // five bytes suffice
      {{18, 5, 0x41, 1}, false},                               // four do not
      {{18, 0x45, 0x41, 1, 0, 0}, false},                      // a get
      {{18, 0x85, 0x41, 1, 0, 0}, false},                      // a set
      {{18, 5, 0x01, 1, 0, 0}, false},                         // no stream flag
      {{8, 5, 0x41, 1, 0, 0}, false},                          // I2C is no entity message
      {{73, 5, 0x41, 1, 0, 0}, false},                         // module information neither
  };
  for (const Case& c : cases) {
    PacketPtr packet = Make(c.data);
    // The command is printed as an int, because a uint8_t would stream as a character.
    EXPECT_EQ(aUEI_isStreamPacket(packet.get()), c.stream) << int(c.data[0]) << " size " << c.data.size();
  }
  EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

}  // namespace
