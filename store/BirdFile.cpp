/*
 * Reads a BIRD file, which is a header of a four-byte signature and a two-byte version followed by
 * a zlib-compressed body, and splits the inflated body into typed blocks. Load reads the whole
 * file and hands it to LoadFromMemory. LoadFromMemory inflates it into content (DecompressData),
 * walks it into blocks (ScanBlocks) and then reads the serial offsets block. Every BirdBlock's
 * data points into content, so each path that drops or replaces content also clears the parse
 * state through ResetParse. Later calls read descriptor text fields from the first descriptor
 * block, or patch and decode firmware images in place through WritableImage.
 */
#include "store/BirdFile.h"

#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "app/Log.h"
#include "store/FileIO.h"

// Big-endian: bytes 00 00 01 02 give 258. GetShort reads the same order over two bytes.
uint32_t GetInt(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

uint16_t GetShort(const uint8_t* bytes) {
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

namespace {

constexpr size_t kBlockHeaderSize = 5;  // type/flags byte and the 4-byte length
constexpr size_t kChecksumSize = 4;
constexpr size_t kLoadAddressSize = 4;
// Inflated content may be at most 8 times the compressed body; anything larger fails to inflate.
constexpr uint32_t kInflateRatio = 8;

// Descriptor fields, as offsets into its 64 bytes.
constexpr size_t kBuildField = 0;
constexpr size_t kVersionField = 16;
constexpr size_t kSerialField = 32;
constexpr size_t kModelField = 48;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output past 511 characters is cut off; a formatting error gives an empty string.
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(text);
}

// Parses leading digits of a fixed-size, not necessarily terminated field. Leading spaces are
// skipped; no digit, or a value beyond 32 bits, gives 0.
uint32_t ParseField(const uint8_t* field, size_t size, unsigned base) {
  // Example, base 16: "  1A2Bxx" skips two spaces and stops at "x", giving 0x1A2B; base 10 stops
  // at any letter.
  size_t i = 0;
  while (i < size && isspace(field[i])) ++i;
  uint64_t value = 0;
  for (; i < size; ++i) {
    int c = field[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    value = value * base + digit;
    // Checked after each digit, so an overflowing field gives 0 rather than a truncated value.
    if (value > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return static_cast<uint32_t>(value);
}

template <typename T>
std::unique_ptr<T[]> Allocate(size_t count) {
  try {
    // Leaves the bytes uninitialised; they are overwritten by the read or by inflating. A failed
    // allocation becomes null, so callers record a load fault instead of throwing.
    return std::make_unique_for_overwrite<T[]>(count);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

BirdFile::BirdFile(const std::string& filePath) : path(filePath) {
  // Any load failure becomes the same runtime_error, whatever loadError says; LoadVerified turns
  // faults into specific messages.
  if (!Load()) throw std::runtime_error("Failed to load bird data");
}

bool BirdFile::VerifyFile(const std::string& filePath) {
  store_io::RegularFile file(filePath);
  if (!file.IsOpen()) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", filePath.c_str());
    return false;
  }
  uint8_t header[BIRD_FILE_HEADER_SIZE];
  size_t count = 0;
  // Only the fixed-size header is read; the body is neither inflated nor scanned, so true says
  // nothing about the blocks.
  if (!file.Read(header, sizeof header, &count) || count != sizeof header) return false;
  return VerifyBytes(header, sizeof header);
}

BirdFile BirdFile::LoadVerified(const std::string& filePath) {
  BirdFile file;
  file.path = filePath;
  const bool loaded = file.Load();
  // I/O faults are judged first and take precedence over any content check.
  switch (file.loadFault) {
    case BirdLoadFault::kMissing:
      throw BirdFileError(filePath + " does not exist", true);
    case BirdLoadFault::kNotRegular:
    case BirdLoadFault::kUnreadable:
      throw BirdFileError(file.loadError, false);
    default:
      break;
  }
  // The header first: a file that is no BIRD file at all is called that, whatever its body does.
  if (!file.headerValid) {
    throw BirdFileError(
        filePath + " is not a BIRD file: bad header (it must begin with \"bird\" and two non-zero version bytes)",
        false);
  }
  if (!loaded) throw BirdFileError(filePath + " is not a BIRD file: " + file.loadError, false);
  // A block whose header announces another length than it holds shifts every block after it: what
  // would be sent is not what was built.
  if (!file.mismatches.empty()) {
    throw BirdFileError(filePath + " is not a BIRD file: " + std::to_string(file.mismatches.size()) +
                            " block parsing mismatch(es) (-C -f lists them)",
                        false);
  }
  return file;
}

bool BirdFile::VerifyBytes(const uint8_t* bytes, size_t length) {
  // Four signature bytes, then the two version bytes, each of which must be non-zero.
  return bytes != nullptr && length >= BIRD_FILE_HEADER_SIZE && memcmp(bytes, BIRD_FILE_SIGNATURE, 4) == 0 &&
         bytes[4] != 0 && bytes[5] != 0;
}

void BirdFile::ResetParse() {
  // Clears all scan results but not content, path or loadError; callers that drop content reset it
  // themselves.
  fileChecksum = 0;
  blockCount = 0;
  blocks.clear();
  hasSerialOffsets = false;
  serialNumberOffset = 0;
  descriptorOffset = 0;
  declaredBlockCount = 0;
  hasChecksum = false;
  mismatches.clear();
}

bool BirdFile::Load() {
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
  loadError.clear();
  loadFault = BirdLoadFault::kNone;
  headerValid = false;
  // Each failure path clears the parse state together with content, so no block is left pointing
  // into freed bytes.
  auto fail = [this](BirdLoadFault fault, const std::string& why) {
    loadFault = fault;
    loadError = why;
    ResetParse();
    content.reset();
    contentSize = 0;
    return false;
  };
  store_io::RegularFile file(path);
  // Checked before IsOpen so a missing file is told apart from one that cannot be opened.
  if (file.Fault() == store_io::OpenFault::kMissing) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
    return fail(BirdLoadFault::kMissing, "BIRD file not found");
  }
  if (!file.IsOpen()) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
    Log::log(DEBUG_BirdFile, "BIRDFILE: %s\n", file.Why().c_str());
    return fail(
        file.Fault() == store_io::OpenFault::kNotRegular ? BirdLoadFault::kNotRegular : BirdLoadFault::kUnreadable,
        file.Why());
  }
  const uint64_t size = file.Size();
  // Block lengths and the content size are 32-bit, so no valid file comes near this.
  if (size > std::numeric_limits<uint32_t>::max()) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is too large (%llu bytes)\n", path.c_str(),
             static_cast<unsigned long long>(size));
    return fail(BirdLoadFault::kUnreadable, path + " is too large");
  }
  // At least one byte, so an empty file still gets a buffer and reaches LoadFromMemory's no-body
  // check.
  std::unique_ptr<uint8_t[]> buffer = Allocate<uint8_t>(size > 0 ? size : 1);
  if (!buffer) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - no memory for %llu bytes of %s\n",
             static_cast<unsigned long long>(size), path.c_str());
    return fail(BirdLoadFault::kUnreadable, "out of memory for " + path);
  }
  size_t total = 0;
  // Cleared so the errno reported comes from this read and not from an earlier call.
  errno = 0;
  if (!file.Read(buffer.get(), static_cast<size_t>(size), &total)) {
    const int error = errno;
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", error, path.c_str());
    char text[256];
    return fail(BirdLoadFault::kUnreadable, path + " cannot be read: " + strerror_r(error, text, sizeof text));
  }
  // Fewer bytes than Size() reported count as unreadable rather than as a truncated body.
  if (total != size) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path.c_str(), total,
             static_cast<size_t>(size));
    return fail(BirdLoadFault::kUnreadable,
                path + Format(": read %zu bytes of a %zu byte file", total, static_cast<size_t>(size)));
  }
  // The buffer is freed on return; parsing keeps pointers only into the inflated content, never
  // into these bytes.
  return LoadFromMemory(buffer.get(), static_cast<size_t>(size));
}

