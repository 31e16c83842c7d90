// Buffered files over real files in a temporary directory.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devlib/common/aFile.h"
#include "tests/devlib/unix/ChildProcess.h"
#include "tests/support/TempDir.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// aFile_Close takes the handle's address and nulls what it points to; here that is the deleter's
// own copy of the pointer. unique_ptr calls the deleter only for a non-null pointer, so a failed
// Open never reaches Close.
struct FileCloser {
  void operator()(aFile* file) const { aFile_Close(&file); }
};
using FileHandle = std::unique_ptr<aFile, FileCloser>;

// A null result from aFile_Open becomes an empty handle, which ASSERT_TRUE(file) rejects.
FileHandle Open(const std::string& path, unsigned int mode) {
  return FileHandle(aFile_Open(path.c_str(), mode));
}

class File : public ::testing::Test {
 protected:
  TempDir dir_;
};

// Open must return null for a null or empty path, modes 3 and 99, a path of aFILE_MAX_PATH + 1
// characters, a missing file opened for reading, and a file in a missing directory opened for
// writing.
TEST_F(File, OpenRefusesBadArgumentsAndMissingFiles) {
  const std::string existing = dir_ / "present";
  WriteFile(existing, "x");
  const std::string tooLong(aFILE_MAX_PATH + 1, 'p');
  const std::string missing = dir_ / "missing";
  const std::string missingDir = dir_ / "no/such";
  struct Case {
    const char* what;
    const char* path;
    unsigned int mode;
  } cases[] = {
      {"null path", nullptr, aFileModeRead},
      {"empty path", "", aFileModeWrite},
      {"mode 3", existing.c_str(), 3},
      {"mode 99", existing.c_str(), 99},
      {"path too long", tooLong.c_str(), aFileModeWrite},
      {"missing file, read", missing.c_str(), aFileModeRead},
      {"missing directory, write", missingDir.c_str(), aFileModeWrite},
  };
  for (const Case& c : cases) {
    aFile* file = aFile_Open(c.path, c.mode);
    EXPECT_EQ(file, nullptr) << c.what;
    // Close on a null handle returns aErrParam, as FileHandleChecks shows; the result is ignored
    // here.
    aFile_Close(&file);
  }
  // Opening for writing creates files but not directories, so the failed open must not have made
  // "no".
  EXPECT_FALSE(aFile_Exists(missingDir.c_str()));
}

TEST_F(File, WriteThenReadBack) {
  const std::string path = dir_ / "data";
  {
    FileHandle file = Open(path, aFileModeWrite);
    ASSERT_TRUE(file);
    // The count is preset to 99 so that the check shows Write really stores 6 there.
    uint64_t count = 99;
    EXPECT_EQ(aFile_Write(file.get(), "hello ", 6, &count), aErrNone);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(aFile_Printf(file.get(), "%s %d", "world", 42), aErrNone);
    // A zero-length write with a null count pointer is accepted.
    EXPECT_EQ(aFile_Write(file.get(), "", 0, nullptr), aErrNone);
  }
  EXPECT_EQ(ReadFile(path), "hello world 42");

  FileHandle file = Open(path, aFileModeRead);
  ASSERT_TRUE(file);
  char buffer[64] = {};
  uint64_t count = 0;
  EXPECT_EQ(aFile_Read(file.get(), buffer, 5, &count), aErrNone);
  EXPECT_EQ(std::string(buffer, count), "hello");
  // A short count at the end is still success; the next read finds the end of file.
  EXPECT_EQ(aFile_Read(file.get(), buffer, sizeof buffer, &count), aErrNone);
  EXPECT_EQ(std::string(buffer, count), " world 42");
  // Presetting 99 shows that a read at end of file stores 0 in the count.
  count = 99;
  EXPECT_EQ(aFile_Read(file.get(), buffer, sizeof buffer, &count), aErrEOF);
  EXPECT_EQ(count, 0u);
  // A zero-byte read returns aErrNone even at the end of the file.
  EXPECT_EQ(aFile_Read(file.get(), buffer, 0, &count), aErrNone) << "nothing asked, nothing missing";
}

