/*
 * Tests BirdFile: the header check, loading and inflating, scanning the content into blocks,
 * descriptor queries, serial-number patching, firmware decoding and the diagnostic output. Most
 * files come from storetest::WriteBird, which builds a BIRD file from a text manifest of blocks
 * and deliberate defects. Others are raw bytes written with WriteFile. The expected format is a
 * six-byte header, "bird" and two version bytes, followed by a zlib body that inflates to content
 * made of blocks. storetest::LogCapture collects the DEBUG_BirdFile log for one check, so tests
 * can assert on the exact messages. Load and the constructor accept files with block mismatches,
 * while LoadVerified refuses them.
 */
#include "store/BirdFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/store/StoreTestSupport.h"
#include "tests/support/TempDir.h"
#include "tools/birdtool/BirdBuilder.h"

using testing::HasSubstr;
using testsupport::TempDir;

namespace {

// Its fields are read back in the scan test's log. The model is padded to sixteen characters
// there.
const char kDescriptor[] = "descriptor build=1234 version=2.11.3 serial=0000ABCD model=HUB-8\n";

// Skips the first four bytes of the block data. For loader and firmware blocks these hold the load
// address, which is why a 32-byte loader fill has length 36.
std::vector<uint8_t> Image(const BirdBlock& block) {
  return std::vector<uint8_t>(block.data + 4, block.data + block.length);
}

// Only the header counts. A six-byte file with no body passes, and any non-zero pair of version
// bytes is accepted. A missing file is refused, with its path in the log.
TEST(BirdFileVerify, AcceptsOnlyAFullHeaderWithNonZeroVersion) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"valid", std::string("bird\x01\x01", 6) + "body", true},
      {"header only", std::string("bird\x01\x01", 6), true},
      {"other version", std::string("bird\x07\x02", 6), true},
      {"sixth byte zero", std::string("bird\x01\x00", 6) + "body", false},
      {"fifth byte zero", std::string("bird\x00\x01", 6) + "body", false},
      {"five bytes", std::string("bird\x01", 5), false},
      {"empty", std::string(), false},
      {"wrong signature", std::string("BIRD\x01\x01", 6) + "body", false},
  };
  for (const Case& c : cases) {
    std::string path = dir / c.name;
    testsupport::WriteFile(path, c.bytes);
    EXPECT_EQ(BirdFile::VerifyFile(path), c.valid) << c.name;
  }
  storetest::LogCapture log(DEBUG_BirdFile);
  EXPECT_FALSE(BirdFile::VerifyFile(dir / "missing"));
  EXPECT_THAT(log.Text(), HasSubstr("BIRDFILE: Error - cannot open bird file: '" + dir / "missing" + "'"));
}

TEST(BirdFileLoad, FilesWithoutABodyFailAndTheConstructorThrows) {
  TempDir dir;
  // Covers every length from empty up to the exact six-byte header. None has a body to inflate.
  for (size_t size = 0; size <= 6; ++size) {
    std::string path = dir / ("short" + std::to_string(size));
    testsupport::WriteFile(path, std::string("bird\x01\x01", 6).substr(0, size));
    BirdFile file;
    file.path = path;
    EXPECT_FALSE(file.Load()) << size;
    // A failed Load leaves the block count and content size at zero.
    EXPECT_EQ(file.blockCount, 0u);
    EXPECT_EQ(file.contentSize, 0u);
    // The constructor reports the same failure by throwing runtime_error with a fixed message.
    try {
      BirdFile thrown(path);
      ADD_FAILURE() << "no exception for " << size << " bytes";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Failed to load bird data");
    }
  }
  storetest::LogCapture log(DEBUG_BirdFile);
  EXPECT_THROW(BirdFile(dir / "missing"), std::runtime_error);
  EXPECT_THAT(log.Text(), HasSubstr("BIRDFILE: BIRD file not found [" + dir / "missing" + "]"));
}