bool BirdFile::LoadFromMemory(const uint8_t* bytes, size_t length) {
  ResetParse();
  loadError.clear();
  loadFault = BirdLoadFault::kNone;
  // Recorded before the length test, so LoadVerified can call a too-short file a bad header. A
  // file that is exactly a valid header is headerValid yet still fails here, because the body
  // needs at least one byte.
  headerValid = VerifyBytes(bytes, length);
  if (bytes == nullptr || length <= BIRD_FILE_HEADER_SIZE) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s has no body (%zu bytes)\n", path.c_str(), length);
    loadFault = BirdLoadFault::kNotBirdFile;
    loadError = Format("file of %zu bytes has no body", length);
    signature = 0;
    version = 0;
    content.reset();
    contentSize = 0;
    return false;
  }
  // Not checked here: VerifyFile is the header test.
  signature = GetInt(bytes);
  version = GetShort(bytes + 4);
  if (!DecompressData(bytes + BIRD_FILE_HEADER_SIZE, length - BIRD_FILE_HEADER_SIZE)) return false;
  // Parse mismatches are diagnostics; the callers judge a file by its blocks.
  ScanBlocks(content.get(), contentSize);
  FindSerialNumberOffsets();
  // ResetParse inside ScanBlocks cleared hasSerialOffsets, so it is set here from the blocks and
  // the offsets are read once more.
  if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
    hasSerialOffsets = true;
    FindSerialNumberOffsets();
  }
  return true;
}

