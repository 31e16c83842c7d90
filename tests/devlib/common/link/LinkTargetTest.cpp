/*
 * Checks the linkSpec record and VelnetConfig through their C API. It covers the byte layout of
 * linkSpec, that aLinkSpec_Create zero-fills everything but the type word, that aLinkSpec_Copy
 * yields an independent byte-equal record, and that aLinkSpec_Destroy clears the caller's pointer
 * and refuses a second call. Several tests read raw bytes at fixed offsets, so they tie the named
 * fields to the layout asserted first.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "devlib/common/aLinkTarget.h"

namespace {

TEST(LinkSpec, LayoutIsFixed) {
  // The ip and serial members of t both start at byte 24, so they share storage; only the one that
  // matches the record's type word is meaningful.
  EXPECT_EQ(sizeof(linkSpec), 128u);
  EXPECT_EQ(offsetof(linkSpec, serialNumber), 4u);
  EXPECT_EQ(offsetof(linkSpec, moduleAddress), 8u);
  EXPECT_EQ(offsetof(linkSpec, routerAddress), 12u);
  EXPECT_EQ(offsetof(linkSpec, routerSerialNumber), 16u);
  EXPECT_EQ(offsetof(linkSpec, t.ip.ipAddress), 24u);
  EXPECT_EQ(offsetof(linkSpec, t.ip.ipPort), 28u);
  EXPECT_EQ(offsetof(linkSpec, t.serial.baudRate), 24u);
  EXPECT_EQ(offsetof(linkSpec, t.serial.portName), 28u);
}

TEST(LinkSpec, CreateIsZeroFilledWithItsType) {
  linkSpec* spec = aLinkSpec_Create(TCPIP);
  ASSERT_NE(spec, nullptr);
  unsigned char bytes[128];
  std::memcpy(bytes, spec, sizeof bytes);
  uint32_t first = 0;
  std::memcpy(&first, bytes, 4);
  // The first four bytes hold the type word, which for TCPIP is expected to be 2; every later byte
  // must be zero, padding and the unused union member included.
  EXPECT_EQ(first, 2u);
  for (size_t i = 4; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], 0) << "offset " << i;
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
  EXPECT_EQ(spec, nullptr);
}

TEST(LinkSpec, CopyKeepsTheSerialFieldsAndIsIndependent) {
  linkSpec* spec = aLinkSpec_Create(SERIAL);
  ASSERT_NE(spec, nullptr);
  spec->serialNumber = 0x40F5849A;
  spec->t.serial.baudRate = 115200;
  std::strcpy(spec->t.serial.portName, "/dev/ttyUSB3");
  linkSpec* copy = aLinkSpec_Copy(spec);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, spec, sizeof(linkSpec)), 0);

  uint32_t baud = 0;
  // Reading bytes 24 and 28 directly, not through the fields, checks that the copy keeps the
  // serial layout asserted in LayoutIsFixed.
  std::memcpy(&baud, reinterpret_cast<const unsigned char*>(copy) + 24, 4);
  EXPECT_EQ(baud, 115200u);
  EXPECT_STREQ(reinterpret_cast<const char*>(copy) + 28, "/dev/ttyUSB3");

  std::strcpy(spec->t.serial.portName, "/dev/ttyS0");
  spec->t.serial.baudRate = 9600;
  EXPECT_STREQ(copy->t.serial.portName, "/dev/ttyUSB3");
  EXPECT_EQ(copy->t.serial.baudRate, 115200u);
  aLinkSpec_Destroy(&spec);
  // The copy is still readable after the original is destroyed, so it owns its own storage.
  EXPECT_EQ(copy->serialNumber, 0x40F5849Au);
  aLinkSpec_Destroy(&copy);
  EXPECT_EQ(aLinkSpec_Copy(nullptr), nullptr);
}

TEST(LinkSpec, DestroyOfAReleasedPointer) {
  linkSpec* spec = aLinkSpec_Create(USB);
  ASSERT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam);
  EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
}

TEST(LinkSpec, AnyWireValueIsALinkType) {
  // A record from the network may carry any type word; reading it back is well defined.
  linkSpec spec{};
  const uint32_t odd = 0xFFFFFFFEu;
  std::memcpy(&spec, &odd, 4);
  EXPECT_EQ(static_cast<uint32_t>(spec.type), odd);
  EXPECT_NE(spec.type, USB);
}

TEST(VelnetConfig, Defaults) {
  VelnetConfig filled;
  // Filling with 0xA5 first makes any field that aVelnetConfig_SetDefault leaves unset show up as
  // a wrong value.
  std::memset(static_cast<void*>(&filled), 0xA5, sizeof filled);
  ASSERT_EQ(aVelnetConfig_SetDefault(&filled), aErrNone);
  EXPECT_EQ(aVelnetConfig_SetDefault(nullptr), aErrParam);
  // A value-initialized VelnetConfig must carry the same defaults as one reset by
  // aVelnetConfig_SetDefault.
  for (const VelnetConfig& config : {VelnetConfig{}, filled}) {
    EXPECT_TRUE(config.enabled);
    EXPECT_TRUE(config.fallback);
    EXPECT_TRUE(config.localOnly);
    EXPECT_EQ(config.assignedPort, 0);
    const unsigned char loopback[] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&config.networkInterface, loopback, 4), 0);
  }
}

}  // namespace
