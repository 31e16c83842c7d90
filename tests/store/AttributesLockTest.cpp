// UpdateAttributes: a device's attributes file changed by several threads of one process, and by several
// processes, at the same time loses no change; a change made while another item was held keeps what
// that other item wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "store/UpdaterStore.h"
#include "tests/support/TempDir.h"

using testsupport::TempDir;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

// The attributes as the file holds them now.
KeyValueStore Reread(const UpdaterStoreItem& item) {
  KeyValueStore fresh;
  fresh.Load((item.path + "/" + item.name + "/" + DEFAULT_FILENAME).c_str());
  return fresh;
}

// Every writer (thread or process) adds its own keys, one change each, all on the same file.
void AddKeys(UpdaterStore& store, const std::string& prefix, int count) {
  // Each writer holds its own item, as each device's update holds its own entry.
  UpdaterStoreItem item = store.AddDevice(kSerial);
  for (int i = 0; i < count; ++i) {
    const std::string key = prefix + std::to_string(i);
    EXPECT_EQ(item.UpdateAttributes([&](KeyValueStore& attributes) { attributes.Add(key, i); }), aErrNone);
  }
}

TEST(UpdateAttributes, ThreadsOfOneProcessLoseNoChange) {
  TempDir dir;
  UpdaterStore store(dir.path());
  constexpr int kThreads = 8;
  constexpr int kChanges = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] { AddKeys(store, "T" + std::to_string(t) + "_", kChanges); });
  }
  for (std::thread& thread : threads) thread.join();
  const KeyValueStore written = Reread(store.AddDevice(kSerial));
  int missing = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kChanges; ++i) {
      if (written["T" + std::to_string(t) + "_" + std::to_string(i)] == nullptr) ++missing;
    }
  }
  EXPECT_EQ(missing, 0) << "changes lost out of " << kThreads * kChanges;
}

TEST(UpdateAttributes, ProcessesLoseNoChange) {
  TempDir dir;
  UpdaterStore store(dir.path());
  store.AddDevice(kSerial);
  constexpr int kProcesses = 3;
  constexpr int kChanges = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    if (child == 0) {
      UpdaterStoreItem item = store.AddDevice(kSerial);
      bool ok = true;
      for (int i = 0; i < kChanges; ++i) {
        const std::string key = "P" + std::to_string(p) + "_" + std::to_string(i);
        ok = item.UpdateAttributes([&](KeyValueStore& attributes) { attributes.Add(key, i); }) == aErrNone && ok;
      }
      _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const KeyValueStore written = Reread(store.AddDevice(kSerial));
  int missing = 0;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kChanges; ++i) {
      if (written["P" + std::to_string(p) + "_" + std::to_string(i)] == nullptr) ++missing;
    }
  }
  EXPECT_EQ(missing, 0) << "changes lost out of " << kProcesses * kChanges;
}

// An update holds its entry for the whole transfer; a download recorded meanwhile must survive the
// record of the transfer, and the item then shows both.
TEST(UpdateAttributes, KeepsWhatWasWrittenSinceTheItemWasMade) {
  TempDir dir;
  UpdaterStore store(dir.path());
  UpdaterStoreItem update = store.AddDevice(kSerial);
  UpdaterStoreItem download = store.AddDevice(kSerial);
  ASSERT_EQ(download.UpdateAttributes([](KeyValueStore& a) { a.Add("LATEST_DOWNLOAD", "1400.bird"); }), aErrNone);
  ASSERT_EQ(update.UpdateAttributes([](KeyValueStore& a) { a.Add("LATEST_TRANSFER", "1300.bird"); }), aErrNone);
  const KeyValueStore written = Reread(update);
  EXPECT_EQ(written.GetString("LATEST_DOWNLOAD"), "1400.bird");
  EXPECT_EQ(written.GetString("LATEST_TRANSFER"), "1300.bird");
  EXPECT_EQ(update.attributes.GetString("LATEST_DOWNLOAD"), "1400.bird");
  // The lock file is hidden: the device's listing shows no new entry.
  std::vector<UpdaterStoreItem> items;
  store.FindLocalBuilds(kSerial, items);
  EXPECT_TRUE(items.empty());
}

}  // namespace