TEST(BirdFileLoad, ZlibFailuresAreLoggedWithTheirCode) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string manifest;
    int code;
  } cases[] = {
      // 10 kB of noise and 90 kB of zeros: a body near 10 kB inflating to ten times that.
      {"over ratio", "level 9\nfirmware 0 random=10240:1 fill=92160:0\n", Z_BUF_ERROR},
      {"uncompressed body", "body raw\nfirmware 0 fill=64:1\n", Z_DATA_ERROR},
      {"cut body", "firmware 0 random=4096:2\ntruncate 2000\n", Z_DATA_ERROR},
  };
  for (const Case& c : cases) {
    std::string path = storetest::WriteBird(dir, c.name, c.manifest);
    storetest::LogCapture log(DEBUG_BirdFile);
    BirdFile file;
    file.path = path;
    EXPECT_FALSE(file.Load()) << c.name;
    EXPECT_EQ(file.contentSize, 0u) << c.name;
    EXPECT_THAT(log.Text(), HasSubstr("BIRDFILE: Error (" + std::to_string(c.code) + ") decompressing bird file.\n"))
        << c.name;
  }
  // Within the ratio the same kind of content loads.
  std::string path = storetest::WriteBird(dir, "within", "firmware 0 random=10240:1 fill=40000:0\n");
  BirdFile file(path);
  EXPECT_EQ(file.blockCount, 1u);
}

// Anything at the path but a regular file is refused by what stands there, without being read: opening a
// FIFO for reading would wait for a writer for ever, and a device read can have effects.
TEST(BirdFileOpen, AnythingButARegularFileIsRefusedWithoutBeingRead) {
  TempDir dir;
  const std::string fifo = dir / "fifo.bird", folder = dir / "folder.bird", socketPath = dir / "socket.bird";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // Binding creates a socket file at the path. The listener stays open until the end of the test.
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Checks that the path fits sun_path with room for its terminator, before strcpy copies it.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Case {
    std::string path, kind;
  } cases[] = {
      {fifo, "a FIFO"}, {folder, "a directory"}, {"/dev/null", "a character device"}, {socketPath, "a socket"}};

  // First in a child that a blocked open cannot keep: it is ended after 10 s.
  for (const Case& c : cases) {
    // If any call blocks, alarm(10) kills the child with SIGALRM and RunInChild returns a non-zero
    // result. Checking in a child means this process cannot hang on the checks below.
    EXPECT_EQ(storetest::RunInChild([&] {
                alarm(10);
                BirdFile::VerifyFile(c.path);
                BirdFile file;
                file.path = c.path;
                file.Load();
                try {
                  BirdFile::LoadVerified(c.path);
                } catch (const BirdFileError&) {
                }
                return 0;
              }),
              0)
        << c.path << " was waited on";
  }
  // Repeated in this process only after the child showed that none of the calls waits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string why = c.path + " is " + c.kind + ", not a regular file";
    EXPECT_FALSE(BirdFile::VerifyFile(c.path));
    BirdFile file;
    file.path = c.path;
    EXPECT_FALSE(file.Load());
    // The refusal is reported three ways: a false result, loadFault set to kNotRegular, and a
    // loadError text naming the kind of file.
    EXPECT_EQ(file.loadFault, BirdLoadFault::kNotRegular);
    EXPECT_EQ(file.loadError, why);
    try {
      BirdFile::LoadVerified(c.path);
      ADD_FAILURE() << "nothing thrown";
    } catch (const BirdFileError& error) {
      EXPECT_EQ(error.what(), why);
      // Something exists at the path, so missing() is false.
      EXPECT_FALSE(error.missing());
    }
  }
  close(listener);
}

