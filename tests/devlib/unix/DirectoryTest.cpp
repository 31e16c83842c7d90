// Directory functions over real directories in a temporary directory.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "devlib/common/aDirectory.h"
#include "tests/devlib/unix/ChildProcess.h"
#include "tests/support/TempDir.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Wraps aDirectory_Exists so that the checks below can pass std::string paths, including the
// results of dir_ / "name".
bool IsDir(const std::string& path) {
  return aDirectory_Exists(path.c_str());
}

// Creates one directory level with mode 0755 without going through aDirectory_Ensure, so setup
// does not depend on the code under test; a failing mkdir is reported with the path and the errno
// text.
void MakeDir(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << strerror(errno);
}

// Each test gets its own fresh temporary directory in dir_, and dir_ / "name" gives the path of a
// name inside it.
class Directory : public ::testing::Test {
 protected:
  TempDir dir_;
};

// A directory, a regular file, a missing path and a null path are checked, and only the directory
// counts.
TEST_F(Directory, Exists) {
  WriteFile(dir_ / "file", "x");
  EXPECT_TRUE(IsDir(dir_.path()));
  EXPECT_FALSE(IsDir(dir_ / "file"));
  EXPECT_FALSE(IsDir(dir_ / "missing"));
  EXPECT_FALSE(aDirectory_Exists(nullptr));
}