bool BirdFile::DecompressData(const uint8_t* bytes, size_t length) {
  // Blocks point into the old content; they go with it.
  ResetParse();
  content.reset();
  contentSize = 0;
  // 8 x the body, kept within the 32-bit content size instead of wrapping around.
  uint64_t capacity = static_cast<uint64_t>(length) * kInflateRatio;
  if (capacity > std::numeric_limits<uint32_t>::max()) capacity = std::numeric_limits<uint32_t>::max();
  content = Allocate<uint8_t>(capacity > 0 ? capacity : 1);
  if (!content) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - no memory to decompress %zu bytes\n", length);
    loadFault = BirdLoadFault::kUnreadable;
    loadError = "out of memory to inflate " + path;
    return false;
  }
  uLongf inflated = static_cast<uLongf>(capacity);
  // uncompress sets inflated to the bytes actually produced; output beyond capacity makes it fail
  // rather than truncate.
  int rc = uncompress(content.get(), &inflated, bytes, static_cast<uLong>(length));
  if (rc != Z_OK) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
    loadFault = BirdLoadFault::kNotBirdFile;
    loadError = Format("Error (%d) decompressing bird file.", rc);
    content.reset();
    return false;
  }
  // The buffer may be larger than contentSize; only the first contentSize bytes are meaningful.
  contentSize = static_cast<uint32_t>(inflated);
  return true;
}