// The rule for a file that goes to a device or into the store: a good header and a body that parses whole,
// without a single mismatch. Load itself keeps taking such files (the check command shows what is wrong).
TEST(BirdFileLoadVerified, TakesOnlyFilesThatParseWhole) {
  TempDir dir;
  const std::string two = "descriptor build=1 version=1.0 serial=1 model=X\nfirmware 0x100 fill=16:0xAA\n";
  struct Case {
    const char* name;
    std::string manifest;  // empty: the bytes are written as they stand
    std::string bytes;
    std::string reason;  // after the path; empty: the file is taken
  } cases[] = {
      {"well formed", two, "", ""},
      {"loader only", "loader 0x20000000 fill=64:1\nloader-entry 0x20000000\n", "", ""},
      {"no firmware", "descriptor build=1 version=1.0 serial=1 model=X\n", "", ""},
      {"extra byte after checksum", two + "trailing 5A\n", "",
       " is not a BIRD file: 1 block parsing mismatch(es) (-C -f lists them)"},
      {"declares three holds two", "count 3\n" + two, "",
       " is not a BIRD file: 1 block parsing mismatch(es) (-C -f lists them)"},
      // 10 bytes announced where 1000 follow: the rest is read as further blocks.
      {"block shorter than its data", "firmware 0 fill=1000:1 length=10\nfirmware 0x1000 fill=16:2\n", "",
       " is not a BIRD file: 2 block parsing mismatch(es) (-C -f lists them)"},
      {"block longer than the content", "firmware 0 fill=100:1 length=5000\n", "",
       " is not a BIRD file: 2 block parsing mismatch(es) (-C -f lists them)"},
      // Not kept, so the count differs too.
      {"loader block without an address", "block 0 hex=0102\nfirmware 0 fill=16:1\n", "",
       " is not a BIRD file: 2 block parsing mismatch(es) (-C -f lists them)"},
      {"short descriptor", "descriptor build=1 size=20\nfirmware 0 fill=16:1\n", "",
       " is not a BIRD file: 1 block parsing mismatch(es) (-C -f lists them)"},
      {"wrong signature", "signature BIRD\n" + two, "",
       " is not a BIRD file: bad header (it must begin with \"bird\" and two non-zero version bytes)"},
      {"text", "", "hello, world\n",
       " is not a BIRD file: bad header (it must begin with \"bird\" and two non-zero version bytes)"},
      {"empty", "", "", " is not a BIRD file: bad header (it must begin with \"bird\" and two non-zero version bytes)"},
      {"header only", "", std::string("bird\x01\x01", 6), " is not a BIRD file: file of 6 bytes has no body"},
      {"body that does not inflate", "", std::string("bird\x01\x01", 6) + "not zlib",
       " is not a BIRD file: Error (-3) decompressing bird file."},
  };
  // A raw file keeps its case name as its path. A built file takes the path WriteBird returns.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    if (c.manifest.empty()) {
      testsupport::WriteFile(path, c.bytes);
    } else {
      path = storetest::WriteBird(dir, c.name, c.manifest);
    }
    try {
      // A file that is taken keeps its path and has an empty mismatch list.
      BirdFile file = BirdFile::LoadVerified(path);
      EXPECT_EQ(c.reason, "") << "taken";
      EXPECT_EQ(file.path, path);
      EXPECT_TRUE(file.mismatches.empty());
    } catch (const BirdFileError& error) {
      // The error text is the path followed by the reason.
      EXPECT_EQ(error.what(), path + c.reason);
      EXPECT_FALSE(error.missing());
    }
  }
  try {
    BirdFile::LoadVerified(dir / "missing.bird");
    ADD_FAILURE() << "nothing thrown for a missing file";
  } catch (const BirdFileError& error) {
    // The only case where missing() is true, with "does not exist" after the path.
    EXPECT_EQ(error.what(), dir / "missing.bird" + " does not exist");
    EXPECT_TRUE(error.missing());
  }
}

struct ScanCase {
  const char* name;
  std::string manifest;
  uint32_t parsed;                      // blocks kept
  std::vector<std::string> mismatches;  // substrings, in order
};

