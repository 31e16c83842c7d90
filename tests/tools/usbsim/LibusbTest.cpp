// Plain libusb against the emulated devices, in this process (which runs under the preload library).
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/usbsim/ScriptedBackend.h"
#include "tools/usbsim/Descriptors.h"
#include "tools/usbsim/UsbSimulator.h"
#include "tools/usbsim/VirtualDeviceBackend.h"

namespace {

using usbsim::kBulkInEndpoint;
using usbsim::kBulkOutEndpoint;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerialA = 0x40F5849A;
constexpr uint32_t kSerialB = 0x0000BEEF;

std::shared_ptr<usbsim::VirtualDeviceBackend> _vdev(uint32_t serial, uint8_t model, uint8_t module,
                                                    uint32_t heartbeatMs = 0) {
  vdev::DeviceConfig config;
  config.serial = serial;
  config.model = model;
  config.moduleAddress = module;
  config.heartbeatMs = heartbeatMs;
  return std::make_shared<usbsim::VirtualDeviceBackend>(config);
}

usbsim::DeviceSpec _spec(uint32_t serial, std::shared_ptr<usbsim::DeviceBackend> backend, uint16_t productId = 4) {
  usbsim::DeviceSpec spec;
  spec.serial = serial;
  spec.productId = productId;
  spec.backend = std::move(backend);
  return spec;
}

struct HandleCloser {
  void operator()(libusb_device_handle* h) const { libusb_close(h); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleCloser>;

// One libusb context for a test, made after the devices were added (as the harness requires).
class UsbHost {
 public:
  UsbHost() { EXPECT_EQ(libusb_init(&ctx_), 0); }
  ~UsbHost() { libusb_exit(ctx_); }
  UsbHost(const UsbHost&) = delete;
  UsbHost& operator=(const UsbHost&) = delete;

  struct Seen {
    uint16_t vendorId, productId;
    std::string serial;
  };
  std::vector<Seen> List() {
    std::vector<Seen> seen;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      libusb_get_device_descriptor(list[i], &d);
      Seen s{d.idVendor, d.idProduct, ""};
      libusb_device_handle* h = nullptr;
      if (libusb_open(list[i], &h) == 0) {
        unsigned char text[256] = {};
        const int r = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text);
        if (r > 0) s.serial.assign(reinterpret_cast<char*>(text), static_cast<size_t>(r));
        libusb_close(h);
      }
      seen.push_back(s);
    }
    libusb_free_device_list(list, 1);
    return seen;
  }

