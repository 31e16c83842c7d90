// The check (-C) and store information (-I) commands. Each prints through the display and returns
// the process exit status.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/UpdaterDisplayInterface.h"

// Loads a BIRD file and reports its header, blocks, descriptor, serial offsets, checksum and every
// parse mismatch. 0 when the header is valid and the file loads with firmware blocks and no
// mismatch; 1 otherwise, with the reason as an error line. An empty path is an error naming -f.
// With a document (--json), a file that passes is also described there.
int _check_bird_file(UpdaterDisplayInterface& display, const std::string& birdFile,
                     nlohmann::ordered_json* document = nullptr);

// With serialGiven: the device's directory, attributes and stored builds (1 when the store has no
// such device). Without: one line per device directory of the store. With a document (--json), the
// same is also described there.
int _display_store_info(UpdaterDisplayInterface& display, const std::string& storeDirectory, uint32_t serialNumber,
                        bool serialGiven, nlohmann::ordered_json* document = nullptr);
