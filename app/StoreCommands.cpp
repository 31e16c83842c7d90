/*
 * Implements the -C check and -I store information commands over a parsed BIRD file and the
 * updater store. Once the file loads, the check prints every part it read through the helpers
 * here, and only then decides pass or fail, so a failing file still shows what was found. Store
 * information either describes one device directory with its attributes and classified stored
 * builds, or lists every directory whose name is eight hex digits. Text for the display passes
 * through SafeText, while the optional JSON document gets the raw values and is filled only when
 * the command succeeds.
 */
#include "app/StoreCommands.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/SafeText.h"
#include "devlib/common/aDirectory.h"
#include "devlib/common/aFile.h"
#include "store/BirdFile.h"
#include "store/BuildPath.h"
#include "store/FileIO.h"
#include "store/KeyValueStore.h"
#include "store/UpdaterStore.h"

namespace {

using Level = UpdaterDisplayInterface::Level;

// Maps a block type number to the name used in tables and JSON. Every number outside the five
// known types is shown as UNUSED, which is why callers print the raw number beside it.
const char* _block_type_name(uint8_t type) {
  switch (type) {
    case BLOCK_LOADER:
      return "LOADER";
    case BLOCK_FIRMWARE:
      return "FIRMWARE";
    case BLOCK_SERIAL_OFFSETS:
      return "SERIAL_OFFSETS";
    case BLOCK_DESCRIPTOR:
      return "DESCRIPTOR";
    case BLOCK_LOADER_ENTRY:
      return "LOADER_ENTRY";
    default:
      return "UNUSED";
  }
}

// Renders the four signature bytes most significant first, with any byte that isprint rejects
// shown as '.'. For example, 0x41420043 gives "AB.C". The result is always four characters,
// whatever the value.
std::string _signature_text(uint32_t signature) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    int c = static_cast<int>((signature >> shift) & 0xFF);
    text += isprint(c) ? static_cast<char>(c) : '.';
  }
  return text;
}

// Prints the declared and parsed block counts first, since they can differ, then one table row per
// parsed block, numbered from 1. Only loader and firmware rows show a load address; other types
// print '-' in that column.
void _display_blocks(UpdaterDisplayInterface& display, const BirdFile& file) {
  display.message(Level::LEVEL_INFO, "Blocks: %u declared, %u parsed", file.declaredBlockCount, file.blockCount);
  // With no parsed blocks, the column heading is left out too.
  if (file.blocks.empty()) return;
  display.message(Level::LEVEL_INFO, "  %3s  %-18s %5s  %10s  %s", "#", "Type", "Flags", "Length", "Load address");
  unsigned number = 1;
  for (const BirdBlock& block : file.blocks) {
    char type[32];
    snprintf(type, sizeof type, "%s (%u)", _block_type_name(block.type), block.type);
    if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) {
      display.message(Level::LEVEL_INFO, "  %3u  %-18s %5u  %10u  0x%08X", number, type, block.flags, block.length,
                      block.address);
    } else {
      display.message(Level::LEVEL_INFO, "  %3u  %-18s %5u  %10u  -", number, type, block.flags, block.length);
    }
    ++number;
  }
}

