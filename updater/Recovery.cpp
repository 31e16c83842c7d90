/*
 * Brings back a device whose firmware no longer runs, over a serial port or USB. Get_Fingerprint
 * first tries the LPC ISP handshake. When that fails it treats the chip as an i.MX: it sends a
 * liveloader over SDP and reads the identifier through it. Either way it records the chip in
 * recoveryChip, which Recover_Firmware reads afterwards, so the two must run in that order.
 * Recover_Firmware holds one DeviceLocks for the whole run, asks the update server for the
 * recovery build unless a bird file is given, loads the file and writes it. LPC blocks are decoded
 * with the fingerprint and written through RAM to erased flash; i.MX firmware goes to the
 * liveloader through _transfer_firmware.
 */
#include "updater/Recovery.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/Log.h"
#include "app/SafeText.h"
#include "devlib/Module.h"
#include "devlib/SystemClass.h"
#include "devlib/common/aThread.h"
#include "recovery/NXPSerialClass.h"
#include "recovery/SDPLoader.h"
#include "server/UpdateServerRequest.h"
#include "updater/DeviceLock.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"

using Halvorix::Corvantis::Module;
using Halvorix::Corvantis::SystemClass;

namespace {

using L = UpdaterDisplayInterface;

constexpr uint8_t kIdentifierOption = 39;
// The page size the chip copies to flash; block addresses and staged sizes must be multiples of
// it.
constexpr uint32_t kFlashPage = 256;

// One error line for a failed ISP step: what the step was (and on which sectors or addresses), then why:
// the chip's return code and its name, or what else ended it.
void _show_lpc_failure(UpdaterDisplayInterface& display, const NXPSerialClass& chip, aErr err, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void _show_lpc_failure(UpdaterDisplayInterface& display, const NXPSerialClass& chip, aErr err, const char* format,
                       ...) {
  // vsnprintf cuts a longer step text to 255 characters instead of overflowing the buffer.
  char step[256];
  va_list args;
  va_start(args, format);
  vsnprintf(step, sizeof step, format, args);
  va_end(args);
  const int code = chip.lastReturnCode();
  char why[160];
  // With aErrParam, a nonnegative lastReturnCode is the chip's answer and a negative one means no
  // answer came. Codes above MAX_ERROR take the MAX_ERROR entry's text, so ERROR_TEXT is never
  // indexed past it.
  if (err == aErrParam && code >= 0) {
    snprintf(why, sizeof why, "refused [code %d, %s]", code,
             NXPSerialClass::ERROR_TEXT[code > NXPSerialClass::MAX_ERROR ? NXPSerialClass::MAX_ERROR : code]);
  } else if (err == aErrParam) {
    snprintf(why, sizeof why, "got no return code from the chip");
  } else if (err == aErrTimeout) {
    // Only a write ends so: every try of a checksum group was answered RESEND.
    snprintf(why, sizeof why, "was answered RESEND %u times (the data did not arrive intact)",
             static_cast<unsigned>(NXPSerialClass::MAX_READ_RETRY));
  } else if (err == aErrIO) {
    snprintf(why, sizeof why, "got an answer to its checksum that was neither OK nor RESEND");
  } else {
    snprintf(why, sizeof why, "failed [%d, %s]", static_cast<int>(err), aError_GetErrorText(err));
  }
  display.message(L::LEVEL_ERROR, "LPC recovery failed: %s %s", step, why);
}

// Copies count staged bytes (a multiple of 256) to flash in the sizes the chip accepts, each piece
// prepared first: a copy leaves its sectors protected again. A failure ends the progress display and
// is shown.
bool _copy_pieces(UpdaterDisplayInterface& display, NXPSerialClass& chip, uint32_t flashAddress, uint32_t count) {
  // Each piece is the largest of LPC_CHUNK_SIZE, 1024 and 512 that still fits the remaining bytes,
  // otherwise 256. For 1792 bytes, with LPC_CHUNK_SIZE above that, the pieces are 1024, then 512,
  // then 256. The RAM source and the flash target both advance by done.
  uint32_t done = 0;
  while (done < count) {
    uint32_t piece = kFlashPage;
    for (uint32_t size : {LPC_CHUNK_SIZE, 1024u, 512u}) {
      if (count - done >= size) {
        piece = size;
        break;
      }
    }
    // The sector range covers the piece's first and last byte, so a piece that spans a sector
    // boundary prepares both sectors.
    const uint32_t first = NXPSerialClass::SectorFromAddress(flashAddress + done);
    const uint32_t last = NXPSerialClass::SectorFromAddress(flashAddress + done + piece - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
             static_cast<int>(last));
    const uint32_t target = flashAddress + done;
    aErr err = chip.Prepare(first, last);
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "\t Prepare failed\n");
      display.display_progress(false);
      _show_lpc_failure(display, chip, err, "prepare of sectors %u to %u for the copy to flash 0x%08X-0x%08X", first,
                        last, target, target + piece - 1);
      return false;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(piece),
             NXPSerialClass::WRITE_ADDRESS + done, target);
    err = chip.CopyToFlash(target, NXPSerialClass::WRITE_ADDRESS + done, piece);
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
      display.display_progress(false);
      _show_lpc_failure(display, chip, err, "copy of %u bytes from RAM at 0x%08X to flash 0x%08X-0x%08X", piece,
                        NXPSerialClass::WRITE_ADDRESS + done, target, target + piece - 1);
      return false;
    }
    done += piece;
  }
  return true;
}

}  // namespace

