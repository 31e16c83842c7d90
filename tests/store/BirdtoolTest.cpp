// The birdtool program, run as a real process: what it writes loads as the manifest says, and a
// bad manifest is refused with the line at fault.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "store/BirdFile.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

using testing::HasSubstr;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Adjacent string literals are joined, so UPDATER_BIN_DIR must expand to a string literal naming
// the directory that holds the built birdtool.
const std::string kBirdtool = UPDATER_BIN_DIR "/birdtool";

TEST(Birdtool, BuildsTheFileTheManifestDescribes) {
  TempDir dir;
  WriteFile(dir / "loader.bin", "LOADER-IMAGE");
  WriteFile(dir / "manifest",
            "# generic image\n"
            "descriptor build=1234 version=\"2.11.3 beta\" serial=00000000 model=HUB-8\n"
            "loader 0x20000000 file=loader.bin flags=1\n"
            "firmware 0x00010000 fill=256:0xFF hex=EFBEADDE fill=252:0 usb-serial=00000000 random=4096:7\n"
            "serial-offsets 0x00010100 0x00010200\n"
            "loader-entry 0x20000040\n");
  // birdtool takes the manifest path, then the output path. A good run exits 0 and prints nothing
  // on standard output, and its standard error is shown if the status check fails.
  testsupport::ProcessResult run = RunProcess({kBirdtool, dir / "manifest", dir / "out.bird"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");

  ASSERT_TRUE(BirdFile::VerifyFile(dir / "out.bird"));
  BirdFile file(dir / "out.bird");
  EXPECT_TRUE(file.mismatches.empty());
  EXPECT_EQ(file.blockCount, 5u);
  EXPECT_EQ(file.GetBuild(), 1234u);
  // The manifest gives "2.11.3 beta", but only "2.11.3" is expected back from the file.
  EXPECT_EQ(file.GetVersion(), "2.11.3");
  EXPECT_TRUE(file.ValidateModel("HUB-8"));
  BirdBlock loader = file.FindBlocks(BLOCK_LOADER).at(0);
  EXPECT_EQ(loader.flags, 1);
  // Each block's data starts with four bytes ahead of its content, so the loader file's bytes are
  // compared from data + 4 over length - 4.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(loader.data) + 4, loader.length - 4), "LOADER-IMAGE");
  EXPECT_EQ(file.serialNumberOffset, 0x00010100u);
  EXPECT_EQ(file.descriptorOffset, 0x00010200u);
  // The firmware block starts at 0x00010000, so serial offset 0x00010100 is image offset 0x100 and
  // gets the low byte 0x9A. The descriptor offset becomes 0x200, where the serial's eight hex
  // digits are expected, each followed by a zero byte, 16 bytes in all.
  ASSERT_TRUE(file.ReplaceSerialNumber(0x40F5849A));
  const uint8_t* image = file.FindBlocks(BLOCK_FIRMWARE).at(0).data + 4;
  EXPECT_EQ(image[0x100], 0x9A);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image) + 0x200, 16),
            std::string("4\0000\000F\0005\0008\0004\0009\000A\0", 16));
}

TEST(Birdtool, ReadsStandardInputAndWritesStandardOutput) {
  testsupport::ProcessOptions options;
  options.input = "firmware 0 fill=8:1\n";
  // A "-" in place of either path makes birdtool read the manifest from standard input or write to
  // standard output.
  testsupport::ProcessResult run = RunProcess({kBirdtool, "-", "-"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, 6), std::string("bird\1\1", 6));

  options.input = "count 9\nfirmware 0 hex=00\n";
  // With --content the output begins with the value of the count statement rather than the header
  // checked above.
  run = RunProcess({kBirdtool, "--content", "-", "-"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, 14), std::string("\0\0\0\x09\x01\0\0\0\x05\0\0\0\0\0", 14));
}