TEST(BirdFileScan, MismatchesAreReportedAndNeverReadPastTheContent) {
  TempDir dir;
  const std::string two = "descriptor build=1 version=1.0 serial=1 model=X\nfirmware 0x100 fill=16:0xAA\n";
  // Each defect is named by its manifest line. "trailing" appends bytes after the file checksum.
  // "count" overrides the declared block count. "length" overrides a block's length, and "checksum
  // none" drops the checksum.
  const ScanCase cases[] = {
      {"well formed", two, 2, {}},
      {"extra byte after checksum",
       two + "trailing 5A\n",
       2,
       {"Block parsing mismatch in data size. (1 bytes remaining)"}},
      {"four extra bytes", two + "trailing 01020304\n", 2, {"mismatch in data size. (4 bytes remaining)"}},
      {"declares three holds two", "count 3\n" + two, 2, {"Block parsing mismatch in number of blocks. (2 != 3)"}},
      {"declares one holds two", "count 1\n" + two, 2, {"mismatch in number of blocks. (2 != 1)"}},
      {"block runs past the content",
       two + "firmware 0x200 fill=8:1 length=4000\n",
       2,
       {"runs past the content", "mismatch in number of blocks. (2 != 3)"}},
      {"length near 4 GiB",
       "firmware 0x200 fill=8:1 length=0xFFFFFFFF\n",
       0,
       {"runs past the content", "mismatch in number of blocks. (0 != 1)"}},
      {"firmware without load address",
       "block 1 hex=010203\n" + two,
       2,
       {"firmware block of 3 bytes has no load address", "mismatch in number of blocks. (2 != 3)"}},
      {"loader without load address",
       "block 0\n" + two,
       2,
       {"loader block of 0 bytes", "mismatch in number of blocks. (2 != 3)"}},
      {"no checksum", two + "checksum none\n", 2, {"no file checksum"}},
      {"short descriptor", "descriptor build=1 size=40\nfirmware 0 fill=4:0\n", 2, {"descriptor block of 40 bytes"}},
      {"short serial offsets", "block 2 hex=00000010\nfirmware 0 fill=4:0\n", 2, {"serial offsets block of 4 bytes"}},
      {"unused types are kept", "block 3 hex=01\nblock 31 hex=0203\nfirmware 0 fill=4:0\n", 3, {}},
  };
  for (const ScanCase& c : cases) {
    std::string path = storetest::WriteBird(dir, c.name, c.manifest);
    storetest::LogCapture log(DEBUG_BirdFile);
    // Mismatches never fail the load. They are recorded, in order, in file.mismatches and in the
    // log.
    BirdFile file(path);  // mismatches never fail the load
    EXPECT_EQ(file.blockCount, c.parsed) << c.name;
    EXPECT_EQ(file.blocks.size(), c.parsed) << c.name;
    ASSERT_EQ(file.mismatches.size(), c.mismatches.size()) << c.name << "\n" << log.Text();
    for (size_t i = 0; i < c.mismatches.size(); ++i) {
      EXPECT_THAT(file.mismatches[i], HasSubstr(c.mismatches[i])) << c.name;
      EXPECT_THAT(log.Text(), HasSubstr("BIRDFILE: " + file.mismatches[i] + "\n")) << c.name;
    }
    // Every kept block, in every case, lies within the inflated content, including cases with
    // false lengths.
    for (const BirdBlock& block : file.blocks) {
      EXPECT_GE(block.data, file.content.get()) << c.name;
      EXPECT_LE(block.data + block.length, file.content.get() + file.contentSize) << c.name;
    }
  }
}

TEST(BirdFileScan, ContentShorterThanTheBlockCountIsAMismatch) {
  // Content of 0, 3 and 4 zero bytes, each too short for the blocks the count implies.
  for (size_t size : {0u, 3u, 4u}) {
    std::vector<uint8_t> content(size, 0);
    // compressBound sets the buffer capacity. compress then replaces bound with the real body
    // length, which gives the total passed to LoadFromMemory.
    uLongf bound = compressBound(size);
    std::vector<uint8_t> bytes(6 + bound);
    memcpy(bytes.data(), "bird\x01\x01", 6);
    ASSERT_EQ(compress(bytes.data() + 6, &bound, content.data(), size), Z_OK);
    BirdFile file;
    // Loading still succeeds, but no block is kept and the short content is reported as a
    // mismatch.
    EXPECT_TRUE(file.LoadFromMemory(bytes.data(), 6 + bound)) << size;
    EXPECT_EQ(file.blockCount, 0u);
    EXPECT_FALSE(file.mismatches.empty()) << size;
  }
}

