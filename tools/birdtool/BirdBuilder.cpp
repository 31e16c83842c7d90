/*
 * Builds BIRD-style firmware files from a line-based text manifest. ParseManifest splits each line
 * into words, and ParseLine turns each statement into either a Manifest setting or a Block
 * appended in line order. BuildContent lays the blocks out as a big-endian count, then each block
 * as a packed type/flags byte, a four-byte length and its data, followed by a CRC-32 and any
 * trailing bytes. BuildFile prefixes the signature and two format bytes and zlib-compresses the
 * content unless the body is raw. The count, checksum, length and truncate settings replace the
 * computed values, so the written header fields can disagree with the real data.
 */
#include "tools/birdtool/BirdBuilder.h"

#include <zlib.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace birdtool {

namespace {

// Writes the value big-endian, most significant byte first; 0x00010000 becomes 00 01 00 00.
void PutInt(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Pads the text with spaces to exactly 16 characters. Text longer than that throws
// invalid_argument, which the descriptor statement converts to runtime_error.
std::string Field(const std::string& text, const char* name) {
  if (text.size() > 16) throw std::invalid_argument(std::string("descriptor ") + name + " longer than 16 characters");
  return text + std::string(16 - text.size(), ' ');
}

// Only applies when no level is set: if the content is more than 8 times its compressed size, it
// is stored at level 0 instead. For example, 4096 bytes compressed to 30 exceed 240, so they are
// recompressed.
constexpr size_t kReaderRatio = 8;  // readers inflate into at most 8 x the body

// Sizes the buffer for compressBound's worst case; compress2 writes the real length back into
// size, and the buffer is then trimmed to it.
Bytes Compress(const Bytes& content, int level) {
  uLongf size = compressBound(content.size());
  Bytes body(size);
  int rc = compress2(body.data(), &size, content.data(), content.size(), level);
  if (rc != Z_OK) throw std::runtime_error("zlib compress2 failed with " + std::to_string(rc));
  body.resize(size);
  return body;
}

// ---- manifest parsing

struct Word {
  std::string key;  // text before '=' (empty when the word has none)
  std::string value;
  std::string text;  // the whole word
};

// Words break at space, tab or CR, and '#' outside quotes ends the line. Double quotes group text,
// spaces and '#' included, and are dropped, so version="1.0.0" becomes version=1.0.0. A bare ""
// still yields an empty word because inWord is set.
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = true;
      inWord = true;
    } else if (c == '#') {
      break;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  // ParseManifest catches this and puts the line number in front of it.
  if (quoted) throw std::runtime_error("unterminated quote");
  if (inWord) words.push_back(word);
  return words;
}

// Splits at the first '=' only, so the value may itself contain '='.
Word SplitWord(const std::string& text) {
  Word word{std::string(), std::string(), text};
  size_t equals = text.find('=');
  if (equals != std::string::npos) {
    word.key = text.substr(0, equals);
    word.value = text.substr(equals + 1);
  }
  return word;
}

// Base 0 accepts 0x-prefixed hex and leading-zero octal as well as decimal, so "010" reads as 8.
// Trailing text, overflow (errno), a leading '-' and values above max are all rejected.
uint64_t Number(const std::string& text, uint64_t max) {
  if (text.empty()) throw std::runtime_error("missing number");
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-' || value > max) throw std::runtime_error("bad number: " + text);
  return value;
}

// Reads two hex digits per byte; an empty string gives no bytes.
Bytes Hex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::runtime_error("odd number of hex digits: " + text);
  Bytes bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    std::string pair = text.substr(i, 2);
    if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1]))) {
      throw std::runtime_error("bad hex digits: " + pair);
    }
    bytes.push_back(static_cast<uint8_t>(strtoul(pair.c_str(), nullptr, 16)));
  }
  return bytes;
}

// SIZE:VALUE of fill= and random=.
std::pair<uint64_t, uint64_t> SizeAndValue(const std::string& text, uint64_t maxValue) {
  // The size is capped at 2^32 and the value at maxValue; "256:5" gives size 256 and value 5.
  size_t colon = text.find(':');
  if (colon == std::string::npos) throw std::runtime_error("expected SIZE:VALUE, got " + text);
  return {Number(text.substr(0, colon), 1ull << 32), Number(text.substr(colon + 1), maxValue)};
}

