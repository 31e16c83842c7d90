#include "app/Printers.h"

#include "app/SafeText.h"
#include "app/UpdaterDisplayInterface.h"
#include "server/UpdateServerRequest.h"

void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     uint32_t serial) {
  using L = UpdaterDisplayInterface;
  if (builds.empty()) {
    display.message(L::LEVEL_INFO, "No builds found for device [%08X]", serial);
    return;
  }
  display.message(L::LEVEL_INFO, "Build List for device [%08X]:\n", serial);
  display.message(L::LEVEL_INFO, "%-15.15s\t%-15.15s", "Build", "Version");
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
    // Both columns come from the server or from files: they are shown, never obeyed.
    display.message(L::LEVEL_INFO, "%-15.15s\t%-15.15s", SafeText(build).c_str(), SafeText(version).c_str());
  }
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", SafeText(token).c_str());
}