// The reader reaches aErrEOF, another handle then appends "cd", and the same reader's next read
// must return the new bytes, so an earlier end of file does not stick.
TEST_F(File, ReadAfterEndOfFileSeesDataAppendedLater) {
  const std::string path = dir_ / "growing";
  WriteFile(path, "ab");
  FileHandle reader = Open(path, aFileModeRead);
  ASSERT_TRUE(reader);
  char buffer[8];
  uint64_t count = 0;
  EXPECT_EQ(aFile_Read(reader.get(), buffer, sizeof buffer, &count), aErrNone);
  EXPECT_EQ(aFile_Read(reader.get(), buffer, sizeof buffer, &count), aErrEOF);
  {
    FileHandle writer = Open(path, aFileModeAppend);
    ASSERT_TRUE(writer);
    ASSERT_EQ(aFile_Write(writer.get(), "cd", 2, nullptr), aErrNone);
  }
  EXPECT_EQ(aFile_Read(reader.get(), buffer, sizeof buffer, &count), aErrNone);
  EXPECT_EQ(std::string(buffer, count), "cd");
}

// Opening a directory succeeds but reading from it fails; both Read and ReadLine must call that
// aErrIO and not aErrEOF.
TEST_F(File, ReadingADirectoryIsAnIOErrorNotEndOfFile) {
  FileHandle file = Open(dir_.path(), aFileModeRead);
  ASSERT_TRUE(file) << "fopen of a directory for reading succeeds on Linux";
  char buffer[8];
  uint64_t count = 0;
  EXPECT_EQ(aFile_Read(file.get(), buffer, sizeof buffer, &count), aErrIO);
  EXPECT_EQ(aFile_ReadLine(file.get(), buffer, sizeof buffer, &count), aErrIO);
}

// A read handle refuses Write, Printf and SetUnbuffered, and a write handle refuses Read and
// ReadLine, each with aErrMode; the file read through the read handle stays unchanged.
TEST_F(File, EachOperationNeedsAModeThatAllowsIt) {
  const std::string path = dir_ / "modes";
  WriteFile(path, "line\n");
  FileHandle reader = Open(path, aFileModeRead);
  FileHandle writer = Open(dir_ / "other", aFileModeWrite);
  ASSERT_TRUE(reader && writer);
  char buffer[16];
  uint64_t count = 0;
  EXPECT_EQ(aFile_Write(reader.get(), "x", 1, &count), aErrMode);
  EXPECT_EQ(aFile_Printf(reader.get(), "x"), aErrMode);
  EXPECT_EQ(aFile_SetUnbuffered(reader.get()), aErrMode);
  EXPECT_EQ(aFile_Read(writer.get(), buffer, sizeof buffer, &count), aErrMode);
  EXPECT_EQ(aFile_ReadLine(writer.get(), buffer, sizeof buffer, &count), aErrMode);
  EXPECT_EQ(ReadFile(path), "line\n");
  // Missing buffers are parameter errors.
  EXPECT_EQ(aFile_Read(reader.get(), nullptr, 4, &count), aErrParam);
  EXPECT_EQ(aFile_Write(writer.get(), nullptr, 4, &count), aErrParam);
  EXPECT_EQ(aFile_ReadLine(reader.get(), nullptr, 4, &count), aErrParam);
  EXPECT_EQ(aFile_Printf(writer.get(), nullptr), aErrParam);
}