// Reads in binary mode so every byte of the file is kept as it is.
Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Appends the bytes a data word names; false when the word is not a data word.
bool AppendData(const Word& word, const std::string& baseDirectory, Bytes& data) {
  Bytes more;
  if (word.key == "file") {
    std::string path = word.value;
    // A relative path is taken from baseDirectory; an absolute path, or an empty base, is used as
    // given.
    if (!path.empty() && path[0] != '/' && !baseDirectory.empty()) path = baseDirectory + "/" + path;
    more = ReadWholeFile(path);
  } else if (word.key == "hex") {
    more = Hex(word.value);
  } else if (word.key == "text") {
    more.assign(word.value.begin(), word.value.end());
  } else if (word.key == "fill") {
    auto [size, byte] = SizeAndValue(word.value, 0xFF);
    more.assign(size, static_cast<uint8_t>(byte));
  } else if (word.key == "random") {
    auto [size, seed] = SizeAndValue(word.value, UINT64_MAX);
    more = RandomBytes(size, seed);
  } else if (word.key == "usb-serial") {
    more = Utf16Le(word.value);
  } else if (word.key == "version-record") {
    // Splits at the last colon: "1.2.3:45" gives VersionWord("1.2.3") and build 45.
    size_t colon = word.value.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("version-record wants VERSION:BUILD, got " + word.value);
    more = VersionRecord(VersionWord(word.value.substr(0, colon)),
                         static_cast<uint32_t>(Number(word.value.substr(colon + 1), UINT32_MAX)));
  } else {
    return false;
  }
  // Bytes are only appended once the whole word has parsed, so a word that throws leaves the data
  // untouched.
  data.insert(data.end(), more.begin(), more.end());
  return true;
}

// Common block options after the positional words: data words, flags= and length=.
void BlockOptions(const std::vector<std::string>& words, size_t first, const std::string& baseDirectory, Block& block,
                  bool takesData) {
  // flags fits in three bits, hence the cap of 7. length replaces only the written length field,
  // never the data itself.
  for (size_t i = first; i < words.size(); ++i) {
    Word word = SplitWord(words[i]);
    if (word.key == "flags") {
      block.flags = static_cast<uint8_t>(Number(word.value, 7));
    } else if (word.key == "length") {
      block.length = static_cast<uint32_t>(Number(word.value, UINT32_MAX));
    } else if (takesData && AppendData(word, baseDirectory, block.data)) {
      continue;
    } else {
      throw std::runtime_error("unknown word: " + word.text);
    }
  }
}

void Need(const std::vector<std::string>& words, size_t count) {
  // Callers only pass non-empty word lists, so words[0] exists.
  if (words.size() < count) throw std::runtime_error(words[0] + ": missing arguments");
}

