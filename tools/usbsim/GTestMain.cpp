// main for GoogleTest programs whose own libusb calls must see a usbsim testbed (target
// usbsim_gtest_main). Such a program runs under the umockdev preload library; this main re-executes
// it with the library when it was started without (ctest, a shell, a debugger), as umockdev-wrapper
// would.
#include <gtest/gtest.h>

#include "tools/usbsim/UsbSimulator.h"

int main(int argc, char** argv) {
  usbsim::EnsurePreloaded(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
