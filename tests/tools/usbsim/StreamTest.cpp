// The device library's USB stream (aStream_CreateUSB, libusb mode) against emulated devices.
#include <errno.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "devlib/common/aStream.h"
#include "devlib/common/aStreamUSB.h"
#include "tests/tools/usbsim/ScriptedBackend.h"
#include "tools/usbsim/Descriptors.h"
#include "tools/usbsim/UsbSimulator.h"
#include "tools/usbsim/VirtualDeviceBackend.h"

namespace {

using Bytes = std::vector<uint8_t>;
using usbsim::kBulkInEndpoint;
using usbsim::kBulkOutEndpoint;

constexpr uint32_t kSerial = 0x40F5849A;

// aStream_Destroy takes the pointer's address, so the deleter passes its local copy; Stream lets
// streams_ destroy every stream a test opened.
struct StreamDeleter {
  void operator()(aStream* s) const { aStream_Destroy(&s); }
};
using Stream = std::unique_ptr<aStream, StreamDeleter>;

// Each test has its own testbed; the shared libusb context must be made inside it and ended with it.
class UsbStreamTest : public testing::Test {
 protected:
  // Streams are cleared first, so each one is destroyed while the shared context still exists. The
  // context is then ended here, so the next test does not reuse one made inside this test's
  // testbed, which sim_ removes afterwards.
  void TearDown() override {
    streams_.clear();
    Corvantis_libusb_exit();
  }

  // The backend is returned so a test can read the virtual device's own stats; module becomes the
  // first byte of its replies.
  std::shared_ptr<usbsim::VirtualDeviceBackend> AddVirtual(uint32_t serial, uint8_t module, uint16_t productId = 4) {
    vdev::DeviceConfig config;
    config.serial = serial;
    config.moduleAddress = module;
    auto backend = std::make_shared<usbsim::VirtualDeviceBackend>(config);
    Add(serial, backend, productId);
    return backend;
  }
  // maxPacket is the bulk packet size the simulated device reports; the write test uses 64 and
  // 512.
  void Add(uint32_t serial, std::shared_ptr<usbsim::DeviceBackend> backend, uint16_t productId = 4,
           uint16_t maxPacket = 512) {
    usbsim::DeviceSpec spec;
    spec.serial = serial;
    spec.productId = productId;
    spec.maxPacket = maxPacket;
    spec.backend = std::move(backend);
    sim_.AddDevice(spec);
  }
  // Any stream that was made is kept in streams_, even when err is not aErrNone, so TearDown
  // destroys it; tests never destroy streams themselves.
  aErr Open(uint32_t serial, aStream** out) {
    aStream* s = nullptr;
    const aErr err = aStream_CreateUSB(serial, &s);
    if (s) streams_.emplace_back(s);
    *out = s;
    return err;
  }
  // Reads exactly size bytes, retrying while the stream has nothing yet (each empty read waits for
  // the stream's IN time-out).
  aErr ReadExactly(aStream* s, Bytes& out, size_t size, int attempts = 5) {
    // out is sized first so aStream_Read fills it in place.
    out.assign(size, 0);
    aErr err = aErrNotReady;
    // Only aErrNotReady is retried; any other result, success included, ends the loop and is
    // returned.
    for (int i = 0; i < attempts && err == aErrNotReady; ++i) err = aStream_Read(s, out.data(), size);
    return err;
  }