bool _get_fingerprint_lpc(const std::string& serialPort, uint32_t baudRate, Fingerprint& fingerprint) {
  NXPSerialClass chip;
  aErr err = chip.Connect(serialPort.c_str(), baudRate);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = chip.Sync();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", static_cast<int>(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (chip.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    return false;
  }
  // fingerprint is written only here, so every failure above leaves it as it was.
  memcpy(fingerprint.words, chip.deviceId(), sizeof fingerprint.words);
  return true;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& bird, const std::string& serialPort) {
  (void)display;
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  SDPLoader loader;
  // The literal "USB" selects the HID transport at the i.MX vendor and product IDs; any other
  // string is opened as a serial port name.
  if (serialPort == "USB") {
    loader.setLoader(std::make_unique<HID_SDPLoader>(IMX_HID_VENDOR_ID, IMX_HID_PRODUCT_ID));
  } else {
    loader.setLoader(std::make_unique<Serial_SDPLoader>(serialPort.c_str()));
  }
  if (loader.init() != 0) return aErrNotReady;
  int number = 0;
  // Each loader block starts with its load address as a big-endian word, followed by the image.
  // number counts every block, skipped ones included, so the log lines follow the block order in
  // the file.
  for (const BirdBlock& block : bird.FindBlocks(BLOCK_LOADER)) {
    // A block too short to hold its load address has no image; it is skipped rather than read past.
    if (block.length > 3 && block.data != nullptr) {
      const uint32_t address = _big_endian_word(block.data);
      const SDPBytes image(block.data + 4, block.data + block.length);
      Log::log(DEBUG_Updater, "Loader block %d: %u bytes to 0x%08X\n", number, static_cast<unsigned>(image.size()),
               address);
      // A failed write returns aErrConnection at once, and no entry point is started.
      if (loader.writeLoader(image, address) != 0) return aErrConnection;
    }
    ++number;
  }
  // The entry point is the first entry block's big-endian word when that block has at least four
  // bytes; otherwise it is IMX_DEFAULT_ENTRY_ADDRESS.
  uint32_t entry = IMX_DEFAULT_ENTRY_ADDRESS;
  std::vector<BirdBlock> entries = bird.FindBlocks(BLOCK_LOADER_ENTRY);
  if (!entries.empty() && entries[0].length > 3 && entries[0].data != nullptr)
    entry = _big_endian_word(entries[0].data);
  loader.startLoader(entry);
  return aErrNone;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& serialPort,
                          uint32_t serial, const std::string& birdPath, Fingerprint& fingerprint, bool resetAfter,
                          DeviceLocks& locks) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updater.storeDirectory, "_get_fingerprint_imx");
  if (!store) return false;
  // Serial 0 stands for the recovery loader's default serial number; the lock and the store lookup
  // then use that number.
  if (serial == 0) serial = DEFAULT_RECOVERY_SERIAL;
  // Two liveloaders under one serial number could not be told apart on USB.
  if (!locks.TakeDevice(serial)) return false;
  UpdaterStoreItem entry;
  // entry stays invalid when the store has no folder for this serial number, and IsValid is
  // checked before its attributes are read.
  store->FindDevice(serial, &entry);

  std::string fileName;
  if (!birdPath.empty()) {
    if (serial == DEFAULT_RECOVERY_SERIAL) {
      display.message(L::LEVEL_ERROR, "Add serial number or remove the bird filename to use a default recovery image.");
      return false;
    }
  } else if (entry.IsValid()) {
    fileName = entry.attributes.GetString("LATEST_DOWNLOAD", "");
  }
  // A device folder without a download (one that failed, or was never finished) must not stand in the way of
  // the default loader: it is downloaded as for a device the store does not hold.
  if (birdPath.empty() && fileName.empty()) {
    // The download's own messages are hidden and only its build number is used, turned into a file
    // name: build 1234 reads 1234.bird.
    display.mute_messages(true);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const uint32_t build = updater.Download_Firmware(serial, "", false, false);
    if (build != 0) {
      fileName = std::to_string(build) + ".bird";
      // entry is looked up again so that ReadBirdFile reads from the folder the download just
      // filled.
      store->FindDevice(serial, &entry);
    }
    display.mute_messages(false);
  }

  try {
    // A given path is read with LoadVerified; otherwise the file comes from the store entry.
    // Either can throw runtime_error, which is logged and ends with false.
    BirdFile file = !birdPath.empty() ? BirdFile::LoadVerified(birdPath) : entry.ReadBirdFile(fileName);
    // The liveloader is what the file's loader blocks hold; without one the chip would be started on
    // whatever its RAM holds.
    if (file.FindBlocks(BLOCK_LOADER).empty()) {
      Log::log(DEBUG_APP, "%s holds no loader block.\n", file.path.c_str());
      return false;
    }
    if (_transfer_recovery_loader(display, file, serialPort) != aErrNone) {
      Log::log(DEBUG_APP, "Error loading liveloader.\n");
      return false;
    }
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_APP, "%s\n", e.what());
    return false;
  }

  Module module(0, 0);
  if (_disableEther(module, display) != aErrNone) return false;
  // The liveloader comes up on USB under the serial number chosen above, so it is looked for
  // there.
  if (_await_device(module, [&](Module& m) { return m.discoverAndConnect(USB, serial); }) != aErrNone) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return false;
  }
  SystemClass system;
  if (system.init(&module, 0) != aErrNone) return false;
  Fingerprint read;
  // Subindex 0 fills words[3] and subindex 3 fills words[0], so the words are stored in reverse of
  // the read order. The reads go into a local copy first, so fingerprint changes only when all
  // four succeed.
  for (uint8_t subindex = 0; subindex < 4; ++subindex) {
    if (system.getUEI32(kIdentifierOption, subindex, &read.words[3 - subindex]) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", subindex);
      module.disconnect();
      return false;
    }
  }
  fingerprint = read;
  if (resetAfter) system.reset();
  module.disconnect();
  return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& bird, const std::string& serialPort,
                           uint32_t baudRate, const Fingerprint& fingerprint) {
  (void)fingerprint;
  // Nothing is erased for a file that has nothing to put back.
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BLOCK_FIRMWARE);
  bool anyImage = false;
  // A block counts only when at least one image byte follows its 4-byte address.
  for (const BirdBlock& block : blocks) anyImage = anyImage || (block.data != nullptr && block.length > 4);
  if (!anyImage) {
    display.message(L::LEVEL_ERROR, "No firmware in %s", bird.path.c_str());
    return false;
  }
  // Nor for one whose images cannot be copied: the chip copies only to whole flash pages.
  for (const BirdBlock& block : blocks) {
    if (block.data == nullptr || block.length < 4) continue;
    // A block whose image is exactly 4 bytes ends the transfer below, so the blocks after it are
    // not checked either.
    if (block.length - 4 == 4) break;
    const uint32_t address = _big_endian_word(block.data);
    if (address % kFlashPage != 0) {
      display.message(L::LEVEL_ERROR, "Firmware block at 0x%08X in %s does not start on a %u-byte flash page", address,
                      bird.path.c_str(), kFlashPage);
      return false;
    }
  }

  NXPSerialClass chip;
  aErr err = chip.Connect(serialPort.c_str(), baudRate);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_0x100, "Could not connect to %s\n", serialPort.c_str());
    _show_lpc_failure(display, chip, err, "open of the serial port %s", SafeText(serialPort).c_str());
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  // Unlock, prepare and erase run once over sectors 0 to LPC_LAST_SECTOR before the transfer
  // starts; each chunk later prepares its own sectors again in _copy_pieces.
  err = chip.Unlock();
  if (err != aErrNone) {
    Log::log(DEBUG_Network_0x100, "Could not unlock\n");
    _show_lpc_failure(display, chip, err, "unlock of the flash commands");
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  err = chip.Prepare(0, LPC_LAST_SECTOR);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_0x100, "Could not prepare\n");
    _show_lpc_failure(display, chip, err, "prepare of sectors 0 to %u", static_cast<unsigned>(LPC_LAST_SECTOR));
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  err = chip.Erase(0, LPC_LAST_SECTOR);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_0x100, "Could not erase\n");
    _show_lpc_failure(display, chip, err, "erase of sectors 0 to %u", static_cast<unsigned>(LPC_LAST_SECTOR));
    return false;
  }
  // Echo is off during the transfer and turned back on at the end; only when that succeeds is the
  // chip told to run from address 0.
  chip.SetEcho(false);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", bird.path.c_str());
  const int announced = static_cast<int>(blocks.size()) - 1;
  int k = 1;
  uint64_t total = 0;
  // One RAM-staging buffer of LPC_CHUNK_SIZE bytes is reused for every chunk of every block.
  std::vector<uint8_t> staged(LPC_CHUNK_SIZE);
  for (const BirdBlock& block : blocks) {
    if (block.data == nullptr || block.length < 4) continue;
    // A block holds a big-endian flash address in its first 4 bytes, followed by n image bytes.
    const uint8_t* image = block.data + 4;
    const uint32_t n = block.length - 4;
    if (n == 4) break;  // a 4-byte image ends the transfer
    uint32_t flashAddress = _big_endian_word(block.data);
    display.message(L::LEVEL_INFO, "Transferring firmware block %d of %d, %d bytes", k, announced, static_cast<int>(n));
    display.display_progress(true);
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(n),
             flashAddress);
    uint32_t done = 0;
    while (done < n) {
      // Every chunk is LPC_CHUNK_SIZE bytes except the last, which takes whatever remains.
      const uint32_t chunk = n - done < LPC_CHUNK_SIZE ? n - done : LPC_CHUNK_SIZE;
      // A short last chunk is padded with erased-flash bytes to whole 256-byte pages: what is copied
      // to flash is the image and nothing left over in the chip's RAM.
      const uint32_t staged_size = (chunk + kFlashPage - 1) / kFlashPage * kFlashPage;
      // For example, a last chunk of 1000 bytes is staged as 1024: the 1000 image bytes followed
      // by 24 bytes of 0xFF.
      memcpy(staged.data(), image + done, chunk);
      memset(staged.data() + chunk, 0xFF, staged_size - chunk);
      Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(chunk),
               flashAddress);
      Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(staged_size),
               NXPSerialClass::WRITE_ADDRESS);
      err = chip.Write(NXPSerialClass::WRITE_ADDRESS, staged_size, staged.data());
      if (err != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        display.display_progress(false);
        _show_lpc_failure(display, chip, err, "write of %u bytes to RAM at 0x%08X (for flash 0x%08X-0x%08X)",
                          staged_size, NXPSerialClass::WRITE_ADDRESS, flashAddress, flashAddress + staged_size - 1);
        return false;
      }
      // Every piece is copied from RAM to flash before the next chunk overwrites the staging area
      // at WRITE_ADDRESS.
      if (!_copy_pieces(display, chip, flashAddress, staged_size)) return false;
      // The flash address advances by the image bytes, not by the padded size. Only a last chunk
      // is padded, so nothing of the block follows it.
      flashAddress += chunk;
      done += chunk;
      // Progress runs from 0 to 1 within each block; it is closed when the block is done or when a
      // step fails.
      display.update_progress(static_cast<double>(done) / n, nullptr);
    }
    display.display_progress(false);
    total += n;
    ++k;
  }
  display.message(L::LEVEL_INFO, "Transferred %d blocks, %d total bytes", announced, static_cast<int>(total));
  err = chip.SetEcho(true);
  if (err != aErrNone) {
    display.message(L::LEVEL_ERROR, "Recovery Error transfering data to device ==> [%d, %s]", static_cast<int>(err),
                    aError_GetErrorText(err));
  } else {
    display.message(L::LEVEL_INFO, "Rebooting Device");
    chip.ExecuteFrom(0);
  }
  return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& bird, uint32_t serial, bool useUEIBytes) {
  Module module(0, 0);
  // The loader is looked for first under DEFAULT_RECOVERY_SERIAL, then under the given serial
  // number.
  const bool connected = _disableEther(module, display) == aErrNone &&
                         _await_device(module, [&](Module& m) {
                           const aErr err = m.discoverAndConnect(USB, DEFAULT_RECOVERY_SERIAL);
                           return err == aErrNone ? err : m.discoverAndConnect(USB, serial);
                         }) == aErrNone;
  if (!connected) {
    display.message(L::LEVEL_ERROR, "Could not connect to device");
    return false;
  }
  // The liveloader answers like a device's own boot loader: the firmware goes through its upgrade
  // entity as -U sends it, without a loader first.
  const aErr err = _transfer_firmware(display, module, bird, false, useUEIBytes);
  // The module is released before the result is checked, so both outcomes disconnect.
  module.disconnect();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Firmware transfer to the liveloader failed [%d, %s]\n", static_cast<int>(err),
             aError_GetErrorText(err));
    display.message(L::LEVEL_ERROR, "Failed to transfer firmware");
    return false;
  }
  return true;
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, uint32_t serial,
                              const std::string& birdPath, uint32_t baudRate, bool resetAfter, DeviceLocks* locks) {
  // own is used only when the caller passes no locks. Recover_Firmware passes its own, so the port
  // and the serial number stay held after this returns.
  DeviceLocks own(&display, aDEVICELOCK_ROLE_RECOVERY);
  DeviceLocks& held = locks != nullptr ? *locks : own;
  if (!held.TakePort(serialPort)) return false;
  // The LPC handshake is tried first. Any failure in it, even a port that will not open, moves on
  // to the i.MX path, and recoveryChip records which path was taken.
  if (_get_fingerprint_lpc(serialPort, baudRate, fingerprint)) {
    recoveryChip = CHIP_LPC;
    return true;
  }
  recoveryChip = CHIP_IMX;
  return _get_fingerprint_imx(display, *this, serialPort, serial, birdPath, fingerprint, resetAfter, held);
}