bool BirdFile::ScanBlocks(const uint8_t* bytes, size_t length) {
  ResetParse();
  bool verdict = true;
  auto mismatch = [&](const std::string& text) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: %s\n", text.c_str());
    mismatches.push_back(text);
    verdict = false;
  };
  if (bytes == nullptr || length < 4) {
    mismatch(Format("Block parsing mismatch: content of %zu bytes holds no block count", length));
    return false;
  }
  // The first four content bytes declare the block count, which is compared with what the scan
  // finds at the end.
  declaredBlockCount = GetInt(bytes);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(declaredBlockCount));
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  size_t position = 4;
  size_t remaining = length - 4;
  bool overrun = false;
  // A block needs its 5 header bytes; fewer than 5 + 4 bytes left can only be the checksum and
  // whatever trails it, so they are not taken for a block header.
  while (remaining >= kBlockHeaderSize + kChecksumSize) {
    const uint8_t* header = bytes + position;
    BirdBlock block;
    // The low bits give the type; the high bits give the flags, shifted down by 5.
    block.type = header[0] & BIRD_FILE_TYPE_MASK;
    block.flags = static_cast<uint8_t>((header[0] & BIRD_FILE_FLAG_MASK) >> 5);
    block.length = GetInt(header + 1);
    block.data = header + kBlockHeaderSize;
    // remaining is at least 9 here, so the subtraction cannot wrap. A length past the end stops
    // the scan, because the later bytes can no longer be placed.
    if (block.length > remaining - kBlockHeaderSize) {
      mismatch(Format("Block parsing mismatch: block %u (type %u) of %u bytes runs past the content (%zu bytes left)",
                      blockCount + 1, block.type, block.length, remaining - kBlockHeaderSize));
      overrun = true;
      break;
    }
    position += kBlockHeaderSize + block.length;
    remaining -= kBlockHeaderSize + block.length;

    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
             static_cast<int>(block.length));
    if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) {
      if (block.length < kLoadAddressSize) {
        mismatch(Format("Block parsing mismatch: %s block of %u bytes has no load address; not kept",
                        block.type == BLOCK_LOADER ? "loader" : "firmware", block.length));
        // Skipped without being counted, so the block-count comparison below reports it as well.
        continue;
      }
      block.address = GetInt(block.data);
    } else if (block.type == BLOCK_DESCRIPTOR) {
      if (block.length >= BIRD_DESCRIPTOR_SIZE) {
        for (size_t field = 0; field < BIRD_DESCRIPTOR_SIZE; field += BIRD_DESCRIPTOR_FIELD_SIZE) {
          Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", reinterpret_cast<const char*>(block.data + field));
        }
      } else {
        // A short descriptor is still kept, but Descriptor() returns null for it, so the text
        // getters give empty text or 0.
        mismatch(Format("Block parsing mismatch: descriptor block of %u bytes is shorter than %zu", block.length,
                        BIRD_DESCRIPTOR_SIZE));
      }
    } else if (block.type == BLOCK_SERIAL_OFFSETS && block.length < 8) {
      mismatch(Format("Block parsing mismatch: serial offsets block of %u bytes is shorter than 8", block.length));
    }
    ++blockCount;
    blocks.push_back(block);
  }

  // Example: 23 content bytes that hold the count, one block of 5 + 10 bytes and a checksum leave
  // remaining at 4 after the block. The loop stops, the checksum is read and nothing is left over.
  if (!overrun) {
    if (remaining >= kChecksumSize) {
      fileChecksum = GetInt(bytes + position);
      hasChecksum = true;
      Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum);
      position += kChecksumSize;
      remaining -= kChecksumSize;
      if (remaining > 0) {
        mismatch(Format("Block parsing mismatch in data size. (%d bytes remaining)", static_cast<int>(remaining)));
      }
    } else {
      mismatch(Format("Block parsing mismatch: no file checksum (%zu bytes remaining)", remaining));
    }
  }
  // Runs even after an overrun, so a stopped scan also reports the count it did not reach.
  if (blockCount != declaredBlockCount) {
    mismatch(Format("Block parsing mismatch in number of blocks. (%d != %d)", static_cast<int>(blockCount),
                    static_cast<int>(declaredBlockCount)));
  }
  // False when any mismatch was recorded; mismatches holds each message.
  return verdict;
}

// Returns copies whose data pointers still point into content, and they go stale once content is
// reset.
std::vector<BirdBlock> BirdFile::FindBlocks(uint8_t type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& block : blocks) {
    if (block.type == type) found.push_back(block);
  }
  return found;
}

// The pointer points into blocks and is invalidated by any rescan.
const BirdBlock* BirdFile::FirstBlock(uint8_t type) const {
  for (const BirdBlock& block : blocks) {
    if (block.type == type) return &block;
  }
  return nullptr;
}

const uint8_t* BirdFile::Descriptor() const {
  const BirdBlock* block = FirstBlock(BLOCK_DESCRIPTOR);
  // Only the first descriptor block counts: if it is short, a later full one is not used.
  if (block == nullptr || block->length < BIRD_DESCRIPTOR_SIZE) return nullptr;
  return block->data;
}