// Reports the descriptor, serial offsets and loader entries, each read only when its block is long
// enough. Only the first descriptor block and the first serial offsets block are measured, while
// every loader entry block gets its own line.
void _display_descriptor(UpdaterDisplayInterface& display, const BirdFile& file) {
  std::vector<BirdBlock> descriptors = file.FindBlocks(BLOCK_DESCRIPTOR);
  if (descriptors.empty()) {
    display.message(Level::LEVEL_INFO, "Descriptor: none");
  } else if (descriptors.front().length < BIRD_DESCRIPTOR_SIZE) {
    display.message(Level::LEVEL_INFO, "Descriptor: too short (%u of %zu bytes), fields absent",
                    descriptors.front().length, BIRD_DESCRIPTOR_SIZE);
  } else {
    // The version and model strings come from the file and go through SafeText before reaching the
    // display.
    display.message(Level::LEVEL_INFO, "Descriptor: build %u, version [%s], serial number %08X, model [%s]",
                    file.GetBuild(), SafeText(file.GetVersion()).c_str(), file.GetSerialNumber(),
                    SafeText(file.GetModel()).c_str());
  }

  // Eight bytes cover the two 32-bit addresses shown from serialNumberOffset and descriptorOffset.
  // A shorter block prints its length instead.
  std::vector<BirdBlock> offsets = file.FindBlocks(BLOCK_SERIAL_OFFSETS);
  if (offsets.empty()) {
    display.message(Level::LEVEL_INFO, "Serial offsets: none (the image carries its own serial number)");
  } else if (offsets.front().length < 8) {
    display.message(Level::LEVEL_INFO, "Serial offsets: block too short (%u of 8 bytes), addresses absent",
                    offsets.front().length);
  } else {
    display.message(Level::LEVEL_INFO, "Serial offsets: serial number word at 0x%08X, descriptor text at 0x%08X",
                    file.serialNumberOffset, file.descriptorOffset);
  }

  for (const BirdBlock& entry : file.FindBlocks(BLOCK_LOADER_ENTRY)) {
    if (entry.length >= 4) {
      // GetInt reads the first four bytes of the block's data as the entry address.
      display.message(Level::LEVEL_INFO, "Loader entry: 0x%08X", GetInt(entry.data));
    } else {
      display.message(Level::LEVEL_INFO, "Loader entry: block too short (%u of 4 bytes)", entry.length);
    }
  }
}

// The stored builds of one device, one line each, with the version their descriptor names.
// With a list (--json), each entry is also added there with its kind.
void _display_device_builds(UpdaterDisplayInterface& display, UpdaterStore& store, uint32_t serial,
                            nlohmann::ordered_json* list) {
  std::vector<UpdaterStoreItem> items;
  store.FindLocalBuilds(serial, items);
  display.message(Level::LEVEL_INFO, "  Stored builds:");
  if (items.empty()) {
    display.message(Level::LEVEL_INFO, "    none");
    return;
  }
  // Each item is classified in a fixed order: directory, then not a regular file, then failed
  // VerifyFile, then a load that throws. Only an item passing every earlier test is opened as a
  // BirdFile, so build and version appear in the JSON only for kind bird_file.
  for (const UpdaterStoreItem& item : items) {
    std::string fullPath = BuildPath(item.path, item.name);
    const std::string name = SafeText(item.name);
    // The JSON keeps the raw name, while the display line uses its SafeText form.
    nlohmann::ordered_json entry = {{"file", item.name}};
    if (item.type == STORE_DIRECTORY) {
      display.message(Level::LEVEL_INFO, "    %-20s (directory)", name.c_str());
      entry["kind"] = "directory";
    } else if (!store_io::IsRegularFile(fullPath)) {
      // Never opened: reading a FIFO or a device would block or have effects.
      display.message(Level::LEVEL_INFO, "    %-20s (not a regular file, skipped)", name.c_str());
      entry["kind"] = "not_regular_file";
    } else if (!BirdFile::VerifyFile(fullPath)) {
      display.message(Level::LEVEL_INFO, "    %-20s (not a BIRD file)", name.c_str());
      entry["kind"] = "not_bird_file";
    } else {
      // Passing VerifyFile does not make the full load succeed. A std::runtime_error from the
      // constructor is shown as "does not load", and the remaining items are still listed.
      try {
        BirdFile file(fullPath);
        display.message(Level::LEVEL_INFO, "    %-20s build %u, version [%s]", name.c_str(), file.GetBuild(),
                        SafeText(file.GetVersion()).c_str());
        entry["kind"] = "bird_file";
        entry["build"] = file.GetBuild();
        entry["version"] = file.GetVersion();
      } catch (const std::runtime_error&) {
        display.message(Level::LEVEL_INFO, "    %-20s (does not load)", name.c_str());
        entry["kind"] = "does_not_load";
      }
    }
    // Without a list, the items are only displayed.
    if (list != nullptr) list->push_back(std::move(entry));
  }
}