// The version record a simulated device reports after it reboots into the firmware: "VDEVFWV1", the version word as
// the device library's packing makes it (legacy before 2.15, marked 0x2F from 2.15 on), the build.
TEST(Birdtool, VersionRecordCarriesThePackedVersionAndBuild) {
  // Each word is major.minor.patch:build or a raw 0x-prefixed version word, and record holds the
  // 16 bytes it must produce.
  struct Case {
    std::string word;
    std::string record;
  } cases[] = {
      {"2.12.0:1300", std::string("VDEVFWV1\x2C\0\0\0\0\0\x05\x14", 16)},
      {"2.11.3:1234", std::string("VDEVFWV1\x2B\0\0\x03\0\0\x04\xD2", 16)},
      {"1.15.255:0", std::string("VDEVFWV1\x1F\0\0\xFF\0\0\0\0", 16)},
      {"2.14.9:1", std::string("VDEVFWV1\x2E\0\0\x09\0\0\0\x01", 16)},
      {"2.15.1:1", std::string("VDEVFWV1\x2F\x02\x0F\x01\0\0\0\x01", 16)},
      {"3.0.7:4294967295", std::string("VDEVFWV1\x2F\x03\0\x07\xFF\xFF\xFF\xFF", 16)},
      {"0x12345678:2", std::string("VDEVFWV1\x12\x34\x56\x78\0\0\0\x02", 16)},
  };
  for (const Case& c : cases) {
    testsupport::ProcessOptions options;
    options.input = "firmware 0x100 hex=AA version-record=" + c.word + " hex=BB\n";
    // Skipping the count (4), the header byte (1) and the length (4) leaves 22 bytes to compare:
    // the 4-byte address, 0xAA, the 16-byte record and 0xBB. This shows the record lands exactly
    // between the two hex items.
    testsupport::ProcessResult run = RunProcess({kBirdtool, "--content", "-", "-"}, options);
    ASSERT_EQ(run.status, 0) << c.word << ": " << run.err;
    // count, header byte, length, address, then the image.
    EXPECT_EQ(run.out.substr(4 + 1 + 4, 4 + 18), std::string("\0\0\x01\0\xAA", 5) + c.record + "\xBB") << c.word;
  }
  // These are refused: a missing patch, minor 16 with major 1 (while 1.15.255 above is accepted),
  // minor 256, a missing build, a non-numeric build, and a build one past 32 bits.
  for (const std::string bad : {"2.12:1", "1.16.0:1", "2.256.0:1", "2.12.0", "2.12.0:x", "2.12.0:4294967296"}) {
    testsupport::ProcessOptions options;
    options.input = "firmware 0 version-record=" + bad + "\n";
    EXPECT_EQ(RunProcess({kBirdtool, "-", "-"}, options).status, 1) << bad;
  }
}

// A recovery file's images are scrambled for one chip: each byte XOR-ed with the fingerprint's bytes in turn and
// with the plain byte before it, whatever word order the statement has.
TEST(Birdtool, ScramblesAnImageForAChip) {
  testsupport::ProcessOptions options;
  // The image is six bytes long, so only the first two fingerprint words are consumed and the
  // 0xFFFFFFFF word never reaches the output.
  options.input = "firmware 0x100 scramble=0x11223344,0,0,0xFFFFFFFF hex=000102030405 flags=1\n";
  testsupport::ProcessResult run = RunProcess({kBirdtool, "--content", "-", "-"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  // 00^11^00, 01^22^00, 02^33^01, 03^44^02, 04^00^03, 05^00^04
  EXPECT_EQ(run.out.substr(4, 1 + 4 + 4 + 6), std::string("\x21\0\0\0\x0A\0\0\x01\0\x11\x23\x30\x45\x07\x01", 15));

  // These are refused: three words, five words, an empty word, and a word that does not fit in 32
  // bits.
  for (const std::string bad : {"1,2,3", "1,2,3,4,5", "1,2,,4", "1,2,3,0x100000000"}) {
    options.input = "firmware 0 scramble=" + bad + " hex=00\n";
    // options is reused, so each bad case replaces only its input text.
    run = RunProcess({kBirdtool, "-", "-"}, options);
    EXPECT_EQ(run.status, 1) << bad;
  }
}

TEST(Birdtool, RefusesABadManifestWithItsLine) {
  TempDir dir;
  // Each case overwrites the same manifest file and expects exit status 1, with standard error
  // naming the line, counted from 1, and the reason.
  struct Case {
    std::string manifest;
    std::string error;
  } cases[] = {
      {"firmware 0 fill=8:1\nfirmwar 0\n", "line 2: unknown statement: firmwar"},
      {"firmware 0 hex=ABC\n", "line 1: odd number of hex digits"},
      {"firmware 0 flags=8\n", "line 1: bad number: 8"},
      {"descriptor model=\"a model name too long\"\n", "line 1: descriptor model longer than 16 characters"},
      {"loader 0 file=missing.bin\n", "line 1: cannot read"},
      {"firmware 0 text=\"open\n", "line 1: unterminated quote"},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "m", c.manifest);
    testsupport::ProcessResult run = RunProcess({kBirdtool, dir / "m", dir / "out"});
    EXPECT_EQ(run.status, 1) << c.manifest;
    EXPECT_THAT(run.err, HasSubstr(c.error)) << c.manifest;
  }
  // Leaving out the output path is a usage error, reported with status 2 rather than the manifest
  // error status 1.
  EXPECT_EQ(RunProcess({kBirdtool, dir / "m"}).status, 2);
}

}  // namespace