  // The device whose serial string is the given text, opened; null when there is none.
  Handle Open(const std::string& serial) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    Handle found;
    for (ssize_t i = 0; i < n && !found; ++i) {
      libusb_device_descriptor d{};
      libusb_get_device_descriptor(list[i], &d);
      libusb_device_handle* h = nullptr;
      if (libusb_open(list[i], &h) != 0) continue;
      unsigned char text[256] = {};
      const int r = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text);
      if (r > 0 && serial == std::string(reinterpret_cast<char*>(text), static_cast<size_t>(r))) {
        found.reset(h);
      } else {
        libusb_close(h);
      }
    }
    libusb_free_device_list(list, 1);
    return found;
  }

  libusb_context* ctx() { return ctx_; }

  // Waits until libusb's hotplug monitor shows count devices. Opens nothing: under the preload library
  // every failed open of a node that went away costs one of its descriptor slots for good.
  bool WaitForCount(ssize_t count) {
    for (int i = 0; i < 500; ++i) {
      libusb_device** list = nullptr;
      const ssize_t n = libusb_get_device_list(ctx_, &list);
      libusb_free_device_list(list, 1);
      if (n == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  libusb_context* ctx_ = nullptr;
};

bool _wait_for(const std::function<bool()>& done, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int _out(libusb_device_handle* h, const Bytes& data, int timeoutMs = 200) {
  int done = 0;
  const int r = libusb_bulk_transfer(h, kBulkOutEndpoint, const_cast<uint8_t*>(data.data()),
                                     static_cast<int>(data.size()), &done, static_cast<unsigned>(timeoutMs));
  if (r == 0 && done != static_cast<int>(data.size())) return LIBUSB_ERROR_OTHER;
  return r;
}

int _in(libusb_device_handle* h, Bytes& data, int length = 1024, int timeoutMs = 1000) {
  data.assign(static_cast<size_t>(length), 0);
  int done = 0;
  const int r = libusb_bulk_transfer(h, kBulkInEndpoint, data.data(), length, &done, static_cast<unsigned>(timeoutMs));
  data.resize(static_cast<size_t>(done));
  return r;
}

TEST(UsbSimLibusb, DeviceEnumeratesWithItsIdsInterfaceAndSerialString) {
  usbsim::UsbSimulator sim;
  sim.AddDevice(_spec(kSerialA, _vdev(kSerialA, 4, 6), 0x0004));
  UsbHost host;

  const auto seen = host.List();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].vendorId, CV_USB_VENDOR_ID);
  EXPECT_EQ(seen[0].productId, 0x0004);
  EXPECT_EQ(seen[0].serial, "40F5849A");

  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(host.ctx(), &list), 1);
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_config_descriptor(list[0], 0, &config), 0);
  ASSERT_EQ(config->bNumInterfaces, 1);
  const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
  EXPECT_EQ(alt.bInterfaceClass, 0xFF);
  EXPECT_EQ(alt.bInterfaceSubClass, 0x88);
  EXPECT_EQ(alt.bInterfaceProtocol, 0x10);
  ASSERT_EQ(alt.bNumEndpoints, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(alt.endpoint[i].bmAttributes & 0x03, LIBUSB_TRANSFER_TYPE_BULK);
    EXPECT_EQ(alt.endpoint[i].wMaxPacketSize, 512);
  }
  EXPECT_EQ(alt.endpoint[0].bEndpointAddress, kBulkInEndpoint);
  EXPECT_EQ(alt.endpoint[1].bEndpointAddress, kBulkOutEndpoint);
  libusb_free_config_descriptor(config);
  EXPECT_EQ(libusb_get_device_speed(list[0]), LIBUSB_SPEED_HIGH);
  libusb_free_device_list(list, 1);
}

TEST(UsbSimLibusb, SyncRequestRoundTripsThroughTheVirtualDevice) {
  usbsim::UsbSimulator sim;
  auto backend = _vdev(kSerialA, 4, 6);
  sim.AddDevice(_spec(kSerialA, backend));
  UsbHost host;
  Handle h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);

  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(_out(h.get(), {0xAD, 0x00}), 0);
    Bytes reply;
    ASSERT_EQ(_in(h.get(), reply), 0);
    EXPECT_EQ(reply, (Bytes{0x06, 0x00}));
  }
  // The model query through the same pipes.
  ASSERT_EQ(_out(h.get(), {0x06, 0x03, 0x03, 0x48, 0x20}), 0);
  Bytes reply;
  ASSERT_EQ(_in(h.get(), reply), 0);
  ASSERT_EQ(reply.size(), 6u);
  EXPECT_EQ(reply[5], 4);

  EXPECT_EQ(backend->Device().GetStats().syncRequests, 3u);
  const usbsim::DeviceStats stats = sim.Stats(kSerialA);
  EXPECT_EQ(stats.outTransfers, 4u);
  EXPECT_EQ(stats.inTransfers, 4u);
  EXPECT_EQ(stats.claims, 1u);
  EXPECT_EQ(libusb_release_interface(h.get(), 0), 0);
  EXPECT_EQ(sim.Stats(kSerialA).releases, 1u);
}

TEST(UsbSimLibusb, BulkDataArrivesWholeAndInOrderBothWays) {
  usbsim::UsbSimulator sim;
  auto backend = std::make_shared<usbsimtest::ScriptedBackend>();
  sim.AddDevice(_spec(kSerialA, backend));
  UsbHost host;
  Handle h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);

  Bytes sent;
  for (int i = 0; i < 1000; ++i) sent.push_back(static_cast<uint8_t>(i * 7 + 1));
  ASSERT_EQ(_out(h.get(), Bytes(sent.begin(), sent.begin() + 511)), 0);
  ASSERT_EQ(_out(h.get(), Bytes(sent.begin() + 511, sent.end())), 0);
  EXPECT_EQ(backend->Received(), sent);
  EXPECT_EQ(sim.Stats(kSerialA).outSizes, (std::vector<uint32_t>{511, 489}));

  // 2500 bytes of output come back in transfers no longer than the host's buffer.
  Bytes pushed;
  for (int i = 0; i < 2500; ++i) pushed.push_back(static_cast<uint8_t>(i ^ 0x5A));
  backend->Push(pushed);
  Bytes got;
  std::vector<size_t> sizes;
  while (got.size() < pushed.size()) {
    Bytes chunk;
    ASSERT_EQ(_in(h.get(), chunk, 1024), 0);
    sizes.push_back(chunk.size());
    got.insert(got.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(got, pushed);
  EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 452}));
}

