// Serial streams over real pseudo-terminals: the stream opens the terminal side, the test plays
// the device on the master side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "devlib/common/aStream.h"
#include "tests/support/TempDir.h"

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Owns one pseudo-terminal pair. The master descriptor plays the device. The keeper descriptor
// holds the terminal side open for the Pty's whole life, so the settings a stream applied, and
// those left after it closes, can still be read.
class Pty {
 public:
  // Failures are recorded with EXPECT and construction carries on. If ptsname returns null, path_
  // stays empty and the open of the keeper is the next check to fail.
  Pty() {
    // O_NOCTTY stops the test process from taking the terminal as its controlling terminal.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    // grantpt and unlockpt must both succeed before the terminal side can be opened, here or by
    // the stream.
    EXPECT_EQ(unlockpt(master_), 0);
    const char* name = ptsname(master_);
    if (name != nullptr) path_ = name;
    // Keep one reference to the terminal side open so its settings survive between opens.
    keeper_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(keeper_, 0);
  }
  ~Pty() {
    if (keeper_ >= 0) close(keeper_);
    if (master_ >= 0) close(master_);
  }
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  // Reads through keeper_ rather than the stream's descriptor, so it gives the same view before
  // the stream opens, while it is open and after it is destroyed.
  struct termios Settings() const {
    struct termios settings = {};
    EXPECT_EQ(tcgetattr(keeper_, &settings), 0);
    return settings;
  }
  // Collects up to n bytes from the master, waiting at most 3 s for each chunk. It returns short
  // on a timeout, an error or end of data. It never asks for more than the bytes still missing, so
  // later output stays queued in the terminal.
  std::string Receive(size_t n) const {
    std::string got;
    while (got.size() < n) {
      struct pollfd wait = {master_, POLLIN, 0};
      if (poll(&wait, 1, 3000) != 1) break;
      char buffer[256];
      ssize_t r = read(master_, buffer, std::min(sizeof(buffer), n - got.size()));
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
    }
    return got;
  }

 private:
  int master_ = -1;
  int keeper_ = -1;
  std::string path_;
};

struct StreamCloser {
  // aStream_Destroy takes the address of a pointer; it gets the local copy, so the unique_ptr's
  // own value is left alone.
  void operator()(aStream* stream) const { aStream_Destroy(&stream); }
};
using StreamHandle = std::unique_ptr<aStream, StreamCloser>;

