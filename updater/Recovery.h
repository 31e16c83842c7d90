// Recovery of a device whose firmware no longer runs, through the ROM boot loader of its processor:
// an LPC chip's in-system programming over a serial port, or an i.MX chip's serial download (USB HID
// or a serial port) that runs a loader image from RAM (the liveloader) which then takes the firmware
// like the device's own loader. The operations themselves are Updater::Get_Fingerprint and
// Updater::Recover_Firmware; these are their steps.
#pragma once

#include <cstdint>
#include <string>

#include "app/UpdaterDisplayInterface.h"
#include "devlib/common/aError.h"
#include "store/BirdFile.h"

class DeviceLocks;
class Updater;

// Four 32-bit words that identify a recovering chip; the server's recovery query and the key that
// removes the per-chip scrambling of a recovery image.
struct Fingerprint {
  uint32_t words[4] = {0, 0, 0, 0};
};

// Which boot loader answered the fingerprint read (Updater::recoveryChip).
constexpr uint8_t CHIP_IMX = 1;
constexpr uint8_t CHIP_LPC = 2;

// A device without a serial number of its own; the store keeps the default recovery image under it.
constexpr uint32_t DEFAULT_RECOVERY_SERIAL = 0xDEADDEAD;
// The i.MX boot ROM on USB HID.
constexpr uint16_t IMX_HID_VENDOR_ID = 0x1FC9;
constexpr uint16_t IMX_HID_PRODUCT_ID = 0x0130;
constexpr uint32_t IMX_DEFAULT_ENTRY_ADDRESS = 0x20000400;
// LPC flash as the recovery erases it; firmware goes to flash in chunks of at most this many bytes.
constexpr uint32_t LPC_LAST_SECTOR = 29;
constexpr uint32_t LPC_CHUNK_SIZE = 4096;

bool _get_fingerprint_lpc(const std::string& serialPort, uint32_t baudRate, Fingerprint& fingerprint);
// The liveloader shows up on USB under the serial number (DEFAULT_RECOVERY_SERIAL for 0): its lock is
// taken into locks before the liveloader is started (false, shown, when another process holds it).
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& serialPort,
                          uint32_t serial, const std::string& birdPath, Fingerprint& fingerprint, bool resetAfter,
                          DeviceLocks& locks);
// Loads the file's loader blocks into the i.MX chip's RAM and starts the liveloader. serialPort "USB"
// selects the HID transport.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& bird, const std::string& serialPort);
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& bird, const std::string& serialPort,
                           uint32_t baudRate, const Fingerprint& fingerprint);
bool _recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& bird, uint32_t serial, bool useUEIBytes);