TEST(UsbSimLibusb, OutputArrivingLaterCompletesAWaitingRead) {
  usbsim::UsbSimulator sim;
  auto backend = std::make_shared<usbsimtest::ScriptedBackend>();
  sim.AddDevice(_spec(kSerialA, backend));
  UsbHost host;
  Handle h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    backend->Push({0x08, 0x00});
  });
  Bytes reply;
  EXPECT_EQ(_in(h.get(), reply, 1024, 5000), 0);
  device.join();
  EXPECT_EQ(reply, (Bytes{0x08, 0x00}));
}

TEST(UsbSimLibusb, ReadWithNothingToReadTimesOutAndLosesNothing) {
  usbsim::UsbSimulator sim;
  auto backend = _vdev(kSerialA, 4, 6);
  sim.AddDevice(_spec(kSerialA, backend));
  UsbHost host;
  Handle h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);

  Bytes reply;
  EXPECT_EQ(_in(h.get(), reply, 1024, 100), LIBUSB_ERROR_TIMEOUT);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(sim.Stats(kSerialA).discards, 1u);
  // The cancelled transfer took nothing: the next answer goes to the next read.
  ASSERT_EQ(_out(h.get(), {0xAD, 0x00}), 0);
  ASSERT_EQ(_in(h.get(), reply), 0);
  EXPECT_EQ(reply, (Bytes{0x06, 0x00}));
}

TEST(UsbSimLibusb, InjectedStallIsReportedAndClearedWithClearHalt) {
  struct Case {
    const char* name;
    uint8_t endpoint;
  };
  for (const Case& c : {Case{"IN", kBulkInEndpoint}, Case{"OUT", kBulkOutEndpoint}}) {
    SCOPED_TRACE(c.name);
    usbsim::UsbSimulator sim;
    sim.AddDevice(_spec(kSerialA, _vdev(kSerialA, 4, 6)));
    UsbHost host;
    Handle h = host.Open("40F5849A");
    ASSERT_TRUE(h);
    ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);

    sim.Stall(kSerialA, c.endpoint);
    Bytes reply;
    if (c.endpoint == kBulkOutEndpoint) {
      EXPECT_EQ(_out(h.get(), {0xAD, 0x00}), LIBUSB_ERROR_PIPE);
      EXPECT_EQ(_out(h.get(), {0xAD, 0x00}), LIBUSB_ERROR_PIPE);  // halted until cleared
    } else {
      ASSERT_EQ(_out(h.get(), {0xAD, 0x00}), 0);
      EXPECT_EQ(_in(h.get(), reply), LIBUSB_ERROR_PIPE);
    }
    EXPECT_EQ(libusb_clear_halt(h.get(), c.endpoint), 0);
    if (c.endpoint == kBulkOutEndpoint) {
      ASSERT_EQ(_out(h.get(), {0xAD, 0x00}), 0);
    }
    ASSERT_EQ(_in(h.get(), reply), 0);
    EXPECT_EQ(reply, (Bytes{0x06, 0x00}));  // the answer waited in the device through the stall
    const usbsim::DeviceStats stats = sim.Stats(kSerialA);
    EXPECT_EQ(stats.clearHalts, 1u);
    EXPECT_EQ(stats.stalledTransfers, c.endpoint == kBulkOutEndpoint ? 2u : 1u);
  }
}