TEST(BirdFileScan, ParsesBlockFieldsAndTheChecksum) {
  TempDir dir;
  // Five blocks: the descriptor, one loader, two firmware blocks and the loader entry. The
  // explicit flags and checksum are read back below.
  std::string manifest = std::string(kDescriptor) +
                         "loader 0x20000000 fill=32:0x11 flags=5\n"
                         "firmware 0x00010000 fill=64:0x22 flags=2\n"
                         "firmware 0x00020000 fill=16:0x33\n"
                         "loader-entry 0x20000040\n"
                         "checksum 0xCAFEF00D\n";
  std::string path = storetest::WriteBird(dir, "fields.bird", manifest);
  storetest::LogCapture log(DEBUG_BirdFile);
  BirdFile file(path);
  EXPECT_EQ(file.path, path);
  EXPECT_EQ(file.signature, 0x62697264u);
  EXPECT_EQ(file.version, 0x0101u);
  EXPECT_EQ(file.fileChecksum, 0xCAFEF00Du);
  EXPECT_EQ(file.blockCount, 5u);
  EXPECT_FALSE(file.hasSerialOffsets);
  std::vector<BirdBlock> loaders = file.FindBlocks(BLOCK_LOADER);
  ASSERT_EQ(loaders.size(), 1u);
  EXPECT_EQ(loaders[0].flags, 5);
  // 32 fill bytes plus the 4-byte load address.
  EXPECT_EQ(loaders[0].length, 36u);
  EXPECT_EQ(loaders[0].address, 0x20000000u);
  std::vector<BirdBlock> firmware = file.FindBlocks(BLOCK_FIRMWARE);
  ASSERT_EQ(firmware.size(), 2u);
  EXPECT_EQ(firmware[0].address, 0x00010000u);
  EXPECT_EQ(firmware[0].flags, 2);
  EXPECT_EQ(Image(firmware[1]), std::vector<uint8_t>(16, 0x33));
  EXPECT_EQ(file.FindBlocks(BLOCK_LOADER_ENTRY)[0].address, 0u);  // only loader and firmware carry one
  EXPECT_TRUE(file.FindBlocks(BLOCK_SERIAL_OFFSETS).empty());
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("BIRDFILE: Loading File [" + path + "]\n"));
  EXPECT_THAT(text, HasSubstr("BIRDFILE:\t\t File reports 5 blocks\n"));
  // The loader block's line: type 00, flags 05, length 36.
  EXPECT_THAT(text, HasSubstr("BIRDFILE:\t\t 00   05   36\n"));
  // The model HUB-8 printed padded to sixteen characters inside brackets.
  EXPECT_THAT(text, HasSubstr("BIRDFILE:\t\t \t[HUB-8           ]\n"));
  EXPECT_THAT(text, HasSubstr("BIRDFILE:\t\t File checksum CAFEF00D\n"));

  // A moved file keeps its blocks pointing at live content.
  BirdFile moved = std::move(file);
  EXPECT_EQ(Image(moved.FindBlocks(BLOCK_FIRMWARE)[1]), std::vector<uint8_t>(16, 0x33));
}

TEST(BirdFileDescriptor, FieldsAreReadAsTheirFormatsSay) {
  TempDir dir;
  struct Case {
    const char* fields;
    uint32_t build;
    const char* version;
    uint32_t serial;
    const char* model;
  } cases[] = {
      {"build=1234 version=\"2.11.3 beta\" serial=0000ABCD model=HUB-8", 1234, "2.11.3", 0xABCD, "HUB-8"},
      {"build=\"  77\" version=1.2.3.4.5.6.7.89 serial=0000ABCDEF model=\"AB 100\"", 77, "1.2.3.4.5.6.7.8", 0xABCD,
       "AB 100"},
      {"build=v12 version=\" 1.0\" serial=ZZ model=", 0, "", 0, ""},
      {"build=99999999999 version=1.0 serial=ffffffff model=1234567890123456", 0, "1.0", 0xFFFFFFFF,
       "1234567890123456"},
  };
  for (const Case& c : cases) {
    std::string path = storetest::WriteBird(dir, "d.bird", std::string("descriptor ") + c.fields + "\n");
    BirdFile file(path);
    EXPECT_EQ(file.GetBuild(), c.build) << c.fields;
    EXPECT_EQ(file.GetVersion(), c.version) << c.fields;
    EXPECT_EQ(file.GetSerialNumber(), c.serial) << c.fields;
    // The serial read from the descriptor always validates against itself, 0 included.
    EXPECT_TRUE(file.ValidateSerialNumber(c.serial)) << c.fields;
    EXPECT_EQ(file.GetModel(), c.model) << c.fields;
  }
  // Without a descriptor, or with one too short to hold the fields, every query is empty.
  for (const char* manifest : {"firmware 0 fill=4:0\n", "descriptor build=5 version=1 serial=1 model=X size=63\n"}) {
    BirdFile file(storetest::WriteBird(dir, "none.bird", manifest));
    EXPECT_EQ(file.GetBuild(), 0u) << manifest;
    EXPECT_EQ(file.GetVersion(), "") << manifest;
    EXPECT_EQ(file.GetSerialNumber(), 0u) << manifest;
    // With no usable descriptor even an empty model is refused, although with a descriptor an
    // empty model matches, as the next test shows.
    EXPECT_FALSE(file.ValidateModel("")) << manifest;
  }
}

