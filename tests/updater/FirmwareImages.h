// Firmware files of the update tests and what a vdev device holds after receiving one: the blocks a file
// should leave on the device, and the blocks of the device's image dump, to compare byte for byte.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tools/birdtool/BirdBuilder.h"

namespace updatertest {

constexpr uint32_t kLoaderAddress = 0x20000000;
constexpr uint32_t kFirmwareAddress = 0x00010000;
constexpr uint32_t kSecondFirmwareAddress = 0x00020000;
// Where a generic image takes the device's serial number: a 32-bit word and its text (UTF-16), from the start of
// the block at kFirmwareAddress.
constexpr uint32_t kSerialWordOffset = 0x100;
constexpr uint32_t kSerialTextOffset = 0x200;

struct Firmware {
  birdtool::Manifest manifest;
  birdtool::Bytes file;
};

// The blocks a device should hold after receiving the file: loader blocks, then firmware blocks, each as its
// header byte followed by its data; with patchSerial, a generic image's block at kFirmwareAddress has that
// serial number written in at both places.
inline std::vector<birdtool::Bytes> ExpectedBlocks(const Firmware& f, uint32_t patchSerial = 0) {
  std::vector<birdtool::Bytes> blocks;
  for (uint8_t type : {0, 1}) {
    for (const birdtool::Block& b : f.manifest.blocks) {
      if (b.type != type) continue;
      birdtool::Bytes data = b.data;
      if (patchSerial != 0 && type == 1 && data.size() > 4 + kSerialTextOffset + 16 &&
          data[3] == static_cast<uint8_t>(kFirmwareAddress) &&
          data[1] == static_cast<uint8_t>(kFirmwareAddress >> 16)) {
        for (int i = 0; i < 4; ++i) data[4 + kSerialWordOffset + i] = static_cast<uint8_t>(patchSerial >> (8 * i));
        char text[9];
        snprintf(text, sizeof text, "%08X", patchSerial);
        for (int i = 0; i < 8; ++i) data[4 + kSerialTextOffset + 2 * i] = static_cast<uint8_t>(text[i]);
      }
      birdtool::Bytes block = {static_cast<uint8_t>(b.type | (b.flags << 5))};
      block.insert(block.end(), data.begin(), data.end());
      blocks.push_back(block);
    }
  }
  return blocks;
}

// The blocks of a vdev image dump ("VDEVIMG1", count, blocks); an empty list when the file is missing or
// malformed.
inline std::vector<birdtool::Bytes> DumpBlocks(const std::string& path) {
  std::vector<birdtool::Bytes> blocks;
  if (!std::filesystem::exists(path)) return blocks;
  const std::string text = testsupport::ReadFile(path);
  const birdtool::Bytes dump(text.begin(), text.end());
  auto u32 = [&](size_t at) {
    return (uint32_t{dump[at]} << 24) | (uint32_t{dump[at + 1]} << 16) | (uint32_t{dump[at + 2]} << 8) | dump[at + 3];
  };
  if (dump.size() < 12 || text.compare(0, 8, "VDEVIMG1") != 0) return blocks;
  const uint32_t count = u32(8);
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 5 > dump.size()) return {};
    const uint32_t length = u32(at + 1);
    if (at + 5 + length > dump.size()) return {};
    birdtool::Bytes block = {dump[at]};
    block.insert(block.end(), dump.begin() + static_cast<long>(at + 5),
                 dump.begin() + static_cast<long>(at + 5 + length));
    blocks.push_back(block);
    at += 5 + length;
  }
  return blocks;
}

}  // namespace updatertest