TEST(UsbSimLibusb, StallOfAReadAlreadyWaitingEndsIt) {
  usbsim::UsbSimulator sim;
  sim.AddDevice(_spec(kSerialA, _vdev(kSerialA, 4, 6)));
  UsbHost host;
  Handle h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
  std::thread fault([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim.Stall(kSerialA, kBulkInEndpoint);
  });
  Bytes reply;
  EXPECT_EQ(_in(h.get(), reply, 1024, 5000), LIBUSB_ERROR_PIPE);
  fault.join();
}

TEST(UsbSimLibusb, InjectedTransferErrorsAreIoErrorsThenTrafficResumes) {
  usbsim::UsbSimulator sim;
  sim.AddDevice(_spec(kSerialA, _vdev(kSerialA, 4, 6)));
  UsbHost host;
  Handle h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);

  sim.FailTransfers(kSerialA, kBulkOutEndpoint, 2, EPROTO);
  EXPECT_EQ(_out(h.get(), {0xAD, 0x00}), LIBUSB_ERROR_IO);
  EXPECT_EQ(_out(h.get(), {0xAD, 0x00}), LIBUSB_ERROR_IO);
  EXPECT_EQ(_out(h.get(), {0xAD, 0x00}), 0);
  sim.FailTransfers(kSerialA, kBulkInEndpoint, 1, EPROTO);
  Bytes reply;
  EXPECT_EQ(_in(h.get(), reply), LIBUSB_ERROR_IO);
  EXPECT_EQ(_in(h.get(), reply), 0);
  EXPECT_EQ(reply, (Bytes{0x06, 0x00}));
  EXPECT_EQ(sim.Stats(kSerialA).failedTransfers, 3u);
}

TEST(UsbSimLibusb, MissingOrUnpluggedDeviceIsNotThere) {
  usbsim::UsbSimulator sim;
  sim.AddDevice(_spec(kSerialA, _vdev(kSerialA, 4, 6)));
  UsbHost host;
  EXPECT_FALSE(host.Open("0000BEEF"));  // no such serial number

  Handle h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
  sim.Unplug(kSerialA);
  EXPECT_EQ(_out(h.get(), {0xAD, 0x00}), LIBUSB_ERROR_NO_DEVICE);
  Bytes reply;
  EXPECT_EQ(_in(h.get(), reply), LIBUSB_ERROR_NO_DEVICE);
  h.reset();
  EXPECT_TRUE(host.WaitForCount(0));  // gone from the bus too
  EXPECT_THROW(sim.Unplug(kSerialA), std::invalid_argument);
}

// A bulk IN transfer submitted without waiting for it. Its callback runs in the thread that handles
// libusb's events (the test's own). Declared before the handle it uses: a transfer still in flight is
// let go by closing the handle and may be freed only after that.
struct WaitingRead {
  WaitingRead() : transfer(libusb_alloc_transfer(0)) {}
  ~WaitingRead() { libusb_free_transfer(transfer); }
  WaitingRead(const WaitingRead&) = delete;
  WaitingRead& operator=(const WaitingRead&) = delete;

  int Submit(libusb_device_handle* h, unsigned timeoutMs) {
    libusb_fill_bulk_transfer(
        transfer, h, kBulkInEndpoint, buffer, sizeof buffer,
        [](libusb_transfer* t) {
          auto* self = static_cast<WaitingRead*>(t->user_data);
          self->status = t->status;
          self->ended = true;
        },
        this, timeoutMs);
    return libusb_submit_transfer(transfer);
  }

  libusb_transfer* transfer;
  uint8_t buffer[1024] = {};
  bool ended = false;
  int status = -1;  // a libusb_transfer_status once ended
};

