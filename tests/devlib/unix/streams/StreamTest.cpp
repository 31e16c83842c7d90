// The generic stream over a scripted transport: the push-back buffer, exact reads, records and C
// strings, write dispatch, flushing and destruction.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "devlib/common/aStream.h"

namespace {

// One answer of the scripted get procedure: a byte, or an error code.
using Step = std::variant<uint8_t, aErr>;

// A transport whose get hands out a script and then answers `after`; put and write record what
// they are given.
struct Script {
  // Script steps are handed out front first; once they run out, Get answers with `after`.
  std::deque<Step> steps;
  aErr after = aErrNotReady;
  // The counters count calls, including calls that fail or that answer from `after`.
  int gets = 0;
  int puts = 0;
  int writes = 0;
  int deletes = 0;
  aErr putResult = aErrNone;
  aErr deleteResult = aErrNone;
  // Put and Write both append here, so the string shows the bytes in the order they went out
  // through either path.
  std::string written;

  void Add(const std::string& bytes) {
    for (char c : bytes) steps.emplace_back(static_cast<uint8_t>(c));
  }
  void Add(aErr err) { steps.emplace_back(err); }

  // An error step is used up without touching *byte, so the caller's byte keeps its old value.
  static aErr Get(uint8_t* byte, void* reference) {
    Script* self = static_cast<Script*>(reference);
    ++self->gets;
    if (self->steps.empty()) return self->after;
    Step step = self->steps.front();
    self->steps.pop_front();
    if (const aErr* err = std::get_if<aErr>(&step)) return *err;
    *byte = std::get<uint8_t>(step);
    return aErrNone;
  }
  // When putResult is set, the call is counted but nothing is appended.
  static aErr Put(const uint8_t* byte, void* reference) {
    Script* self = static_cast<Script*>(reference);
    ++self->puts;
    if (self->putResult != aErrNone) return self->putResult;
    self->written.push_back(static_cast<char>(*byte));
    return aErrNone;
  }
  static aErr Write(const uint8_t* data, uint64_t length, void* reference) {
    Script* self = static_cast<Script*>(reference);
    ++self->writes;
    self->written.append(reinterpret_cast<const char*>(data), length);
    return aErrNone;
  }
  static aErr Delete(void* reference) {
    Script* self = static_cast<Script*>(reference);
    ++self->deletes;
    return self->deleteResult;
  }
};

// Every test gets a stream over its own script_. TearDown destroys it unless the test set stream_
// to null to take it over.
class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = aStream_Create(Script::Get, Script::Put, Script::Write, Script::Delete, &script_);
    ASSERT_NE(stream_, nullptr);
  }
  void TearDown() override {
    if (stream_ != nullptr) {
      EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
    }
  }
  // Reads n bytes one call at a time; stops at the first error.
  std::string ReadBytes(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      uint8_t byte = 0;
      if (aStream_Read(stream_, &byte, 1) != aErrNone) break;
      out.push_back(static_cast<char>(byte));
    }
    return out;
  }

  Script script_;
  aStream* stream_ = nullptr;
};

