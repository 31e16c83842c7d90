// USB links (aLink_CreateUSB) against emulated devices of the USB simulator, whose vendor interface
// is served by the virtual device core. The program runs under the umockdev preload library.
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "devlib/common/aLink.h"
#include "devlib/common/aStreamUSB.h"
#include "tests/devlib/common/engine/LinkThreads.h"
#include "tools/usbsim/Descriptors.h"
#include "tools/usbsim/UsbSimulator.h"
#include "tools/usbsim/VirtualDeviceBackend.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A device that takes everything and never answers.
class SilentBackend : public usbsim::DeviceBackend {
 public:
  void Receive(const uint8_t*, size_t length) override { received += length; }
  std::vector<uint8_t> TakeOutput(size_t) override { return {}; }
  void SetOutputCallback(std::function<void()>) override {}
  void Tick(uint64_t) override {}
  uint64_t NextTickMs() const override { return UINT64_MAX; }
  std::atomic<size_t> received{0};
};

// Each test has its own testbed; the shared libusb context is made inside it and ended with it.
class UsbLink : public ::testing::Test {
 protected:
  void TearDown() override { Corvantis_libusb_exit(); }
  std::shared_ptr<usbsim::VirtualDeviceBackend> AddDevice(uint32_t serial) {
    vdev::DeviceConfig config;
    config.serial = serial;
    auto backend = std::make_shared<usbsim::VirtualDeviceBackend>(config);
    usbsim::DeviceSpec spec;
    spec.serial = serial;
    spec.backend = backend;
    sim_.AddDevice(spec);
    return backend;
  }

  // Waits until the shared context's hotplug monitor lists count devices. Opens nothing: under the
  // preload library every failed open of a node that went away costs one of its descriptor slots.
  static bool WaitForDeviceCount(ssize_t count) {
    return WaitFor([count] {
      libusb_device** list = nullptr;
      const ssize_t n = libusb_get_device_list(Corvantis_libusb_context(), &list);
      libusb_free_device_list(list, 1);
      return n == count;
    });
  }

  usbsim::UsbSimulator sim_;
};

TEST_F(UsbLink, CreationSynchronisesAndSharesOneLinkPerSerialNumber) {
  auto device = AddDevice(kSerial);
  uint32_t first = aLink_CreateUSB(kSerial);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(aLink_GetStatus(first), aLinkStatusRunning);
  const vdev::VirtualDevice::Stats stats = device->Device().GetStats();
  // Two answers complete the synchronisation; requests still queued by then are discarded.
  EXPECT_GE(stats.syncRequests, 2u);
  // Route 1 after the start and again after the first synchronisation.
  EXPECT_TRUE(WaitFor([&] { return device->Device().GetStats().routePackets >= 2; }));
  EXPECT_EQ(device->Device().RouteValue(), 1);

  uint32_t second = aLink_CreateUSB(kSerial);
  EXPECT_EQ(second, first);
  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(aLink_GetStatus(first), aLinkStatusRunning);
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(first, 6, &model), aErrNone);
  EXPECT_EQ(model, 4);

  const uint32_t gone = first;
  EXPECT_EQ(aLink_Destroy(&first), aErrNone);
  EXPECT_EQ(aLink_GetStatus(gone), aLinkStatusInvalidStream);
  EXPECT_EQ(device->Device().RouteValue(), 0);
}

TEST_F(UsbLink, DeviceThatNeverAnswersIsNotLinked) {
  auto silent = std::make_shared<SilentBackend>();
  usbsim::DeviceSpec spec;
  spec.serial = kSerial;
  spec.backend = silent;
  sim_.AddDevice(spec);
  EXPECT_EQ(aLink_CreateUSB(kSerial), 0u);
  EXPECT_GE(silent->received.load(), 12u);  // at least six synchronisation requests went out
  EXPECT_EQ(sLookupEntryByIdentifier(kSerial, 0, USB), nullptr);
}

// A creation whose start times out returns 0 and leaves nothing behind: no thread of its own, no
// registry entry, and the device released (the next link claims its interface and is answered).
TEST_F(UsbLink, CreationWhoseStartTimesOutLeavesNothingBehind) {
  auto device = AddDevice(kSerial);
  ASSERT_TRUE(WaitForDeviceCount(1));  // the shared context and its threads exist from here on
  const size_t before = enginetest::BaselineThreadCount();
  ASSERT_NE(before, 0u);
  for (const auto kind : {enginetest::RefuseLinkThread::Kind::kReading, enginetest::RefuseLinkThread::Kind::kWriting}) {
    SCOPED_TRACE(kind == enginetest::RefuseLinkThread::Kind::kReading ? "reading thread refused"
                                                                      : "writing thread refused");
    {
      enginetest::RefuseLinkThread refuse(kind);
      EXPECT_EQ(aLink_CreateUSB(kSerial), 0u);
    }
    EXPECT_EQ(sLookupEntryByIdentifier(kSerial, 0, USB), nullptr);
    EXPECT_EQ(enginetest::ThreadCount(), before);
  }
  uint32_t number = aLink_CreateUSB(kSerial);
  ASSERT_NE(number, 0u);
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(number, 6, &model), aErrNone);
  EXPECT_EQ(aLink_Destroy(&number), aErrNone);
}