// Only "a" exists beforehand, so Ensure has to create both "b" and "c", and a second call on a
// path that is already complete must still return aErrNone.
TEST_F(Directory, EnsureCreatesEveryMissingParent) {
  MakeDir(dir_ / "a");
  const std::string nested = dir_ / "a/b/c";
  EXPECT_EQ(aDirectory_Ensure(nested.c_str(), 0750), aErrNone);
  EXPECT_TRUE(IsDir(dir_ / "a/b"));
  EXPECT_TRUE(IsDir(nested));
  EXPECT_EQ(aDirectory_Ensure(nested.c_str(), 0750), aErrNone) << "already there";

  // Odd but valid spellings: doubled and trailing separators.
  const std::string odd = dir_ / "x//y/z/";
  EXPECT_EQ(aDirectory_Ensure(odd.c_str(), 0755), aErrNone);
  EXPECT_TRUE(IsDir(dir_ / "x/y/z"));

  // The umask is fixed at 022 so that the modes checked below are known: 0750 & ~022 stays 0750,
  // while a default such as 0755 would stay 0755, so the check can tell the requested mode from a
  // default.
  const mode_t previous = umask(022);
  EXPECT_EQ(aDirectory_Ensure((dir_ / "m/n").c_str(), 0750), aErrNone);
  // The previous umask is restored before any assertion can end the test, so later tests see the
  // process's own mask.
  umask(previous);
  struct stat info;
  ASSERT_EQ(stat((dir_ / "m").c_str(), &info), 0);
  // Masking with 0777 keeps only the permission bits and drops the file-type bits that stat also
  // puts in st_mode.
  EXPECT_EQ(info.st_mode & 0777, 0750u) << "parents get the mode too";
  ASSERT_EQ(stat((dir_ / "m/n").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);

  // Both a null path and an empty path are parameter errors.
  EXPECT_EQ(aDirectory_Ensure(nullptr, 0755), aErrParam);
  EXPECT_EQ(aDirectory_Ensure("", 0755), aErrParam);
}

// The plain file itself and paths one or two levels through it all give aErrPermission, and the
// file's content must be left as it was.
TEST_F(Directory, EnsureOverAPlainFileFails) {
  const std::string file = dir_ / "plain";
  WriteFile(file, "content");
  EXPECT_EQ(aDirectory_Ensure(file.c_str(), 0755), aErrPermission);
  EXPECT_EQ(aDirectory_Ensure((file + "/sub").c_str(), 0755), aErrPermission);
  EXPECT_EQ(aDirectory_Ensure((file + "/sub/deeper").c_str(), 0755), aErrPermission);
  EXPECT_EQ(ReadFile(file), "content");
}

TEST_F(Directory, EnsureWhereCreatingIsNotAllowedFails) {
  // The child runs under kUidNobody and tries to create p/q inside the temporary directory; the
  // call must fail with aErrPermission and must not leave even the first level "p" behind.
  devlibtest::OpenToAll(dir_.path());
  const std::string target = dir_ / "p/q";
  // The child's status is the lambda's int, so the aErr is cast to int on the way out and compared
  // as an aErr afterwards.
  devlibtest::ChildResult r = devlibtest::RunInChild(
      [&] { return static_cast<int>(aDirectory_Ensure(target.c_str(), 0755)); }, devlibtest::kUidNobody);
  EXPECT_EQ(r.status, aErrPermission);
  EXPECT_FALSE(IsDir(dir_ / "p"));
}

// Holds what Collect keeps for each listed entry, copied from aDirectoryListData.
struct Listed {
  uint32_t size;
  uint32_t isDirectory;
};

// List callback: reference is the map passed to aDirectory_List, entries are keyed by the full
// path given to the callback, and returning true asks for the next entry.
bool Collect(const aDirectoryListData* entry, void* reference) {
  (*static_cast<std::map<std::string, Listed>*>(reference))[entry->path] = {entry->size, entry->isDirectory};
  return true;
}

// The directory is listed once without and once with a trailing slash, and both must give the same
// keys; so "dir/" + "five" must come out as dir_ / "five" and not with a doubled separator.
TEST_F(Directory, ListGivesEveryEntryWithPathSizeAndKind) {
  WriteFile(dir_ / "five", "12345");
  MakeDir(dir_ / "sub");
  WriteFile(dir_ / "sub/hidden", "not listed: one level only");
  for (const std::string& listed : {dir_.path(), dir_.path() + "/"}) {
    std::map<std::string, Listed> entries;
    EXPECT_EQ(aDirectory_List(listed.c_str(), Collect, &entries), aErrNone);
    // Four entries are expected: ".", "..", "five" and "sub". "sub/hidden" is not among them
    // because the listing goes one level deep only.
    ASSERT_EQ(entries.size(), 4u) << listed;
    EXPECT_EQ(entries.count(dir_ / "."), 1u);
    EXPECT_EQ(entries.count(dir_ / ".."), 1u);
    EXPECT_EQ(entries[dir_ / "five"].size, 5u);
    EXPECT_EQ(entries[dir_ / "five"].isDirectory, 0u);
    EXPECT_EQ(entries[dir_ / "sub"].isDirectory, 1u);
    EXPECT_EQ(entries[dir_ / "."].isDirectory, 1u);
  }
}

// The callback returns false on its first call, so the count must stay at 1 even though there are
// three files plus "." and "..", and stopping early still returns aErrNone.
TEST_F(Directory, ListStopsWhenTheCallbackSaysSo) {
  for (const char* name : {"a", "b", "c"}) WriteFile(dir_ / name, "");
  int calls = 0;
  auto once = [](const aDirectoryListData*, void* reference) {
    ++*static_cast<int*>(reference);
    return false;
  };
  EXPECT_EQ(aDirectory_List(dir_.path().c_str(), once, &calls), aErrNone);
  EXPECT_EQ(calls, 1);
}

// A missing path and a regular file both give aErrNotFound, and a null path or a null callback
// gives aErrParam; the map stays empty, so no case reached the callback.
TEST_F(Directory, ListErrors) {
  std::map<std::string, Listed> entries;
  EXPECT_EQ(aDirectory_List((dir_ / "missing").c_str(), Collect, &entries), aErrNotFound);
  WriteFile(dir_ / "file", "");
  EXPECT_EQ(aDirectory_List((dir_ / "file").c_str(), Collect, &entries), aErrNotFound);
  EXPECT_EQ(aDirectory_List(nullptr, Collect, &entries), aErrParam);
  EXPECT_EQ(aDirectory_List(dir_.path().c_str(), nullptr, &entries), aErrParam);
  EXPECT_TRUE(entries.empty());
}

// Each step appends 101 bytes until the length is at least 1900, so deep ends between 1900 and
// 2000 bytes. "/short" adds 6 bytes, at most 2006, which fits in 2048; "/" plus 200 L's adds 201,
// at least 2101, which does not fit, so that entry is skipped and the call still succeeds.
TEST_F(Directory, ListSkipsEntriesWhosePathDoesNotFit) {
  // A directory whose own path takes most of the 2048-byte join buffer.
  std::string deep = dir_.path();
  while (deep.size() < 1900) deep += "/" + std::string(100, 'd');
  ASSERT_EQ(aDirectory_Ensure(deep.c_str(), 0755), aErrNone);
  const std::string longName(200, 'L');
  WriteFile(deep + "/short", "");
  WriteFile(deep + "/" + longName, "");
  std::map<std::string, Listed> entries;
  EXPECT_EQ(aDirectory_List(deep.c_str(), Collect, &entries), aErrNone);
  EXPECT_EQ(entries.count(deep + "/short"), 1u);
  EXPECT_EQ(entries.count(deep + "/" + longName), 0u);
  // Every path that was handed to the callback must be shorter than the 2048-byte buffer.
  for (const auto& [path, listed] : entries) EXPECT_LT(path.size(), 2048u);
}

// Only an empty directory is removed. A directory with a file in it, and a missing path, both give
// aErrUnknown (not aErrNotFound) and leave things as they were.
TEST_F(Directory, DeleteRemovesOnlyEmptyDirectories) {
  MakeDir(dir_ / "empty");
  MakeDir(dir_ / "full");
  WriteFile(dir_ / "full/f", "");
  EXPECT_EQ(aDirectory_Delete((dir_ / "empty").c_str()), aErrNone);
  EXPECT_FALSE(IsDir(dir_ / "empty"));
  EXPECT_EQ(aDirectory_Delete((dir_ / "full").c_str()), aErrUnknown);
  EXPECT_TRUE(IsDir(dir_ / "full"));
  EXPECT_EQ(aDirectory_Delete((dir_ / "missing").c_str()), aErrUnknown);
}

// The tree has three levels of directories, files at several depths, a link to a directory outside
// the tree and a dangling link. Deleting must remove all of them without following the link, and a
// second call on the now-missing tree gives aErrNotFound.
TEST_F(Directory, DeleteTreeRemovesEverythingBelowButNotThroughLinks) {
  const std::string tree = dir_ / "tree";
  ASSERT_EQ(aDirectory_Ensure((tree + "/a/b/c").c_str(), 0755), aErrNone);
  WriteFile(tree + "/top", "1");
  WriteFile(tree + "/a/mid", "2");
  WriteFile(tree + "/a/b/c/deep", "3");
  // A link to a directory outside: the link goes, what it points to stays.
  MakeDir(dir_ / "outside");
  WriteFile(dir_ / "outside/precious", "keep");
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (tree + "/a/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (tree + "/dangling").c_str()), 0);

  EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNone);
  EXPECT_FALSE(IsDir(tree));
  EXPECT_EQ(ReadFile(dir_ / "outside/precious"), "keep");
  EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNotFound);
}