TEST(BirdFileDescriptor, ModelMatchesByTheGivenTextsLength) {
  TempDir dir;
  BirdFile file(storetest::WriteBird(dir, "m.bird", "descriptor build=1 version=1 serial=1 model=ABC\n"));
  struct Case {
    const char* given;
    bool matches;
  } cases[] = {{"ABC", true}, {"AB", true}, {"", true}, {"ABCD", false}, {"ABD", false}, {"abc", false}};
  for (const Case& c : cases) {
    storetest::LogCapture log(DEBUG_BirdFile);
    EXPECT_EQ(file.ValidateModel(c.given), c.matches) << c.given;
    if (c.matches) {
      // A match logs both models, with no BIRDFILE prefix.
      EXPECT_EQ(log.Text(), std::string("Model matches model number ([ABC] == [") + c.given + "])\n");
    }
  }
}

// Two firmware blocks: 0x1000-0x10FF and 0x2000-0x20FF, each filled with its own byte.
const char kTwoBlocks[] =
    "firmware 0x1000 fill=256:0x11\n"
    "firmware 0x2000 fill=256:0x22\n";

TEST(BirdFileSerial, PatchesTheWordOnlyInsideTheBlockThatHoldsIt) {
  TempDir dir;
  struct Case {
    const char* name;
    uint32_t s, d;
    bool result;
    int wordBlock;  // block whose image gets the word, -1 none
    int textBlock;
  } cases[] = {
      {"word in second block", 0x2010, 0, true, 1, -1},
      {"word in first block", 0x1000, 0, true, 0, -1},
      {"word in the last four bytes", 0x10FC, 0, true, 0, -1},
      {"word straddling the end", 0x10FD, 0, false, -1, -1},
      {"word between blocks", 0x1800, 0, false, -1, -1},
      {"text only", 0, 0x2020, true, -1, 1},
      {"text in the last sixteen bytes", 0, 0x20F0, true, -1, 1},
      {"text straddling the end", 0, 0x20F1, false, -1, -1},
      {"both", 0x1004, 0x2040, true, 0, 1},
      {"word outside, text inside", 0x9000, 0x2040, false, -1, 1},
      {"no addresses", 0, 0, false, -1, -1},
  };
  for (const Case& c : cases) {
    char offsets[64];
    // The offsets block carries both addresses, written in hex.
    snprintf(offsets, sizeof offsets, "serial-offsets 0x%X 0x%X\n", c.s, c.d);
    BirdFile file(storetest::WriteBird(dir, "g.bird", std::string(kTwoBlocks) + offsets));
    ASSERT_TRUE(file.hasSerialOffsets);
    EXPECT_EQ(file.serialNumberOffset, c.s);
    EXPECT_EQ(file.descriptorOffset, c.d);
    EXPECT_EQ(file.ReplaceSerialNumber(0x40F5849A), c.result) << c.name;

    std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
    for (int b = 0; b < 2; ++b) {
      std::vector<uint8_t> expected(256, b == 0 ? 0x11 : 0x22);
      uint32_t base = b == 0 ? 0x1000 : 0x2000;
      if (c.wordBlock == b) {
        const uint8_t word[] = {0x9A, 0x84, 0xF5, 0x40};  // little-endian in the image
        // The word lands at the address minus the block's load address. For example, 0x2010 minus
        // 0x2000 gives byte 16 of the second image.
        memcpy(expected.data() + (c.s - base), word, 4);
      }
      if (c.textBlock == b) {
        // Each character fills the low byte of its two-byte unit, and the high byte stays as
        // filled.
        for (int i = 0; i < 8; ++i) expected[c.d - base + 2 * i] = static_cast<uint8_t>("40F5849A"[i]);
      }
      EXPECT_EQ(Image(blocks[b]), expected) << c.name << " block " << b;
    }
  }
}