TEST(UsbSimLibusb, UnplugEndsEveryReadStillWaitingAndThenGoesQuiet) {
  usbsim::UsbSimulator sim;
  sim.AddDevice(_spec(kSerialA, std::make_shared<usbsimtest::ScriptedBackend>()));  // never says a word
  UsbHost host;
  WaitingRead reads[2];
  Handle h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
  // Two reads wait for output that never comes: one without a time-out, one with a long one.
  ASSERT_EQ(reads[0].Submit(h.get(), 0), 0);
  ASSERT_EQ(reads[1].Submit(h.get(), 60000), 0);
  ASSERT_TRUE(_wait_for([&] { return sim.Stats(kSerialA).waitingIn == 2; }));
  const uint64_t reapsBefore = sim.Stats(kSerialA).reaps;

  sim.Unplug(kSerialA);
  // They end as the host's event loop reaps them; 20 s only bounds a harness that never ends them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(reads[0].ended && reads[1].ended) && std::chrono::steady_clock::now() < deadline) {
    timeval tv{0, 100000};
    libusb_handle_events_timeout(host.ctx(), &tv);
  }
  for (const WaitingRead& read : reads) {
    EXPECT_TRUE(read.ended);
    EXPECT_EQ(read.status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(read.transfer->actual_length, 0);
  }
  usbsim::DeviceStats stats = sim.Stats(kSerialA);
  EXPECT_EQ(stats.endedByUnplug, 2u);
  EXPECT_EQ(stats.waitingIn, 0u);
  EXPECT_EQ(stats.reaps, reapsBefore + 2);

  // New transfers fail at once, a blocking read included.
  Bytes reply;
  EXPECT_EQ(_in(h.get(), reply, 1024, 1000), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(_out(h.get(), {0xAD, 0x00}), LIBUSB_ERROR_NO_DEVICE);
  // With nothing left to reap the node no longer wakes the host: an event loop running for 300 ms
  // would otherwise reap in vain thousands of times.
  const uint64_t emptyBefore = sim.Stats(kSerialA).emptyReaps;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    timeval tv{0, 50000};
    libusb_handle_events_timeout(host.ctx(), &tv);
  }
  EXPECT_LT(sim.Stats(kSerialA).emptyReaps - emptyBefore, 10u);
}

TEST(UsbSimLibusb, UnpluggedDeviceComesBackUnderANewAddress) {
  usbsim::UsbSimulator sim;
  auto backend = _vdev(kSerialA, 4, 6);
  const std::string first = sim.AddDevice(_spec(kSerialA, backend));
  EXPECT_THROW(sim.Plug(kSerialA), std::invalid_argument);  // it is plugged in
  UsbHost host;
  Handle h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
  ASSERT_EQ(_out(h.get(), {0xAD, 0x00}), 0);  // an answer the device will have forgotten

  sim.Unplug(kSerialA);
  ASSERT_TRUE(host.WaitForCount(0));
  const std::string second = sim.Plug(kSerialA);
  EXPECT_NE(second, first);
  EXPECT_EQ(_out(h.get(), {0xAD, 0x00}), LIBUSB_ERROR_NO_DEVICE);  // the old handle stays dead
  h.reset();

  ASSERT_TRUE(host.WaitForCount(1));
  h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
  ASSERT_EQ(_out(h.get(), {0xAD, 0x00}), 0);
  Bytes reply;
  ASSERT_EQ(_in(h.get(), reply), 0);
  EXPECT_EQ(reply, (Bytes{0x06, 0x00}));  // only the answer to the new request
  EXPECT_EQ(sim.Stats(kSerialA).outTransfers, 1u);
  EXPECT_EQ(host.List().size(), 1u);
}

// A device that restarts (its loader starts, it reboots) leaves the bus and comes back under a new device number
// once its restart time has passed, as a real one re-enumerates; the reply it sent before leaving arrives.
TEST(UsbSimLibusb, RestartingDeviceLeavesTheBusAndComesBack) {
  usbsim::UsbSimulator sim;
  vdev::DeviceConfig config;
  config.serial = kSerialA;
  config.restartMs = 300;
  auto backend = std::make_shared<usbsim::VirtualDeviceBackend>(config);
  const std::string first = sim.AddDevice(_spec(kSerialA, backend));
  UsbHost host;
  Handle h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
  const uint8_t firstAddress = libusb_get_device_address(libusb_get_device(h.get()));

  for (const Bytes& request : {Bytes{0x06, 0x02, 95, 2}, Bytes{0x06, 0x02, 95, 6}}) {
    ASSERT_EQ(_out(h.get(), request), 0);
    if (request[3] == 2) {  // LOAD is answered before the device goes
      Bytes reply;
      ASSERT_EQ(_in(h.get(), reply), 0);
      EXPECT_EQ(reply, (Bytes{0x06, 0x02, 95, 2}));
    }
    // Gone: the handle fails from now on.
    ASSERT_TRUE(_wait_for([&] { return _out(h.get(), {0xAD, 0x00}) == LIBUSB_ERROR_NO_DEVICE; }));
    h.reset();
    // Back, at another address.
    ASSERT_TRUE(_wait_for([&] {
      libusb_device** list = nullptr;
      const ssize_t n = libusb_get_device_list(host.ctx(), &list);
      const bool back = n == 1 && libusb_get_device_address(list[0]) != firstAddress;
      libusb_free_device_list(list, 1);
      return back;
    }));
    h = host.Open("40F5849A");
    ASSERT_TRUE(h);
    ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
    ASSERT_EQ(_out(h.get(), {0xAD, 0x00}), 0);
    Bytes reply;
    ASSERT_EQ(_in(h.get(), reply), 0);
    EXPECT_EQ(reply, (Bytes{0x06, 0x00}));
    EXPECT_EQ(backend->Device().State(6)->inLoader, request[3] == 2);
    EXPECT_EQ(sim.Stats(kSerialA).outTransfers, 1u);  // counted since it came back
  }
  EXPECT_EQ(backend->Device().LinkDrops(), 2u);
  EXPECT_EQ(host.List().size(), 1u);
}