// A read that stops early leaves the caller's buffer untouched, except at end of file. On
// aErrNotReady the bytes already taken are given back, so in the second case the next reads return
// "abc" from the push-back and then the script. Other errors drop them, so only "b" follows
// aErrIO. End of file keeps "ab" and leaves the third byte as '#'.
TEST_F(Stream, ReadResultsFollowTheFirstError) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    uint64_t size;
    aErr expected;
    std::string copied;  // what lands in the caller's buffer (over a fill of '#')
    std::string after;   // what a following read of the same stream hands out
  } cases[] = {
      {"all bytes there", {uint8_t('a'), uint8_t('b'), uint8_t('c')}, 3, aErrNone, "abc", ""},
      {"not ready after one byte",
       {uint8_t('a'), aErrNotReady, uint8_t('b'), uint8_t('c')},
       3,
       aErrNotReady,
       "###",
       "abc"},
      {"end of file after two bytes", {uint8_t('a'), uint8_t('b'), aErrEOF}, 3, aErrEOF, "ab#", ""},
      {"other error drops the bytes", {uint8_t('a'), aErrIO, uint8_t('b')}, 3, aErrIO, "###", "b"},
      {"nothing at all", {aErrNotReady}, 2, aErrNotReady, "##", ""},
  };
  for (Case& c : cases) {
    Script script;
    script.steps.assign(c.steps.begin(), c.steps.end());
    aStream* stream = aStream_Create(Script::Get, nullptr, nullptr, nullptr, &script);
    ASSERT_NE(stream, nullptr);
    std::string buffer(c.size, '#');
    EXPECT_EQ(aStream_Read(stream, buffer.data(), c.size), c.expected) << c.what;
    EXPECT_EQ(buffer, c.copied) << c.what;
    std::string after;
    // Drains the stream until the first result that is not aErrNone, normally the script's
    // `after`.
    for (;;) {
      uint8_t byte;
      if (aStream_Read(stream, &byte, 1) != aErrNone) break;
      after.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(after, c.after) << c.what;
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  }
}

TEST_F(Stream, BytesGivenBackByAnUnfinishedReadComeFirstWithoutAskingTheTransport) {
  script_.Add("x");
  script_.Add(aErrNotReady);
  char three[3];
  EXPECT_EQ(aStream_Read(stream_, three, 3), aErrNotReady);
  int getsBefore = script_.gets;
  char one = 0;
  EXPECT_EQ(aStream_Read(stream_, &one, 1), aErrNone);
  EXPECT_EQ(one, 'x');
  // An unchanged get count proves the 'x' came from the push-back buffer and not from the
  // transport.
  EXPECT_EQ(script_.gets, getsBefore);
}

TEST_F(Stream, PushBackKeepsOrderAcrossWrapAndGrowth) {
  // Interleave giving back and taking so the ring wraps, then give back enough to grow it twice.
  std::string expected;
  // Each round gives back 400 bytes and takes 300, leaving 100 more pending each time. That is 300
  // after three rounds and 1500 after the loop below. Bytes come back in the order they were
  // given.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 400; ++i) {
      char c = static_cast<char>('A' + (round * 400 + i) % 26);
      ASSERT_EQ(aStreamBufferChar(stream_, static_cast<uint8_t>(c)), aErrNone);
      expected.push_back(c);
    }
    std::string got = ReadBytes(300);
    EXPECT_EQ(got, expected.substr(0, 300));
    expected.erase(0, 300);
  }
  for (int i = 0; i < 1200; ++i) {
    char c = static_cast<char>('a' + i % 26);
    ASSERT_EQ(aStreamBufferChar(stream_, static_cast<uint8_t>(c)), aErrNone);
    expected.push_back(c);
  }
  script_.Add("tail");
  std::string all(expected.size() + 4, '\0');
  // A single read of 1504 bytes takes all 1500 pushed-back bytes first and then "tail" from the
  // transport.
  ASSERT_EQ(aStream_Read(stream_, all.data(), all.size()), aErrNone);
  EXPECT_EQ(all, expected + "tail");
}