TEST(BirdFileSerial, DescriptorTextKeepsTheBytesBetweenTheCharacters) {
  TempDir dir;
  // The eight code units at 0x104 have non-zero high bytes, which the patch must keep.
  BirdFile file(storetest::WriteBird(dir, "t.bird",
                                     "firmware 0x100 hex=AABBCCDD hex=207E207E207E207E207E207E207E207E fill=4:0xEE\n"
                                     "serial-offsets 0x100 0x104\n"));
  // The serial is written as uppercase hex text, and as the word 9F AB 00 00 in little-endian
  // order.
  ASSERT_TRUE(file.ReplaceSerialNumber(0x0000ab9f));
  std::vector<uint8_t> expected = {0x9F, 0xAB, 0x00, 0x00, '0', 0x7E, '0', 0x7E, '0',  0x7E, '0',  0x7E,
                                   'A',  0x7E, 'B',  0x7E, '9', 0x7E, 'F', 0x7E, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(Image(file.FindBlocks(BLOCK_FIRMWARE)[0]), expected);
}

TEST(BirdFileSerial, AddressesNearTheTopOfTheAddressSpaceDoNotWrap) {
  TempDir dir;
  // The image covers 0xFFFFFFF0-0xFFFFFFFF. In 32-bit arithmetic 0xFFFFFFFE + 4 wraps to 2 and
  // 0xFFFFFFF8 + 16 to 8, both "inside"; the writes would land past the image.
  struct Case {
    uint32_t s, d;
    bool result;
  } cases[] = {{0xFFFFFFFE, 0, false}, {0, 0xFFFFFFF8, false}, {0xFFFFFFFC, 0xFFFFFFF0, true}};
  for (const Case& c : cases) {
    char manifest[160];
    snprintf(manifest, sizeof manifest,
             "firmware 0xFFFFFFF0 fill=16:0x55\nfirmware 0 fill=4:0x66\nserial-offsets %u %u\n", c.s, c.d);
    BirdFile file(storetest::WriteBird(dir, "w.bird", manifest));
    // The first eight bytes of the second firmware block, its load address and its image, which
    // come right after the first block's image in the content.
    std::vector<uint8_t> tail(file.FindBlocks(BLOCK_FIRMWARE)[1].data, file.FindBlocks(BLOCK_FIRMWARE)[1].data + 8);
    EXPECT_EQ(file.ReplaceSerialNumber(0x01020304), c.result) << c.s << " " << c.d;
    // The next block, right behind the image in the content, is never touched.
    std::vector<uint8_t> after(file.FindBlocks(BLOCK_FIRMWARE)[1].data, file.FindBlocks(BLOCK_FIRMWARE)[1].data + 8);
    EXPECT_EQ(after, tail);
  }
}

TEST(BirdFileSerial, FilesWithoutFirmwareOrOffsetsAreNotPatched) {
  TempDir dir;
  // Offsets are present but there is no firmware block to patch.
  BirdFile loaderOnly(storetest::WriteBird(dir, "l.bird", "loader 0 fill=64:0\nserial-offsets 8 0\n"));
  EXPECT_FALSE(loaderOnly.ReplaceSerialNumber(1));
  BirdFile plain(storetest::WriteBird(dir, "p.bird", "firmware 0 fill=64:0\n"));
  EXPECT_FALSE(plain.hasSerialOffsets);
  EXPECT_FALSE(plain.ReplaceSerialNumber(1));
  // A serial-offsets block too short for its addresses still marks the file generic, so the
  // update refuses it instead of sending an unpatched image.
  BirdFile shortOffsets(storetest::WriteBird(dir, "s.bird", "firmware 0 fill=64:0\nblock 2 hex=00000008\n"));
  EXPECT_TRUE(shortOffsets.hasSerialOffsets);
  EXPECT_EQ(shortOffsets.serialNumberOffset, 0u);
  EXPECT_FALSE(shortOffsets.ReplaceSerialNumber(1));
}

// The server's scrambling, the inverse of the decoding: each byte is XORed with the key stream
// and with the previous plain byte.
std::vector<uint8_t> Scramble(const std::vector<uint8_t>& plain, const uint32_t key[4]) {
  uint8_t stream[16];
  // Stream byte i is byte i%4 of key word i/4, most significant first, so key[0] = 0x01020304
  // gives 01 02 03 04.
  for (int i = 0; i < 16; ++i) stream[i] = static_cast<uint8_t>(key[i / 4] >> (24 - 8 * (i % 4)));
  std::vector<uint8_t> out(plain.size());
  uint8_t previous = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    // previous starts at 0, so the first output byte is the plain byte XORed with stream[0] alone.
    out[i] = plain[i] ^ stream[i % 16] ^ previous;
    previous = plain[i];
  }
  return out;
}

// Two uppercase hex digits per byte, the form the manifest's hex= field takes.
std::string HexText(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[3];
  for (uint8_t b : bytes) {
    snprintf(two, sizeof two, "%02X", b);
    text += two;
  }
  return text;
}

