// The -D list's closing advice: a device the system refused (error 12, insufficient permissions) is
// followed by what to do about it; other errors are not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Printers.h"
#include "devlib/common/aError.h"
#include "tests/support/RecordingDisplay.h"

namespace {

DeviceInfo Failed(uint32_t serial, aErr error) {
  DeviceInfo device;
  device.spec.type = USB;
  device.spec.serialNumber = serial;
  device.error = error;
  return device;
}

TEST(DeviceListPrinter, RefusedDeviceSaysWhatToDo) {
  struct Case {
    const char* name;
    std::vector<DeviceInfo> devices;
    size_t adviceLines;
  };
  const std::vector<Case> cases = {
      {"refused", {Failed(0x40F5849A, aErrPermission)}, 3},
      {"refused twice, advised once", {Failed(0x40F5849A, aErrPermission), Failed(0x0F5849B0, aErrPermission)}, 3},
      {"busy", {Failed(0x40F5849A, aErrBusy)}, 0},
      {"nothing found", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RecordingDisplay display;
    _display_device_list(display, c.devices, USB);
    ASSERT_EQ(display.errors.size(), c.adviceLines);
    if (c.adviceLines != 0) {
      EXPECT_EQ(display.errors[0].rfind("Permission denied: ", 0), 0u);
      EXPECT_NE(display.errors[1].find("/usr/lib/udev/rules.d/60-updater.rules"), std::string::npos);
      EXPECT_NE(display.errors[2].find("plugdev"), std::string::npos);
      // The advice follows the list.
      EXPECT_EQ(display.lines.back().rfind("E:", 0), 0u);
    }
  }
}

}  // namespace
