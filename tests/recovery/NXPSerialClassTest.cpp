// NXPSerialClass: the pure helpers by table, the protocol against lpcsim on a real pseudo-terminal, and
// the edge cases of a misbehaving chip played by the test itself on a pseudo-terminal it owns.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "recovery/NXPSerialClass.h"
#include "tests/recovery/SimProcess.h"
#include "tests/support/TempDir.h"

namespace {

using recoverytest::SimProcess;

TEST(NXPSerialHelpers, WaitTime) {
  struct Case {
    uint32_t count, rate, ms;
  } cases[] = {{14, 115200, 2}, {14, 9600, 16}, {0, 0, 1}, {100, 0, 1}, {4, 2400, 23}};
  // The table pins the results; a rate of 0 gives 1 ms whatever the count.
  for (const Case& c : cases) EXPECT_EQ(WAIT_TIME_MS(c.count, c.rate), c.ms) << c.count << " at " << c.rate;
}

TEST(NXPSerialHelpers, UuEncodeKnownLines) {
  char out[80];
  const uint8_t zeros[3] = {0, 0, 0};
  EXPECT_EQ(NXPSerialClass::uuencode(out, zeros, 3), 3u);
  // Three zero bytes give '#' for the length 3 and then four '`' characters, because uuchar maps 0
  // to '`' and not to a space.
  EXPECT_STREQ(out, "#````");
  const uint8_t ff = 0xFF;
  EXPECT_EQ(NXPSerialClass::uuencode(out, &ff, 1), 1u);
  // A single 0xFF is padded to a full group; its six-bit pieces 63 and 48 become '_' and 'P', and
  // the two padding pieces become '`'.
  EXPECT_STREQ(out, "!_P``");
  EXPECT_EQ(NXPSerialClass::uuchar(0), '`');
  // uuchar keeps only the low six bits, so 65 maps the same as 1, to '!'.
  EXPECT_EQ(NXPSerialClass::uuchar(64 + 1), '!');
}

TEST(NXPSerialHelpers, UuRoundTripAndBounds) {
  std::mt19937 random(7);
  // Counts 1 to 45 cover every length up to the 45 bytes a single line can announce.
  for (size_t count = 1; count <= 45; ++count) {
    std::vector<uint8_t> data(count);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    char line[80];
    NXPSerialClass::uuencode(line, data.data(), count);
    // A line has one length character plus four characters for each started group of three, so 4
    // bytes give 1 + 8 = 9.
    EXPECT_EQ(strlen(line), 1 + 4 * ((count + 2) / 3));
    std::vector<uint8_t> back(64, 0xEE);
    EXPECT_EQ(NXPSerialClass::uudecode(back.data(), back.size(), line), count);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << count;
    // back was filled with 0xEE, so the byte just past the count must still hold it.
    EXPECT_EQ(back[count], 0xEE) << "stored past the announced count " << count;
    // Too small a buffer: nothing decoded, nothing stored.
    std::vector<uint8_t> small(count, 0xEE);
    // For count 1 this passes a capacity of 0.
    EXPECT_EQ(NXPSerialClass::uudecode(small.data(), count - 1, line), 0u);
    EXPECT_EQ(small[0], 0xEE);
  }
  // A line announcing 44 bytes stores exactly 44 even though its 15 groups cover 45.
  std::vector<uint8_t> data(45, 0x5A);
  char line[80];
  NXPSerialClass::uuencode(line, data.data(), 45);
  // Rewrites only the length character, so the line announces 44 while still carrying 15 groups.
  line[0] = NXPSerialClass::uuchar(44);
  std::vector<uint8_t> back(45, 0);
  EXPECT_EQ(NXPSerialClass::uudecode(back.data(), 44, line), 44u);
  EXPECT_EQ(back[43], 0x5A);
  EXPECT_EQ(back[44], 0);
  // A line that ends early stops decoding at its end.
  std::vector<uint8_t> cut(45, 0);
  // 'M' announces 45 bytes but only one group follows. The return is still 45, while the byte
  // after the first group stays 0.
  EXPECT_EQ(NXPSerialClass::uudecode(cut.data(), cut.size(), "M!!!!"), 45u);
  EXPECT_EQ(cut[3], 0);
}

TEST(NXPSerialHelpers, CopyLengthAndSectors) {
  struct Copy {
    uint32_t count, length;
  } copies[] = {{1, 256}, {256, 256}, {257, 512}, {300, 512}, {512, 512}, {1000, 1024}, {1025, 4096}, {4096, 4096},
                {4097, 4097}};
  // Counts round up to 256, 512, 1024 or 4096, so 300 becomes 512 and 1025 becomes 4096. Beyond
  // 4096 the count comes back unchanged.
  for (const Copy& c : copies) EXPECT_EQ(NXPSerialClass::CopyLength(c.count), c.length) << c.count;
  struct Sector {
    uint32_t address, sector;
  } sectors[] = {{0, 0}, {0xFFF, 0}, {0x1000, 1}, {0xFFFF, 15}, {0x10000, 16}, {0x17FFF, 16}, {0x18000, 17},
                 {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
  // Sectors are 0x1000 bytes up to 0xFFFF (0 to 15) and 0x8000 bytes from 0x10000, so 0x7FFFF
  // gives 16 + 0x6FFFF / 0x8000 = 16 + 13 = 29. Every address from 0x80000 on gives 30.
  for (const Sector& s : sectors) EXPECT_EQ(NXPSerialClass::SectorFromAddress(s.address), s.sector) << s.address;
}

TEST(NXPSerialHelpers, ReturnCodes) {
  NXPSerialClass chip;  // echo flag set at construction
  // The index is the position of the code's last digit, the length minus 3; a length of 2 gives 0
  // and does not wrap below zero.
  EXPECT_EQ(chip.GetErrorIndex(3), 0u);  // "0\r\n"
  EXPECT_EQ(chip.GetErrorIndex(4), 1u);  // "19\r\n": the 9
  EXPECT_EQ(chip.GetErrorIndex(2), 0u);
  struct Code {
    const char* line;
    bool success;
    const char* text;
    int code;  // -1: the line carries none
  } codes[] = {{"0\r\n", true, "CMD_SUCCESS", 0},
               {"10\r\n", false, "COMPARE_ERROR", 10},
               {"19\r\n", false, "CODE_READ_PROTECTION_ENABLED", 19},
               {"9\r\n", false, "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION", 9},
               {"20\r\n", false, "Unknown error", 20},
               {"42\r\n", false, "Unknown error", 42},
               {"-1\r\n", false, "Unknown error", -1},
               {"", false, "CMD_SUCCESS", -1},
               {"P 0 0\r\n", false, "CMD_SUCCESS", -1},
               {"00\r\n", true, "CMD_SUCCESS", 0},
               {"\r\n15\r\n", false, "CMD_LOCKED", 15},
               {"12345678901\r\n", false, "Unknown error", -1}};
  for (const Code& c : codes) {
    // The empty line and "P 0 0" carry no code yet map to the success text. "00" counts as 0, a
    // leading blank line is skipped before "15", and eleven digits are too long to yield a code.
    EXPECT_EQ(NXPSerialClass::IsSuccess(c.line), c.success) << c.line;
    EXPECT_STREQ(NXPSerialClass::GetErrorText(c.line), c.text) << c.line;
    EXPECT_EQ(NXPSerialClass::ReturnCode(c.line), c.code) << c.line;
  }
}

// The line speed a path is set to, as another opener of the terminal sees it.
uint32_t LineSpeed(const std::string& path) {
  // A separate non-blocking open reads the speed the terminal itself holds, not a value the class
  // kept. 0 means the path could not be read, and 1 means a speed outside the list.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios tio{};
  const bool ok = fd >= 0 && tcgetattr(fd, &tio) == 0;
  if (fd >= 0) close(fd);
  if (!ok) return 0;
  switch (cfgetospeed(&tio)) {
    case B2400: return 2400;
    case B9600: return 9600;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 1;
  }
}

TEST(NXPSerialConnect, RateTable) {
  SimProcess sim("lpcsim", {});
  ASSERT_TRUE(sim.started());
  struct Case {
    uint32_t requested, chosen;
  } cases[] = {{115200, 115200}, {100000, 115200}, {300000, 9600}, {0, 2400}, {57600, 57600}, {230400, 230400}};
  for (const Case& c : cases) {
    NXPSerialClass chip;
    // Each case uses a new object on the same simulator.
    ASSERT_EQ(chip.Connect(sim.PtyPath().c_str(), c.requested), aErrNone);
    // Rates outside the supported list are replaced, as the table pins: 100000 by 115200, 300000
    // by 9600 and 0 by 2400.
    EXPECT_EQ(chip.baudRate(), c.chosen) << c.requested;
    EXPECT_EQ(LineSpeed(sim.PtyPath()), c.chosen) << c.requested;
    EXPECT_EQ(chip.portPath(), sim.PtyPath());
  }
  NXPSerialClass missing;
  EXPECT_EQ(missing.Connect("/dev/pts/does-not-exist", 115200), aErrNotFound);
  // After a failed connect, Sync reports the missing connection.
  EXPECT_EQ(missing.Sync(), aErrConnection);
}

class LpcSimTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args) {
    // Every simulator started here gets the same four serial words and dumps its flash into the
    // temporary directory.
    args.insert(args.end(), {"--serial", "0x11111111,0x22222222,0x33333333,0x44444444", "--flash-dump",
                             dir_ / "flash.bin"});
    sim_ = std::make_unique<SimProcess>("lpcsim", args);
    ASSERT_TRUE(sim_->started());
    // Connecting at 115200 and syncing means each test starts with a synchronized chip.
    ASSERT_EQ(chip_.Connect(sim_->PtyPath().c_str(), 115200), aErrNone);
    ASSERT_EQ(chip_.Sync(), aErrNone);
  }
  std::vector<unsigned char> StopAndDump() {
    // The object disconnects before the simulator is stopped, and the dump is read only after the
    // simulator has exited with status 0.
    chip_.Disconnect();
    EXPECT_EQ(sim_->Stop(), 0);
    return recoverytest::ReadFileBytes(dir_ / "flash.bin");
  }
  static std::vector<uint8_t> Pattern(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> data(count);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    return data;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<SimProcess> sim_;
  NXPSerialClass chip_;
};

TEST_F(LpcSimTest, IdentityQueries) {
  Start({"--part", "0x26013F37", "--boot", "4.1"});
  ASSERT_EQ(chip_.GetDeviceID(), aErrNone);
  // The four serial words come back in order as deviceId[0] to deviceId[3].
  EXPECT_EQ(chip_.deviceId()[0], 0x11111111u);
  EXPECT_EQ(chip_.deviceId()[3], 0x44444444u);
  uint32_t part = 0, major = 0, minor = 0;
  EXPECT_EQ(chip_.GetPartNumber(&part), aErrNone);
  EXPECT_EQ(part, 0x26013F37u);
  EXPECT_EQ(chip_.GetBootLoaderVersion(&major, &minor), aErrNone);
  EXPECT_EQ(major, 4u);
  EXPECT_EQ(minor, 1u);
  EXPECT_EQ(chip_.SetBaudRate(57600), aErrNone);
  // 12345 is not a rate the class supports, so it is refused.
  EXPECT_EQ(chip_.SetBaudRate(12345), aErrParam);
  // Stopping the simulator first makes its stderr complete before it is searched.
  sim_->Stop();
  EXPECT_NE(sim_->stderrText().find("sync speeds 115200"), std::string::npos) << sim_->stderrText();
}

TEST_F(LpcSimTest, RamWriteReadBackWithAndWithoutEcho) {
  Start({});
  for (bool echo : {true, false}) {
    ASSERT_EQ(chip_.SetEcho(echo), aErrNone);
    EXPECT_EQ(chip_.echo(), echo);
    // 4096 bytes: 92 lines in five checksum groups; 8 bytes: one short line.
    for (size_t count : {size_t{4096}, size_t{8}, size_t{904}}) {
      // Adding echo to the seed gives each pass different data, so a read-back left over from the
      // first pass could not match.
      const std::vector<uint8_t> data = Pattern(count, static_cast<unsigned>(count + echo));
      ASSERT_EQ(chip_.Write(NXPSerialClass::WRITE_ADDRESS, static_cast<uint32_t>(count), data.data()), aErrNone);
      std::vector<uint8_t> back(count);
      ASSERT_EQ(chip_.Read(NXPSerialClass::WRITE_ADDRESS, static_cast<uint32_t>(count), back.data()), aErrNone);
      EXPECT_EQ(back, data) << count << " echo " << echo;
    }
  }
}

TEST_F(LpcSimTest, RefusedBeforeSending) {
  Start({});
  uint8_t data[8] = {};
  // Every call here is refused by the class itself: counts of 6 and 0, a sector range that ends
  // before it starts, a copy target of 0x1080 that is not on a 256-byte boundary, and a copy
  // length of 300 that is not one of the sizes CopyLength rounds to.
  EXPECT_EQ(chip_.Write(NXPSerialClass::WRITE_ADDRESS, 6, data), aErrParam);
  EXPECT_EQ(chip_.Write(NXPSerialClass::WRITE_ADDRESS, 0, data), aErrParam);
  EXPECT_EQ(chip_.Read(NXPSerialClass::WRITE_ADDRESS, 6, data), aErrParam);
  EXPECT_EQ(chip_.Prepare(5, 3), aErrParam);
  EXPECT_EQ(chip_.Erase(5, 3), aErrParam);
  EXPECT_EQ(chip_.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
  EXPECT_EQ(chip_.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 300), aErrParam);
  sim_->Stop();
  // Nothing of the above reached the chip.
  EXPECT_NE(sim_->stderrText().find("commands 0,"), std::string::npos) << sim_->stderrText();
}

TEST_F(LpcSimTest, FlashRulesAndProgramming) {
  Start({});
  const std::vector<uint8_t> data = Pattern(1024, 3);
  ASSERT_EQ(chip_.Write(NXPSerialClass::WRITE_ADDRESS, 1024, data.data()), aErrNone);
  // Locked: the chip answers CMD_LOCKED to an erase or copy.
  EXPECT_EQ(chip_.Prepare(0, 29), aErrNone);
  // Prepare succeeds, but the erase is refused as aErrParam until Unlock.
  EXPECT_EQ(chip_.Erase(0, 29), aErrParam);
  ASSERT_EQ(chip_.Unlock(), aErrNone);
  EXPECT_EQ(chip_.Erase(0, 29), aErrNone);
  // An erase leaves the sectors unprepared: a copy must prepare again.
  EXPECT_EQ(chip_.CopyToFlash(0x2000, NXPSerialClass::WRITE_ADDRESS, 1024), aErrParam);
  EXPECT_EQ(chip_.Prepare(2, 2), aErrNone);
  // 0x2000 lies in sector 2, so preparing sector 2 alone is enough for the 1024-byte copy.
  EXPECT_EQ(chip_.CopyToFlash(0x2000, NXPSerialClass::WRITE_ADDRESS, 1024), aErrNone);
  // 0x7FFFF maps to sector 29, the last one; 30 and 31 lie beyond the flash.
  EXPECT_EQ(chip_.Prepare(30, 31), aErrParam);  // INVALID_SECTOR
  std::vector<uint8_t> back(1024);
  ASSERT_EQ(chip_.Read(0x2000, 1024, back.data()), aErrNone);
  EXPECT_EQ(back, data);
  EXPECT_EQ(chip_.ExecuteFrom(0), aErrNone);
  const std::vector<unsigned char> flash = StopAndDump();
  // The dump is the whole 0x80000-byte flash. The bytes just before 0x2000 and just after the
  // copied 1024 stay 0xFF from the erase.
  ASSERT_EQ(flash.size(), 0x80000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 0x2000));
  EXPECT_EQ(flash[0x1FFF], 0xFF);
  EXPECT_EQ(flash[0x2400], 0xFF);
  // The simulator counts the single ExecuteFrom call.
  EXPECT_NE(sim_->stderrText().find("goes 1"), std::string::npos) << sim_->stderrText();
}

TEST_F(LpcSimTest, ChecksumRetries) {
  struct Case {
    const char* option;
    const char* count;
    aErr expected;
  } cases[] = {{"--resend-writes", "2", aErrNone},
               {"--resend-writes", "3", aErrTimeout},
               {"--corrupt-reads", "2", aErrNone},
               {"--corrupt-reads", "3", aErrTimeout}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.count);
    // Each case needs its own simulator started with its fault option, so a fresh object connects
    // and syncs here instead of using Start.
    NXPSerialClass chip;
    SimProcess sim("lpcsim", {c.option, c.count});
    ASSERT_TRUE(sim.started());
    ASSERT_EQ(chip.Connect(sim.PtyPath().c_str(), 115200), aErrNone);
    ASSERT_EQ(chip.Sync(), aErrNone);
    const std::vector<uint8_t> data = Pattern(2000, 9);
    std::vector<uint8_t> back(2000);
    const bool writes = strcmp(c.option, "--resend-writes") == 0;
    const aErr written = chip.Write(NXPSerialClass::WRITE_ADDRESS, 2000, data.data());
    // Two faults are recovered by retrying and three time out. A read is tried only when the
    // faults are on the read side, after a write that must succeed.
    EXPECT_EQ(written, writes ? c.expected : aErrNone);
    if (!writes) {
      EXPECT_EQ(chip.Read(NXPSerialClass::WRITE_ADDRESS, 2000, back.data()), c.expected);
      if (c.expected == aErrNone) {
        EXPECT_EQ(back, data);
      }
    }
  }
}