// Reads on a fresh stream with nothing sent must come back at once, so the whole test relies on
// polling rather than blocking calls.
TEST(SerialStream, BytesFlowBothWaysAndReadsNeverWait) {
  Pty pty;
  aStream* raw = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), aSerialBaud115200, 0, 0, 0, &raw), aErrNone);
  StreamHandle stream(raw);

  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNotReady);

  // Raw mode: no line editing, no translation of carriage returns or newlines.
  const std::string sent("\r\n\x03\x7f?data", 9);
  // The master writes the whole 9-byte block in one go; the stream then has to hand every byte
  // back unchanged.
  ASSERT_EQ(write(pty.master(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  std::string got;
  auto start = std::chrono::steady_clock::now();
  // aStream_Read never waits, so this loop polls with 1 ms sleeps; the 3 s cap ends the test
  // instead of hanging if bytes go missing.
  while (got.size() < sent.size() && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    if (aStream_Read(stream.get(), &byte, 1) == aErrNone) {
      got.push_back(static_cast<char>(byte));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(got, sent);

  EXPECT_EQ(aStream_Write(stream.get(), "\n", 1), aErrNone);
  EXPECT_EQ(aStream_Write(stream.get(), "block\r\n", 7), aErrNone);
  // The master must see exactly 8 bytes with the "\n" untouched; output processing is off, so no
  // carriage return is added.
  EXPECT_EQ(pty.Receive(8), "\nblock\r\n");
}

TEST(SerialStream, SettingsFollowTheSelectorsAndAreRestoredOnDestroy) {
  struct Case {
    const char* what;
    uint32_t baudIndex;
    uint8_t parity;
    uint32_t dataBits;
    uint32_t stopBits;
    speed_t speed;
    bool parityOn;
    bool twoStops;
  } cases[] = {
      {"2400 8N1", 0, 0, 0, 0, B2400, false, false},    {"9600 7E2", 2, 1, 1, 1, B9600, true, true},
      {"115200 8N2", 6, 0, 0, 1, B115200, false, true}, {"230400 7N1", 7, 0, 1, 0, B230400, false, false},
      {"unknown index", 8, 0, 0, 0, B0, false, false},
  };
  // Each case gets its own pseudo-terminal, so one case's settings cannot leak into the next.
  for (const Case& c : cases) {
    Pty pty;
    // Captured before the stream opens, to compare against after aStream_Destroy.
    struct termios before = pty.Settings();
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), c.baudIndex, c.parity, c.dataBits, c.stopBits, &stream),
              aErrNone)
        << c.what;
    struct termios applied = pty.Settings();
    EXPECT_EQ(cfgetospeed(&applied), c.speed) << c.what;
    EXPECT_EQ(cfgetispeed(&applied), c.speed) << c.what;
    // A pseudo-terminal keeps eight bits without parity whatever it is told (CSIZE and PARENB are
    // forced), so only the input side shows the parity selector here.
    EXPECT_EQ((applied.c_iflag & IGNPAR) != 0, c.parityOn) << c.what;
    EXPECT_EQ((applied.c_cflag & CSTOPB) != 0, c.twoStops) << c.what;
    EXPECT_NE(applied.c_cflag & CREAD, 0u) << c.what;
    EXPECT_NE(applied.c_cflag & CLOCAL, 0u) << c.what;
    EXPECT_NE(applied.c_iflag & IGNBRK, 0u) << c.what;
    EXPECT_EQ(applied.c_lflag & (ICANON | ECHO | ISIG), 0u) << c.what;
    EXPECT_EQ(applied.c_oflag & OPOST, 0u) << c.what;
    // VMIN and VTIME both 0 make a read return at once with whatever is there, which is why reads
    // never wait.
    EXPECT_EQ(applied.c_cc[VMIN], 0) << c.what;
    EXPECT_EQ(applied.c_cc[VTIME], 0) << c.what;

    EXPECT_EQ(aStream_Destroy(&stream), aErrNone) << c.what;
    struct termios after = pty.Settings();
    // Only the local and control flags and the output speed are compared after destroy.
    EXPECT_EQ(after.c_lflag, before.c_lflag) << c.what;
    EXPECT_EQ(after.c_cflag, before.c_cflag) << c.what;
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before)) << c.what;
  }
}

TEST(SerialStream, OpenFailuresAreReported) {
  TempDir dir;
  WriteFile(dir / "plain", "not a terminal");
  const std::string missing = dir / "ttyMissing";
  const std::string plain = dir / "plain";
  // A 5000-character path, expected to be refused as too long.
  const std::string tooLong(5000, 'p');
  Pty pty;
  struct Case {
    const char* what;
    const char* path;
    uint32_t dataBits;
    uint32_t stopBits;
    aErr expected;
  } cases[] = {
      {"missing port", missing.c_str(), 0, 0, aErrNotFound},
      {"not a terminal", plain.c_str(), 0, 0, aErrIO},
      {"stop-bit selector 2", pty.path().c_str(), 0, 2, aErrResource},
      {"data-bit selector 2", pty.path().c_str(), 2, 0, aErrResource},
      {"null path", nullptr, 0, 0, aErrResource},
      {"path too long", tooLong.c_str(), 0, 0, aErrFileNameLength},
  };
  for (const Case& c : cases) {
    // The output starts as a non-null bogus value, so each case proves a failure writes nullptr
    // back rather than leaving the output as it was.
    aStream* stream = reinterpret_cast<aStream*>(&dir);
    EXPECT_EQ(aStream_CreateSerial(c.path, aSerialBaud9600, 0, c.dataBits, c.stopBits, &stream), c.expected) << c.what;
    EXPECT_EQ(stream, nullptr) << c.what;
  }
  // A null output pointer is refused with aErrResource, even though the port itself would open.
  EXPECT_EQ(aStream_CreateSerial(pty.path().c_str(), aSerialBaud9600, 0, 0, 0, nullptr), aErrResource);
}

TEST(SerialStream, ReadingAfterTheDeviceSideClosedIsAnError) {
  aStream* stream = nullptr;
  {
    // Leaving this block closes both the master and the keeper while the stream still holds the
    // terminal side open.
    Pty pty;
    ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), aSerialBaud9600, 0, 0, 0, &stream), aErrNone);
  }
  // With the master gone the terminal hangs up: reads fail rather than look idle.
  uint8_t byte;
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrIO);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

}  // namespace
