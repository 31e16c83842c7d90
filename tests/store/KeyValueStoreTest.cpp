/*
 * Exercises KeyValueStore against real files in a temporary directory: how a file's lines become
 * entries, how the typed getters and Add change the entries and the dirty flag, and what Save
 * writes. Load merges a file into the entries already held. Add marks the store dirty only when a
 * value changes. Save writes every entry in byte order of the keys. Tests that need a file-size
 * limit or another user do their work through RunInChild and pack their checks into the number it
 * returns. IsStamp and Lines help read the saved text back.
 */
#include "store/KeyValueStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "tests/store/StoreTestSupport.h"
#include "tests/support/TempDir.h"

using testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

using Entries = std::map<std::string, std::string>;

// A C library time stamp such as "Sat Dec 12 09:05:01 2026": letters, digits, a space-padded day.
bool IsStamp(const std::string& text) {
  // Each pattern character is a class. A is an upper-case letter, a is a lower-case letter and 9
  // is a digit. _ is a space or 1 to 3 for the tens of the day. Any other character must match
  // itself. sizeof pattern - 1 drops the terminating NUL, giving the 24 characters also checked
  // through GetString below.
  const char pattern[] = "Aaa Aaa _9 99:99:99 9999";
  if (text.size() != sizeof pattern - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast keeps bytes above 0x7F from reaching isupper and its siblings as negative values,
    // which they do not accept.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (pattern[i]) {
      case 'A':
        if (!isupper(c)) return false;
        break;
      case 'a':
        if (!islower(c)) return false;
        break;
      case '9':
        if (!isdigit(c)) return false;
        break;
      case '_':
        if (c != ' ' && (c < '1' || c > '3')) return false;
        break;
      default:
        if (c != static_cast<unsigned char>(pattern[i])) return false;
    }
  }
  return true;
}

// Splits on '\n' and drops the newlines. Characters after the last newline are not returned, so
// the check below fails the test when the text does not end with one. Empty text gives no lines
// and passes.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a newline";
  return lines;
}

TEST(KeyValueStoreLoad, CreatesAMissingFileWithItsTwoTimeStamps) {
  TempDir dir;
  std::string path = dir / ".settings";
  KeyValueStore store(path.c_str());
  // Writing the new file counts as the save, so the store starts clean.
  EXPECT_FALSE(store.IsDirty());
  EXPECT_EQ(store.Path(), path);
  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 can only match at the start, so a result of 0 means the line begins with
  // the key. 13 is the length of both "CREATED_TIME=" and "UPDATED_TIME=".
  EXPECT_EQ(lines[0].rfind("CREATED_TIME=", 0), 0u);
  EXPECT_TRUE(IsStamp(lines[0].substr(13))) << lines[0];
  EXPECT_EQ(lines[1].rfind("UPDATED_TIME=", 0), 0u);
  EXPECT_TRUE(IsStamp(lines[1].substr(13))) << lines[1];
  EXPECT_EQ(store.GetString("CREATED_TIME").size(), 24u);
}