void ParseLine(const std::vector<std::string>& words, const std::string& baseDirectory, Manifest& manifest) {
  const std::string& verb = words[0];
  if (verb == "signature") {
    Need(words, 2);
    manifest.signature = words[1];
  } else if (verb == "format") {
    Need(words, 3);
    manifest.major = static_cast<uint8_t>(Number(words[1], 0xFF));
    manifest.minor = static_cast<uint8_t>(Number(words[2], 0xFF));
  } else if (verb == "count") {
    Need(words, 2);
    manifest.count = static_cast<uint32_t>(Number(words[1], UINT32_MAX));
  } else if (verb == "checksum") {
    Need(words, 2);
    if (words[1] == "none") {
      manifest.omitChecksum = true;
    } else {
      manifest.checksum = static_cast<uint32_t>(Number(words[1], UINT32_MAX));
    }
  } else if (verb == "trailing") {
    Need(words, 2);
    manifest.trailing = Hex(words[1]);
  } else if (verb == "level") {
    Need(words, 2);
    manifest.level = static_cast<int>(Number(words[1], 9));
  } else if (verb == "body") {
    Need(words, 2);
    if (words[1] != "raw") throw std::runtime_error("body takes only raw");
    manifest.rawBody = true;
  } else if (verb == "truncate") {
    Need(words, 2);
    manifest.truncate = static_cast<size_t>(Number(words[1], SIZE_MAX));
  } else if (verb == "loader" || verb == "firmware") {
    Need(words, 2);
    // Loader blocks are type 0 and firmware blocks type 1. The data begins with the four-byte
    // address, and the image bytes are added later by BlockOptions.
    Block block = ImageBlock(verb == "loader" ? 0 : 1, static_cast<uint32_t>(Number(words[1], UINT32_MAX)), {});
    // scramble=W0,W1,W2,W3 applies to the whole image, whatever order the words come in.
    std::vector<std::string> rest(words.begin(), words.begin() + 2);
    std::optional<std::array<uint32_t, 4>> fingerprint;
    for (size_t i = 2; i < words.size(); ++i) {
      Word word = SplitWord(words[i]);
      if (word.key != "scramble") {
        rest.push_back(words[i]);
        continue;
      }
      std::array<uint32_t, 4> key{};
      // The added comma gives each of the four words a terminator. For "1,2,3,4", start ends at 8,
      // the text's size. "1,2,3" fails on the fourth find, and "1,2,3,4,5" leaves start at 8 of
      // 10.
      std::string text = word.value + ",";
      size_t start = 0;
      for (uint32_t& w : key) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) throw std::runtime_error("scramble wants four words W0,W1,W2,W3");
        w = static_cast<uint32_t>(Number(text.substr(start, comma - start), UINT32_MAX));
        start = comma + 1;
      }
      if (start != text.size()) throw std::runtime_error("scramble wants four words W0,W1,W2,W3");
      fingerprint = key;
    }
    BlockOptions(rest, 2, baseDirectory, block, true);
    if (fingerprint) {
      // Scrambles only what follows the four-byte address, and only after every data word is in,
      // so the address stays plain.
      Bytes image(block.data.begin() + 4, block.data.end());
      Bytes scrambled = ScrambleForChip(image, fingerprint->data());
      std::copy(scrambled.begin(), scrambled.end(), block.data.begin() + 4);
    }
    manifest.blocks.push_back(block);
  } else if (verb == "serial-offsets") {
    Need(words, 3);
    Block block = SerialOffsetsBlock(static_cast<uint32_t>(Number(words[1], UINT32_MAX)),
                                     static_cast<uint32_t>(Number(words[2], UINT32_MAX)));
    BlockOptions(words, 3, baseDirectory, block, false);
    manifest.blocks.push_back(block);
  } else if (verb == "loader-entry") {
    Need(words, 2);
    Block block = LoaderEntryBlock(static_cast<uint32_t>(Number(words[1], UINT32_MAX)));
    BlockOptions(words, 2, baseDirectory, block, false);
    manifest.blocks.push_back(block);
  } else if (verb == "descriptor") {
    // Fields left out stay empty and are padded to 16 spaces, like the others.
    std::string build, version, serial, model;
    std::optional<size_t> size;
    Block block;
    block.type = 4;
    for (size_t i = 1; i < words.size(); ++i) {
      Word word = SplitWord(words[i]);
      if (word.key == "build") {
        build = word.value;
      } else if (word.key == "version") {
        version = word.value;
      } else if (word.key == "serial") {
        serial = word.value;
      } else if (word.key == "model") {
        model = word.value;
      } else if (word.key == "size") {
        // Applied after the 64-byte text is built: a smaller size cuts it, and 64 leaves it as is.
        size = static_cast<size_t>(Number(word.value, 64));
      } else if (word.key == "flags") {
        block.flags = static_cast<uint8_t>(Number(word.value, 7));
      } else if (word.key == "length") {
        block.length = static_cast<uint32_t>(Number(word.value, UINT32_MAX));
      } else {
        throw std::runtime_error("unknown word: " + word.text);
      }
    }
    try {
      // Converts the exception so ParseManifest's runtime_error handler adds the line number.
      block.data = DescriptorBlock(build, version, serial, model).data;
    } catch (const std::invalid_argument& error) {
      throw std::runtime_error(error.what());
    }
    if (size) block.data.resize(*size);
    manifest.blocks.push_back(block);
  } else if (verb == "block") {
    Need(words, 2);
    Block block;
    // The type must fit the low five bits of the type/flags byte, hence the cap of 31.
    block.type = static_cast<uint8_t>(Number(words[1], 31));
    BlockOptions(words, 2, baseDirectory, block, true);
    manifest.blocks.push_back(block);
  } else {
    throw std::runtime_error("unknown statement: " + verb);
  }
}

}  // namespace

Block ImageBlock(uint8_t type, uint32_t address, const Bytes& image, uint8_t flags) {
  Block block;
  block.type = type;
  block.flags = flags;
  PutInt(block.data, address);
  block.data.insert(block.data.end(), image.begin(), image.end());
  return block;
}

// Four 16-character fields give 64 bytes of text.
Block DescriptorBlock(const std::string& build, const std::string& version, const std::string& serial,
                      const std::string& model) {
  Block block;
  block.type = 4;
  std::string text =
      Field(build, "build") + Field(version, "version") + Field(serial, "serial") + Field(model, "model");
  block.data.assign(text.begin(), text.end());
  return block;
}

Block SerialOffsetsBlock(uint32_t serialAddress, uint32_t descriptorAddress) {
  Block block;
  block.type = 2;
  PutInt(block.data, serialAddress);
  PutInt(block.data, descriptorAddress);
  return block;
}

Block LoaderEntryBlock(uint32_t address) {
  Block block;
  block.type = 5;
  PutInt(block.data, address);
  return block;
}

// Each 64-bit output fills eight bytes, lowest byte first; the last output is cut when size is not
// a multiple of 8.
Bytes RandomBytes(size_t size, uint64_t seed) {
  // splitmix64: fast, and the same bytes for the same seed on every machine.
  Bytes bytes(size);
  uint64_t state = seed;
  for (size_t i = 0; i < size; i += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<uint8_t>(z >> (8 * j));
  }
  return bytes;
}

