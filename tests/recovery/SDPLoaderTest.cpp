// SDPLoader: the command reports and answer parsing by table, the exchanges over a recording transport,
// and the serial transport against sdpsim on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "recovery/SDPLoader.h"
#include "tests/recovery/SimProcess.h"
#include "tests/support/TempDir.h"

namespace {

using recoverytest::SimProcess;

SDPBytes Hex(std::initializer_list<int> bytes) {
  SDPBytes out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(SDPCommands, Layouts) {
  SDPBytes status = Hex({1, 5, 5});
  status.resize(17, 0);
  EXPECT_EQ(SDPLoader::StatusCommand(), status);
  SDPBytes write = Hex({1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0x13, 0x88});
  write.resize(17, 0);
  EXPECT_EQ(SDPLoader::WriteFileCommand(0x20000000, 5000), write);
  SDPBytes jump = Hex({1, 0x0B, 0x0B, 0x20, 0, 0x04, 0});
  jump.resize(17, 0);
  EXPECT_EQ(SDPLoader::JumpCommand(0x20000400), jump);
  SDPBytes read = Hex({1, 1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4});
  read.resize(17, 0);
  EXPECT_EQ(SDPLoader::ReadRegisterCommand(0x401F4410), read);
}

TEST(SDPCommands, AnswerWords) {
  HID_SDPLoader hid(0x1FC9, 0x0130);
  Serial_SDPLoader serial("/dev/null");
  struct Case {
    SDPLoader_Interface* transport;
    size_t size;
    uint32_t offset;
    bool found;
  } cases[] = {{&hid, 69, 0, false},    {&hid, 70, 0, true},    {&hid, 71, 0, false}, {&hid, 70, 16, false},
               {&serial, 7, 0, false},  {&serial, 8, 0, true},  {&serial, 12, 0, true}, {&serial, 12, 1, true},
               {&serial, 11, 1, false}, {&serial, 100, 16, false}};
  for (const Case& c : cases) {
    SDPBytes bytes(c.size);
    for (size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<uint8_t>(i);
    uint32_t word = 0;
    EXPECT_EQ(c.transport->getDataFromBuffer(bytes, c.offset, &word), c.found) << c.size << " " << c.offset;
    if (c.found) {
      const size_t at = (c.transport == &hid ? 6 : 4) + c.offset;
      EXPECT_EQ(word, static_cast<uint32_t>(at | (at + 1) << 8 | (at + 2) << 16 | (at + 3) << 24));
    }
  }
}

// A transport that records the reports and answers from a script.
class Recorder : public SDPLoader_Interface {
 public:
  explicit Recorder(std::vector<SDPBytes>* sent) : sent_(sent) {}
  bool init() override { return true; }
  long writeData(const SDPBytes& bytes) override {
    sent_->push_back(bytes);
    return static_cast<long>(bytes.size() - 1);
  }
  long readData(SDPBytes& out, int timeoutMs) override {
    // Status requests and the end of a write get the serial form of an answer; polls get nothing.
    if (timeoutMs == 0) return 0;
    SDPBytes answer = Hex({0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88});
    out.insert(out.end(), answer.begin(), answer.end());
    return 8;
  }
  bool getDataFromBuffer(const SDPBytes& bytes, uint32_t offset, uint32_t* word) override {
    if (bytes.size() < (offset + 2) * 4) return false;
    *word |= bytes[offset + 4] | bytes[offset + 5] << 8 | bytes[offset + 6] << 16 | static_cast<uint32_t>(bytes[offset + 7]) << 24;
    return true;
  }

 private:
  std::vector<SDPBytes>* sent_;
};

TEST(SDPLoaderTransport, OwnershipAndImageReports) {
  SDPLoader none;
  EXPECT_EQ(none.init(), 1);
  EXPECT_EQ(none.writeLoader(SDPBytes(8), 0), 2);
  std::vector<SDPBytes> sent, other;
  SDPLoader loader;
  EXPECT_FALSE(loader.setLoader(nullptr));
  EXPECT_TRUE(loader.setLoader(std::make_unique<Recorder>(&sent)));
  EXPECT_FALSE(loader.setLoader(std::make_unique<Recorder>(&other)));
  EXPECT_EQ(loader.init(), 0);
  ASSERT_EQ(loader.writeLoader(SDPBytes(5000, 0x3C), 0x20000000), 0);
  ASSERT_EQ(sent.size(), 7u);  // status, write file, five data reports
  EXPECT_EQ(sent[1], SDPLoader::WriteFileCommand(0x20000000, 5000));
  for (size_t i = 2; i < 6; ++i) EXPECT_EQ(sent[i].size(), 1025u);
  EXPECT_EQ(sent[6].size(), 905u);
  EXPECT_EQ(sent[6][0], 2);
  EXPECT_TRUE(other.empty());
  SDPLoader failing;
  failing.setLoader(std::make_unique<Serial_SDPLoader>("/dev/null"));  // not a terminal
  EXPECT_EQ(failing.init(), 6);
  SDPLoader missing;
  missing.setLoader(std::make_unique<Serial_SDPLoader>("/nonexistent/tty"));
  EXPECT_EQ(missing.init(), 6);
}

std::vector<uint8_t> Image(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> image(size);
  for (uint8_t& b : image) b = static_cast<uint8_t>(random());
  return image;
}

TEST(SDPLoaderSerial, LoadsFingerprintsAndJumps) {
  testsupport::TempDir dir;
  SimProcess sim("sdpsim", {"--otp", "0x01234567,0x89ABCDEF", "--dump-dir", dir.path()});
  ASSERT_TRUE(sim.started());
  SDPLoader loader;
  {
    // The transport keeps its own copy of the path.
    std::string path = sim.PtyPath();
    loader.setLoader(std::make_unique<Serial_SDPLoader>(path.c_str()));
    path.assign(path.size(), 'x');
  }
  ASSERT_EQ(loader.init(), 0);
  const std::vector<uint8_t> image = Image(5000, 1);
  EXPECT_EQ(loader.writeLoader(image, 0x20000000), 0);
  uint64_t fingerprint = 0;
  EXPECT_EQ(loader.getFingerprint(&fingerprint), 0);
  EXPECT_EQ(fingerprint, 0x89ABCDEF01234567ull);
  loader.startLoader(0x20000400);
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(recoverytest::ReadFileBytes(dir / "20000000.bin"), image);
  EXPECT_NE(sim.stderrText().find("writes 1, register reads 2, jumps 1 to 0x20000400"), std::string::npos)
      << sim.stderrText();
}

TEST(SDPLoaderSerial, DeviceFaults) {
  struct Case {
    const char* option;
    int expected;
  } cases[] = {{"--reject-write", 4}, {"--talk-during-write", 3}, {"--silent", 2}};
  for (const Case& c : cases) {
    SimProcess sim("sdpsim", {c.option});
    ASSERT_TRUE(sim.started());
    SDPLoader loader;
    loader.setLoader(std::make_unique<Serial_SDPLoader>(sim.PtyPath().c_str()));
    ASSERT_EQ(loader.init(), 0);
    // Large enough that the device's early answer is seen while reports are still going out.
    EXPECT_EQ(loader.writeLoader(Image(256 * 1024, 2), 0x20000000), c.expected) << c.option;
    uint64_t fingerprint = 0;
    if (c.expected == 2) {
      EXPECT_EQ(loader.getFingerprint(&fingerprint), 2);
    }
  }
}

TEST(SDPLoaderSerial, StalledWriteEndsAndReportsBytesSent) {
  SimProcess sim("sdpsim", {"--stall-after", "0"});
  ASSERT_TRUE(sim.started());
  Serial_SDPLoader serial(sim.PtyPath().c_str());
  ASSERT_TRUE(serial.init());
  SDPBytes command = SDPLoader::WriteFileCommand(0x20000000, 1 << 20);
  ASSERT_EQ(serial.writeData(command), 16);
  SDPBytes big(1 + (1 << 20), 0x55);
  big[0] = 2;
  const auto start = std::chrono::steady_clock::now();
  const long sent = serial.writeData(big);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 1 << 20);
  EXPECT_LT(took, std::chrono::seconds(10));
  // The loader stops at the first report that did not go out whole.
  SimProcess stalled("sdpsim", {"--stall-after", "0"});
  SDPLoader loader;
  loader.setLoader(std::make_unique<Serial_SDPLoader>(stalled.PtyPath().c_str()));
  ASSERT_EQ(loader.init(), 0);
  EXPECT_EQ(loader.writeLoader(Image(1 << 20, 3), 0x20000000), 4);
}

}  // namespace
