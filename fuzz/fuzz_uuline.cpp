// The LPC boot ROM's reply lines as the host reads them: UU-decoding into a buffer of a size the input
// picks never writes past the announced count or the buffer, and decodes nothing when the buffer is too
// small; encoding then decoding gives the bytes back; the return-code readers take any line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "recovery/NXPSerialClass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzLogToNowhere();
  if (size == 0) return 0;
  const size_t outSize = data[0] % 70;
  std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  line = line.c_str();  // the host's lines end at their first NUL
  constexpr uint8_t kCanary = 0xA5;
  std::vector<uint8_t> out(outSize + 16, kCanary);
  const size_t n = NXPSerialClass::uudecode(out.data(), outSize, line.c_str());
  FUZZ_CHECK(n <= 63);
  const size_t written = n <= outSize ? n : 0;
  for (size_t i = written; i < out.size(); ++i) FUZZ_CHECK(out[i] == kCanary);

  const size_t take = size - 1 < NXPSerialClass::MAX_BYTES_PER_LINE ? size - 1 : NXPSerialClass::MAX_BYTES_PER_LINE;
  char encoded[2 + 4 * 15 + 1];
  FUZZ_CHECK(NXPSerialClass::uuencode(encoded, data + 1, take) == take);
  uint8_t back[NXPSerialClass::MAX_BYTES_PER_LINE];
  FUZZ_CHECK(NXPSerialClass::uudecode(back, sizeof back, encoded) == take);
  FUZZ_CHECK(memcmp(back, data + 1, take) == 0);

  (void)NXPSerialClass::IsSuccess(line.c_str());
  FUZZ_CHECK(NXPSerialClass::GetErrorText(line.c_str()) != nullptr);
  return 0;
}