  // Waits until the shared context's hotplug monitor shows count devices. Opens nothing: under the
  // preload library every failed open of a node that went away costs one of its descriptor slots.
  bool WaitForCount(ssize_t count) {
    // 500 tries 10 ms apart give the hotplug monitor about five seconds; a negative n from a
    // failed listing never equals count, so it is simply tried again.
    for (int i = 0; i < 500; ++i) {
      libusb_device** list = nullptr;
      const ssize_t n = libusb_get_device_list(Corvantis_libusb_context(), &list);
      // Freeing with unref set to 1 drops the list's device references, so nothing is held from
      // one try to the next.
      libusb_free_device_list(list, 1);
      if (n == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  usbsim::UsbSimulator sim_;
  std::vector<Stream> streams_;
};

TEST_F(UsbStreamTest, ExchangesPacketsWithTheVirtualDevice) {
  auto device = AddVirtual(kSerial, 6);
  aStream* s = nullptr;
  ASSERT_EQ(Open(kSerial, &s), aErrNone);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(cvusb_get_state(aStream_GetUSBHandle(s)), static_cast<uint32_t>(CVUSB_STATE_OPEN));

  const Bytes sync{0xAD, 0x00};
  const Bytes model{0x06, 0x03, 0x03, 0x48, 0x20};
  ASSERT_EQ(aStream_Write(s, sync.data(), sync.size()), aErrNone);
  ASSERT_EQ(aStream_Write(s, model.data(), model.size()), aErrNone);
  Bytes reply;
  // The replies are read one at a time in the order the requests were written: 2 bytes for the
  // sync, then 6 for the second request.
  ASSERT_EQ(ReadExactly(s, reply, 2), aErrNone);
  EXPECT_EQ(reply, (Bytes{0x06, 0x00}));
  ASSERT_EQ(ReadExactly(s, reply, 6), aErrNone);
  EXPECT_EQ(reply, (Bytes{0x06, 0x04, 0x03, 0x08, 0x00, 0x04}));
  // A count of one shows the sync write went out once and was not repeated.
  EXPECT_EQ(device->Device().GetStats().syncRequests, 1u);
}

TEST_F(UsbStreamTest, WritesGoOutOnePacketAtATimeWithThe511ByteRule) {
  struct Case {
    uint16_t maxPacket;
    std::vector<uint32_t> sizes;
  };
  // Each case writes 1000 bytes. A 64-byte device gets fifteen full packets and one of 40 (15 × 64
  // + 40 = 1000). A 512-byte device gets 511 and then 489, so no packet is a full 512.
  const std::vector<Case> cases = {
      {64, {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 40}},
      {512, {511, 489}},
  };
  // Every device is there before the first stream makes the shared context.
  std::vector<std::shared_ptr<usbsimtest::ScriptedBackend>> backends;
  for (const Case& c : cases) {
    backends.push_back(std::make_shared<usbsimtest::ScriptedBackend>());
    // Serials 0x101 and 0x102, the same numbering the second loop uses to open them.
    Add(0x100 + static_cast<uint32_t>(backends.size()), backends.back(), 4, c.maxPacket);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const uint32_t serial = 0x100 + static_cast<uint32_t>(i + 1);
    auto& backend = backends[i];
    SCOPED_TRACE(c.maxPacket);
    aStream* s = nullptr;
    ASSERT_EQ(Open(serial, &s), aErrNone);
    Bytes data(1000);
    // i * 13, cut to a byte, gives a pattern in which a lost or reordered packet changes the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(aStream_Write(s, data.data(), data.size()), aErrNone);
    // Received holds every OUT byte in order, so the payload arrived whole; outSizes shows how it
    // was cut into packets.
    EXPECT_EQ(backend->Received(), data);
    EXPECT_EQ(sim_.Stats(serial).outSizes, c.sizes);
  }
}

TEST_F(UsbStreamTest, SurvivesAStallOnEitherEndpoint) {
  auto device = AddVirtual(kSerial, 6);
  aStream* s = nullptr;
  ASSERT_EQ(Open(kSerial, &s), aErrNone);
  const Bytes sync{0xAD, 0x00};

  // OUT: the stalled transfer sent nothing, the halt is cleared and the write carries on.
  sim_.Stall(kSerial, kBulkOutEndpoint);
  ASSERT_EQ(aStream_Write(s, sync.data(), sync.size()), aErrNone);
  EXPECT_EQ(device->Device().GetStats().syncRequests, 1u);
  // One halt has been cleared so far, the OUT endpoint's.
  EXPECT_EQ(sim_.Stats(kSerial).clearHalts, 1u);

  // IN: the stalled read has nothing for the caller; the answer comes with a later read.
  sim_.Stall(kSerial, kBulkInEndpoint);
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);
  // The IN stall's halt was cleared too, which makes two.
  EXPECT_EQ(sim_.Stats(kSerial).clearHalts, 2u);
  Bytes reply;
  ASSERT_EQ(ReadExactly(s, reply, 2), aErrNone);
  EXPECT_EQ(reply, (Bytes{0x06, 0x00}));
  // Even after both stalls, the handle is still open.
  EXPECT_EQ(cvusb_get_state(aStream_GetUSBHandle(s)), static_cast<uint32_t>(CVUSB_STATE_OPEN));
}

TEST_F(UsbStreamTest, DevicesThatDoNotMatchAreNotFound) {
  AddVirtual(kSerial, 6);
  AddVirtual(0x12345678, 6, 0x8004);  // product id with bit 15 set: never opened
  usbsim::DeviceSpec other;
  other.serial = 0x0BADCAFE;
  other.vendorId = CV_USB_VENDOR_ID ^ 0x0101;  // another maker's device
  other.backend = std::make_shared<usbsimtest::ScriptedBackend>();
  sim_.AddDevice(other);
  usbsim::DeviceSpec longer;  // its serial string only starts with the serial text
  longer.serial = 0x0BADF00D;
  longer.serialText = "0BADF00D0";
  longer.backend = std::make_shared<usbsimtest::ScriptedBackend>();
  sim_.AddDevice(longer);

  // 0x11111111 has no device at all; the other three are the decoys added above.
  for (uint32_t serial : {0x11111111u, 0x12345678u, 0x0BADCAFEu, 0x0BADF00Du}) {
    SCOPED_TRACE(serial);
    // s starts non-null, so the check below shows that Open writes nullptr when it fails.
    aStream* s = reinterpret_cast<aStream*>(1);
    EXPECT_EQ(Open(serial, &s), aErrNotFound);
    EXPECT_EQ(s, nullptr);
  }
  // Zero claims show the bit-15 device was passed over before its interface was claimed.
  EXPECT_EQ(sim_.Stats(0x12345678).claims, 0u);
  aStream* s = nullptr;
  // The matching device still opens after the decoys were skipped.
  EXPECT_EQ(Open(kSerial, &s), aErrNone);
}

TEST_F(UsbStreamTest, InterfaceTakenByAnotherHandleIsBusy) {
  AddVirtual(kSerial, 6);
  aStream* first = nullptr;
  ASSERT_EQ(Open(kSerial, &first), aErrNone);
  aStream* second = nullptr;
  // The first stream still holds the interface, so the second open is refused as busy and gets no
  // stream.
  EXPECT_EQ(Open(kSerial, &second), aErrBusy);
  EXPECT_EQ(second, nullptr);
}

TEST_F(UsbStreamTest, FiveConsecutiveErrorsFailTheHandle) {
  struct Case {
    const char* name;
    bool unplug;
  };
  const std::vector<Case> cases = {{"injected I/O errors", false}, {"device unplugged", true}};
  // Both devices exist before the first Open makes the shared context.
  for (size_t i = 0; i < cases.size(); ++i) AddVirtual(0x200 + static_cast<uint32_t>(i), 6);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const uint32_t serial = 0x200 + static_cast<uint32_t>(i);
    SCOPED_TRACE(c.name);
    aStream* s = nullptr;
    ASSERT_EQ(Open(serial, &s), aErrNone);
    cvusb_handle* handle = aStream_GetUSBHandle(s);
    if (c.unplug) {
      sim_.Unplug(serial);
    } else {
      // 100 failures is more than the handle can take, so every read below fails.
      sim_.FailTransfers(serial, kBulkInEndpoint, 100, EPROTO);
    }
    // 0x5A is a sentinel: a read that gives no byte leaves it unchanged.
    uint8_t byte = 0x5A;
    for (int i = 1; i <= 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(cvusb_get_from_device(handle, &byte), aErrNotReady);  // tolerated, and no byte given
      EXPECT_EQ(byte, 0x5A);
      EXPECT_EQ(cvusb_get_error_count(handle), i);
    }
    // The fifth consecutive error returns aErrIO and marks the handle failed.
    EXPECT_EQ(cvusb_get_from_device(handle, &byte), aErrIO);
    EXPECT_EQ(cvusb_get_state(handle), static_cast<uint32_t>(CVUSB_STATE_FAILED));
    const Bytes sync{0xAD, 0x00};
    EXPECT_EQ(aStream_Write(s, sync.data(), sync.size()), aErrIO);  // failed stays failed
    EXPECT_EQ(aStream_Read(s, &byte, 1), aErrIO);
  }
}

TEST_F(UsbStreamTest, AfterTheDeviceRestartedANewStreamReachesIt) {
  auto device = AddVirtual(kSerial, 6);
  aStream* old = nullptr;
  ASSERT_EQ(Open(kSerial, &old), aErrNone);
  sim_.Unplug(kSerial);
  // Waiting until no device is listed means the NotFound below depends on the removal having been
  // seen, not on timing.
  ASSERT_TRUE(WaitForCount(0));
  aStream* none = nullptr;
  EXPECT_EQ(Open(kSerial, &none), aErrNotFound);

  sim_.Plug(kSerial);
  // In the same way, the device must be listed again before it is opened.
  ASSERT_TRUE(WaitForCount(1));
  aStream* s = nullptr;
  ASSERT_EQ(Open(kSerial, &s), aErrNone);
  const Bytes sync{0xAD, 0x00};
  ASSERT_EQ(aStream_Write(s, sync.data(), sync.size()), aErrNone);
  Bytes reply;
  ASSERT_EQ(ReadExactly(s, reply, 2), aErrNone);
  EXPECT_EQ(reply, (Bytes{0x06, 0x00}));
  // The stream made before the restart only fails.
  uint8_t byte = 0;
  // old stays in streams_ and is destroyed at TearDown with the rest.
  EXPECT_NE(aStream_Read(old, &byte, 1), aErrNone);
}

TEST_F(UsbStreamTest, ASuccessBetweenErrorsStartsTheCountAgain) {
  auto device = AddVirtual(kSerial, 6);
  aStream* s = nullptr;
  ASSERT_EQ(Open(kSerial, &s), aErrNone);
  cvusb_handle* handle = aStream_GetUSBHandle(s);
  uint8_t byte = 0;
  // Four failures are one short of failing the handle.
  sim_.FailTransfers(kSerial, kBulkInEndpoint, 4, EPROTO);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cvusb_get_from_device(handle, &byte), aErrNotReady);
  EXPECT_EQ(cvusb_get_error_count(handle), 4);
  const Bytes sync{0xAD, 0x00};
  ASSERT_EQ(aStream_Write(s, sync.data(), sync.size()), aErrNone);
  // The successful write sets the count back to 0, so the next four errors leave the handle open.
  EXPECT_EQ(cvusb_get_error_count(handle), 0);
  sim_.FailTransfers(kSerial, kBulkInEndpoint, 4, EPROTO);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cvusb_get_from_device(handle, &byte), aErrNotReady);
  EXPECT_EQ(cvusb_get_state(handle), static_cast<uint32_t>(CVUSB_STATE_OPEN));
  Bytes reply;
  // The sync reply is still waiting in the device; the injected read failures took none of it.
  ASSERT_EQ(ReadExactly(s, reply, 2), aErrNone);
  EXPECT_EQ(reply, (Bytes{0x06, 0x00}));
}

}  // namespace
