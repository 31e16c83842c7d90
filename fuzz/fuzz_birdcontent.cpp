// BirdFile from content bytes: the input is wrapped into a valid header and a stored (level 0)
// zlib stream, so the fuzzer spends its time in the block parser and the queries, not in zlib.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzBird.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzLogToNowhere();
  uLongf bodySize = compressBound(size);
  std::vector<uint8_t> file(6 + bodySize);
  memcpy(file.data(), "bird\x01\x01", 6);
  if (compress2(file.data() + 6, &bodySize, data, size, 0) != Z_OK) return 0;
  file.resize(6 + bodySize);

  BirdFile bird;
  FUZZ_CHECK(bird.LoadFromMemory(file.data(), file.size()));
  FUZZ_CHECK(bird.contentSize == size);
  ExerciseBirdFile(bird);
  return 0;
}