// In append mode the position starts at 4, the length of "old\n". Writes always go to the end,
// while reads follow the last seek: offset 4 is just past "old\n", so the lines read are "new\n"
// and then "end\n".
TEST_F(File, AppendKeepsContentWritesAtTheEndAndReads) {
  const std::string path = dir_ / "log";
  WriteFile(path, "old\n");
  FileHandle file = Open(path, aFileModeAppend);
  ASSERT_TRUE(file);
  uint64_t position = 99;
  EXPECT_EQ(aFile_GetPosition(file.get(), &position), aErrNone);
  EXPECT_EQ(position, 4u) << "positioned at the end";
  EXPECT_EQ(aFile_Printf(file.get(), "new\n"), aErrNone);
  ASSERT_EQ(aFile_Seek(file.get(), 0, 0), aErrNone);
  char line[16];
  uint64_t length = 0;
  EXPECT_EQ(aFile_ReadLine(file.get(), line, sizeof line, &length), aErrNone);
  EXPECT_STREQ(line, "old\n");
  // Switching from reading to writing still appends; reading again starts where a seek puts it.
  EXPECT_EQ(aFile_Write(file.get(), "end\n", 4, nullptr), aErrNone);
  ASSERT_EQ(aFile_Seek(file.get(), 4, 0), aErrNone);
  EXPECT_EQ(aFile_ReadLine(file.get(), line, sizeof line, &length), aErrNone);
  EXPECT_STREQ(line, "new\n");
  EXPECT_EQ(aFile_ReadLine(file.get(), line, sizeof line, &length), aErrNone);
  EXPECT_STREQ(line, "end\n");
  // Closing the handle flushes it before the whole file is read back.
  file.reset();
  EXPECT_EQ(ReadFile(path), "old\nnew\nend\n");
}

// Opening in write mode and closing at once must leave an empty file.
TEST_F(File, WriteModeTruncates) {
  const std::string path = dir_ / "t";
  WriteFile(path, "previous content");
  FileHandle file = Open(path, aFileModeWrite);
  ASSERT_TRUE(file);
  file.reset();
  EXPECT_EQ(ReadFile(path), "");
}

struct LineCase {
  const char* name;
  const char* content;
  // Passed as the buffer size; each call gets size + 8 bytes, so index size can be checked for
  // overrun.
  uint64_t size;
  std::vector<std::pair<aErr, std::string>> reads;  // result and text of each call in turn
};

class ReadLine : public ::testing::TestWithParam<LineCase> {};

// A call returns at most size - 1 characters plus a terminator. A line that does not fit gives
// aErrOverrun and the rest comes on later calls, length is the length of the returned text, and
// the byte at index size must stay 'X'.
TEST_P(ReadLine, CutsLongLinesAndEndsWithEOF) {
  const LineCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "lines", c.content);
  FileHandle file = Open(dir / "lines", aFileModeRead);
  ASSERT_TRUE(file);
  for (size_t i = 0; i < c.reads.size(); ++i) {
    std::vector<char> buffer(c.size + 8, 'X');
    uint64_t length = 99;
    EXPECT_EQ(aFile_ReadLine(file.get(), buffer.data(), c.size, &length), c.reads[i].first) << "call " << i;
    EXPECT_STREQ(buffer.data(), c.reads[i].second.c_str()) << "call " << i;
    EXPECT_EQ(length, c.reads[i].second.size()) << "call " << i;
    EXPECT_EQ(buffer[c.size], 'X') << "written past size";
  }
}

