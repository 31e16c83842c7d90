// The check (-C) and store information (-I) commands. Each prints through the display and returns
// the process exit status.
#pragma once

#include <cstdint>
#include <string>

#include "app/UpdaterDisplayInterface.h"

// Loads a BIRD file and reports its header, blocks, descriptor, serial offsets, checksum and every
// parse mismatch. 0 when the header is valid and the file loads with firmware blocks and no
// mismatch; 1 otherwise, with the reason as an error line. An empty path is an error naming -f.
int _check_bird_file(UpdaterDisplayInterface& display, const std::string& birdFile);

// With serialGiven: the device's directory, attributes and stored builds (1 when the store has no
// such device). Without: one line per device directory of the store.
int _display_store_info(UpdaterDisplayInterface& display, const std::string& storeDirectory, uint32_t serialNumber,
                        bool serialGiven);
