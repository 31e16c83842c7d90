// The per-device locks between processes (aDeviceLock): a holder in another process, a holder killed
// with SIGKILL, a test of the lock that must never take it (checked under a seccomp filter that refuses
// every lock-taking call), files made for every user, symbolic links and other files in a lock's place,
// and many takers at once.
#include "devlib/common/aDeviceLock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/devlib/unix/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using devlibtest::RunInChild;
using testsupport::TempDir;

constexpr char kName[] = "updater-device-40F5849A.lock";

// A process that holds a lock until it is told to let go or killed. It reports the outcome of its take
// on a pipe; the parent waits for that report (bounded) before it looks.
class Holder {
 public:
  Holder(const std::string& directory, const char* name, const char* role) {
    int report[2], release[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(release[1]);  // the parent's end alone: its closing is the release
      aDeviceLock* lock = nullptr;
      const char outcome = static_cast<char>(aDeviceLock_Acquire(directory.c_str(), name, role, &lock, nullptr));
      if (write(report[1], &outcome, 1) != 1) _exit(1);
      char ignored;
      (void)read(release[0], &ignored, 1);  // until the parent closes its end (or kills this process)
      aDeviceLock_Release(&lock);
      _exit(0);
    }
    close(report[1]);
    close(release[0]);
    release_ = release[1];
    pollfd wait = {report[0], POLLIN, 0};
    char outcome = -1;
    if (pid_ < 0 || poll(&wait, 1, 10000) != 1 || read(report[0], &outcome, 1) != 1) {
      ADD_FAILURE() << "the holder did not report its take within 10 s";
    }
    close(report[0]);
    outcome_ = static_cast<aErr>(outcome);
  }
  ~Holder() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  aErr outcome() const { return outcome_; }
  pid_t pid() const { return pid_; }
  // Lets go through aDeviceLock_Release and waits for the process to end.
  void Release() {
    close(release_);
    release_ = -1;
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pid_ = -1;
  }
  // Ends it with SIGKILL: it releases nothing itself.
  void Kill() {
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  aErr outcome_ = aErrUnknown;
};

std::string FileText(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "<none>";
  char chunk[256];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  std::fclose(file);
  return text;
}

TEST(DeviceLock, AnotherProcessHoldsItUntilItLetsGo) {
  TempDir dir;
  Holder holder(dir.path(), kName, aDEVICELOCK_ROLE_UPDATE);
  ASSERT_EQ(holder.outcome(), aErrNone);

  aDeviceLockHolder who{};
  EXPECT_EQ(aDeviceLock_Test(dir.path().c_str(), kName, &who), aErrBusy);
  EXPECT_EQ(who.pid, holder.pid());
  EXPECT_STREQ(who.role, "update");

  aDeviceLock* lock = nullptr;
  who = {};
  EXPECT_EQ(aDeviceLock_Acquire(dir.path().c_str(), kName, aDEVICELOCK_ROLE_SERVE, &lock, &who), aErrBusy);
  EXPECT_EQ(lock, nullptr);
  EXPECT_EQ(who.pid, holder.pid());
  EXPECT_STREQ(who.role, "update");

  holder.Release();
  // Let go and emptied: free, and no stale holder left in the file.
  EXPECT_EQ(aDeviceLock_Test(dir.path().c_str(), kName, &who), aErrNone);
  EXPECT_EQ(who.pid, 0);
  EXPECT_EQ(FileText(dir / kName), "");
  ASSERT_EQ(aDeviceLock_Acquire(dir.path().c_str(), kName, aDEVICELOCK_ROLE_SERVE, &lock, nullptr), aErrNone);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(aDeviceLock_Test(dir.path().c_str(), kName, &who), aErrBusy);
  EXPECT_EQ(who.pid, getpid());
  EXPECT_STREQ(who.role, "serve");
  EXPECT_EQ(aDeviceLock_Release(&lock), aErrNone);
  EXPECT_EQ(lock, nullptr);
  EXPECT_EQ(aDeviceLock_Release(&lock), aErrParam);
}

// The kernel lets go of a killed holder's lock; what the holder wrote stays in the file but names no holder.
TEST(DeviceLock, AKilledHolderLeavesNoLock) {
  TempDir dir;
  Holder holder(dir.path(), kName, aDEVICELOCK_ROLE_RECOVERY);
  ASSERT_EQ(holder.outcome(), aErrNone);
  EXPECT_EQ(aDeviceLock_Test(dir.path().c_str(), kName, nullptr), aErrBusy);
  const pid_t killed = holder.pid();
  holder.Kill();
  EXPECT_NE(FileText(dir / kName).find(std::to_string(killed) + " recovery"), std::string::npos);
  aDeviceLockHolder who{};
  EXPECT_EQ(aDeviceLock_Test(dir.path().c_str(), kName, &who), aErrNone);
  EXPECT_EQ(who.pid, 0);
  aDeviceLock* lock = nullptr;
  ASSERT_EQ(aDeviceLock_Acquire(dir.path().c_str(), kName, aDEVICELOCK_ROLE_UPDATE, &lock, nullptr), aErrNone);
  EXPECT_EQ(aDeviceLock_Test(dir.path().c_str(), kName, &who), aErrBusy);
  EXPECT_EQ(who.pid, getpid());
  EXPECT_STREQ(who.role, "update");
  aDeviceLock_Release(&lock);
}

// Two opens in one process are two holders: a process that takes a lock it holds is refused as well.
TEST(DeviceLock, OneProcessTwiceIsRefused) {
  TempDir dir;
  aDeviceLock* first = nullptr;
  aDeviceLock* second = nullptr;
  ASSERT_EQ(aDeviceLock_Acquire(dir.path().c_str(), kName, aDEVICELOCK_ROLE_UPDATE, &first, nullptr), aErrNone);
  aDeviceLockHolder who{};
  EXPECT_EQ(aDeviceLock_Acquire(dir.path().c_str(), kName, aDEVICELOCK_ROLE_UPDATE, &second, &who), aErrBusy);
  EXPECT_EQ(who.pid, getpid());
  EXPECT_EQ(second, nullptr);
  aDeviceLock_Release(&first);
}

// Many takers at once (threads take it through opens of their own, as processes do): exactly one holds it.
TEST(DeviceLock, ManyTakersOneHolder) {
  TempDir dir;
  constexpr int kTakers = 16;
  std::latch start(kTakers);  // all take at once
  std::vector<aErr> outcomes(kTakers, aErrUnknown);
  std::vector<aDeviceLock*> locks(kTakers, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTakers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      outcomes[i] = aDeviceLock_Acquire(dir.path().c_str(), kName, aDEVICELOCK_ROLE_UPDATE, &locks[i], nullptr);
    });
  }
  for (std::thread& thread : threads) thread.join();
  int held = 0;
  for (int i = 0; i < kTakers; ++i) {
    EXPECT_TRUE(outcomes[i] == aErrNone || outcomes[i] == aErrBusy) << outcomes[i];
    if (outcomes[i] == aErrNone) ++held;
    if (locks[i] != nullptr) aDeviceLock_Release(&locks[i]);
  }
  EXPECT_EQ(held, 1);
}

