// USB streams without a USB device: argument checks, a serial number nobody has, the driver
// handle's states and error tolerance, the OUT chunk rule, and the kernel-node mode end to end over
// a pseudo-terminal standing in for the maker's driver node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "devlib/common/aStream.h"
#include "devlib/common/aStreamUSB.h"

namespace {

// Builds the node path from the prefix plus the serial as eight upper-case hex digits with leading
// zeros, so 0x00AB1234 gives the prefix followed by "00AB1234"; snprintf cuts the result to 63
// characters.
std::string NodePath(uint32_t serialNumber) {
  char path[64];
  snprintf(path, sizeof(path), "%s%08X", CVUSB_KERNEL_NODE_PREFIX, serialNumber);
  return path;
}

// A serial number of this test process's own, so parallel runs never share a node.
uint32_t OwnSerial(uint32_t salt) {
  // The constant keeps the top bits at 0x0C, the low 20 bits of the process id fill bits 4 to 23
  // and the salt fills the low 4 bits, so the value is never 0 and two salts of one process
  // differ: process id 0x12345 with salt 2 gives 0x0C123452.
  return 0x0C000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFFF) << 4) | (salt & 0xF);
}

// Lets a unique_ptr release a handle through cvusb_destroy, which takes a pointer's address; it
// gets the address of the closer's own copy, so nulling that copy never reaches the unique_ptr.
struct HandleCloser {
  void operator()(cvusb_handle* handle) const { cvusb_destroy(&handle); }
};
using Handle = std::unique_ptr<cvusb_handle, HandleCloser>;

TEST(USBStream, CreationRefusesBadArgumentsAndUnknownDevices) {
  aStream* stream = nullptr;
  // A nonzero serial with nowhere to store the stream is a parameter error, and so is serial 0 on
  // the next line, which also leaves the output null.
  EXPECT_EQ(aStream_CreateUSB(0x40F5849A, nullptr), aErrParam);
  EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrParam);
  EXPECT_EQ(stream, nullptr);
  const uint32_t nobody = OwnSerial(1);
  // No kernel node exists for this serial, so the creation below cannot take the kernel-node path
  // and must report the device as not found.
  ASSERT_FALSE(cvusb_is_kernel_driver_installed(nobody));
  // Seeds the output with a non-null dummy, its own address, so the check below proves a failed
  // creation writes null instead of leaving the old value.
  stream = reinterpret_cast<aStream*>(&stream);
  EXPECT_EQ(aStream_CreateUSB(nobody, &stream), aErrNotFound);
  EXPECT_EQ(stream, nullptr);
}

TEST(USBStream, ErrorToleranceHidesFourConsecutiveErrorsAndFailsOnTheFifth) {
  struct Case {
    const char* what;
    std::vector<aErr> results;
    std::vector<aErr> reported;
    uint32_t finalState;
  } cases[] = {
      {"four tolerated",
       {aErrIO, aErrIO, aErrIO, aErrIO},
       {aErrNone, aErrNone, aErrNone, aErrNone},
       CVUSB_STATE_CREATED},
      {"fifth fails the handle",
       {aErrIO, aErrIO, aErrIO, aErrIO, aErrIO, aErrIO},
       {aErrNone, aErrNone, aErrNone, aErrNone, aErrIO, aErrIO},
       CVUSB_STATE_FAILED},
      {"a success in between resets the count",
       {aErrIO, aErrIO, aErrIO, aErrNone, aErrIO, aErrIO, aErrIO, aErrIO},
       {aErrNone, aErrNone, aErrNone, aErrNone, aErrNone, aErrNone, aErrNone, aErrNone},
       CVUSB_STATE_CREATED},
      {"other errors pass unchanged and reset the count",
       {aErrIO, aErrIO, aErrIO, aErrIO, aErrWrite, aErrNotReady, aErrIO},
       {aErrNone, aErrNone, aErrNone, aErrNone, aErrWrite, aErrNotReady, aErrNone},
       CVUSB_STATE_CREATED},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh handle, so its error count starts at zero.
    Handle handle(cvusb_create_usb(CVUSB_MODE_LIBUSB));
    ASSERT_NE(handle, nullptr);
    for (size_t i = 0; i < c.results.size(); ++i) {
      // In "fifth fails the handle", calls 0 to 3 report aErrNone, call 4 reports aErrIO and fails
      // the handle, and call 5 stays aErrIO. In the last case, aErrWrite after four aErrIO comes
      // back unchanged and restarts the count, so the final aErrIO is hidden again.
      EXPECT_EQ(_handleErrorTolerance(handle.get(), c.results[i]), c.reported[i]) << c.what << " #" << i;
    }
    EXPECT_EQ(cvusb_get_state(handle.get()), c.finalState) << c.what;
  }
  EXPECT_EQ(_handleErrorTolerance(nullptr, aErrIO), aErrParam);
}