TEST_F(LpcSimTest, ChipErrorCodes) {
  // The copy answers 10, the device ID query answers 19, and every prepare from the second on
  // answers 7.
  Start({"--error", "C=10", "--error", "N=19", "--error", "P=7@2"});
  ASSERT_EQ(chip_.Unlock(), aErrNone);
  // lastReturnCode holds the code from the chip's latest reply.
  EXPECT_EQ(chip_.lastReturnCode(), 0);
  ASSERT_EQ(chip_.Prepare(0, 0), aErrNone);
  // COMPARE_ERROR: its last digit is 0, yet the copy failed.
  EXPECT_EQ(chip_.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
  EXPECT_EQ(chip_.lastReturnCode(), 10);
  // The second P and every one after it are refused.
  EXPECT_EQ(chip_.Prepare(0, 0), aErrParam);
  EXPECT_EQ(chip_.lastReturnCode(), 7);
  EXPECT_EQ(chip_.Prepare(1, 1), aErrParam);
  // A command refused on the host's side before it is sent has no reply: no code, not the one before.
  EXPECT_EQ(chip_.CopyToFlash(0x80, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
  EXPECT_EQ(chip_.lastReturnCode(), -1);
  // The 19 fails the ID query with aErrIO and leaves all four ID words at 0.
  EXPECT_EQ(chip_.GetDeviceID(), aErrIO);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(chip_.deviceId()[i], 0u);
}

TEST(NXPSerialChip, GarbledOrSilent) {
  {
    SimProcess sim("lpcsim", {"--garbled-id"});
    ASSERT_TRUE(sim.started());
    NXPSerialClass chip;
    ASSERT_EQ(chip.Connect(sim.PtyPath().c_str(), 115200), aErrNone);
    ASSERT_EQ(chip.Sync(), aErrNone);
    // A garbled ID reply fails and leaves the ID at 0.
    EXPECT_EQ(chip.GetDeviceID(), aErrIO);
    EXPECT_EQ(chip.deviceId()[0], 0u);
  }
  {
    SimProcess sim("lpcsim", {"--silent"});
    ASSERT_TRUE(sim.started());
    NXPSerialClass chip;
    ASSERT_EQ(chip.Connect(sim.PtyPath().c_str(), 115200), aErrNone);
    // A chip that never answers fails the sync as not ready; the write after it is refused before
    // anything is sent.
    EXPECT_EQ(chip.Sync(), aErrNotReady);
    EXPECT_EQ(chip.GetDeviceID(), aErrIO);
    uint8_t data[8] = {};
    EXPECT_EQ(chip.Write(NXPSerialClass::WRITE_ADDRESS, 8, data), aErrParam);
  }
}

// A chip played by the test on a pseudo-terminal of its own.
class FakeChip {
 public:
  FakeChip() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    // path_ stays empty if any step fails, so Connect is then given an empty path.
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 && ptsname_r(master_, name, sizeof name) == 0) {
      path_ = name;
    }
    // The master side is non-blocking, so Drain returns once nothing is waiting and a write on a
    // full terminal returns instead of waiting.
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~FakeChip() {
    if (master_ >= 0) close(master_);
  }
  const std::string& path() const { return path_; }
  void Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        // When the terminal has no room, Send waits up to 100 ms for space and tries again; it
        // returns only after every byte is written.
        pollfd fd = {master_, POLLOUT, 0};
        poll(&fd, 1, 100);
      }
    }
  }
  std::string Drain() {
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master_, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    return got;
  }

 private:
  int master_ = -1;
  std::string path_;
};

