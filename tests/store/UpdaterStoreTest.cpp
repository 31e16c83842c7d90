#include "store/UpdaterStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/store/StoreTestSupport.h"
#include "tests/support/TempDir.h"

using testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

std::string ThrownText(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

TEST(UpdaterStore, EnsuresItsRootOrThrows) {
  TempDir dir;
  std::string root = dir / "home/.halvorix/updater";
  UpdaterStore store(root);
  EXPECT_STREQ(store.BasePath(), root.c_str());
  EXPECT_TRUE(std::filesystem::is_directory(root));
  UpdaterStore again(root);  // an existing root is fine

  WriteFile(dir / "plain", "x");
  EXPECT_EQ(ThrownText([&] { UpdaterStore s(dir / "plain"); }),
            "UpdaterStore: " + dir / "plain" + " exists and is a file");
  EXPECT_EQ(ThrownText([&] { UpdaterStore s(dir / "plain/below"); }),
            "UpdaterStore: Could not create directory " + dir / "plain/below" + " error 12");
}

TEST(UpdaterStore, AddDeviceMakesTheSerialDirectoryWithItsAttributes) {
  TempDir dir;
  UpdaterStore store(dir.path());
  UpdaterStoreItem item = store.AddDevice(0x12AB);
  EXPECT_EQ(item.path, dir.path());
  EXPECT_EQ(item.name, "000012AB");
  EXPECT_EQ(item.type, STORE_DIRECTORY);
  EXPECT_TRUE(item.IsValid());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "000012AB"));
  EXPECT_THAT(ReadFile(dir / "000012AB/.settings"), HasSubstr("CREATED_TIME="));
  EXPECT_NE(item.attributes["CREATED_TIME"], nullptr);

  // Attributes travel with the item; saving the item's copy writes the device's file.
  item.attributes.Add("LATEST_DOWNLOAD", "1234.bird");
  ASSERT_EQ(item.attributes.Save(), aErrNone);
  UpdaterStoreItem again = store.AddDevice("000012AB");
  EXPECT_EQ(again.attributes.GetInt("LATEST_DOWNLOAD", 0), 1234);

  WriteFile(dir / "0000BEEF", "a file, not a device");
  EXPECT_EQ(ThrownText([&] { store.AddDevice(0xBEEF); }),
            "UpdaterStore: " + dir / "0000BEEF" + " exists and is a file");
  EXPECT_FALSE(UpdaterStoreItem().IsValid());
}

TEST(UpdaterStore, FindDeviceMatchesWithinTheEntryNameOnly) {
  TempDir dir;
  // The root's own path holds the searched serial number; a match on the full path would take
  // whichever entry the directory lists first.
  std::string root = dir / "000012AB/updater";
  UpdaterStore store(root);
  store.AddDevice(0x1111);
  store.AddDevice(0x2222);
  UpdaterStoreItem item;
  EXPECT_FALSE(store.FindDevice(0x12AB, &item));
  EXPECT_FALSE(item.IsValid());

  store.AddDevice(0x12AB);
  storetest::LogCapture log(DEBUG_Updater);
  ASSERT_TRUE(store.FindDevice(0x12AB, &item));
  EXPECT_EQ(item.path, root);
  EXPECT_EQ(item.name, "000012AB");
  EXPECT_EQ(item.type, STORE_DIRECTORY);
  EXPECT_NE(item.attributes["CREATED_TIME"], nullptr);
  EXPECT_THAT(log.Text(), HasSubstr("_find_item([" + root + "/000012AB], 1, "));
  EXPECT_THAT(log.Text(), HasSubstr(") searching for 000012AB\n"));
  EXPECT_THAT(log.Text(), HasSubstr("UpdaterStore: FindDevice Found 000012AB.\n"));

  // A substring of the name is enough; "." and ".." never match.
  EXPECT_TRUE(store.FindDevice("12AB", nullptr));
  EXPECT_FALSE(store.FindDevice(".", nullptr));
  EXPECT_FALSE(store.FindDevice(0x3333, nullptr));
  EXPECT_THAT(log.Text(), HasSubstr("UpdaterStore: FindDevice Not Found 00003333.\n"));

  // A missing root finds nothing and does not throw.
  std::filesystem::remove_all(root);
  EXPECT_FALSE(store.FindDevice(0x12AB, nullptr));
}