bool BirdFile::FindSerialNumberOffsets() {
  if (blockCount == 0) return false;
  const BirdBlock* block = FirstBlock(BLOCK_SERIAL_OFFSETS);
  // A short block is kept as a block (the file is still generic) but gives no addresses.
  if (block == nullptr || block->length < 8) return false;
  // Two big-endian words: the address of the serial number word and the address of the serial
  // text. ReplaceSerialNumber takes 0 to mean no address.
  serialNumberOffset = GetInt(block->data);
  descriptorOffset = GetInt(block->data + 4);
  Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
           static_cast<int>(serialNumberOffset), static_cast<int>(descriptorOffset));
  return true;
}

uint8_t* BirdFile::WritableImage(const BirdBlock& block) {
  // Blocks hand out const data; the bytes are this object's own content, found again by offset.
  // A block scanned from someone else's bytes is not ours to change.
  uintptr_t begin = reinterpret_cast<uintptr_t>(content.get());
  uintptr_t data = reinterpret_cast<uintptr_t>(block.data);
  // Rejects pointers outside content and blocks too short for a load address. Example: with
  // block.data at content + 9 and length 100, the result is content + 13, the 96 image bytes after
  // the load address.
  if (!content || data < begin || data - begin > contentSize || block.length > contentSize - (data - begin) ||
      block.length < kLoadAddressSize) {
    return nullptr;
  }
  return content.get() + (data - begin) + kLoadAddressSize;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
  char text[9];
  // Eight upper-case hex digits plus the terminator; 0x1A2B gives "00001A2B".
  snprintf(text, sizeof text, "%08X", serial);
  const uint64_t s = serialNumberOffset;
  const uint64_t d = descriptorOffset;
  bool anyFirmware = false;
  bool serialPatched = false;
  bool textPatched = false;
  // Addresses are compared in 64 bits: a block near the top of the 32-bit space must not let
  // S + 4 or D + 16 wrap around and pass the range test.
  for (BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE) continue;
    anyFirmware = true;
    const uint64_t start = block.address;
    // The image covers [address, address + length - 4); the load address word is not part of it.
    const uint64_t end = start + block.length - kLoadAddressSize;
    uint8_t* image = WritableImage(block);
    if (image == nullptr) continue;
    // Example: address 0x08000000 and length 0x104 give end 0x08000100; s = 0x080000FC fits
    // exactly, and the word is at image + 0xFC.
    if (s != 0 && start <= s && s + 4 <= end) {
      uint8_t* word = image + (s - start);
      // The old word is read, and the new one written, least significant byte first.
      uint32_t old = static_cast<uint32_t>(word[0]) | (static_cast<uint32_t>(word[1]) << 8) |
                     (static_cast<uint32_t>(word[2]) << 16) | (static_cast<uint32_t>(word[3]) << 24);
      Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", old, serial);
      for (int i = 0; i < 4; ++i) word[i] = static_cast<uint8_t>(serial >> (8 * i));
      serialPatched = true;
    }
    if (d != 0 && start <= d && d + 16 <= end) {
      // Low bytes of eight UTF-16LE code units; the high bytes stay as the image has them.
      uint8_t* units = image + (d - start);
      for (int i = 0; i < 8; ++i) units[2 * i] = static_cast<uint8_t>(text[i]);
      textPatched = true;
    }
  }
  if (s != 0 && !serialPatched) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: serial number address %08X lies in no firmware block\n",
             static_cast<uint32_t>(s));
  }
  if (d != 0 && !textPatched) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: serial descriptor address %08X lies in no firmware block\n",
             static_cast<uint32_t>(d));
  }
  // A generic image left with its placeholder serial would give the device a wrong identity, so
  // every address the file names has to be patched.
  if (!anyFirmware || (s == 0 && d == 0)) return false;
  // Each non-zero address must have been patched in at least one firmware block; if several blocks
  // cover it, each of them is patched.
  return (s == 0 || serialPatched) && (d == 0 || textPatched);
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t key[4]) {
  uint8_t stream[16];
  for (int word = 0; word < 4; ++word) {
    // The key words are laid out big-endian in a 16-byte stream.
    for (int i = 0; i < 4; ++i) stream[4 * word + i] = static_cast<uint8_t>(key[word] >> (24 - 8 * i));
  }
  for (BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE) continue;
    uint8_t* image = WritableImage(block);
    if (image == nullptr) continue;
    // The stream position and the chain restart for each block.
    uint8_t chain = 0;
    size_t k = 0;
    for (uint32_t i = 0; i < block.length - kLoadAddressSize; ++i) {
      // Each output byte feeds the next one through chain, so the result depends on all earlier
      // bytes of the block, and a second call does not restore them.
      image[i] = static_cast<uint8_t>(image[i] ^ stream[k] ^ chain);
      chain = image[i];
      k = (k + 1) % sizeof stream;
    }
  }
  // Always true; blocks without a writable image are skipped silently.
  return true;
}