TEST(NXPSerialChip, EchoReadEndsOnANoisyLine) {
  FakeChip fake;
  NXPSerialClass chip;
  ASSERT_EQ(chip.Connect(fake.path().c_str(), 115200), aErrNone);
  // 3000 bytes that never complete the echo: the read stops after the expected count plus the margin.
  fake.Send(std::string(3000, 'x'));
  uint32_t matched = 0;
  EXPECT_EQ(chip.GetEcho("P 0 29\r", 7, &matched), aErrIO);
  EXPECT_EQ(matched, 0u);
  // What was left unread: 3000 - (7 + 1000) bytes, read as one line without an end.
  std::vector<char> rest(4000);
  size_t length = 0;
  chip.GetLine(rest.data(), rest.size(), &length, 20);
  EXPECT_EQ(length, 3000u - 1007u);
}

TEST(NXPSerialChip, EchoedRepliesAndDeviceIdShapes) {
  struct Case {
    const char* reply;  // after the echo of "N\r\n"
    aErr expected;
  } cases[] = {{"0\r\n1\r\n2\r\n3\r\n4\r\n", aErrNone},
               {"0\r\n1\r\n2\r\n3\r\n", aErrIO},
               {"1\r\n1\r\n2\r\n3\r\n4\r\n", aErrIO},
               {"0\r\n1\r\n2\r\nthree\r\n4\r\n", aErrIO},
               {"0\r\n1\r\n2\r\n99999999999\r\n4\r\n", aErrIO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeChip fake;
    NXPSerialClass chip;
    ASSERT_EQ(chip.Connect(fake.path().c_str(), 115200), aErrNone);
    // The fake chip first echoes "N\r\n" and then sends the reply: a status line and four numbers.
    // A missing fourth number, a nonzero status, a non-number or an eleven-digit number each fail.
    fake.Send(std::string("N\r\n") + c.reply);
    EXPECT_EQ(chip.GetDeviceID(), c.expected);
    // On failure all ID words stay 0, so word 3 holds 4 only after a complete reply.
    EXPECT_EQ(chip.deviceId()[3], c.expected == aErrNone ? 4u : 0u);
  }
  // With the echo on, a reply of "10" is a failure, "0" a success.
  for (const char* reply : {"10\r\n", "0\r\n"}) {
    FakeChip fake;
    NXPSerialClass chip;
    ASSERT_EQ(chip.Connect(fake.path().c_str(), 115200), aErrNone);
    fake.Send(std::string("P 0 29\r\n") + reply);
    EXPECT_EQ(chip.Prepare(0, 29), strcmp(reply, "0\r\n") == 0 ? aErrNone : aErrParam) << reply;
    // Drain shows that the class sent the prepare command once, exactly as it was echoed.
    EXPECT_EQ(fake.Drain(), "P 0 29\r\n");
  }
}

}  // namespace