// Eight uppercase, zero-padded hex digits plus the terminator fill the nine bytes; 0x1A gives
// "0000001A". Serial numbers and checksums thus appear in JSON as the same text the display shows.
std::string _hex32(uint32_t value) {
  char text[9];
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

// -C --json: what the text shows of a file that passed.
nlohmann::ordered_json _check_document(const BirdFile& file, size_t firmwareBlocks) {
  nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
  for (const BirdBlock& block : file.blocks) {
    nlohmann::ordered_json entry = {{"type", _block_type_name(block.type)},
                                    {"type_number", block.type},
                                    {"flags", block.flags},
                                    {"length", block.length}};
    if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) entry["load_address"] = block.address;
    blocks.push_back(std::move(entry));
  }
  // descriptor, serial_offsets and checksum start as null and are filled below only under the same
  // length and presence tests the text uses. format_version splits the high and low byte, so
  // 0x0102 gives "1.2". passed is always true because _check_bird_file builds this only for a file
  // that passed.
  nlohmann::ordered_json document = {
      {"path", file.path},
      {"signature", _signature_text(file.signature)},
      {"format_version", std::to_string(file.version >> 8) + "." + std::to_string(file.version & 0xFF)},
      {"content_size", file.contentSize},
      {"declared_blocks", file.declaredBlockCount},
      {"firmware_blocks", firmwareBlocks},
      {"blocks", std::move(blocks)},
      {"descriptor", nullptr},
      {"serial_offsets", nullptr},
      {"loader_entries", nlohmann::ordered_json::array()},
      {"checksum", nullptr},
      {"passed", true}};
  std::vector<BirdBlock> descriptors = file.FindBlocks(BLOCK_DESCRIPTOR);
  if (!descriptors.empty() && descriptors.front().length >= BIRD_DESCRIPTOR_SIZE) {
    document["descriptor"] = {{"build", file.GetBuild()},
                              {"version", file.GetVersion()},
                              {"serial_number", _hex32(file.GetSerialNumber())},
                              {"model", file.GetModel()}};
  }
  std::vector<BirdBlock> offsets = file.FindBlocks(BLOCK_SERIAL_OFFSETS);
  if (!offsets.empty() && offsets.front().length >= 8) {
    document["serial_offsets"] = {{"serial_number_word", file.serialNumberOffset},
                                  {"descriptor_text", file.descriptorOffset}};
  }
  for (const BirdBlock& entry : file.FindBlocks(BLOCK_LOADER_ENTRY)) {
    // A loader entry shorter than four bytes is left out here, whereas the text prints it as too
    // short.
    if (entry.length >= 4) document["loader_entries"].push_back(GetInt(entry.data));
  }
  if (file.hasChecksum) document["checksum"] = _hex32(file.fileChecksum);
  return document;
}

// An aDirectory_List callback counting entries that look like builds. The last path component (the
// whole path when it has no '/', since npos plus one is zero) must be non-empty, must not start
// with '.', must contain ".bird" anywhere, and must name a regular file. reference points at a
// size_t counter, and true is returned for every entry. Files are never opened, so the count can
// include files the per-device listing calls "not a BIRD file".
bool _count_build(const aDirectoryListData* entry, void* reference) {
  std::string name(entry->path);
  name = name.substr(name.rfind('/') + 1);
  if (!name.empty() && name[0] != '.' && name.find(".bird") != std::string::npos &&
      store_io::IsRegularFile(entry->path)) {
    ++*static_cast<size_t*>(reference);
  }
  return true;
}