TEST(KeyValueStoreLoad, AMissingDirectoryKeepsTheEntriesForALaterSave) {
  TempDir dir;
  std::string path = dir / "device/.settings";
  storetest::LogCapture log(DEBUG_Attributes);
  KeyValueStore store(path.c_str());
  // The (2) is the errno for a missing path. Both the read and the write fail, yet the store keeps
  // its time stamps and stays dirty, so creating the directory and calling Save writes them out.
  EXPECT_THAT(log.Text(), HasSubstr("Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n"));
  EXPECT_THAT(log.Text(), HasSubstr("Attibutes: Error - cannot open attributes file for writting: '" + path + "'"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(store.IsDirty());
  EXPECT_NE(store["CREATED_TIME"], nullptr);
  EXPECT_NE(store["UPDATED_TIME"], nullptr);

  std::filesystem::create_directory(dir / "device");
  EXPECT_EQ(store.Save(), aErrNone);
  EXPECT_FALSE(store.IsDirty());
  EXPECT_EQ(Lines(ReadFile(path)).size(), 2u);
}

TEST(KeyValueStoreLoad, ParsesLinesAsTheFormatSays) {
  // The cases show the rules. Key and value are trimmed of spaces, tabs and a trailing CR, and
  // only the first = splits. # starts a comment. One-character lines are skipped, but a longer
  // line with no = becomes a key with an empty value. A later line replaces an earlier key, and a
  // NUL ends a line's text. In the long line, the first 2047 characters ("L=" and 2045 x's) form
  // one entry, and the remaining "tail" is parsed as a line of its own.
  struct Case {
    const char* name;
    std::string text;
    Entries entries;
  } cases[] = {
      {"spaces around key and value", "  KEY \t=  a value  with spaces \r\n", {{"KEY", "a value  with spaces"}}},
      {"equals inside the value", "URL=http://h/?a=b=c\n", {{"URL", "http://h/?a=b=c"}}},
      {"comment", "#KEY=value\nA=1\n", {{"A", "1"}}},
      {"one-character key and empty value", "K=\n", {{"K", ""}}},
      {"too short", "K\n=\nA=1\n", {{"A", "1"}}},
      {"no equals", "word\n", {{"word", ""}}},
      {"empty key", "=value\n", {{"", "value"}}},
      {"only spaces and equals", "  =  \n", {{"", ""}}},
      {"later line wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"last line without newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"text after a NUL is cut", std::string("A=1\0junk\nB=2\n", 13), {{"A", "1"}, {"B", "2"}}},
      {"long line read in pieces",
       "L=" + std::string(2045, 'x') + "tail\n",
       {{"L", std::string(2045, 'x')}, {"tail", ""}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir / "attributes";
    WriteFile(path, c.text);
    KeyValueStore store(path.c_str());
    EXPECT_EQ(store.Entries(), c.entries) << c.name;
    // Loading an existing file leaves the store clean, whatever the file held.
    EXPECT_FALSE(store.IsDirty()) << c.name;
  }
}

TEST(KeyValueStoreLoad, KeepsEntriesTheFileDoesNotMention) {
  TempDir dir;
  std::string path = dir / "a";
  WriteFile(path, "B=file\n");
  KeyValueStore store;
  store.Add("A", "memory");
  store.Add("B", "memory");
  // A, absent from the file, keeps its value, B is overwritten, and no time stamps are added for a
  // file that exists.
  store.Load(path.c_str());
  EXPECT_EQ(store.Entries(), (Entries{{"A", "memory"}, {"B", "file"}}));
}

TEST(KeyValueStoreGet, TypedGettersInsertAbsentKeysWithoutMakingTheStoreDirty) {
  TempDir dir;
  std::string path = dir / "a";
  WriteFile(path, "LATEST_DOWNLOAD=1234.bird\nHEX=0x000000FF\nBARE=ff\nFLAG=2\nOFF=0\nPI=3.25\nEMPTY=\nTEXT=abc\n");
  KeyValueStore store(path.c_str());
  EXPECT_EQ(store.GetInt("LATEST_DOWNLOAD", 0), 1234);
  // Non-numeric text gives 0, not the default; only an empty value falls back to the default.
  EXPECT_EQ(store.GetInt("TEXT", 7), 0);
  EXPECT_EQ(store.GetInt("EMPTY", 7), 7);
  EXPECT_EQ(store.GetHex("HEX", 0), 255u);
  // GetHex accepts the digits with or without the 0x prefix.
  EXPECT_EQ(store.GetHex("BARE", 0), 255u);
  // A nonzero number reads as true.
  EXPECT_TRUE(store.GetBOOL("FLAG", false));
  EXPECT_FALSE(store.GetBOOL("OFF", true));
  EXPECT_DOUBLE_EQ(store.GetDouble("PI", 0), 3.25);
  EXPECT_EQ(store.GetString("TEXT", "d"), "abc");
  EXPECT_EQ(store.GetString("EMPTY", "d"), "");

  // Reading absent keys: the numeric getters insert them, GetString and [] do not.
  EXPECT_EQ(store.GetString("NONE_S", "d"), "d");
  EXPECT_EQ(store.GetString("NONE_S"), "");
  EXPECT_EQ(store["NONE_S"], nullptr);
  EXPECT_EQ(store.GetInt("NONE_I", 42), 42);
  EXPECT_EQ(store.GetHex("NONE_H", 0x10), 0x10u);
  EXPECT_TRUE(store.GetBOOL("NONE_B", true));
  EXPECT_DOUBLE_EQ(store.GetDouble("NONE_D", 1.5), 1.5);
  EXPECT_FALSE(store.IsDirty());
  // The inserted value is the empty string, not the default the getter returned.
  ASSERT_NE(store["NONE_I"], nullptr);
  EXPECT_STREQ(store["NONE_I"], "");

  // Save writes the file although the store is clean, so the inserted keys reach it with empty
  // values. The leading \n in each pattern makes it match a whole line.
  EXPECT_EQ(store.Save(), aErrNone);
  std::string saved = ReadFile(path);
  for (const char* line : {"\nNONE_B=\n", "\nNONE_D=\n", "\nNONE_H=\n", "\nNONE_I=\n"}) {
    EXPECT_THAT(saved, HasSubstr(line));
  }
  EXPECT_THAT(saved, testing::Not(HasSubstr("NONE_S")));
  EXPECT_THAT(saved, testing::Not(HasSubstr("UPDATED_TIME")));  // nothing changed
}

TEST(KeyValueStoreAdd, DirtyOnlyWhenAValueChanges) {
  TempDir dir;
  const std::string path = dir / "s";
  KeyValueStore store;
  // The steps share one store and run in order, so "same number" compares against the 5 from the
  // step before. "empty text for an absent key" still inserts E, as the value check shows, without
  // dirtying the store.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool dirty;
    const char* key;
    const char* value;
  } steps[] = {
      {"new number", [&] { store.Add("N", 5); }, true, "N", "5"},
      {"same number", [&] { store.Add("N", 5); }, false, "N", "5"},
      {"same number as text", [&] { store.Add("N", "5"); }, false, "N", "5"},
      {"empty text for an absent key", [&] { store.Add("E", ""); }, false, "E", ""},
      {"double", [&] { store.Add("D", 2.5); }, true, "D", "2.500000"},
      {"hex", [&] { store.AddHex("H", 255); }, true, "H", "0x000000FF"},
      {"string", [&] { store.Add("S", std::string("x y")); }, true, "S", "x y"},
      {"null text is empty", [&] { store.Add("S", static_cast<const char*>(nullptr)); }, true, "S", ""},
  };
  for (Step& step : steps) {
    // Saving to an explicit path before each step clears the dirty flag, so each step's flag comes
    // from its own change alone.
    ASSERT_EQ(store.Save(path.c_str()), aErrNone);  // starts each step clean
    ASSERT_FALSE(store.IsDirty());
    step.change();
    EXPECT_EQ(store.IsDirty(), step.dirty) << step.what;
    EXPECT_STREQ(store[step.key], step.value) << step.what;
  }

  KeyValueStore other;
  // Merging an empty store changes nothing and leaves the store clean. Merging store copies its
  // entries and dirties it. Clear empties the store and dirties it even straight after a Save.
  other.Add(KeyValueStore());
  EXPECT_FALSE(other.IsDirty());
  other.Add(store);
  EXPECT_TRUE(other.IsDirty());
  EXPECT_EQ(other.GetString("H"), "0x000000FF");
  ASSERT_EQ(other.Save(path.c_str()), aErrNone);
  other.Clear();
  EXPECT_TRUE(other.IsDirty());
  EXPECT_TRUE(other.Entries().empty());
}

TEST(KeyValueStoreSave, WritesKeysInByteOrderWithTheUpdateTime) {
  TempDir dir;
  std::string path = dir / ".settings";
  KeyValueStore store(path.c_str());
  std::string created = store.GetString("CREATED_TIME");
  store.Add("LATEST_TRANSFER", "1300.bird");
  store.Add("LATEST_DOWNLOAD", "1234.bird");
  store.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp());
  store.Add("LAST_DOWNLOAD_DATE", KeyValueStore::TimeStamp());
  store.Add("lower", "after upper case");
  store.Add("NOTE", "line one\r\nline two\nthree\r");
  EXPECT_EQ(store.Save(), aErrNone);
  std::vector<std::string> lines = Lines(ReadFile(path));
  std::vector<std::string> keys;
  for (const std::string& line : lines) keys.push_back(line.substr(0, line.find('=')));
  // Keys sort by byte value: LAST_ comes before LATEST_ because S (0x53) is below T (0x54), and
  // lower comes after UPDATED_TIME because every upper-case letter is below every lower-case one.
  EXPECT_EQ(keys, (std::vector<std::string>{"CREATED_TIME", "LAST_DOWNLOAD_DATE", "LAST_TRANSFER_DATE",
                                            "LATEST_DOWNLOAD", "LATEST_TRANSFER", "NOTE", "UPDATED_TIME", "lower"}));
  // CREATED_TIME keeps the value the constructor wrote when it created the file.
  EXPECT_EQ(lines[0], "CREATED_TIME=" + created);
  // A line break inside a value would split it into a second entry; it is saved as spaces.
  EXPECT_EQ(lines[5], "NOTE=line one  line two three ");
  KeyValueStore reloaded(path.c_str());
  // Reloading trims the trailing space that the final \r became. The 8 entries are the six added
  // plus CREATED_TIME and UPDATED_TIME.
  EXPECT_EQ(reloaded.GetString("NOTE"), "line one  line two three");
  EXPECT_EQ(reloaded.Entries().size(), 8u);
}

TEST(KeyValueStoreSave, WithoutAnyPathItUsesTheWorkingDirectory) {
  TempDir dir;
  std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  storetest::LogCapture log(DEBUG_Attributes);
  KeyValueStore store;
  store.Add("A", 1);
  EXPECT_EQ(store.Save(), aErrNone);
  // With no path, Save falls back to .settings in the working directory, hence the move into the
  // temporary directory. Save's result is only checked with EXPECT, so this restore runs even when
  // the save fails.
  std::filesystem::current_path(previous);
  EXPECT_THAT(log.Text(), HasSubstr("Attibutes: no filename given for attributes, using default:[.settings]\n"));
  EXPECT_THAT(ReadFile(dir / ".settings"), HasSubstr("A=1\n"));
}

// A file-size limit makes the write fail part-way. The old file must survive whole, the store
// must report the failure and stay dirty, and no temporary file may be left behind.
TEST(KeyValueStoreSave, AFailedWriteKeepsTheOldFile) {
  TempDir dir;
  std::string path = dir / ".settings";
  // The old file is 307 bytes (4 for the A line, 303 for the B line), already past the 200-byte
  // limit. The limit only stops writes beyond 200 bytes, so the file can still be read, but new
  // content with 1000 c's cannot be written.
  const std::string old = "A=1\nB=" + std::string(300, 'b') + "\n";
  WriteFile(path, old);
  int result = storetest::RunInChild([&] {
    // Ignoring SIGXFSZ turns the over-limit write into a failing call instead of a signal that
    // ends the child.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {200, 200};
    // 100 marks a limit that could not be set, apart from any mix of the check bits.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    KeyValueStore store(path.c_str());
    store.Add("C", std::string(1000, 'c'));
    aErr err = store.Save();
    // Bit 1 means the write error is reported, bit 2 that the store is still dirty, and bit 4 that
    // loaded entries survive. 7 means all three held.
    return (err == aErrWrite ? 1 : 0) | (store.IsDirty() ? 2 : 0) | (store.GetString("A") == "1" ? 4 : 0);
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(ReadFile(path), old);
  size_t entries = 0;
  // Only .settings may remain, so a temporary file left by the failed save would show up as a
  // second entry.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), ".settings");
  }
  EXPECT_EQ(entries, 1u);
}

// A file that exists but cannot be read is someone's data: loading must not write a fresh file
// over it. The file is write-only for an unprivileged user, who could replace it.
TEST(KeyValueStoreLoad, AnUnreadableFileIsNotReplaced) {
  struct passwd* nobody = getpwnam("nobody");
  // Root is needed for chown and to take on the identity of nobody.
  if (nobody == nullptr || geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  TempDir dir;
  std::string device = dir / "device";
  std::filesystem::create_directory(device);
  std::string path = device + "/.settings";
  WriteFile(path, "LATEST_DOWNLOAD=1234.bird\n");
  // Mode 0755 lets nobody pass through the temporary directory. Nobody owns device and so could
  // create or replace files in it, while mode 0200 on .settings lets nobody write the file but not
  // read it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(device.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);
  int result = storetest::RunInChild([&] {
    // The group is dropped first because after setuid the process no longer has the right to
    // change its group.
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return 100;
    // 101 guards that the file really is unreadable to nobody; otherwise the test would show
    // nothing.
    if (access(path.c_str(), R_OK) == 0) return 101;
    KeyValueStore store(path.c_str());
    // The store must hold nothing, not even fresh time stamps, and the parent then checks that the
    // file's bytes are unchanged.
    return store.Entries().empty() ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFile(path), "LATEST_DOWNLOAD=1234.bird\n");
}

}  // namespace