TEST(USBStream, HandleStatesDecideWhatReadsAndWritesAnswer) {
  Handle handle(cvusb_create_usb(CVUSB_MODE_LIBUSB));
  ASSERT_NE(handle, nullptr);
  // A fresh handle starts in the created state and keeps the mode it was created with.
  EXPECT_EQ(cvusb_get_state(handle.get()), static_cast<uint32_t>(CVUSB_STATE_CREATED));
  EXPECT_EQ(cvusb_get_mode(handle.get()), static_cast<uint32_t>(CVUSB_MODE_LIBUSB));

  // Created, never opened: nothing moves yet, and no byte is handed out.
  uint8_t byte = 0x5A;
  EXPECT_EQ(cvusb_get_from_device(handle.get(), &byte), aErrNotReady);
  // The byte still holds 0x5A, so a not-ready read leaves the caller's buffer untouched.
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(cvusb_write_to_device(handle.get(), &byte, 1), aErrNotReady);
  // Opening for a serial text nobody has leaves the handle as it was.
  EXPECT_EQ(cvusb_open_corvantis_device(handle.get(), "0BADF00D"), aErrNotFound);
  // A failed open for an unknown serial leaves the state at created, not failed.
  EXPECT_EQ(cvusb_get_state(handle.get()), static_cast<uint32_t>(CVUSB_STATE_CREATED));
  // No device is open: closing is refused.
  EXPECT_EQ(cvusb_close_corvantis_device(handle.get()), aErrMode);

  // Failed: every call answers aErrIO from then on.
  for (int i = 0; i < 5; ++i) _handleErrorTolerance(handle.get(), aErrIO);
  // Five consecutive aErrIO results are one more than the tolerance hides, and this is what puts
  // the handle into the failed state here.
  ASSERT_EQ(cvusb_get_state(handle.get()), static_cast<uint32_t>(CVUSB_STATE_FAILED));
  // Repeating the read and write shows that the failed state sticks and does not count down; the
  // check after the loop shows that no failed read wrote to the buffer.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cvusb_get_from_device(handle.get(), &byte), aErrIO);
    EXPECT_EQ(cvusb_write_to_device(handle.get(), &byte, 1), aErrIO);
  }
  EXPECT_EQ(byte, 0x5A);
}

TEST(USBStream, ModeMismatchesAndBadHandlesAreRefused) {
  Handle usb(cvusb_create_usb(CVUSB_MODE_LIBUSB));
  Handle kernel(cvusb_create_usb(CVUSB_MODE_KERNEL));
  ASSERT_NE(usb, nullptr);
  ASSERT_NE(kernel, nullptr);
  uint8_t byte = 0;
  // Each mode-specific call answers aErrMode for a handle of the other mode. Here the kernel calls
  // refuse the libusb handle, and the libusb calls refuse the kernel handle.
  EXPECT_EQ(cvusb_open_corvantis_kernel_device(usb.get(), "12345678"), aErrMode);
  EXPECT_EQ(cvusb_get_from_kernel_device(usb.get(), &byte), aErrMode);
  EXPECT_EQ(cvusb_write_to_kernel_device(usb.get(), &byte, 1), aErrMode);
  EXPECT_EQ(cvusb_close_corvantis_kernel_device(usb.get()), aErrMode);
  EXPECT_EQ(cvusb_open_corvantis_USBlib_device(kernel.get(), "12345678"), aErrMode);
  EXPECT_EQ(cvusb_get_from_USBlib_device(kernel.get(), &byte), aErrMode);
  EXPECT_EQ(cvusb_write_to_USBlib_device(kernel.get(), &byte, 1), aErrMode);
  EXPECT_EQ(cvusb_close_corvantis_USBlib_device(kernel.get()), aErrMode);
  // A kernel handle without a node open has no descriptor to use.
  EXPECT_EQ(cvusb_get_from_kernel_device(kernel.get(), &byte), aErrMode);
  EXPECT_EQ(cvusb_write_to_kernel_device(kernel.get(), &byte, 1), aErrMode);

  // A mode value the library does not accept gives no handle at all, not a handle in the failed
  // state.
  EXPECT_EQ(cvusb_create_usb(2), nullptr);
  EXPECT_EQ(cvusb_get_from_device(nullptr, &byte), aErrParam);
  cvusb_handle* none = nullptr;
  // Destroy takes the handle's address, and a null handle there is a parameter error.
  EXPECT_EQ(cvusb_destroy(&none), aErrParam);
  cvusb_handle* gone = cvusb_create_usb(CVUSB_MODE_KERNEL);
  // A successful destroy also sets the caller's pointer to null, so a second destroy through it
  // would hit the null case above.
  EXPECT_EQ(cvusb_destroy(&gone), aErrNone);
  EXPECT_EQ(gone, nullptr);
}

