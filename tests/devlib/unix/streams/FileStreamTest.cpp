// File streams over real files in a temporary directory.
#include <gtest/gtest.h>

#include <string>

#include "devlib/common/aStream.h"
#include "tests/support/TempDir.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The written file's bytes are checked exactly, and then read back with the matching record,
// string and raw reads.
TEST(FileStream, WrittenBytesReadBackAsRecordsUntilEndOfFile) {
  TempDir dir;
  const std::string path = dir / "records";
  aStream* out = nullptr;
  ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(aStream_WriteCStringRecord(out, "first", "\n"), aErrNone);
  EXPECT_EQ(aStream_WriteCString(out, "second"), aErrNone);
  EXPECT_EQ(aStream_Write(out, "x", 1), aErrNone);
  EXPECT_EQ(aStream_Write(out, "tail", 4), aErrNone);
  EXPECT_EQ(aStream_Destroy(&out), aErrNone);
  // Expected 19 bytes: "first", the "\n" terminator and a NUL, "second" and its NUL, then "x" and
  // "tail" with no terminator.
  EXPECT_EQ(ReadFile(path), std::string("first\n\0second\0xtail", 19));

  aStream* in = nullptr;
  ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
  char text[32];
  EXPECT_EQ(aStream_ReadCStringRecord(in, text, sizeof(text), "\n"), aErrNone);
  EXPECT_STREQ(text, "first");
  EXPECT_EQ(aStream_ReadCString(in, text, sizeof(text)), aErrNone);  // the NUL of the record's terminator
  EXPECT_STREQ(text, "");
  EXPECT_EQ(aStream_ReadCString(in, text, sizeof(text)), aErrNone);
  EXPECT_STREQ(text, "second");
  // Prefilled so that a read leaving any byte unwritten would show.
  char five[5] = {'#', '#', '#', '#', '#'};
  EXPECT_EQ(aStream_Read(in, five, 5), aErrNone);
  EXPECT_EQ(std::string(five, 5), "xtail");
  char one = '#';
  // The five raw bytes used up the file, so both a raw read and a string read now report end of
  // file.
  EXPECT_EQ(aStream_Read(in, &one, 1), aErrEOF);
  EXPECT_EQ(aStream_ReadCString(in, text, sizeof(text)), aErrEOF);
  // An input stream has no way out.
  EXPECT_EQ(aStream_Write(in, "x", 1), aErrMode);
  EXPECT_EQ(aStream_Destroy(&in), aErrNone);
}

TEST(FileStream, FlushCopiesAFileWhole) {
  TempDir dir;
  std::string content;
  // i * 7 truncated to a byte runs through all 256 values, NUL included, so the copy must not stop
  // at any particular byte.
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>(i * 7));
  WriteFile(dir / "source", content);
  aStream* in = nullptr;
  aStream* out = nullptr;
  ASSERT_EQ(aStream_CreateFileInput((dir / "source").c_str(), &in), aErrNone);
  ASSERT_EQ(aStream_CreateFileOutput((dir / "copy").c_str(), &out), aErrNone);
  // Flush reads the input stream and writes everything it gets to the output stream.
  EXPECT_EQ(aStream_Flush(in, out), aErrNone);
  EXPECT_EQ(aStream_Destroy(&in), aErrNone);
  EXPECT_EQ(aStream_Destroy(&out), aErrNone);
  EXPECT_EQ(ReadFile(dir / "copy"), content);
}

TEST(FileStream, FailuresToOpenAreResourceErrors) {
  TempDir dir;
  // Started non-null so the test can see a failed create write null back.
  aStream* stream = reinterpret_cast<aStream*>(&dir);  // must be overwritten with null
  EXPECT_EQ(aStream_CreateFileInput((dir / "missing").c_str(), &stream), aErrResource);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(aStream_CreateFileOutput((dir / "no/such/dir").c_str(), &stream), aErrResource);
  EXPECT_EQ(stream, nullptr);
  // A null path and an empty path fail with the same error as a missing file.
  EXPECT_EQ(aStream_CreateFileInput(nullptr, &stream), aErrResource);
  EXPECT_EQ(aStream_CreateFileInput("", &stream), aErrResource);
  // A null out pointer is refused even though the path could be created.
  EXPECT_EQ(aStream_CreateFileOutput((dir / "x").c_str(), nullptr), aErrResource);
}

}  // namespace