// With size 8, "abcdefg\n" fills 7 characters and leaves the newline for the next call, while
// "abcdef\n" fits with its newline. The 20-character line comes back as 7 + 7 + 6 characters plus
// the newline, and a last line without a newline still gives aErrNone.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLine,
    ::testing::Values(
        LineCase{"SevenCharsCut", "abcdefg\n", 8, {{aErrOverrun, "abcdefg"}, {aErrNone, "\n"}, {aErrEOF, ""}}},
        LineCase{"SixCharsAndNewlineFit", "abcdef\n", 8, {{aErrNone, "abcdef\n"}, {aErrEOF, ""}}},
        LineCase{"LongLineInPieces",
                 "0123456789abcdefghij\nz\n",
                 8,
                 {{aErrOverrun, "0123456"},
                  {aErrOverrun, "789abcd"},
                  {aErrNone, "efghij\n"},
                  {aErrNone, "z\n"},
                  {aErrEOF, ""}}},
        LineCase{"LastLineWithoutNewline", "a\nxyz", 8, {{aErrNone, "a\n"}, {aErrNone, "xyz"}, {aErrEOF, ""}}},
        LineCase{"EmptyFile", "", 8, {{aErrEOF, ""}, {aErrEOF, ""}}},
        LineCase{"SmallestBuffer", "ab\n", 2, {{aErrOverrun, "a"}, {aErrOverrun, "b"}, {aErrNone, "\n"}}},
        // One byte holds only the terminator: refused, but the buffer is still emptied.
        LineCase{"OneByteBuffer", "ab\n", 1, {{aErrParam, ""}}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

struct SeekCase {
  // From the cases: 0 counts from the start, 1 from the current position and 2 from the end, and
  // any other value also counts from the start.
  int origin;
  int64_t offset;
  aErr result;
  uint64_t position;  // afterwards; every case starts at position 5 of a 10-byte file
};

TEST_F(File, SeekStaysWithinTheFile) {
  const std::string path = dir_ / "ten";
  WriteFile(path, "0123456789");
  FileHandle file = Open(path, aFileModeRead);
  ASSERT_TRUE(file);
  // From position 5 in 10 bytes: origin 1 with -3 gives 2, origin 2 with 1 would give 11 and is
  // refused, and origin 0 with -1 is refused. INT64_MAX from the current position and INT64_MIN
  // from the end are refused too, and each refusal leaves the position at 5.
  const SeekCase cases[] = {
      {2, 0, aErrNone, 10},         {2, 1, aErrRange, 5},         {2, -10, aErrNone, 0}, {2, -11, aErrRange, 5},
      {0, 0, aErrNone, 0},          {0, 10, aErrNone, 10},        {0, 11, aErrRange, 5}, {0, -1, aErrRange, 5},
      {1, -3, aErrNone, 2},         {1, 5, aErrNone, 10},         {1, 6, aErrRange, 5},  {1, -6, aErrRange, 5},
      {7, 3, aErrNone, 3},  // any other origin counts from the start
      {1, INT64_MAX, aErrRange, 5}, {2, INT64_MIN, aErrRange, 5},
  };
  for (const SeekCase& c : cases) {
    // Every case starts again from position 5, so a failed case shows that the position did not
    // move.
    ASSERT_EQ(aFile_Seek(file.get(), 5, 0), aErrNone);
    EXPECT_EQ(aFile_Seek(file.get(), c.offset, c.origin), c.result) << c.origin << " " << c.offset;
    uint64_t position = 99;
    ASSERT_EQ(aFile_GetPosition(file.get(), &position), aErrNone);
    EXPECT_EQ(position, c.position) << c.origin << " " << c.offset;
  }
  // Reading goes on from where the seek put it.
  ASSERT_EQ(aFile_Seek(file.get(), -2, 2), aErrNone);
  char buffer[4];
  uint64_t count = 0;
  EXPECT_EQ(aFile_Read(file.get(), buffer, sizeof buffer, &count), aErrNone);
  EXPECT_EQ(std::string(buffer, count), "89");
}

// GetSize must report the size without moving the position: 10 bytes for the reader with its
// position still at 3. For the writer it must count the 5 bytes that are still buffered, and the
// position must still be 2 after the second GetSize.
TEST_F(File, GetSizeKeepsThePositionAndCountsUnflushedWrites) {
  WriteFile(dir_ / "ten", "0123456789");
  FileHandle reader = Open(dir_ / "ten", aFileModeRead);
  ASSERT_TRUE(reader);
  ASSERT_EQ(aFile_Seek(reader.get(), 3, 0), aErrNone);
  uint64_t size = 0, position = 0;
  EXPECT_EQ(aFile_GetSize(reader.get(), &size), aErrNone);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(aFile_GetPosition(reader.get(), &position), aErrNone);
  EXPECT_EQ(position, 3u);

  FileHandle writer = Open(dir_ / "new", aFileModeWrite);
  ASSERT_TRUE(writer);
  ASSERT_EQ(aFile_Write(writer.get(), "12345", 5, nullptr), aErrNone);  // still in the stream's buffer
  EXPECT_EQ(aFile_GetSize(writer.get(), &size), aErrNone);
  EXPECT_EQ(size, 5u);
  ASSERT_EQ(aFile_Seek(writer.get(), 2, 0), aErrNone);
  EXPECT_EQ(aFile_GetSize(writer.get(), &size), aErrNone);
  EXPECT_EQ(aFile_GetPosition(writer.get(), &position), aErrNone);
  EXPECT_EQ(position, 2u);
  EXPECT_EQ(aFile_GetSize(writer.get(), nullptr), aErrParam);
  EXPECT_EQ(aFile_GetPosition(writer.get(), nullptr), aErrParam);
}

// The file is not closed before ReadFile, so "now" can be there only if the write went straight to
// the file.
TEST_F(File, UnbufferedWritesReachTheFileAtOnce) {
  const std::string path = dir_ / "unbuffered";
  FileHandle file = Open(path, aFileModeAppend);
  ASSERT_TRUE(file);
  ASSERT_EQ(aFile_SetUnbuffered(file.get()), aErrNone);
  ASSERT_EQ(aFile_Printf(file.get(), "now"), aErrNone);
  EXPECT_EQ(ReadFile(path), "now");
}

// A length of 2^32 must not be taken as 0 (or as any other 32-bit value). The memory behind the
// buffer is reserved address space that is never touched: /dev/null does not read it, and the
// small file fills only its first bytes.
TEST_F(File, LengthsAreSixtyFourBit) {
#if defined(__SANITIZE_THREAD__)
  // The race detector checks every byte a write reads: 4 GiB takes longer than the test may run.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  // 2^32 is one more than the largest 32-bit value, so a length cut to 32 bits would be 0. The
  // mapping is one page larger than the length.
  const uint64_t length = uint64_t{1} << 32;
  const size_t span = static_cast<size_t>(length) + 4096;
  void* memory = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  {
    FileHandle sink = Open("/dev/null", aFileModeWrite);
    ASSERT_TRUE(sink);
    uint64_t count = 0;
    // The count must be the full 2^32; a length cut to 32 bits would give 0.
    EXPECT_EQ(aFile_Write(sink.get(), memory, length, &count), aErrNone);
    EXPECT_EQ(count, length);

    WriteFile(dir_ / "small", "abc");
    FileHandle source = Open(dir_ / "small", aFileModeRead);
    ASSERT_TRUE(source);
    // The read asks for 2^32 bytes but the file holds 3, so a short count with aErrNone is
    // expected, just as in WriteThenReadBack.
    EXPECT_EQ(aFile_Read(source.get(), memory, length, &count), aErrNone);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(memcmp(memory, "abc", 3), 0);
  }
  munmap(memory, span);
}

// Exists is false for a directory, a null path and an overlong path. Delete returns aErrNotFound
// once the file is gone, aErrParam for null, aErrFileNameLength for an overlong path, and aErrIO
// for a directory, which must survive.
TEST_F(File, DeleteAndExists) {
  const std::string path = dir_ / "victim";
  WriteFile(path, "x");
  EXPECT_TRUE(aFile_Exists(path.c_str()));
  EXPECT_FALSE(aFile_Exists(dir_.path().c_str())) << "a directory is not a file";
  EXPECT_FALSE(aFile_Exists(nullptr));
  EXPECT_FALSE(aFile_Exists(std::string(aFILE_MAX_PATH + 1, 'a').c_str()));

  EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
  EXPECT_FALSE(aFile_Exists(path.c_str()));
  EXPECT_EQ(aFile_Delete(path.c_str()), aErrNotFound);
  EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
  EXPECT_EQ(aFile_Delete(std::string(aFILE_MAX_PATH + 1, 'a').c_str()), aErrFileNameLength);
  const std::string subdir = dir_ / "empty";
  ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
  EXPECT_EQ(aFile_Delete(subdir.c_str()), aErrIO) << "not a file";
  struct stat info;
  EXPECT_EQ(stat(subdir.c_str(), &info), 0) << "the directory is still there";
}

// The file is mode 0644 and the child runs under kUidNobody, so the child may read it but not
// write, append, create a file next to it or delete it.
TEST_F(File, PermissionDeniedOpensNothingAndDeletesNothing) {
  devlibtest::OpenToAll(dir_.path());
  const std::string path = dir_ / "owned-by-root";
  WriteFile(path, "keep");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  devlibtest::ChildResult r = devlibtest::RunInChild(
      [&] {
        // Each failed check sets its own bit, so r.status tells which ones failed, and 0 means all
        // passed.
        int failures = 0;
        if (aFile_Open(path.c_str(), aFileModeWrite) != nullptr) failures |= 1;
        if (aFile_Open(path.c_str(), aFileModeAppend) != nullptr) failures |= 2;
        if (aFile_Open((dir_ / "new").c_str(), aFileModeWrite) != nullptr) failures |= 4;
        if (aFile_Delete(path.c_str()) != aErrPermission) failures |= 8;
        aFile* reader = aFile_Open(path.c_str(), aFileModeRead);
        if (reader == nullptr) failures |= 16;
        aFile_Close(&reader);
        return failures;
      },
      devlibtest::kUidNobody);
  EXPECT_EQ(r.status, 0) << "failed checks (bits): write 1, append 2, create 4, delete 8, read 16";
  EXPECT_EQ(ReadFile(path), "keep");
}

TEST(FileHandleChecks, InvalidHandlesAreRefused) {
  char buffer[8];
  uint64_t value = 0;
  EXPECT_EQ(aFile_Read(nullptr, buffer, 1, &value), aErrParam);
  EXPECT_EQ(aFile_Write(nullptr, buffer, 1, &value), aErrParam);
  EXPECT_EQ(aFile_ReadLine(nullptr, buffer, sizeof buffer, &value), aErrParam);
  EXPECT_EQ(aFile_Printf(nullptr, "x"), aErrParam);
  EXPECT_EQ(aFile_Seek(nullptr, 0, 0), aErrParam);
  EXPECT_EQ(aFile_GetSize(nullptr, &value), aErrParam);
  EXPECT_EQ(aFile_GetPosition(nullptr, &value), aErrParam);
  EXPECT_EQ(aFile_SetUnbuffered(nullptr), aErrParam);
  aFile* none = nullptr;
  EXPECT_EQ(aFile_Close(&none), aErrParam);
  EXPECT_EQ(aFile_Close(nullptr), aErrParam);

  // A record that is not a file (its first words are no file magic) is refused, not used.
  alignas(16) unsigned char notAFile[64] = {};
  aFile* fake = reinterpret_cast<aFile*>(notAFile);
  EXPECT_EQ(aFile_Write(fake, "x", 1, &value), aErrParam);
  EXPECT_EQ(aFile_Close(&fake), aErrParam);
  EXPECT_EQ(fake, nullptr);
}

// After Close the caller's pointer is null, so a later Write on it is refused with aErrParam.
TEST_F(File, CloseNullsTheHandle) {
  aFile* file = aFile_Open((dir_ / "c").c_str(), aFileModeWrite);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(aFile_Close(&file), aErrNone);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(aFile_Write(file, "x", 1, nullptr), aErrParam);
}

}  // namespace