bool Updater::Recover_Firmware(const std::string& serialPort, uint32_t build, uint32_t baudRate, uint32_t serial,
                               const std::string& birdPath, bool override) {
  (void) override;
  // start times the whole recovery for the final message, which appears only once a bird file has
  // loaded.
  const uint64_t start = aTime_GetMSTicks();
  // The port from the first handshake to the end, the recovery loader's serial number from its start, the
  // device's once it is known: the chip goes from one protocol to the next without being let go.
  DeviceLocks locks(&display, aDEVICELOCK_ROLE_RECOVERY);
  Fingerprint fingerprint;
  // The identifier is read at 115200 baud whatever baudRate asks; baudRate is used only for the
  // LPC flash transfer.
  if (!Get_Fingerprint(fingerprint, serialPort, serial, birdPath, 115200, false, &locks)) {
    // No message is added when the locks refused the port or the device.
    if (!locks.Refused()) display.message(L::LEVEL_ERROR, "Could not get Device Identifier");
    return false;
  }
  uint32_t recoveryBuild = 0;
  // The server is asked only when no bird file is given, and a nonzero build then replaces the
  // build it returned. With a bird file, recoveryBuild stays 0.
  if (birdPath.empty()) {
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serial, recoveryBuild, serverUrl.c_str())) {
      display.message(L::LEVEL_ERROR, "Failed to retrieve recovery information from Halvorix server");
      return false;
    }
    if (build != 0) recoveryBuild = build;
  }
  if (!locks.TakeDevice(serial)) return false;
  BirdFile file;
  try {
    file = load_bird("Recovering", birdPath, serial, recoveryBuild, true);
  } catch (const std::runtime_error& e) {
    display.message(L::LEVEL_ERROR, "Failed to load bird file");
    display.message(L::LEVEL_ERROR, "Reason: %s", e.what());
    return false;
  }
  if (file.hasSerialOffsets) {
    display.message(L::LEVEL_ERROR, "Updater does not support offline recovery");
    return false;
  }
  bool result = false;
  if (recoveryChip == CHIP_IMX) {
    result = _recover_firmware_imx(display, file, serial, ueiBytesLoad);
  } else if (recoveryChip == CHIP_LPC) {
    // Only LPC firmware blocks are decoded, with the identifier words, before they are written;
    // the i.MX path sends the file as loaded.
    file.DecodeFirmwareBlocks(fingerprint.words);
    result = _recover_firmware_lpc(display, file, serialPort, baudRate, fingerprint);
  } else {
    display.message(L::LEVEL_ERROR, "Unknown device");
  }
  display.message(L::LEVEL_INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  return result;
}
