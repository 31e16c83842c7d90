/*
 * Tests the packet object: byte-by-byte assembly with aPacket_AddByte, building from data,
 * copying, reading header fields and producing wire bytes. As the cases show, an assembled packet
 * starts with an address byte, where zero and odd values are refused, and a size byte of at most
 * 28, followed by that many data bytes. Its wire form is those same bytes in order. PacketHandle
 * frees a packet when a test ends, and the table-driven cases feed bytes to a fresh packet and
 * check the result of the last one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "devlib/common/aPacket.h"

namespace {

struct PacketHandle {
  // The destructor frees only what is still held, since some tests destroy the packet themselves.
  aPacket* packet = aPacket_Create();
  ~PacketHandle() {
    if (packet != nullptr) aPacket_Destroy(&packet);
  }
};

std::vector<uint8_t> Fill(size_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  // Byte i is first + i modulo 256, so Fill(3, 0xFE) gives FE, FF, 00.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct AssemblerCase {
  const char* name;
  std::vector<uint8_t> bytes;
  aErr lastResult;  // result of the last byte; every earlier byte is accepted
  bool complete;    // after the last byte
  uint8_t address;
  // Counts every byte fed so far, a refused last byte included: one refused address byte leaves it
  // at 1.
  uint8_t fillCount;
};

class AssemblerTest : public testing::TestWithParam<AssemblerCase> {};

TEST_P(AssemblerTest, FeedsBytes) {
  const AssemblerCase& c = GetParam();
  PacketHandle h;
  ASSERT_NE(h.packet, nullptr);
  // Every byte but the last must be accepted, so a case fails at the byte where the assembler
  // first objects.
  for (size_t i = 0; i + 1 < c.bytes.size(); ++i) {
    ASSERT_EQ(aPacket_AddByte(h.packet, c.bytes[i]), aErrNone) << "byte " << i;
  }
  EXPECT_EQ(aPacket_AddByte(h.packet, c.bytes.back()), c.lastResult);
  EXPECT_EQ(aPacket_IsComplete(h.packet), c.complete);
  EXPECT_EQ(h.packet->address, c.address);
  EXPECT_EQ(h.packet->fillCount, c.fillCount);
}

// 0x1C is 28, the largest size accepted, and 0x1D is refused; LargestPacket takes 2 + 28 bytes,
// while Overrun refuses a 29th data byte as its 31st byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssemblerTest,
    testing::Values(AssemblerCase{"ZeroAddress", {0x00}, aErrPacket, false, 0, 1},
                    AssemblerCase{"OddAddress", {0x03}, aErrPacket, false, 0, 1},
                    AssemblerCase{"LinkControlAddress", {0xAD}, aErrPacket, false, 0, 1},
                    AssemblerCase{"EmptyPacket", {0x02, 0x00}, aErrNone, true, 2, 2},
                    AssemblerCase{"SizeTooLarge", {0x04, 0x1D}, aErrPacket, false, 4, 2},
                    AssemblerCase{"LargestPacket", Concat({0x04, 0x1C}, Fill(28, 1)), aErrNone, true, 4, 30},
                    AssemblerCase{"DataBeyondSize", {0x04, 0x01, 0xAA, 0xBB}, aErrPacket, false, 4, 4},
                    // Fed on after an empty packet without a reset: the byte must not become a
                    // new size and restart a packet in the middle of the stream.
                    AssemblerCase{"ByteAfterEmptyPacket", {0x02, 0x00, 0x05}, aErrPacket, false, 2, 3},
                    AssemblerCase{"Overrun", Concat({0x04, 0x1C}, Fill(29, 1)), aErrOverrun, false, 4, 31}),
    [](const testing::TestParamInfo<AssemblerCase>& info) { return info.param.name; });

TEST(Packet, AssemblerKeepsOverrunningWithoutReset) {
  // A caller that never resets must not see the fill count wrap back into range, where a data
  // byte would be written before the start of the payload.
  PacketHandle h;
  for (uint8_t byte : Concat({0x04, 0x1C}, Fill(28, 1))) ASSERT_EQ(aPacket_AddByte(h.packet, byte), aErrNone);
  // 600 is more than an 8-bit count can hold, so a wrap would show here; every byte must keep
  // returning aErrOverrun.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(aPacket_AddByte(h.packet, 0x55), aErrOverrun) << i;
  // The overrun leaves the payload's first and last bytes untouched.
  EXPECT_EQ(h.packet->data[0], 1);
  EXPECT_EQ(h.packet->data[27], 28);
}

TEST(Packet, ResetAllowsTheNextPacket) {
  PacketHandle h;
  EXPECT_EQ(aPacket_AddByte(h.packet, 0x03), aErrPacket);
  ASSERT_EQ(aPacket_Reset(h.packet), aErrNone);
  // Address 6, size 2 and two data bytes make a complete packet after the earlier refused byte.
  for (uint8_t byte : {0x06, 0x02, 0x11, 0x22}) ASSERT_EQ(aPacket_AddByte(h.packet, byte), aErrNone);
  ASSERT_TRUE(aPacket_IsComplete(h.packet));
  EXPECT_EQ(h.packet->data[1], 0x22);
  ASSERT_EQ(aPacket_Reset(h.packet), aErrNone);
  EXPECT_EQ(h.packet->address, 0);
  EXPECT_EQ(h.packet->dataSize, 0);
  EXPECT_EQ(h.packet->fillCount, 0);
  EXPECT_EQ(h.packet->data[0], 0);
  // Reset clears the contents but keeps the magic, so the packet is still accepted by the API.
  EXPECT_EQ(h.packet->magic, aPACKET_MAGIC);
}

TEST(Packet, InvalidPacketIsRefusedUnchanged) {
  aPacket forged{};
  // Any value other than aPACKET_MAGIC makes the API refuse the packet, and the refused byte
  // leaves its fields unchanged.
  forged.magic = 0xBEEE;
  EXPECT_EQ(aPacket_AddByte(&forged, 0x02), aErrParam);
  EXPECT_EQ(forged.fillCount, 0);
  EXPECT_EQ(forged.address, 0);
  EXPECT_EQ(aPacket_AddByte(nullptr, 0x02), aErrParam);
  EXPECT_EQ(aPacket_Reset(&forged), aErrParam);
  EXPECT_FALSE(aPacket_IsComplete(&forged));
  EXPECT_EQ(aPacket_Copy(&forged), nullptr);
  EXPECT_FALSE(aVALIDPACKET(static_cast<aPacket*>(nullptr)));
  // Never freed (it is not a heap packet), but the handle is still cleared.
  aPacket* handle = &forged;
  EXPECT_EQ(aPacket_Destroy(&handle), aErrParam);
  EXPECT_EQ(handle, nullptr);
}

TEST(Packet, CreateWithDataChecksItsArguments) {
  // 29 bytes are readable, so the refusal of size 29 below comes from the size, not from the
  // buffer.
  const std::vector<uint8_t> data = Fill(29, 0x40);
  aPacket* largest = aPacket_CreateWithData(0x08, 28, data.data());
  ASSERT_NE(largest, nullptr);
  EXPECT_TRUE(aPacket_IsComplete(largest));
  EXPECT_EQ(largest->address, 0x08);
  EXPECT_EQ(largest->dataSize, 28);
  EXPECT_EQ(std::memcmp(largest->data, data.data(), 28), 0);
  aPacket_Destroy(&largest);

  EXPECT_EQ(aPacket_CreateWithData(0x08, 29, data.data()), nullptr);
  // A null buffer is refused even with size 0, while size 0 with a buffer gives an empty, complete
  // packet.
  EXPECT_EQ(aPacket_CreateWithData(0x08, 0, nullptr), nullptr);
  EXPECT_EQ(aPacket_CreateWithData(0x08, 5, nullptr), nullptr);

  aPacket* empty = aPacket_CreateWithData(0x08, 0, data.data());
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(aPacket_IsComplete(empty));
  EXPECT_EQ(empty->dataSize, 0);
  aPacket_Destroy(&empty);
}

TEST(Packet, CopyIsCompleteAndIndependent) {
  // A half-assembled packet copies as a complete one of the bytes it holds so far.
  PacketHandle h;
  for (uint8_t byte : {0x0A, 0x03, 0x01, 0x02}) ASSERT_EQ(aPacket_AddByte(h.packet, byte), aErrNone);
  ASSERT_FALSE(aPacket_IsComplete(h.packet));
  aPacket* copy = aPacket_Copy(h.packet);
  ASSERT_NE(copy, nullptr);
  // The copy is complete with dataSize 3, the size byte received, though only two data bytes had
  // arrived.
  EXPECT_TRUE(aPacket_IsComplete(copy));
  EXPECT_EQ(copy->address, 0x0A);
  EXPECT_EQ(copy->dataSize, 3);
  // Resetting the original leaves the copy's bytes in place.
  aPacket_Reset(h.packet);
  EXPECT_EQ(copy->data[1], 0x02);
  aPacket_Destroy(&copy);
}

struct GetterCase {
  const char* name;
  std::vector<uint8_t> data;
  aErr (*getter)(const aPacket*, uint8_t*);
  aErr result;
  uint8_t value;  // when result is aErrNone
};

class GetterTest : public testing::TestWithParam<GetterCase> {};

TEST_P(GetterTest, ReadsHeaderBytes) {
  const GetterCase& c = GetParam();
  // A full-size array gives CreateWithData a non-null buffer even for an empty case, where a null
  // pointer would be refused.
  uint8_t data[aPACKET_MAX_DATA] = {};
  std::copy(c.data.begin(), c.data.end(), data);
  aPacket* packet = aPacket_CreateWithData(0x02, static_cast<uint8_t>(c.data.size()), data);
  ASSERT_NE(packet, nullptr);
  uint8_t value = 0xEE;
  EXPECT_EQ(c.getter(packet, &value), c.result);
  // 0xEE is a sentinel: a failing getter must leave the output as it found it.
  EXPECT_EQ(value, c.result == aErrNone ? c.value : 0xEE);  // written only on success
  EXPECT_EQ(c.getter(packet, nullptr), aErrParam);
  aPacket_Destroy(&packet);
}

// Cmd reads data byte 0, Option byte 1 and Index byte 2; the high bits of the byte are not part of
// Option or Index, so 0xC5 reads as 5 and 0xE3 as 3, and a packet too short for the byte gives
// aErrPacket.
INSTANTIATE_TEST_SUITE_P(Cases, GetterTest,
                         testing::Values(GetterCase{"Cmd", {0x93}, aPacket_GetCmd, aErrNone, 0x93},
                                         GetterCase{"CmdOfEmpty", {}, aPacket_GetCmd, aErrPacket, 0},
                                         GetterCase{"Option", {0x01, 0xC5}, aPacket_GetOption, aErrNone, 5},
                                         GetterCase{"OptionTooShort", {0x01}, aPacket_GetOption, aErrPacket, 0},
                                         GetterCase{"Index", {0x01, 0x02, 0xE3}, aPacket_GetIndex, aErrNone, 3},
                                         GetterCase{"IndexTooShort", {0x01, 0x02}, aPacket_GetIndex, aErrPacket, 0}),
                         [](const testing::TestParamInfo<GetterCase>& info) { return info.param.name; });

TEST(Packet, GettersRefuseInvalidPackets) {
  uint8_t value = 0;
  // A null packet gives aErrPacket, while a null output pointer gives aErrParam.
  EXPECT_EQ(aPacket_GetCmd(nullptr, &value), aErrPacket);
  EXPECT_EQ(aPacket_GetOption(nullptr, &value), aErrPacket);
  EXPECT_EQ(aPacket_GetIndex(nullptr, &value), aErrPacket);
}

TEST(Packet, WireBytes) {
  const uint8_t data[] = {0x10, 0x20, 0x30};
  aPacket* packet = aPacket_CreateWithData(0x04, 3, data);
  uint8_t wire[aPACKET_MAX_WIRE] = {};
  size_t length = 0;
  ASSERT_EQ(aPacket_GetWireBytes(packet, wire, sizeof wire, &length), aErrNone);
  // Wire form is the address, the size, then the data bytes, 5 in all here.
  EXPECT_EQ(std::vector<uint8_t>(wire, wire + length), (std::vector<uint8_t>{0x04, 0x03, 0x10, 0x20, 0x30}));
  // A 4-byte buffer is one byte short of the 5 needed.
  EXPECT_EQ(aPacket_GetWireBytes(packet, wire, 4, &length), aErrSize);
  EXPECT_EQ(aPacket_GetWireBytes(packet, nullptr, 30, &length), aErrParam);

  // A size the assembler rejected but left stored never produces more than 30 wire bytes.
  PacketHandle h;
  aPacket_AddByte(h.packet, 0x04);
  EXPECT_EQ(aPacket_AddByte(h.packet, 0xFF), aErrPacket);
  // The stored size 0xFF would mean 257 wire bytes, so the packet is refused instead.
  EXPECT_EQ(aPacket_GetWireBytes(h.packet, wire, sizeof wire, &length), aErrPacket);
  aPacket_Destroy(&packet);
}

TEST(Packet, DestroyNullsTheHandle) {
  aPacket* packet = aPacket_Create();
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(aPacket_Destroy(&packet), aErrNone);
  EXPECT_EQ(packet, nullptr);
  // The handle is null after the first call, so the second call is refused.
  EXPECT_EQ(aPacket_Destroy(&packet), aErrParam);
  EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
}

}  // namespace
