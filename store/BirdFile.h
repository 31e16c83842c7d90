// A BIRD firmware file: a 6-byte header ("bird", major, minor) and one zlib stream holding the
// content: a big-endian block count, the blocks (type/flags byte, big-endian length, data) and a
// final big-endian checksum. BirdFile loads and parses it, answers queries on the blocks and patches
// the image in memory (serial number, per-chip descrambling). It never writes a file.
//
// Every byte of the file is untrusted: parsing never reads past the decompressed content, and a
// block that does not fit is reported as a mismatch instead of being followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

inline constexpr char BIRD_FILE_SIGNATURE[] = "bird";  // the first four bytes of every file
inline constexpr uint8_t BIRD_FILE_VERSION[2] = {0x01, 0x01};
inline constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
inline constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;
inline constexpr size_t BIRD_FILE_HEADER_SIZE = 6;
inline constexpr size_t BIRD_DESCRIPTOR_SIZE = 64;
inline constexpr size_t BIRD_DESCRIPTOR_FIELD_SIZE = 16;

enum BLOCK_TYPE : uint8_t {
  BLOCK_LOADER = 0,
  BLOCK_FIRMWARE = 1,
  BLOCK_SERIAL_OFFSETS = 2,
  BLOCK_DESCRIPTOR = 4,
  BLOCK_LOADER_ENTRY = 5,
};

// One parsed block. data points into the owning BirdFile's content and stays valid while that
// object (or the one it was moved into) lives. For loader and firmware blocks the data starts with
// the 4-byte load address, so the image is data + 4, length - 4 bytes (length >= 4 is guaranteed
// for kept blocks of these types).
struct BirdBlock {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t length = 0;
  uint32_t address = 0;
  const uint8_t* data = nullptr;
};

// What kept Load from loading, in the kinds a caller words differently.
enum class BirdLoadFault : uint8_t {
  kNone,
  kMissing,      // nothing at the path
  kNotRegular,   // a directory, FIFO, device or socket: never read
  kUnreadable,   // the file could not be read whole
  kNotBirdFile,  // no body, or a body that does not inflate
};

// Why a file cannot be used, for the user: what() names the path and the fault.
class BirdFileError : public std::runtime_error {
 public:
  BirdFileError(const std::string& reason, bool missing) : std::runtime_error(reason), missing_(missing) {}
  // No file at all at the path (as opposed to one that is there but unusable).
  bool missing() const { return missing_; }

 private:
  bool missing_;
};

// Big-endian readers; the caller guarantees 4 (GetInt) or 2 (GetShort) readable bytes.
uint32_t GetInt(const uint8_t* bytes);
uint16_t GetShort(const uint8_t* bytes);

class BirdFile {
 public:
  BirdFile() = default;
  // Loads the file; throws std::runtime_error("Failed to load bird data") when Load fails.
  explicit BirdFile(const std::string& filePath);
  BirdFile(BirdFile&&) noexcept = default;
  BirdFile& operator=(BirdFile&&) noexcept = default;
  BirdFile(const BirdFile&) = delete;
  BirdFile& operator=(const BirdFile&) = delete;

  // Loads a file that is to go to a device or into the store: a regular file whose header passes
  // VerifyBytes and whose body inflates and parses without a single mismatch (what the check command
  // passes, whatever blocks it holds). Throws BirdFileError naming the path and the fault.
  static BirdFile LoadVerified(const std::string& filePath);

  // Header test without loading: a regular file of at least 6 bytes, "bird", both version bytes
  // non-zero. Anything but a regular file is refused without being read.
  static bool VerifyFile(const std::string& filePath);
  // The same header test on bytes in memory (for example a file just downloaded).
  static bool VerifyBytes(const uint8_t* bytes, size_t length);

  // Reads, inflates and parses the file at path. True when the body inflated; block-parse
  // mismatches are diagnostics only (see mismatches). Replaces anything loaded before.
  bool Load();
  // Inflates a zlib stream into content, with room for 8 x length bytes.
  bool DecompressData(const uint8_t* bytes, size_t length);
  // Parses content-format bytes into blocks; false on any mismatch.
  bool ScanBlocks(const uint8_t* bytes, size_t length);
  // Parses bytes that are already in memory, as Load does after reading a file (no header check).
  bool LoadFromMemory(const uint8_t* bytes, size_t length);

  std::vector<BirdBlock> FindBlocks(uint8_t type) const;
  bool FindSerialNumberOffsets();
  // Writes serial into the image: the 32-bit little-endian word at serialNumberOffset and the
  // eight hex digits of the USB string descriptor text at descriptorOffset. True only when every
  // non-zero offset was found inside a firmware image and patched.
  bool ReplaceSerialNumber(uint32_t serial);
  bool DecodeFirmwareBlocks(const uint32_t key[4]);
  bool ValidateData(const uint8_t* pattern, size_t length) const;
  bool ValidateModel(const char* model) const;
  uint32_t GetSerialNumber() const;
  uint32_t GetBuild() const;
  std::string GetVersion() const;
  // The descriptor's model text with trailing spaces removed; empty without a descriptor.
  std::string GetModel() const;
  bool ValidateSerialNumber(uint32_t serial) const { return serial == GetSerialNumber(); }
  bool DumpBlocks(uint8_t type) const;

  std::string path;
  uint32_t signature = 0;
  uint32_t version = 0;
  uint32_t fileChecksum = 0;
  uint32_t blockCount = 0;
  std::vector<BirdBlock> blocks;
  bool hasSerialOffsets = false;
  uint32_t serialNumberOffset = 0;
  uint32_t descriptorOffset = 0;
  std::unique_ptr<uint8_t[]> content;
  uint32_t contentSize = 0;

  // Diagnostics for the check command, filled alongside the debug log.
  uint32_t declaredBlockCount = 0;      // the count the content states
  bool hasChecksum = false;             // four bytes were left for fileChecksum
  std::vector<std::string> mismatches;  // every parse mismatch, without the log prefix
  std::string loadError;                // why Load failed, empty when it did not
  BirdLoadFault loadFault = BirdLoadFault::kNone;  // the kind of that failure
  bool headerValid = false;                        // the bytes loaded began with a header VerifyBytes passes

 private:
  const BirdBlock* FirstBlock(uint8_t type) const;
  const uint8_t* Descriptor() const;
  uint8_t* WritableImage(const BirdBlock& block);  // image bytes of a block in content, else null  // the 64 descriptor
                                                   // bytes, null when there are none
  void ResetParse();
};
