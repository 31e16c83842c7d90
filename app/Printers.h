// The front end's printers for command results.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class UpdaterDisplayInterface;

// A build list, newest version first, or "No builds found for device [%08X]".
void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     uint32_t serial);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);