TEST(USBStream, OutChunksAreOnePacketAndNever512Bytes) {
  struct Case {
    uint64_t length;
    uint16_t maxPacket;
    std::vector<uint32_t> chunks;
  } cases[] = {
      {1000, 64, {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 40}},
      {1000, 512, {511, 489}},
      {512, 512, {511, 1}},
      {512, 1024, {511, 1}},
      {1024, 1024, {1024}},
      {30, 64, {30}},
      {513, 64, {64, 64, 64, 64, 64, 64, 64, 64, 1}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> chunks;
    // The 100-chunk guard ends the loop if a chunk of 0 ever comes back for a nonzero remainder,
    // because left would then never shrink.
    for (uint64_t left = c.length; left > 0 && chunks.size() < 100;) {
      // Traced: 1000 bytes at packet 512 give 511, which leaves 489 for one chunk. 512 bytes at
      // packet 1024 also give 511 and then 1, so no chunk is exactly 512. A 1024-byte remainder at
      // packet 1024 still goes out whole.
      uint32_t chunk = cvusb_out_chunk_size(left, c.maxPacket);
      chunks.push_back(chunk);
      left -= chunk;
    }
    EXPECT_EQ(chunks, c.chunks) << c.length << " bytes, packet " << c.maxPacket;
  }
  EXPECT_EQ(cvusb_out_chunk_size(10, 0), 0u);
  EXPECT_EQ(cvusb_out_chunk_size(0, 64), 0u);
}

// The maker's kernel driver node, played by the terminal side of a pseudo-terminal in raw mode.
class KernelNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // grantpt and unlockpt must both succeed before the terminal side can be opened by the name
    // ptsname returns.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    std::string terminal = ptsname(master_);
    // The test holds the terminal side open throughout, so the pair and its raw settings stay in
    // place while the stream opens and closes the node on its own.
    keeper_ = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(keeper_, 0);
    struct termios raw;
    ASSERT_EQ(tcgetattr(keeper_, &raw), 0);
    // Raw mode turns off echo and line processing, so every byte value, including zero and control
    // bytes, crosses unchanged and nothing written by the test is echoed back to the master.
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(keeper_, TCSANOW, &raw), 0);
    serial_ = OwnSerial(2);
    node_ = NodePath(serial_);
    // Links the node path to the terminal so the library finds it by serial. On failure node_ is
    // emptied, so TearDown does not remove a path this test did not create.
    if (symlink(terminal.c_str(), node_.c_str()) != 0) {
      node_.clear();
      GTEST_SKIP() << "cannot create a node under /dev here";
    }
  }
  void TearDown() override {
    // Each step is skipped when SetUp never got that far or when a test already closed that
    // descriptor and set it to -1.
    if (!node_.empty()) unlink(node_.c_str());
    if (keeper_ >= 0) close(keeper_);
    if (master_ >= 0) close(master_);
  }
  std::string Receive(size_t n) {
    std::string got;
    while (got.size() < n) {
      // Waits up to 3 seconds before each read. A timeout, end of input or error returns what
      // arrived so far, which is then shorter than n.
      struct pollfd wait = {master_, POLLIN, 0};
      if (poll(&wait, 1, 3000) != 1) break;
      char buffer[256];
      // Reads no more than is still missing, so bytes beyond n stay in the terminal for a later
      // call.
      ssize_t r = read(master_, buffer, std::min(sizeof(buffer), n - got.size()));
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
    }
    return got;
  }

  int master_ = -1;
  int keeper_ = -1;
  uint32_t serial_ = 0;
  std::string node_;
};