// The terminator is never stored. A partial terminator match becomes data when it breaks, or at
// end of file. With "aab" on input "xaaab", the third 'a' breaks the match "aa", yet the search
// resumes inside it, so the record is "xa". The "cut" cases show bytes beyond size stay unread.
TEST_F(Stream, ReadRecordCases) {
  const std::string kCRLF = "\r\n";
  struct Case {
    const char* what;
    std::vector<Step> steps;
    uint64_t size;
    std::string terminator;
    aErr expected;
    std::string record;
    std::string left;  // bytes a plain read gets afterwards (until the script runs out)
  } cases[] = {
      {"terminated", {uint8_t('a'), uint8_t('b'), uint8_t(';'), uint8_t('c')}, 10, ";", aErrNone, "ab", "c"},
      {"empty record", {uint8_t(';'), uint8_t('c')}, 10, ";", aErrNone, "", "c"},
      {"cut at size, the rest stays",
       {uint8_t('a'), uint8_t('b'), uint8_t('c'), uint8_t(';')},
       2,
       ";",
       aErrNone,
       "ab",
       "c;"},
      {"end of file completes a record", {uint8_t('a'), uint8_t('b'), aErrEOF}, 10, ";", aErrNone, "ab", ""},
      {"end of file with nothing stored", {aErrEOF}, 10, ";", aErrEOF, "", ""},
      {"not ready gives everything back",
       {uint8_t('a'), uint8_t('b'), aErrNotReady, uint8_t('c')},
       10,
       ";",
       aErrNotReady,
       "",
       "abc"},
      {"other errors drop the bytes", {uint8_t('a'), aErrIO, uint8_t('b')}, 10, ";", aErrIO, "", "b"},
      {"two-byte terminator",
       {uint8_t('o'), uint8_t('k'), uint8_t('\r'), uint8_t('\n'), uint8_t('x')},
       10,
       kCRLF,
       aErrNone,
       "ok",
       "x"},
      {"broken partial terminator is data",
       {uint8_t('a'), uint8_t('\r'), uint8_t('b'), uint8_t('\r'), uint8_t('\r'), uint8_t('\n')},
       10,
       kCRLF,
       aErrNone,
       "a\rb\r",
       ""},
      {"partial terminator given back on not ready",
       {uint8_t('a'), uint8_t('\r'), aErrNotReady, uint8_t('\n')},
       10,
       kCRLF,
       aErrNotReady,
       "",
       "a\r\n"},
      {"partial terminator at end of file is data",
       {uint8_t('a'), uint8_t('\r'), aErrEOF},
       10,
       kCRLF,
       aErrNone,
       "a\r",
       ""},
      {"overlapping terminator",
       {uint8_t('x'), uint8_t('a'), uint8_t('a'), uint8_t('a'), uint8_t('b')},
       10,
       "aab",
       aErrNone,
       "xa",
       ""},
      {"cut inside a broken partial match",
       {uint8_t('a'), uint8_t('\r'), uint8_t('b'), uint8_t('c')},
       2,
       kCRLF,
       aErrNone,
       "a\r",
       "bc"},
  };
  for (Case& c : cases) {
    Script script;
    script.steps.assign(c.steps.begin(), c.steps.end());
    aStream* stream = aStream_Create(Script::Get, nullptr, nullptr, nullptr, &script);
    ASSERT_NE(stream, nullptr);
    std::string buffer(c.size, '#');
    // Preset to 99 so every case, errors included, proves the length is always written; the
    // failing cases expect 0.
    uint64_t length = 99;
    EXPECT_EQ(aStream_ReadRecord(stream, buffer.data(), &length, c.size, c.terminator.data(), c.terminator.size()),
              c.expected)
        << c.what;
    EXPECT_EQ(length, c.record.size()) << c.what;
    EXPECT_EQ(buffer.substr(0, length), c.record) << c.what;
    std::string left;
    for (;;) {
      uint8_t byte;
      if (aStream_Read(stream, &byte, 1) != aErrNone) break;
      left.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(left, c.left) << c.what;
    aStream_Destroy(&stream);
  }
}

TEST_F(Stream, ReadRecordRefusesBadArguments) {
  char buffer[8];
  uint64_t length = 0;
  EXPECT_EQ(aStream_ReadRecord(nullptr, buffer, &length, 8, ";", 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(stream_, nullptr, &length, 8, ";", 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(stream_, buffer, nullptr, 8, ";", 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(stream_, buffer, &length, 8, nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(stream_, buffer, &length, 8, ";", 0), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(stream_, buffer, &length, 0, ";", 1), aErrParam);
  aStream* writeOnly = aStream_Create(nullptr, Script::Put, nullptr, nullptr, &script_);
  EXPECT_EQ(aStream_ReadRecord(writeOnly, buffer, &length, 8, ";", 1), aErrMode);
  EXPECT_EQ(aStream_Read(writeOnly, buffer, 1), aErrMode);
  aStream_Destroy(&writeOnly);
  // The fixture stream and the write-only stream share script_; a get count of 0 shows no refused
  // call reached the transport.
  EXPECT_EQ(script_.gets, 0);
}

// Size counts the terminating NUL, so size 4 holds "abc". On aErrNotReady the buffer starts with
// NUL, and a size below 2 is refused with aErrParam.
TEST_F(Stream, CStringsAreTerminatedAndBounded) {
  struct Case {
    const char* what;
    std::string input;
    aErr afterInput;
    uint64_t size;
    const char* terminator;  // null: aStream_ReadCString
    aErr expected;
    std::string text;
  } cases[] = {
      {"NUL-terminated", std::string("hello\0rest", 10), aErrNotReady, 16, nullptr, aErrNone, "hello"},
      {"cut at size - 1", std::string("abcdef\0", 7), aErrNotReady, 4, nullptr, aErrNone, "abc"},
      {"end of file", "tail", aErrEOF, 16, nullptr, aErrNone, "tail"},
      {"not ready", "part", aErrNotReady, 16, nullptr, aErrNotReady, ""},
      {"text terminator", "key=value\r\nnext", aErrNotReady, 32, "\r\n", aErrNone, "key=value"},
      {"size below 2", "abc", aErrNotReady, 1, nullptr, aErrParam, ""},
  };
  for (Case& c : cases) {
    Script script;
    script.Add(c.input);
    script.after = c.afterInput;
    aStream* stream = aStream_Create(Script::Get, nullptr, nullptr, nullptr, &script);
    std::string buffer(c.size, '#');
    aErr err = c.terminator == nullptr ? aStream_ReadCString(stream, buffer.data(), c.size)
                                       : aStream_ReadCStringRecord(stream, buffer.data(), c.size, c.terminator);
    EXPECT_EQ(err, c.expected) << c.what;
    EXPECT_STREQ(buffer.c_str(), c.text.c_str()) << c.what;
    aStream_Destroy(&stream);
  }
}

TEST_F(Stream, WriteUsesPutForOneByteAndWriteForBlocks) {
  EXPECT_EQ(aStream_Write(stream_, "a", 1), aErrNone);
  EXPECT_EQ(script_.puts, 1);
  EXPECT_EQ(script_.writes, 0);
  EXPECT_EQ(aStream_Write(stream_, "bc", 2), aErrNone);
  EXPECT_EQ(script_.puts, 1);
  EXPECT_EQ(script_.writes, 1);
  // A zero-length write succeeds and sends nothing.
  EXPECT_EQ(aStream_Write(stream_, "", 0), aErrNone);
  EXPECT_EQ(script_.written, "abc");

  // Without a write procedure every byte goes through put, stopping at the first failure.
  Script putOnly;
  aStream* stream = aStream_Create(nullptr, Script::Put, nullptr, nullptr, &putOnly);
  EXPECT_EQ(aStream_Write(stream, "xyz", 3), aErrNone);
  EXPECT_EQ(putOnly.puts, 3);
  putOnly.putResult = aErrBusy;
  EXPECT_EQ(aStream_Write(stream, "uvw", 3), aErrBusy);
  // The busy put is the fourth call: the write stops at "u", and "v" and "w" are never offered.
  EXPECT_EQ(putOnly.puts, 4);
  aStream_Destroy(&stream);

  // Without put a single byte still goes out through write.
  Script writeOnly;
  stream = aStream_Create(nullptr, nullptr, Script::Write, nullptr, &writeOnly);
  EXPECT_EQ(aStream_Write(stream, "q", 1), aErrNone);
  EXPECT_EQ(writeOnly.written, "q");
  aStream_Destroy(&stream);

  Script readOnly;
  stream = aStream_Create(Script::Get, nullptr, nullptr, nullptr, &readOnly);
  // A stream with neither put nor write refuses writes with aErrMode.
  EXPECT_EQ(aStream_Write(stream, "q", 1), aErrMode);
  aStream_Destroy(&stream);
  EXPECT_EQ(aStream_Write(stream_, nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_Write(nullptr, "q", 1), aErrParam);
}

TEST_F(Stream, RecordsAndCStringsWriteTextThenTerminator) {
  EXPECT_EQ(aStream_WriteRecord(stream_, "ab", 2, "\r\n", 2), aErrNone);
  EXPECT_EQ(aStream_WriteCString(stream_, "cd"), aErrNone);
  EXPECT_EQ(aStream_WriteCStringRecord(stream_, "ef", ";"), aErrNone);
  // A C string goes out with its NUL. A C-string record sends its text, then the terminator, then
  // the NUL.
  EXPECT_EQ(script_.written, std::string("ab\r\ncd\0ef;\0", 11));
  EXPECT_EQ(aStream_WriteRecord(stream_, "ab", 2, "", 0), aErrParam);
  EXPECT_EQ(aStream_WriteCString(stream_, nullptr), aErrParam);
}

// Flush copies bytes from the transport of `from` into `to`. It ends with aErrNone at end of file
// and returns any other error after copying what came before it.
TEST_F(Stream, FlushCopiesUntilEndOfFileAndStopsOnOtherErrors) {
  Script source;
  source.Add("copy me");
  source.after = aErrEOF;
  Script sink;
  aStream* from = aStream_Create(Script::Get, nullptr, nullptr, nullptr, &source);
  aStream* to = aStream_Create(nullptr, Script::Put, nullptr, nullptr, &sink);
  // A byte given back to the source is not part of the copy.
  ASSERT_EQ(aStreamBufferChar(from, '!'), aErrNone);
  EXPECT_EQ(aStream_Flush(from, to), aErrNone);
  EXPECT_EQ(sink.written, "copy me");

  source.Add("ab");
  source.Add(aErrNotReady);
  // The "ab" before aErrNotReady is still copied, and the error is returned.
  EXPECT_EQ(aStream_Flush(from, to), aErrNotReady);
  EXPECT_EQ(sink.written, "copy meab");
  // Reversed, the source has no get, so the flush is refused with aErrMode.
  EXPECT_EQ(aStream_Flush(to, from), aErrMode);
  EXPECT_EQ(aStream_Flush(from, nullptr), aErrParam);
  aStream_Destroy(&from);
  aStream_Destroy(&to);
}

// Destroy returns the delete procedure's own result yet nulls the pointer in every case.
// Destroying again through the nulled pointer, or with a null address, gives aErrParam and does
// not call delete.
TEST_F(Stream, DestroyRunsDeleteOnceAndAlwaysNullsThePointer) {
  script_.deleteResult = aErrCancel;
  aStream* stream = stream_;
  stream_ = nullptr;
  EXPECT_EQ(aStream_Destroy(&stream), aErrCancel);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(script_.deletes, 1);
  EXPECT_EQ(aStream_Destroy(&stream), aErrParam);
  EXPECT_EQ(aStream_Destroy(nullptr), aErrParam);

  // A record that is not a stream is refused, and the pointer is nulled all the same.
  uint64_t notAStream[16] = {};
  aStream* bogus = reinterpret_cast<aStream*>(notAStream);
  EXPECT_FALSE(aStream_IsValid(bogus));
  EXPECT_EQ(aStream_Destroy(&bogus), aErrParam);
  EXPECT_EQ(bogus, nullptr);
  // Still one call, so the bogus record never reached the delete procedure.
  EXPECT_EQ(script_.deletes, 1);
}

// The reference is returned only when the caller names this stream's own delete procedure; null or
// any other function gets nullptr.
TEST_F(Stream, ReferenceIsHandedOutOnlyToItsOwnTransport) {
  EXPECT_EQ(aStream_GetReference(stream_, Script::Delete), &script_);
  EXPECT_EQ(aStream_GetReference(stream_, nullptr), nullptr);
  auto other = [](void*) { return aErrNone; };
  EXPECT_EQ(aStream_GetReference(stream_, other), nullptr);
  EXPECT_EQ(aStream_GetReference(nullptr, Script::Delete), nullptr);
}

}  // namespace