TEST(BirdFileDecode, RestoresEveryFirmwareBlockWithItsOwnChain) {
  TempDir dir;
  const uint32_t key[4] = {0x01020304, 0xA0B0C0D0, 0xDEADBEEF, 0x10203040};
  birdtool::Bytes first = birdtool::RandomBytes(100, 3);
  birdtool::Bytes second = birdtool::RandomBytes(37, 4);
  // The loader bytes are written unscrambled. Decoding must leave them as they are.
  std::string manifest = "loader 0 hex=" + HexText({1, 2, 3, 4}) +
                         "\nfirmware 0x1000 hex=" + HexText(Scramble(first, key)) +
                         "\nfirmware 0x2000 hex=" + HexText(Scramble(second, key)) + "\n";
  BirdFile file(storetest::WriteBird(dir, "r.bird", manifest));
  // Kept from before decoding, to check the second block's first byte below.
  std::vector<uint8_t> scrambledSecond = Image(file.FindBlocks(BLOCK_FIRMWARE)[1]);
  EXPECT_TRUE(file.DecodeFirmwareBlocks(key));
  std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
  EXPECT_EQ(Image(blocks[0]), first);
  EXPECT_EQ(Image(blocks[1]), second);
  // The chain restarts per block: a block's first byte depends on the first key byte only.
  EXPECT_EQ(Image(blocks[1])[0], scrambledSecond[0] ^ 0x01);
  EXPECT_EQ(blocks[0].address, 0x1000u);  // the load address is not decoded
  EXPECT_EQ(Image(file.FindBlocks(BLOCK_LOADER)[0]), std::vector<uint8_t>({1, 2, 3, 4}));
}

TEST(BirdFileDiagnostics, ValidateDataLogsEveryOffsetFromTheBlockStart) {
  TempDir dir;
  BirdFile file(storetest::WriteBird(dir, "v.bird", "firmware 0xABAB0000 hex=ABAB00ABAB\nfirmware 0 hex=AB\n"));
  const uint8_t pattern[] = {0xAB, 0xAB};
  storetest::LogCapture log(DEBUG_BirdFile);
  EXPECT_TRUE(file.ValidateData(pattern, 2));
  // Offsets count from the load address: AB AB 00 00 | AB AB 00 AB AB.
  EXPECT_EQ(log.Text(), "BIRDFILE: looking for data pattern in [" + file.path +
                            "]\nFound data at 0\nFound data at 4\nFound data at 7\n\n");
  const uint8_t absent[] = {0xCD};
  EXPECT_FALSE(file.ValidateData(absent, 1));
  const uint8_t longer[16] = {};
  // Sixteen zero bytes occur in neither block.
  EXPECT_FALSE(file.ValidateData(longer, sizeof longer));
}

TEST(BirdFileDiagnostics, DumpBlocksPrintsFiftyBytesALine) {
  TempDir dir;
  // Two blocks of type 3. The first holds 120 bytes, which print as lines of 50, 50 and 20. The
  // second holds a zero byte and 'A'.
  BirdFile file(storetest::WriteBird(dir, "dump.bird", "block 3 text=ABCDEFGHIJ fill=110:0x41\nblock 3 hex=0041\n"));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(file.DumpBlocks(3));
  std::string out = testing::internal::GetCapturedStdout();
  auto hex = [](const std::string& bytes) {
    std::string text;
    char three[4];
    for (unsigned char c : bytes) {
      snprintf(three, sizeof three, "%02X ", c);
      text += three;
    }
    return text;
  };
  const std::string data = "ABCDEFGHIJ" + std::string(110, 'A');
  const std::string line0 = data.substr(0, 50), line1 = data.substr(50, 50), line2 = data.substr(100);
  // Each block opens with a line holding one space; a line's text is printed at the start of the
  // next line.
  std::string expected = "BIRDFILE: BLOCK DUMP [" + file.path + "]\n";
  // Offsets print as six decimal digits: 000000, 000050, 000100.
  expected += " \r\n000000: " + hex(line0) + " " + line0 + "\r\n000050: " + hex(line1) + " " + line1 +
              "\r\n000100: " + hex(line2) + " " + line2 + "\n";
  // The zero byte's hex is shown, and in the text column it appears as a space.
  expected += " \r\n000000: " + hex(std::string("\0A", 2)) + "  A\n";
  // The dump ends with one empty line.
  expected += "\n";
  EXPECT_EQ(out, expected);
}

}  // namespace