TEST(UsbSimLibusb, TwoDevicesAnswerEachForItself) {
  usbsim::UsbSimulator sim;
  auto a = _vdev(kSerialA, 4, 6);
  auto b = _vdev(kSerialB, 17, 8);
  sim.AddDevice(_spec(kSerialA, a, 4));
  sim.AddDevice(_spec(kSerialB, b, 17));
  UsbHost host;
  const auto seen = host.List();
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> serials{seen[0].serial, seen[1].serial};
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{"0000BEEF", "40F5849A"}));

  Handle ha = host.Open("40F5849A");
  Handle hb = host.Open("0000BEEF");
  ASSERT_TRUE(ha);
  ASSERT_TRUE(hb);
  ASSERT_EQ(libusb_claim_interface(ha.get(), 0), 0);
  ASSERT_EQ(libusb_claim_interface(hb.get(), 0), 0);
  // Both asked before either answer is read: nothing crosses over.
  ASSERT_EQ(_out(ha.get(), {0xAD, 0x00}), 0);
  ASSERT_EQ(_out(hb.get(), {0xAD, 0x00}), 0);
  Bytes ra, rb;
  ASSERT_EQ(_in(hb.get(), rb), 0);
  ASSERT_EQ(_in(ha.get(), ra), 0);
  EXPECT_EQ(ra, (Bytes{0x06, 0x00}));
  EXPECT_EQ(rb, (Bytes{0x08, 0x00}));
  EXPECT_EQ(a->Device().GetStats().syncRequests, 1u);
  EXPECT_EQ(b->Device().GetStats().syncRequests, 1u);
}

TEST(UsbSimLibusb, InterfaceClaimedByOneHandleIsBusyForAnother) {
  usbsim::UsbSimulator sim;
  auto backend = std::make_shared<usbsimtest::ScriptedBackend>();
  sim.AddDevice(_spec(kSerialA, backend));
  UsbHost first;
  UsbHost second;
  Handle h1 = first.Open("40F5849A");
  Handle h2 = second.Open("40F5849A");
  ASSERT_TRUE(h1);
  ASSERT_TRUE(h2);
  ASSERT_EQ(libusb_claim_interface(h1.get(), 0), 0);
  EXPECT_EQ(libusb_claim_interface(h2.get(), 0), LIBUSB_ERROR_BUSY);
  ASSERT_EQ(libusb_release_interface(h1.get(), 0), 0);
  EXPECT_EQ(backend->Resets(), 1);  // letting go of the interface is a lost link for the device
  EXPECT_EQ(libusb_claim_interface(h2.get(), 0), 0);
}