TEST(UpdaterStore, FindLocalBuildsListsTheDevicesVisibleEntries) {
  TempDir dir;
  UpdaterStore store(dir.path());
  UpdaterStoreItem device = store.AddDevice(0x40F5849A);
  for (const char* name : {"1234.bird", "1300.bird", "notes.txt", ".hidden"}) WriteFile(dir / "40F5849A/" + name, "x");
  std::filesystem::create_directory(dir / "40F5849A/sub");

  std::vector<UpdaterStoreItem> items;
  EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
  std::vector<std::string> names;
  for (const UpdaterStoreItem& item : items) {
    names.push_back(item.name);
    EXPECT_EQ(item.path, dir / "40F5849A");
    EXPECT_EQ(item.type, item.name == "sub" ? STORE_DIRECTORY : STORE_FILE) << item.name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1234.bird", "1300.bird", "notes.txt", "sub"}));
  // A file item's attributes cannot be created below the file; nothing appears beside it.
  EXPECT_FALSE(std::filesystem::exists(dir / "40F5849A/1234.bird/.settings"));

  items.clear();
  EXPECT_TRUE(store.FindLocalBuilds(0x0BADF00D, items));
  EXPECT_TRUE(items.empty());
}

TEST(UpdaterStoreItem, FileExistsLooksWithinEntryNames) {
  TempDir dir;
  UpdaterStore store(dir / "1234.bird-archive");
  UpdaterStoreItem device = store.AddDevice(1);
  EXPECT_FALSE(device.FileExists("1234.bird"));  // only the root's path holds it
  WriteFile(dir / "1234.bird-archive/00000001/1234.bird", "x");
  EXPECT_TRUE(device.FileExists("1234.bird"));
  EXPECT_TRUE(device.FileExists("1234"));
  EXPECT_FALSE(device.FileExists("1300.bird"));
}

TEST(UpdaterStoreItem, WriteFileReplacesTheFileWhole) {
  TempDir dir;
  UpdaterStore store(dir.path());
  UpdaterStoreItem device = store.AddDevice(0x12AB);
  const uint8_t first[] = {1, 2, 3, 4, 5};
  const uint8_t second[] = {9, 8};
  EXPECT_EQ(device.WriteFile("1234.bird", first, sizeof first), aErrNone);
  EXPECT_EQ(ReadFile(dir / "000012AB/1234.bird"), std::string("\1\2\3\4\5", 5));
  EXPECT_EQ(device.WriteFile("1234.bird", second, sizeof second), aErrNone);
  EXPECT_EQ(ReadFile(dir / "000012AB/1234.bird"), std::string("\x09\x08", 2));
  EXPECT_EQ(device.WriteFile("empty.bird", second, 0), aErrNone);
  EXPECT_EQ(ReadFile(dir / "000012AB/empty.bird"), "");

  EXPECT_EQ(device.WriteFile("none.bird", nullptr, 10), aErrNotFound);
  EXPECT_FALSE(std::filesystem::exists(dir / "000012AB/none.bird"));
  UpdaterStoreItem missing(dir.path(), "00000000-gone", STORE_DIRECTORY);
  EXPECT_EQ(missing.WriteFile("1.bird", first, sizeof first), aErrNotFound);
}

// The store's promise: a download that cannot be written whole leaves the stored build and the
// attributes exactly as they were.
TEST(UpdaterStoreItem, AFailedWriteKeepsTheStoredBuildAndAttributes) {
  TempDir dir;
  UpdaterStore store(dir.path());
  UpdaterStoreItem device = store.AddDevice(0x12AB);
  std::string bird = storetest::WriteBird(dir, "000012AB/1234.bird", "firmware 0 random=2000:9\nlevel 0\n");
  std::string settings = dir / "000012AB/.settings";
  device.attributes.Add("LATEST_DOWNLOAD", "1234.bird");
  ASSERT_EQ(device.attributes.Save(), aErrNone);
  const std::string oldBird = ReadFile(bird);
  const std::string oldSettings = ReadFile(settings);

  int result = storetest::RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1024, 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    UpdaterStore childStore(dir.path());
    UpdaterStoreItem item;
    if (!childStore.FindDevice(0x12AB, &item)) return 101;
    std::vector<uint8_t> bytes(4096, 0x5A);
    int status = item.WriteFile("1234.bird", bytes.data(), bytes.size()) == aErrWrite ? 1 : 0;
    item.attributes.Add("LATEST_DOWNLOAD", "9999.bird");
    item.attributes.Add("LAST_DOWNLOAD_DATE", std::string(2000, 'd'));
    if (item.attributes.Save() == aErrWrite && item.attributes.IsDirty()) status |= 2;
    return status;
  });
  EXPECT_EQ(result, 3);
  EXPECT_EQ(ReadFile(bird), oldBird);
  EXPECT_EQ(ReadFile(settings), oldSettings);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "000012AB")) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".settings", "1234.bird"}));
}

