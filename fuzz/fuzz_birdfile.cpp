// BirdFile from whole file bytes: header, zlib body and everything parsed from it.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzBird.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzLogToNowhere();
  BirdFile file;
  if (file.LoadFromMemory(data, size)) ExerciseBirdFile(file);
  return 0;
}