// Text without a dot is taken as a raw number. Otherwise each part is at most 255. 1.0.1 uses the
// older form, 0x10000001, while 2.15.3 becomes 0x2F020F03.
uint32_t VersionWord(const std::string& text) {
  if (text.find('.') == std::string::npos) return static_cast<uint32_t>(Number(text, UINT32_MAX));
  std::vector<uint64_t> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    parts.push_back(Number(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start), 255));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) throw std::runtime_error("a version is MAJOR.MINOR.PATCH, got " + text);
  const uint64_t major = parts[0], minor = parts[1], patch = parts[2];
  // From 2.15 on: 0x2F, then major, minor and patch a byte each. Before: major and minor 4 bits each at the top,
  // the patch in the low bits, so a minor above 15 has no word there.
  if (major > 2 || (major == 2 && minor > 14)) {
    return static_cast<uint32_t>(0x2F000000u | major << 16 | minor << 8 | patch);
  }
  if (minor > 15) throw std::runtime_error("version " + text + " has no word: its minor is above 15");
  return static_cast<uint32_t>(major << 28 | minor << 24 | patch);
}

// The 16-byte key stream is the four fingerprint words taken big-endian and repeated. Each output
// byte is also XORed with the previous plain byte, so the first byte is plain[0] ^ stream[0]. The
// output is the same length as the input.
Bytes ScrambleForChip(const Bytes& plain, const uint32_t fingerprint[4]) {
  uint8_t stream[16];
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) stream[4 * w + i] = static_cast<uint8_t>(fingerprint[w] >> (24 - 8 * i));
  }
  Bytes out(plain.size());
  uint8_t chain = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    out[i] = static_cast<uint8_t>(plain[i] ^ stream[i % 16] ^ chain);
    chain = plain[i];
  }
  return out;
}

// An 8-byte tag followed by version and build, both big-endian: 16 bytes in all.
Bytes VersionRecord(uint32_t version, uint32_t build) {
  const std::string tag = "VDEVFWV1";
  Bytes bytes(tag.begin(), tag.end());
  PutInt(bytes, version);
  PutInt(bytes, build);
  return bytes;
}

// Each char becomes its byte followed by a zero byte.
Bytes Utf16Le(const std::string& text) {
  Bytes bytes;
  for (char c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  return bytes;
}

Bytes BuildContent(const Manifest& manifest) {
  Bytes content;
  // The count defaults to the number of blocks actually present.
  PutInt(content, manifest.count ? *manifest.count : static_cast<uint32_t>(manifest.blocks.size()));
  for (const Block& block : manifest.blocks) {
    // Packs the type into the low five bits and the flags into the top three; firmware type 1 with
    // flags 2 gives 0x41.
    content.push_back(static_cast<uint8_t>((block.type & 0x1F) | ((block.flags & 0x07) << 5)));
    PutInt(content, block.length ? *block.length : static_cast<uint32_t>(block.data.size()));
    content.insert(content.end(), block.data.begin(), block.data.end());
  }
  if (!manifest.omitChecksum) {
    uint32_t checksum =
        manifest.checksum ? *manifest.checksum : static_cast<uint32_t>(crc32(0, content.data(), content.size()));
    PutInt(content, checksum);
  }
  content.insert(content.end(), manifest.trailing.begin(), manifest.trailing.end());
  return content;
}

// A negative level means none was set: level 9 is used, with the kReaderRatio fallback. An
// explicit level is used as given, with no fallback.
Bytes BuildFile(const Manifest& manifest) {
  Bytes content = BuildContent(manifest);
  Bytes file(manifest.signature.begin(), manifest.signature.end());
  file.push_back(manifest.major);
  file.push_back(manifest.minor);
  if (manifest.rawBody) {
    file.insert(file.end(), content.begin(), content.end());
  } else {
    Bytes body = Compress(content, manifest.level < 0 ? 9 : manifest.level);
    if (manifest.level < 0 && content.size() > body.size() * kReaderRatio) body = Compress(content, 0);
    file.insert(file.end(), body.begin(), body.end());
  }
  // A set truncate cuts the finished file, header included, only when it is shorter than the file;
  // truncate 0 leaves an empty file.
  if (manifest.truncate && *manifest.truncate < file.size()) file.resize(*manifest.truncate);
  return file;
}

// Lines are counted from 1 for error messages. Blank and comment-only lines produce no words and
// are skipped, and a CR before the newline is dropped as a separator.
Manifest ParseManifest(const std::string& text, const std::string& baseDirectory) {
  Manifest manifest;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    try {
      std::vector<std::string> words = SplitWords(line);
      if (!words.empty()) ParseLine(words, baseDirectory, manifest);
    } catch (const std::runtime_error& error) {
      throw std::runtime_error("line " + std::to_string(number) + ": " + error.what());
    }
  }
  return manifest;
}

}  // namespace birdtool
