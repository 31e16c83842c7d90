// Builds BIRD firmware files, well-formed or deliberately broken, from a Manifest or from the
// manifest text that the birdtool program reads (format in README.md beside this file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace birdtool {

using Bytes = std::vector<uint8_t>;

struct Block {
  uint8_t type = 0;                // 0-31
  uint8_t flags = 0;               // 0-7
  Bytes data;                      // for loader and firmware blocks: the 4-byte load address, then the image
  std::optional<uint32_t> length;  // written in the block header instead of data.size()
};

struct Manifest {
  std::string signature = "bird";  // written as given, any length
  uint8_t major = 1;
  uint8_t minor = 1;
  std::vector<Block> blocks;
  std::optional<uint32_t> count;     // block count written, default blocks.size()
  std::optional<uint32_t> checksum;  // default: CRC-32 of the content before the checksum
  bool omitChecksum = false;
  Bytes trailing;  // appended after the checksum
  // zlib level 0-9; -1: 9, or 0 (stored) when level 9 would shrink the content more than the
  // reader's 8:1 limit allows, so a default file always loads.
  int level = -1;
  bool rawBody = false;            // content written uncompressed (never loads)
  std::optional<size_t> truncate;  // the finished file is cut to this many bytes
};

Block ImageBlock(uint8_t type, uint32_t address, const Bytes& image, uint8_t flags = 0);
// Fields are padded with spaces to 16 bytes; longer text throws std::invalid_argument.
Block DescriptorBlock(const std::string& build, const std::string& version, const std::string& serial,
                      const std::string& model);
Block SerialOffsetsBlock(uint32_t serialAddress, uint32_t descriptorAddress);
Block LoaderEntryBlock(uint32_t address);

// Repeatable pseudo-random bytes for a seed.
Bytes RandomBytes(size_t size, uint64_t seed);
// The UTF-16LE code units of ASCII text, as a USB string descriptor holds them.
Bytes Utf16Le(const std::string& text);
// The version word a device reports for a version text: MAJOR.MINOR.PATCH packed as the device library splits
// it, or a number taken as the word itself. Throws std::runtime_error for anything else.
uint32_t VersionWord(const std::string& text);
// The version record the simulated devices (tools/vdev) look for in the firmware they receive: "VDEVFWV1", then
// the version word and the build, 32-bit big-endian.
Bytes VersionRecord(uint32_t version, uint32_t build);
// An image as a chip's recovery file carries it: every byte XOR-ed with the fingerprint's bytes in turn (the four
// words big-endian, 16 bytes) and with the plain byte before it. The recovery reader undoes it with the
// fingerprint the chip reports.
Bytes ScrambleForChip(const Bytes& plain, const uint32_t fingerprint[4]);

// The content as it is before compression: count, blocks, checksum, trailing bytes.
Bytes BuildContent(const Manifest& manifest);
// The whole file. Throws std::runtime_error when zlib fails.
Bytes BuildFile(const Manifest& manifest);

// Parses manifest text; file= paths are taken relative to baseDirectory (empty: the working
// directory). Throws std::runtime_error("line N: ...") on the first error.
Manifest ParseManifest(const std::string& text, const std::string& baseDirectory);

}  // namespace birdtool