// Only a file that loads whole, without a parsing mismatch, comes out of the store; the error names the
// path and the fault, and tells a missing file from one that is there but unusable.
TEST(UpdaterStoreItem, ReadBirdFileThrowsForInvalidOrUnloadableFiles) {
  TempDir dir;
  UpdaterStore store(dir.path());
  UpdaterStoreItem device = store.AddDevice(0x12AB);
  std::string base = dir / "000012AB/";
  WriteFile(base + "short.bird", "bird\1");
  WriteFile(base + "header.bird", std::string("bird\1\0xxxx", 10));
  WriteFile(base + "corrupt.bird", "bird\1\1not zlib");
  // The first firmware block's header announces 10 bytes where 1000 follow.
  storetest::WriteBird(dir, "000012AB/shifted.bird",
                       "descriptor build=1234 version=1.0 serial=12AB model=X\n"
                       "firmware 0 fill=1000:1 length=10\n"
                       "firmware 0x1000 fill=16:2\n");
  ASSERT_EQ(mkfifo((base + "fifo.bird").c_str(), 0644), 0);
  std::filesystem::create_directory(base + "folder.bird");
  storetest::WriteBird(dir, "000012AB/1234.bird",
                       "descriptor build=1234 version=1.0 serial=12AB model=X\n"
                       "firmware 0 fill=16:1\n");
  const std::string badHeader =
      " is not a BIRD file: bad header (it must begin with \"bird\" and two non-zero version bytes)";
  struct Case {
    const char* name;
    std::string error;
    bool missing;
  } cases[] = {
      {"missing.bird", base + "missing.bird does not exist", true},
      {"short.bird", base + "short.bird" + badHeader, false},
      {"header.bird", base + "header.bird" + badHeader, false},
      {"corrupt.bird", base + "corrupt.bird is not a BIRD file: Error (-3) decompressing bird file.", false},
      {"shifted.bird", base + "shifted.bird is not a BIRD file: 2 block parsing mismatch(es) (-C -f lists them)",
       false},
      {"fifo.bird", base + "fifo.bird is a FIFO, not a regular file", false},
      {"folder.bird", base + "folder.bird is a directory, not a regular file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      device.ReadBirdFile(c.name);
      ADD_FAILURE() << "nothing thrown";
    } catch (const BirdFileError& error) {
      EXPECT_EQ(error.what(), c.error);
      EXPECT_EQ(error.missing(), c.missing);
    }
  }
  BirdFile file = device.ReadBirdFile("1234.bird");
  EXPECT_EQ(file.GetBuild(), 1234u);
  EXPECT_EQ(file.path, base + "1234.bird");
  EXPECT_EQ(file.FindBlocks(BLOCK_FIRMWARE).size(), 1u);
}

// A writer killed between creating its temporary file and renaming it leaves the file behind. The next write
// to the folder removes such files of processes that no longer run, and nothing else: not a running writer's
// file (another process's or this one's), nor any name of another form.
TEST(UpdaterStoreItem, NextWriteRemovesTheTemporaryFilesOfWritersThatNoLongerRun) {
  TempDir dir;
  UpdaterStore store(dir.path());
  UpdaterStoreItem device = store.AddDevice(0x12AB);
  const std::string folder = dir / "000012AB";

  // A process id that no longer runs: a child that has ended and been waited for.
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  // One that runs: a child that waits until its pipe closes.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const pid_t running = fork();
  if (running == 0) {
    close(gate[1]);
    char byte;
    while (read(gate[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  ASSERT_GT(running, 0);
  close(gate[0]);

  const std::string dead = std::to_string(ended), live = std::to_string(running), self = std::to_string(getpid());
  const std::vector<std::string> stale = {
      "..settings." + dead + ".0.tmp",                      // an attributes file being replaced
      ".1234.bird." + dead + ".17.tmp",                     // a download being stored
      "...settings." + dead + ".3.tmp." + dead + ".4.tmp",  // the inner file of an attributes file being created
  };
  const std::vector<std::string> kept = {
      "..settings." + live + ".0.tmp",  // a writer that runs
      ".1234.bird." + self + ".9.tmp",  // this process's own
      "..settings." + dead + ".x.tmp",  // not the form: the counter is no number
      "..settings." + dead + ".tmp",    // no counter
      "." + dead + ".0.tmp",            // no name
      "1234.bird." + dead + ".0.tmp",   // not hidden
      "..settings." + dead + ".0.tmp.old",
      ".1234.bird.0.0.tmp",  // process id 0
      ".1234.bird.99999999999999999999.0.tmp",
      ".settings.lock",
  };
  for (const std::vector<std::string>* names : {&stale, &kept}) {
    for (const std::string& name : *names) WriteFile(folder + "/" + name, "left over");
  }
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };

  // Reading leaves them all.
  UpdaterStoreItem found;
  ASSERT_TRUE(store.FindDevice(0x12AB, &found));
  EXPECT_EQ(listing().size(), 1 + stale.size() + kept.size());

  const std::vector<uint8_t> bytes(100, 0x5A);
  ASSERT_EQ(device.WriteFile("1300.bird", bytes.data(), bytes.size()), aErrNone);
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {".settings", "1300.bird"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(), expected);

  // Once the writer has ended, its file goes with the next write too (here an attributes change).
  close(gate[1]);
  ASSERT_EQ(waitpid(running, nullptr, 0), running);
  ASSERT_EQ(device.UpdateAttributes([](KeyValueStore& attributes) { attributes.Add("LATEST_DOWNLOAD", "1300.bird"); }),
            aErrNone);
  expected.erase(std::find(expected.begin(), expected.end(), "..settings." + live + ".0.tmp"));
  EXPECT_EQ(listing(), expected);
}

}  // namespace
