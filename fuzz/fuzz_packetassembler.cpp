// The packet assembler over arbitrary received bytes, fed the way the link's reading thread feeds
// it (a reset after every complete packet and after every error), checked against a model of the
// wire form written here: address (even, non-zero), data size (at most 28), data.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devlib/common/aPacket.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
  aPacket* packet = aPacket_Create();
  FUZZ_CHECK(packet != nullptr);
  uint8_t expected[aPACKET_MAX_WIRE];
  size_t fill = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t byte = bytes[i];
    bool valid;
    if (fill == 0) {
      valid = byte != 0 && (byte & 1) == 0;
    } else if (fill == 1) {
      valid = byte <= aPACKET_MAX_DATA;
    } else {
      valid = true;
    }
    const aErr err = aPacket_AddByte(packet, byte);
    if (!valid) {
      FUZZ_CHECK(err == aErrPacket);
      FUZZ_CHECK(!aPacket_IsComplete(packet));
      FUZZ_CHECK(aPacket_Reset(packet) == aErrNone);
      fill = 0;
      continue;
    }
    FUZZ_CHECK(err == aErrNone);
    expected[fill++] = byte;
    const bool complete = fill >= 2 && fill == static_cast<size_t>(expected[1]) + 2;
    FUZZ_CHECK(aPacket_IsComplete(packet) == complete);
    if (!complete) continue;

    // The packet holds exactly the bytes received, and gives them back as its wire form.
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t wireLength = 0;
    FUZZ_CHECK(aPacket_GetWireBytes(packet, wire, sizeof wire, &wireLength) == aErrNone);
    FUZZ_CHECK(wireLength == fill && std::memcmp(wire, expected, fill) == 0);
    aPacket* copy = aPacket_Copy(packet);
    FUZZ_CHECK(copy != nullptr && aPacket_IsComplete(copy));
    FUZZ_CHECK(copy->address == expected[0] && copy->dataSize == expected[1]);
    aPacket_Destroy(&copy);
    FUZZ_CHECK(aPacket_Reset(packet) == aErrNone);
    fill = 0;
  }
  aPacket_Destroy(&packet);
  return 0;
}