bool BirdFile::ValidateData(const uint8_t* pattern, size_t length) const {
  Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
  bool found = false;
  if (pattern != nullptr && length > 0) {
    for (const BirdBlock& block : blocks) {
      // Searches block.data, which includes the 4-byte load address, unlike the image that gets
      // patched.
      if (block.type != BLOCK_FIRMWARE || length > block.length) continue;
      // Does not stop at the first match: every offset is logged, overlapping ones included.
      for (size_t i = 0; i <= block.length - length; ++i) {
        if (memcmp(block.data + i, pattern, length) == 0) {
          Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(i));
          found = true;
        }
      }
    }
  }
  Log::log(DEBUG_BirdFile, "\n");
  return found;
}

std::string BirdFile::GetModel() const {
  const uint8_t* descriptor = Descriptor();
  if (descriptor == nullptr) return std::string();
  const char* field = reinterpret_cast<const char*>(descriptor + kModelField);
  // At most 16 bytes; a field without a terminator is taken whole, and then trailing spaces are
  // cut.
  std::string model(field, strnlen(field, BIRD_DESCRIPTOR_FIELD_SIZE));
  while (!model.empty() && model.back() == ' ') model.pop_back();
  return model;
}

bool BirdFile::ValidateModel(const char* model) const {
  if (model == nullptr || Descriptor() == nullptr) return false;
  std::string field = GetModel();
  // Only the given text's length is compared, so the field's terminator takes part when the field
  // is shorter: "AB" matches "ABC", "ABCD" does not.
  if (strncmp(field.c_str(), model, strlen(model)) != 0) return false;
  Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(), model);
  return true;
}

uint32_t BirdFile::GetSerialNumber() const {
  const uint8_t* descriptor = Descriptor();
  // At most eight hex digits; a field with no leading digit gives 0, the same result as having no
  // descriptor.
  return descriptor == nullptr ? 0 : ParseField(descriptor + kSerialField, 8, 16);
}

uint32_t BirdFile::GetBuild() const {
  const uint8_t* descriptor = Descriptor();
  // Decimal, read from at most 15 bytes of the field.
  return descriptor == nullptr ? 0 : ParseField(descriptor + kBuildField, 15, 10);
}

std::string BirdFile::GetVersion() const {
  const uint8_t* descriptor = Descriptor();
  if (descriptor == nullptr) return std::string();
  const char* field = reinterpret_cast<const char*>(descriptor + kVersionField);
  size_t length = strnlen(field, 15);
  std::string text(field, length);
  // Cut at the first space: "1.2.3 beta" gives "1.2.3".
  size_t space = text.find(' ');
  if (space != std::string::npos) text.resize(space);
  return text;
}

bool BirdFile::DumpBlocks(uint8_t type) const {
  printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
  for (const BirdBlock& block : blocks) {
    if (block.type != type) continue;
    std::string text;
    for (uint32_t i = 0; i < block.length; ++i) {
      // Every 50 bytes starts a new row with its decimal offset, after printing the text column of
      // the row before; the first row prints an empty one.
      if (i % 50 == 0) {
        printf(" %s\r\n%06d: ", text.c_str(), static_cast<int>(i));
        text.clear();
      }
      uint8_t byte = block.data[i];
      text += isprint(byte) ? static_cast<char>(byte) : ' ';
      printf("%02X ", byte);
    }
    printf(" %s\n", text.c_str());
  }
  printf("\n");
  // Always true, even when no block has the type.
  return true;
}