// A seccomp filter for a forked child: refuses with EPERM every call that takes or waits for a lock
// (fcntl F_SETLK, F_SETLKW, F_OFD_SETLK, F_OFD_SETLKW, flock), and with EACCES every open that may
// create (O_CREAT), as fs.protected_regular does for another user's file in a sticky directory.
enum class Refuse { kLocking, kCreating };

sock_filter Statement(uint16_t code, uint32_t k) {
  return sock_filter{code, 0, 0, k};
}
sock_filter Jump(uint32_t k, uint8_t whenTrue, uint8_t whenFalse, uint16_t test = BPF_JEQ) {
  return sock_filter{static_cast<uint16_t>(BPF_JMP | test | BPF_K), whenTrue, whenFalse, k};
}

bool InstallFilter(Refuse what) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  constexpr uint16_t kLoad = BPF_LD | BPF_W | BPF_ABS;
  constexpr uint16_t kReturn = BPF_RET | BPF_K;
  constexpr uint32_t kNr = offsetof(struct seccomp_data, nr);
  constexpr uint32_t kArg1 = offsetof(struct seccomp_data, args) + sizeof(uint64_t);
  constexpr uint32_t kArg2 = offsetof(struct seccomp_data, args) + 2 * sizeof(uint64_t);
  const sock_filter allow = Statement(kReturn, SECCOMP_RET_ALLOW);
  const auto refuse = [&](int error) { return Statement(kReturn, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)); };
  std::vector<sock_filter> program = {
      Statement(kLoad, offsetof(struct seccomp_data, arch)),
      Jump(kArch, 1, 0),
      allow,
      Statement(kLoad, kNr),
  };
  if (what == Refuse::kLocking) {
    program.insert(program.end(), {
                                      Jump(SYS_flock, 0, 1),
                                      refuse(EPERM),
                                      Jump(SYS_fcntl, 1, 0),
                                      allow,
                                      Statement(kLoad, kArg1),
                                      Jump(F_SETLK, 4, 0),
                                      Jump(F_SETLKW, 3, 0),
                                      Jump(F_OFD_SETLK, 2, 0),
                                      Jump(F_OFD_SETLKW, 1, 0),
                                      allow,
                                      refuse(EPERM),
                                  });
  } else {
    program.insert(program.end(), {
                                      Jump(SYS_openat, 1, 0),
                                      allow,
                                      Statement(kLoad, kArg2),
                                      Jump(O_CREAT, 0, 1, BPF_JSET),
                                      refuse(EACCES),
                                      allow,
                                  });
  }
  sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// What only looks never takes the lock, not even for an instant (a -U starting at that instant would be