TEST_F(KernelNode, StreamUsesTheNodeWhenItExists) {
  EXPECT_TRUE(cvusb_is_kernel_driver_installed(serial_));
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateUSB(serial_, &stream), aErrNone);
  cvusb_handle* handle = aStream_GetUSBHandle(stream);
  ASSERT_NE(handle, nullptr);
  // Because the node exists, the stream chose the kernel mode over libusb.
  EXPECT_EQ(cvusb_get_mode(handle), static_cast<uint32_t>(CVUSB_MODE_KERNEL));

  uint8_t byte = 0;
  // With nothing sent yet, a read answers not-ready instead of waiting.
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  const std::string packet("\x04\x02\x00\x07", 4);
  ASSERT_EQ(write(master_, packet.data(), packet.size()), 4);
  std::string got;
  auto start = std::chrono::steady_clock::now();
  // Reads byte by byte for at most 3 seconds; reads that answer not-ready are simply retried.
  while (got.size() < packet.size() && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    if (aStream_Read(stream, &byte, 1) == aErrNone) got.push_back(static_cast<char>(byte));
  }
  EXPECT_EQ(got, packet);

  std::string block(3000, '\0');
  // Each byte is i cut to a char, so all 256 values appear and the 3000 bytes run through them
  // several times.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i);
  // The reader starts before the writes so that a block larger than the terminal's buffer can
  // drain while the stream writes; got is read only after the join.
  std::thread drain([&] { got = Receive(block.size() + 1); });
  EXPECT_EQ(aStream_Write(stream, "\xAD", 1), aErrNone);
  EXPECT_EQ(aStream_Write(stream, block.data(), block.size()), aErrNone);
  drain.join();
  // The single byte arrives ahead of the block, so the two writes keep their order.
  EXPECT_EQ(got, "\xAD" + block);

  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST_F(KernelNode, SerialTextIsEightUpperCaseDigits) {
  // The node is looked up by the serial number's text, leading zeros included.
  uint32_t small = 0x00AB0000u | (static_cast<uint32_t>(getpid()) & 0xFFFF);
  // Builds the same name in lower case. The fixed AB guarantees letters in the text, so the two
  // spellings differ: 0x00AB1234 gives "00ab1234" against "00AB1234".
  const std::string lower = std::string(CVUSB_KERNEL_NODE_PREFIX) + [&] {
    char text[16];
    snprintf(text, sizeof(text), "%08x", small);
    return std::string(text);
  }();
  ASSERT_EQ(symlink(ptsname(master_), lower.c_str()), 0);
  EXPECT_FALSE(cvusb_is_kernel_driver_installed(small)) << "a lower-case name is not the node";
  unlink(lower.c_str());
  const std::string upper = NodePath(small);
  // The serial's top byte is 0, so the upper-case name must keep two leading zeros.
  EXPECT_EQ(upper.substr(upper.size() - 8, 2), "00");
  ASSERT_EQ(symlink(ptsname(master_), upper.c_str()), 0);
  EXPECT_TRUE(cvusb_is_kernel_driver_installed(small));
  unlink(upper.c_str());
}

TEST_F(KernelNode, AStreamOverAKernelNodeWhoseOtherSideWentAwayFails) {
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateUSB(serial_, &stream), aErrNone);
  // Closes both sides of the pair and sets each to -1 so TearDown does not close them again; the
  // stream's node is left with no other side.
  close(keeper_);
  keeper_ = -1;
  close(master_);
  master_ = -1;
  uint8_t byte;
  // Reads and writes then fail with aErrIO rather than not-ready, yet destroying the stream still
  // succeeds.
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrIO);
  EXPECT_EQ(aStream_Write(stream, "ab", 2), aErrIO);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

}  // namespace
