// Test programs whose own libusb calls must see the testbed run under the umockdev preload library;
// this main re-executes the program with it when it was started without (ctest, a shell, a debugger).
#include <gtest/gtest.h>

#include "tools/usbsim/UsbSimulator.h"

int main(int argc, char** argv) {
  usbsim::EnsurePreloaded(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