// With "locked" set to 0555, the child under kUidNobody can enter it but cannot unlink "stuck".
// DeleteTree then prints the failing file on stdout and the strerror text on stderr, returns
// aErrUnknown and leaves the file's content intact.
TEST_F(Directory, DeleteTreeReportsAFileItCannotUnlink) {
  devlibtest::OpenToAll(dir_.path());
  const std::string tree = dir_ / "tree";
  ASSERT_EQ(aDirectory_Ensure((tree + "/locked").c_str(), 0755), aErrNone);
  WriteFile(tree + "/locked/stuck", "x");
  devlibtest::OpenToAll(tree);
  // The chmod comes after the file is written and the tree is opened up, so that setup can still
  // create "stuck" inside "locked".
  ASSERT_EQ(chmod((tree + "/locked").c_str(), 0555), 0);
  devlibtest::ChildResult r = devlibtest::RunInChild(
      [&] { return static_cast<int>(aDirectory_DeleteTree(tree.c_str())); }, devlibtest::kUidNobody);
  EXPECT_EQ(r.status, aErrUnknown) << "the tree itself could not be removed";
  EXPECT_EQ(r.out, "---error unlink-ing file [" + tree + "/locked/stuck]\n");
  EXPECT_EQ(r.err, "aDirectory_DeleteTree: " + std::string(strerror(EACCES)) + "\n");
  EXPECT_EQ(ReadFile(tree + "/locked/stuck"), "x");
}

// A null buffer, a zero size and a 2-byte buffer all give aErrParam here, where ExecutableFilePath
// and GetHomeDirectory report a short buffer as aErrOverrun.
TEST(DirectoryPaths, WorkingDirectory) {
  char buffer[4096];
  EXPECT_EQ(aDirectory_CWD(buffer, sizeof buffer), aErrNone);
  EXPECT_EQ(std::filesystem::path(buffer), std::filesystem::current_path());
  char small[2];
  EXPECT_EQ(aDirectory_CWD(small, sizeof small), aErrParam);
  EXPECT_EQ(aDirectory_CWD(nullptr, 100), aErrParam);
  EXPECT_EQ(aDirectory_CWD(buffer, 0), aErrParam);
}

TEST(DirectoryPaths, ExecutablePath) {
  // canonical resolves links and relative parts, so the expected path can be compared byte for
  // byte with the one returned.
  const std::string expected = std::filesystem::canonical(UPDATER_BIN_DIR "/devlib_unix_test").string();
  char buffer[4096];
  EXPECT_EQ(aDirectory_ExecutableFilePath(buffer, sizeof buffer), aErrNone);
  EXPECT_EQ(std::string(buffer), expected);
  // One byte short of the terminator: cut, terminated and reported.
  std::string cut(expected.size() + 8, 'X');
  EXPECT_EQ(aDirectory_ExecutableFilePath(cut.data(), expected.size()), aErrOverrun);
  // c_str stops at the first NUL, so this check also proves that the cut result was terminated.
  EXPECT_EQ(std::string(cut.c_str()), expected.substr(0, expected.size() - 1));
  EXPECT_EQ(aDirectory_ExecutableFilePath(cut.data(), expected.size() + 1), aErrNone);
  EXPECT_EQ(std::string(cut.c_str()), expected);
  EXPECT_EQ(aDirectory_ExecutableFilePath(nullptr, 10), aErrParam);
}