TEST(UsbSimLibusb, ClosingTheDeviceWithoutReleaseFreesItsClaim) {
  usbsim::UsbSimulator sim;
  auto backend = std::make_shared<usbsimtest::ScriptedBackend>();
  sim.AddDevice(_spec(kSerialA, backend));
  {
    UsbHost host;
    Handle h = host.Open("40F5849A");
    ASSERT_TRUE(h);
    ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
  }  // closed without a release
  UsbHost host;
  Handle h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  // The old client's claim goes with its connection; that may take a moment to be noticed.
  int r = LIBUSB_ERROR_BUSY;
  for (int i = 0; i < 100 && r == LIBUSB_ERROR_BUSY; ++i) {
    r = libusb_claim_interface(h.get(), 0);
    if (r == LIBUSB_ERROR_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(r, 0);
}

TEST(UsbSimLibusb, AReaderAndAWriterThreadShareOneHandle) {
  // As the link engine drives a device: one thread always waiting in a bulk IN transfer, another
  // writing at the same time.
  usbsim::UsbSimulator sim;
  auto device = _vdev(kSerialA, 4, 6);
  sim.AddDevice(_spec(kSerialA, device));
  UsbHost host;
  Handle h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
  constexpr int kRequests = 200;
  Bytes received;
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received.size() < 2 * kRequests && std::chrono::steady_clock::now() < deadline) {
      Bytes chunk;
      const int r = _in(h.get(), chunk, 1024, 1000);
      if (r != 0 && r != LIBUSB_ERROR_TIMEOUT) break;
      received.insert(received.end(), chunk.begin(), chunk.end());
    }
  });
  int failedWrites = 0;
  for (int i = 0; i < kRequests; ++i) failedWrites += _out(h.get(), {0xAD, 0x00}) != 0;
  reader.join();
  EXPECT_EQ(failedWrites, 0);
  EXPECT_EQ(device->Device().GetStats().syncRequests, static_cast<uint64_t>(kRequests));
  Bytes expected;
  for (int i = 0; i < kRequests; ++i) expected.insert(expected.end(), {0x06, 0x00});
  EXPECT_EQ(received, expected);
}

TEST(UsbSimLibusb, IdleReadDoesNotMakeTheHostPollInVain) {
  usbsim::UsbSimulator sim;
  sim.AddDevice(_spec(kSerialA, _vdev(kSerialA, 4, 6)));
  UsbHost host;
  Handle h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
  // A read that waits 500 ms for nothing: with a node that always polls ready libusb would reap
  // thousands of times meanwhile; with the doorbell it reaps only when something completed.
  Bytes reply;
  EXPECT_EQ(_in(h.get(), reply, 1024, 500), LIBUSB_ERROR_TIMEOUT);
  EXPECT_LT(sim.Stats(kSerialA).emptyReaps, 10u);
}

TEST(UsbSimLibusb, HeartbeatsComeOnTheirOwnOnceTheHostSpoke) {
  usbsim::UsbSimulator sim;
  auto backend = _vdev(kSerialA, 4, 6, 50);
  sim.AddDevice(_spec(kSerialA, backend));
  UsbHost host;
  Handle h = host.Open("40F5849A");
  ASSERT_TRUE(h);
  ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);
  ASSERT_EQ(_out(h.get(), {0xAD, 0x00}), 0);
  Bytes got;
  // The sync answer, then heartbeats 6, 2, 0, v (v from 0) that only the tick thread produces.
  while (got.size() < 2 + 4 * 2) {
    Bytes chunk;
    ASSERT_EQ(_in(h.get(), chunk, 1024, 3000), 0);
    got.insert(got.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 10), (Bytes{0x06, 0x00, 0x06, 0x02, 0x00, 0x00, 0x06, 0x02, 0x00, 0x01}));
}

// Threads of this process by name. GLib's own "gmain" thread, started once per process and kept, is
// left out.
std::multiset<std::string> _threads() {
  std::multiset<std::string> names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != "gmain") names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

TEST(UsbSimLibusb, SimulatorStopsEveryThreadItStartedWhenItGoes) {
  std::thread([] {}).join();  // a sanitizer may start a helper thread of its own with the first thread
  const auto before = _threads();
  {
    usbsim::UsbSimulator sim;
    sim.AddDevice(_spec(kSerialA, _vdev(kSerialA, 4, 6, 20)));
    EXPECT_GT(_threads().size(), before.size());
  }
  // The tick thread is joined; umockdev's worker ends on its own, a moment later on a busy machine.
  for (int i = 0; i < 500 && _threads() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(_threads(), before);
}

}  // namespace