// refused): in a child that cannot take any lock, testing still tells a held lock from a free one and from
// a missing file, while taking fails (which shows the filter works).
TEST(DeviceLock, TestingNeverTakesTheLock) {
  TempDir dir;
  Holder holder(dir.path(), kName, aDEVICELOCK_ROLE_UPDATE);
  ASSERT_EQ(holder.outcome(), aErrNone);
  aDeviceLock* free = nullptr;
  ASSERT_EQ(aDeviceLock_Acquire(dir.path().c_str(), "free.lock", aDEVICELOCK_ROLE_UPDATE, &free, nullptr), aErrNone);
  aDeviceLock_Release(&free);
  const pid_t held = holder.pid();
  const auto result = RunInChild([&] {
    if (!InstallFilter(Refuse::kLocking)) return 10;
    aDeviceLockHolder who{};
    if (aDeviceLock_Test(dir.path().c_str(), kName, &who) != aErrBusy || who.pid != held) return 11;
    if (aDeviceLock_Test(dir.path().c_str(), "free.lock", &who) != aErrNone) return 12;
    if (aDeviceLock_Test(dir.path().c_str(), "missing.lock", &who) != aErrNone) return 13;
    aDeviceLock* lock = nullptr;
    if (aDeviceLock_Acquire(dir.path().c_str(), "free.lock", aDEVICELOCK_ROLE_UPDATE, &lock, nullptr) != aErrIO) {
      return 14;
    }
    return 0;
  });
  EXPECT_EQ(result.status, 0) << result.err;
  // Testing makes no file.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.lock"));
}