// The home directory as a child sees it: its user id, its HOME (null: unset) and the buffer size.
struct HomeCase {
  // Names the instance; it is used by the name generator in the instantiation.
  const char* name;
  // The -1 cases expect the entry of the parent's own user, getpwuid(getuid()).
  int uid;
  const char* home;
  size_t size;
  aErr result;
  std::string text;  // "<passwd>" stands for the user's password-database entry
};

class HomeDirectory : public ::testing::TestWithParam<HomeCase> {};

TEST_P(HomeDirectory, FromThePasswordDatabaseThenHOME) {
  const HomeCase& c = GetParam();
  // The cases that need a uid without a password entry are skipped on machines where that uid does
  // have one.
  if (c.uid == devlibtest::kUidWithoutEntry && getpwuid(c.uid) != nullptr) GTEST_SKIP() << "uid has an entry here";
  std::string expected = c.text;
  if (expected == "<passwd>") {
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    expected = entry->pw_dir;
  }
  // The expected text is cut to size - 1 characters, the room left beside the terminator:
  // "/custom/home" is 12 characters, so size 13 fits exactly, size 12 gives "/custom/hom", and
  // size 1 gives "".
  expected = expected.substr(0, c.size == 0 ? 0 : c.size - 1);
  devlibtest::ChildResult r = devlibtest::RunInChild(
      [&] {
        if (c.home != nullptr) {
          setenv("HOME", c.home, 1);
        } else {
          unsetenv("HOME");
        }
        // The 8 extra 'X' bytes after size let the child see whether anything was written at index
        // size or beyond.
        std::string buffer(c.size + 8, 'X');
        aErr result = aDirectory_GetHomeDirectory(buffer.data(), c.size);
        // A write past size makes the child return 100 in place of the aErr, so the status check
        // fails.
        if (buffer[c.size] != 'X') return 100;  // written past size
        // What is printed becomes r.out. Because it stops at the first NUL, the "" cases also show
        // that the buffer was terminated at index 0.
        printf("%s", buffer.c_str());
        return static_cast<int>(result);
      },
      c.uid);
  EXPECT_EQ(r.status, c.result);
  EXPECT_EQ(r.out, expected);
}

// The cases cover the password entry winning over HOME, cut output, an exact fit, HOME alone,
// neither source, an empty HOME, and a one-byte buffer, which gives aErrOverrun here where
// ReadLine gives aErrParam.
INSTANTIATE_TEST_SUITE_P(
    Cases, HomeDirectory,
    ::testing::Values(
        // The password database entry wins over HOME.
        HomeCase{"EntryWins", -1, "/elsewhere", 4096, aErrNone, "<passwd>"},
        HomeCase{"EntryWithoutHome", -1, nullptr, 4096, aErrNone, "<passwd>"},
        HomeCase{"EntryCut", -1, nullptr, 4, aErrOverrun, "<passwd>"},
        HomeCase{"HomeWithoutEntry", devlibtest::kUidWithoutEntry, "/custom/home", 4096, aErrNone, "/custom/home"},
        HomeCase{"HomeExactFit", devlibtest::kUidWithoutEntry, "/custom/home", 13, aErrNone, "/custom/home"},
        HomeCase{"HomeCut", devlibtest::kUidWithoutEntry, "/custom/home", 12, aErrOverrun, "/custom/hom"},
        HomeCase{"Neither", devlibtest::kUidWithoutEntry, nullptr, 4096, aErrNotFound, ""},
        HomeCase{"EmptyHome", devlibtest::kUidWithoutEntry, "", 4096, aErrNotFound, ""},
        HomeCase{"OneByte", devlibtest::kUidWithoutEntry, "/custom/home", 1, aErrOverrun, ""}),
    [](const ::testing::TestParamInfo<HomeCase>& info) { return std::string(info.param.name); });

// A null buffer or a zero size is a parameter error, and the unchanged buffer shows that size 0
// writes nothing, not even a terminator.
TEST(HomeDirectoryArguments, MissingBufferOrSize) {
  char buffer[8] = "XXXXXXX";
  EXPECT_EQ(aDirectory_GetHomeDirectory(nullptr, 100), aErrParam);
  EXPECT_EQ(aDirectory_GetHomeDirectory(buffer, 0), aErrParam);
  EXPECT_STREQ(buffer, "XXXXXXX");
}

}  // namespace