TEST_F(UsbLink, LinkServedBySharingServerIsNotHandedOut) {
  AddDevice(kSerial);
  uint32_t number = aLink_CreateUSB(kSerial);
  ASSERT_NE(number, 0u);
  aLinkEntry* entry = sLookupEntryByID(number);
  ASSERT_NE(entry, nullptr);
  int marker = 0;
  ASSERT_EQ(sSetServer(entry, reinterpret_cast<struct aServer*>(&marker)), aErrNone);
  EXPECT_EQ(aLink_CreateUSB(kSerial), 0u);
  EXPECT_EQ(sGetUseCount(entry), 1);
  ASSERT_EQ(sSetServer(entry, nullptr), aErrNone);
  sReleaseEntry(&entry);
  EXPECT_EQ(aLink_Destroy(&number), aErrNone);
}

TEST_F(UsbLink, FailingDeviceIsSeenAsIOError) {
  AddDevice(kSerial);
  uint32_t number = aLink_CreateUSB(kSerial);
  ASSERT_NE(number, 0u);
  // Every IN transfer fails from now on: after the stream's tolerated errors, the link reports it.
  sim_.FailTransfers(kSerial, usbsim::kBulkInEndpoint, 1000000, EPROTO);
  EXPECT_TRUE(WaitFor([&] { return aLink_GetStatus(number) == aLinkStatusIOError; }))
      << "status " << aLink_GetStatus(number);
  EXPECT_EQ(aLink_Destroy(&number), aErrNone);
}

TEST_F(UsbLink, UnpluggedDeviceIsAnIOErrorAndTheLinkStillEnds) {
  AddDevice(kSerial);
  uint32_t number = aLink_CreateUSB(kSerial);
  ASSERT_NE(number, 0u);
  // The reading thread is inside a bulk IN transfer when the device goes.
  ASSERT_TRUE(WaitFor([&] { return sim_.Stats(kSerial).waitingIn == 1; }));
  sim_.Unplug(kSerial);
  EXPECT_TRUE(WaitFor([&] { return aLink_GetStatus(number) == aLinkStatusIOError; }))
      << "status " << aLink_GetStatus(number);
  EXPECT_EQ(sim_.Stats(kSerial).endedByUnplug, 1u);

  // Tearing the link down joins both threads: the reader between failed reads, the writer within its
  // 1000 ms wait. 20 s only bounds a thread stuck for good, which could not be joined at all.
  const uint32_t gone = number;
  const auto start = std::chrono::steady_clock::now();
  std::future<aErr> destroyed = std::async(std::launch::async, [&number] { return aLink_Destroy(&number); });
  if (destroyed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "aLink_Destroy of a link to an unplugged device did not return\n");
    std::_Exit(1);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  RecordProperty("destroy_ms", static_cast<int>(took.count()));  // a figure for the record, not a limit
  EXPECT_EQ(destroyed.get(), aErrNone);
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(aLink_GetStatus(gone), aLinkStatusInvalidStream);
}

TEST_F(UsbLink, ResetAfterTheDeviceCameBackLinksItAgain) {
  auto device = AddDevice(kSerial);
  uint32_t number = aLink_CreateUSB(kSerial);
  ASSERT_NE(number, 0u);
  ASSERT_TRUE(WaitFor([&] { return sim_.Stats(kSerial).waitingIn == 1; }));
  sim_.Unplug(kSerial);
  ASSERT_TRUE(WaitFor([&] { return aLink_GetStatus(number) == aLinkStatusIOError; }));
  ASSERT_TRUE(WaitForDeviceCount(0));
  sim_.Plug(kSerial);
  ASSERT_TRUE(WaitForDeviceCount(1));
  // Reset stops the link (joining a reader whose transfers failed) and opens the device that came back.
  std::future<aErr> reset = std::async(std::launch::async, [number] { return aLink_Reset(number); });
  if (reset.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "aLink_Reset of a link to an unplugged device did not return\n");
    std::_Exit(1);
  }
  EXPECT_EQ(reset.get(), aErrNone);
  EXPECT_TRUE(WaitFor([&] { return aLink_GetStatus(number) == aLinkStatusRunning; }))
      << "status " << aLink_GetStatus(number);
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(number, 6, &model), aErrNone);
  EXPECT_EQ(model, 4);
  EXPECT_EQ(aLink_Destroy(&number), aErrNone);
}

TEST_F(UsbLink, ResetOpensTheDeviceAgain) {
  auto device = AddDevice(kSerial);
  uint32_t number = aLink_CreateUSB(kSerial);
  ASSERT_NE(number, 0u);
  EXPECT_EQ(aLink_Reset(number), aErrNone);
  EXPECT_EQ(aLink_GetStatus(number), aLinkStatusRunning);
  uint8_t model = 0;
  EXPECT_EQ(_aLink_GetModel(number, 6, &model), aErrNone);
  EXPECT_EQ(aLink_Destroy(&number), aErrNone);
}

}  // namespace

int main(int argc, char** argv) {
  usbsim::EnsurePreloaded(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