// Every user locks the same file: one made under a umask of 077 is still 0666, and a process of another
// user takes it. An existing lock file is opened without O_CREAT (refused here as fs.protected_regular
// refuses it for another user's file in a sticky directory).
TEST(DeviceLock, FilesAreForEveryUser) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  const mode_t saved = umask(077);
  aDeviceLock* lock = nullptr;
  const aErr made = aDeviceLock_Acquire(dir.path().c_str(), kName, aDEVICELOCK_ROLE_UPDATE, &lock, nullptr);
  umask(saved);
  ASSERT_EQ(made, aErrNone);
  struct stat info {};
  ASSERT_EQ(stat((dir / kName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  aDeviceLock_Release(&lock);

  const auto other = RunInChild(
      [&] {
        aDeviceLock* mine = nullptr;
        aDeviceLockHolder who{};
        if (aDeviceLock_Acquire(dir.path().c_str(), kName, aDEVICELOCK_ROLE_UPDATE, &mine, nullptr) != aErrNone) return 1;
        // While it holds it, a second open (of its own) sees it held by this process.
        if (aDeviceLock_Test(dir.path().c_str(), kName, &who) != aErrBusy || who.pid != getpid()) return 2;
        aDeviceLock_Release(&mine);
        return 0;
      },
      devlibtest::kUidNobody);
  EXPECT_EQ(other.status, 0) << other.err;

  const auto protectedRegular = RunInChild([&] {
    if (!InstallFilter(Refuse::kCreating)) return 10;
    aDeviceLock* mine = nullptr;
    if (aDeviceLock_Acquire(dir.path().c_str(), kName, aDEVICELOCK_ROLE_UPDATE, &mine, nullptr) != aErrNone) return 1;
    aDeviceLock_Release(&mine);
    // A lock file that does not exist yet cannot be made under the filter: refused, not taken.
    if (aDeviceLock_Acquire(dir.path().c_str(), "new.lock", aDEVICELOCK_ROLE_UPDATE, &mine, nullptr) !=
        aErrPermission) {
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(protectedRegular.status, 0) << protectedRegular.err;
}

// Only a plain file stands for a lock: a symbolic link (to a file or to nothing), a FIFO and a directory in
// its place are refused by taking and by testing, and nothing is made or written through them.
TEST(DeviceLock, OnlyAPlainFileIsALock) {
  TempDir dir;
  const std::string target = dir / "target";
  testsupport::WriteFile(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), (dir / "link.lock").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling.lock").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.lock").c_str(), 0666), 0);
  ASSERT_EQ(mkdir((dir / "dir.lock").c_str(), 0777), 0);
  for (const char* name : {"link.lock", "dangling.lock", "fifo.lock", "dir.lock"}) {
    SCOPED_TRACE(name);
    aDeviceLock* lock = nullptr;
    EXPECT_EQ(aDeviceLock_Acquire(dir.path().c_str(), name, aDEVICELOCK_ROLE_UPDATE, &lock, nullptr), aErrPermission);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(aDeviceLock_Test(dir.path().c_str(), name, nullptr), aErrPermission);
  }
  EXPECT_EQ(testsupport::ReadFile(target), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(DeviceLock, NamesRolesAndDirectory) {
  TempDir dir;
  char name[aDEVICELOCK_NAME_SIZE];
  ASSERT_EQ(aDeviceLock_SerialName(0x40F5849A, name, sizeof name), aErrNone);
  EXPECT_STREQ(name, "updater-device-40F5849A.lock");
  EXPECT_EQ(aDeviceLock_SerialName(0, name, sizeof name), aErrParam);
  EXPECT_EQ(aDeviceLock_SerialName(1, name, 8), aErrParam);

  // Two names of one port are one lock; another port is another.
  const std::string alias = dir / "console";
  ASSERT_EQ(symlink("/dev/null", alias.c_str()), 0);
  char first[aDEVICELOCK_NAME_SIZE], second[aDEVICELOCK_NAME_SIZE], third[aDEVICELOCK_NAME_SIZE];
  ASSERT_EQ(aDeviceLock_PortName("/dev/null", first, sizeof first), aErrNone);
  ASSERT_EQ(aDeviceLock_PortName(alias.c_str(), second, sizeof second), aErrNone);
  ASSERT_EQ(aDeviceLock_PortName("/dev/zero", third, sizeof third), aErrNone);
  EXPECT_STREQ(first, "updater-port-c1.3.lock");
  EXPECT_STREQ(first, second);
  EXPECT_STRNE(first, third);
  EXPECT_EQ(aDeviceLock_PortName((dir / "nothing").c_str(), first, sizeof first), aErrNotFound);

  aDeviceLock* lock = nullptr;
  for (const char* bad : {"", ".", "..", "a/b", "../x.lock"}) {
    EXPECT_EQ(aDeviceLock_Acquire(dir.path().c_str(), bad, aDEVICELOCK_ROLE_UPDATE, &lock, nullptr), aErrParam) << bad;
    EXPECT_EQ(aDeviceLock_Test(dir.path().c_str(), bad, nullptr), aErrParam) << bad;
  }
  for (const char* bad : {"", "Update", "a b", "sixteen-letters-", "x/y"}) {
    EXPECT_EQ(aDeviceLock_Acquire(dir.path().c_str(), kName, bad, &lock, nullptr), aErrParam) << bad;
  }
  EXPECT_EQ(aDeviceLock_Acquire(dir.path().c_str(), kName, nullptr, &lock, nullptr), aErrParam);
  EXPECT_EQ(aDeviceLock_Acquire(dir.path().c_str(), kName, "update", nullptr, nullptr), aErrParam);
  EXPECT_EQ(aDeviceLock_Acquire((dir / "missing").c_str(), kName, "update", &lock, nullptr), aErrNotFound);
  EXPECT_EQ(lock, nullptr);

  // The variable names the directory; without it, /run/lock when it may be written, else the default store.
  const auto chosen = RunInChild([&] {
    char path[4096];
    setenv(aDEVICELOCK_DIRECTORY_VARIABLE, dir.path().c_str(), 1);
    if (aDeviceLock_Directory(path, sizeof path) != aErrNone || dir.path() != path) return 1;
    if (aDeviceLock_Directory(path, 4) != aErrOverrun) return 2;
    // A lock taken without naming a directory goes there.
    aDeviceLock* held = nullptr;
    if (aDeviceLock_Acquire(nullptr, "chosen.lock", "update", &held, nullptr) != aErrNone) return 3;
    aDeviceLock_Release(&held);
    if (access((dir / "chosen.lock").c_str(), F_OK) != 0) return 4;
    setenv(aDEVICELOCK_DIRECTORY_VARIABLE, "", 1);
    if (aDeviceLock_Directory(path, sizeof path) != aErrNone) return 5;
    const bool runLock = access("/run/lock", W_OK | X_OK) == 0;
    if (runLock && std::string(path) != "/run/lock") return 6;
    if (!runLock && std::string(path).find("/.halvorix/updater") == std::string::npos) return 7;
    return 0;
  });
  EXPECT_EQ(chosen.status, 0);
}

}  // namespace
