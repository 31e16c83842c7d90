// The queries and in-place changes run on every BirdFile the fuzzers load, with the invariants
// they must keep.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "fuzz/FuzzSupport.h"
#include "store/BirdFile.h"

// Aborts through FUZZ_CHECK when a loaded BirdFile breaks its invariants: the block count must
// match the block list, each block must lie inside the content buffer, and loader and firmware
// blocks must hold at least 4 bytes. The version must fit in 15 characters and the model in 16,
// and a non-empty model must pass its own validation. The other queries run only to catch crashes.
// The serial replacement and firmware decoding then change the file in place before the move,
// after which its firmware blocks must still lie within the moved-to content.
inline void ExerciseBirdFile(BirdFile& file) {
  const uint8_t* begin = file.content.get();
  const uint8_t* end = begin + file.contentSize;
  FUZZ_CHECK(file.blockCount == file.blocks.size());
  for (const BirdBlock& block : file.blocks) {
    FUZZ_CHECK(block.data >= begin && block.data <= end);
    FUZZ_CHECK(block.length <= static_cast<size_t>(end - block.data));
    if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) FUZZ_CHECK(block.length >= 4);
  }
  file.GetBuild();
  std::string version = file.GetVersion();
  FUZZ_CHECK(version.size() <= 15);
  file.ValidateSerialNumber(file.GetSerialNumber());
  std::string model = file.GetModel();
  FUZZ_CHECK(model.size() <= 16);
  if (!model.empty()) FUZZ_CHECK(file.ValidateModel(model.c_str()));
  file.ValidateModel("");
  const uint8_t pattern[] = {0xEF, 0xBE};
  file.ValidateData(pattern, sizeof pattern);
  file.ReplaceSerialNumber(0x40F5849A);
  const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  file.DecodeFirmwareBlocks(key);

  // Moving keeps every block's data in the moved-to content.
  BirdFile moved = std::move(file);
  for (const BirdBlock& block : moved.FindBlocks(BLOCK_FIRMWARE)) {
    FUZZ_CHECK(block.data >= moved.content.get() && block.data + block.length <= moved.content.get() + moved.contentSize);
  }
}