// Accepts exactly eight hex digits in either case as a device directory name; "40f5849a" gives
// 0x40F5849A. Eight digits fill 32 bits exactly, so the value cannot overflow. On false, serial
// may hold a partial value.
bool _parse_serial_name(const std::string& name, uint32_t& serial) {
  if (name.size() != 8) return false;
  serial = 0;
  for (char c : name) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    serial =
        serial * 16 + static_cast<uint32_t>(isdigit(static_cast<unsigned char>(c)) ? c - '0' : toupper(c) - 'A' + 10);
  }
  return true;
}

}  // namespace

// Header validity comes from VerifyFile before the load, so the header line can be marked invalid
// even when Load reads it.
int _check_bird_file(UpdaterDisplayInterface& display, const std::string& birdFile, nlohmann::ordered_json* document) {
  if (birdFile.empty()) {
    display.message(Level::LEVEL_ERROR, "Error must supply a bird file with -f for the Check command");
    return 1;
  }
  display.message(Level::LEVEL_INFO, "BIRD file: %s", birdFile.c_str());
  bool headerValid = BirdFile::VerifyFile(birdFile);

  BirdFile file;
  file.path = birdFile;
  bool loaded = file.Load();
  // Signature and version stay zero when no header was read, so the header line appears only when
  // something was read.
  if (file.signature != 0 || file.version != 0) {
    display.message(Level::LEVEL_INFO, "Header: signature [%s], format version %u.%u%s",
                    _signature_text(file.signature).c_str(), file.version >> 8, file.version & 0xFF,
                    headerValid ? "" : " (invalid)");
  }
  // A load failure stops here with Load's own reason, and nothing past the header is shown.
  if (!loaded) {
    display.message(Level::LEVEL_ERROR, "Check failed: %s", file.loadError.c_str());
    return 1;
  }
  // Everything parsed is printed before any pass or fail decision, so a file that fails still
  // shows its blocks, descriptor, checksum and mismatches.
  display.message(Level::LEVEL_INFO, "Content: %u bytes", file.contentSize);
  _display_blocks(display, file);
  _display_descriptor(display, file);
  if (file.hasChecksum) {
    // The stored checksum is only shown; nothing here compares it with the content.
    display.message(Level::LEVEL_INFO, "Checksum: %08X (not verified)", file.fileChecksum);
  } else {
    display.message(Level::LEVEL_INFO, "Checksum: none");
  }
  for (const std::string& mismatch : file.mismatches) {
    display.message(Level::LEVEL_INFO, "Mismatch: %s", mismatch.c_str());
  }

  size_t firmwareBlocks = file.FindBlocks(BLOCK_FIRMWARE).size();
  // Failures are tested in a fixed order (header, then firmware blocks, then mismatches), and only
  // the first one found is reported.
  if (!headerValid) {
    display.message(Level::LEVEL_ERROR, "Check failed: invalid header (expected \"bird\" and a non-zero version)");
    return 1;
  }
  if (firmwareBlocks == 0) {
    display.message(Level::LEVEL_ERROR, "Check failed: no firmware blocks");
    return 1;
  }
  if (!file.mismatches.empty()) {
    display.message(Level::LEVEL_ERROR, "Check failed: %zu block parsing mismatch(es)", file.mismatches.size());
    return 1;
  }
  display.message(Level::LEVEL_INFO, "Check passed: %zu firmware block(s), no mismatch", firmwareBlocks);
  // The JSON document is written only on a pass, so a failing check leaves the caller's document
  // untouched.
  if (document != nullptr) *document = _check_document(file, firmwareBlocks);
  return 0;
}

int _display_store_info(UpdaterDisplayInterface& display, const std::string& storeDirectory, uint32_t serialNumber,
                        bool serialGiven, nlohmann::ordered_json* document) {
  // Filled aside and handed over only on success, so a failure leaves the caller's document as it was.
  nlohmann::ordered_json info;
  try {
    // Constructing the store, and anything after it that throws std::runtime_error, ends in the
    // catch below with status 1.
    UpdaterStore store(storeDirectory);
    display.message(Level::LEVEL_INFO, "Store: %s", store.BasePath());
    info["path"] = store.BasePath();
    if (serialGiven) {
      UpdaterStoreItem device;
      // An entry that exists but is not a directory counts as not found.
      if (!store.FindDevice(serialNumber, &device) || device.type != STORE_DIRECTORY) {
        display.message(Level::LEVEL_ERROR, "Device %08X not found in the store", serialNumber);
        return 1;
      }
      display.message(Level::LEVEL_INFO, "Device %08X", serialNumber);
      display.message(Level::LEVEL_INFO, "  Directory: %s", BuildPath(device.path, device.name).c_str());
      display.message(Level::LEVEL_INFO, "  Attributes:");
      // Attribute keys and values go raw into JSON and through SafeText to the display.
      nlohmann::ordered_json attributes = nlohmann::ordered_json::object();
      for (const auto& [key, value] : device.attributes.Entries()) {
        display.message(Level::LEVEL_INFO, "    %s=%s", SafeText(key).c_str(), SafeText(value).c_str());
        attributes[key] = value;
      }
      nlohmann::ordered_json builds = nlohmann::ordered_json::array();
      _display_device_builds(display, store, serialNumber, &builds);
      info["device"] = {{"serial_number", _hex32(serialNumber)},
                        {"directory", BuildPath(device.path, device.name)},
                        {"attributes", std::move(attributes)},
                        {"builds", std::move(builds)}};
      if (document != nullptr) *document = std::move(info);
      return 0;
    }

    // Without a serial, each device directory is summarised from its attributes file and its
    // directory listing.
    size_t devices = 0;
    info["devices"] = nlohmann::ordered_json::array();
    for (const std::string& name : store.ListDevices()) {
      uint32_t serial = 0;
      if (!_parse_serial_name(name, serial)) continue;  // not a device directory
      std::string settings = BuildPath(store.basePath, name, DEFAULT_FILENAME);
      // Read without the loading side effect: listing must not create attributes files.
      KeyValueStore attributes;
      // A missing settings file leaves attributes empty, so both latest fields show '-' in text
      // and null in JSON.
      if (aFile_Exists(settings.c_str())) attributes.Load(settings.c_str());
      size_t builds = 0;
      // Counted with _count_build, which matches names rather than opening files, unlike the
      // single-device listing.
      aDirectory_List(BuildPath(store.basePath, name).c_str(), _count_build, &builds);
      display.message(Level::LEVEL_INFO, "%s  %zu stored build(s)  latest download: %s  latest transfer: %s",
                      name.c_str(), builds, SafeText(attributes.GetString("LATEST_DOWNLOAD", "-")).c_str(),
                      SafeText(attributes.GetString("LATEST_TRANSFER", "-")).c_str());
      // Reads a key that may be absent: a null result becomes JSON null, where the text line shows
      // '-'.
      auto recorded = [&attributes](const char* key) {
        const char* value = attributes[key];
        return value != nullptr ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
      };
      info["devices"].push_back({{"serial_number", _hex32(serial)},
                                 {"stored_builds", builds},
                                 {"latest_download", recorded("LATEST_DOWNLOAD")},
                                 {"latest_transfer", recorded("LATEST_TRANSFER")}});
      ++devices;
    }
    // A store with no device directories still succeeds, with an empty devices array.
    if (devices == 0) display.message(Level::LEVEL_INFO, "No devices found in the store");
    if (document != nullptr) *document = std::move(info);
    return 0;
  } catch (const std::runtime_error& error) {
    // The message names the function in which the store failed, followed by the exception's text.
    display.message(Level::LEVEL_ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s", "_display_store_info",
                    error.what());
    return 1;
  }
}
