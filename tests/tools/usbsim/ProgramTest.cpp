// The usbsim program: a command run inside its testbed sees the devices given on the command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

// The program and the probe are run from the directory named by UPDATER_BIN_DIR, so every test
// here starts the built executables by full path.
const std::string kUsbsim = std::string(UPDATER_BIN_DIR) + "/usbsim";
const std::string kProbe = std::string(UPDATER_BIN_DIR) + "/usbsim_probe";

// Each call returns a fresh set of options, so a test that replaces env, as
// WithoutACommandServesUntilTerminated does, changes only its own run.
testsupport::ProcessOptions _options() {
  testsupport::ProcessOptions options;
  // This test's own environment must not leak a testbed into the program.
  options.env = {"-LD_PRELOAD", "-UMOCKDEV_DIR"};
  options.timeoutMs = 30000;
  return options;
}

// list prints one VVVV:PPPP SERIAL line per device: model=17 appears as product id 0011 (17 is
// 0x11), and the short serial BEEF as eight hex digits, 0000BEEF. find rather than equality leaves
// the order of the lines free.
TEST(UsbSimProgram, CommandSeesTheDevicesGivenOnTheCommandLine) {
  const auto r = testsupport::RunProcess(
      {kUsbsim, "--device", "serial=40F5849A,model=4", "--device", "serial=BEEF,model=17", "--", kProbe, "list"},
      _options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("3CB1:0004 40F5849A\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3CB1:0011 0000BEEF\n"), std::string::npos) << r.out;
}

// module=8 sets the first byte of the device's replies, so the sync answer reads 08 00.
TEST(UsbSimProgram, CommandTalksToTheVirtualDevice) {
  const auto r = testsupport::RunProcess(
      {kUsbsim, "--device", "serial=40F5849A,module=8", "--", kProbe, "sync", "40F5849A"}, _options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "08 00\n");
}

// The device keys of --device reach the simulated device: identity and contents are answered, faults played.
TEST(UsbSimProgram, DeviceKeysReachTheDevice) {
  // All five requests go out under one claim, and each reply is printed on its own line in the
  // order of the requests.
  const auto r = testsupport::RunProcess(
      {kUsbsim, "--device",
       "serial=40F5849A,module=8,name=usb unit,build=0x01020304,slot=1:2:9:AABB,fault=wrong-echo+option-error=3:4:21",
       "--", kProbe, "exchange", "40F5849A", "0803036020", "080249FF", "080404020102", "0803170102", "0803034420"},
      _options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "08 0C 03 20 00 75 73 62 20 75 6E 69 74 00\n"
            "08 06 49 FF 01 02 03 04\n"
            "08 06 04 02 01 02 00 02\n"
            "08 03 17 01 FD\n"
            "08 04 03 04 80 15\n");
}

// The boot loader's keys reach the device too, and what its loader received is in the image dump when usbsim ends.
TEST(UsbSimProgram, LoaderKeysAndTheImageDump) {
  testsupport::TempDir dir;
  const std::string dump = dir / "image";
  // The dump path sits in a temporary directory and is read only after RunProcess returns, because
  // the dump is written when usbsim ends.
  const auto r = testsupport::RunProcess(
      {kUsbsim, "--device", "serial=40F5849A,load-base=12345678,block-size=300,pooled=1,image-dump=" + dump, "--",
       kProbe, "exchange", "40F5849A", "06025F00", "06075F030120000000", "06055F01AABBCC", "0603036D20"},
      _options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "06 07 5F 00 12 34 56 78 00\n"
            "06 05 5F 07 00 01 2C\n"
            "06 03 5F 01 03\n"
            "06 07 03 2D 00 80 00 00 00\n");
  std::ifstream in(dump, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The length 24 is passed because the expected bytes hold NULs; a std::string built from the
  // literal alone would stop at the first one.
  EXPECT_EQ(written, std::string("VDEVIMG1\0\0\0\x01\x20\0\0\0\x07\x20\0\0\0\xAA\xBB\xCC", 24));
}

TEST(UsbSimProgram, ExitStatusIsTheCommands) {
  struct Case {
    std::vector<std::string> command;
    int status;
  };
  // usbsim ends with its command's status: the probe's 3 for a serial no device has, a plain exit
  // code, 128 plus the signal number for a command killed by SIGTERM, and 127 for a command that
  // cannot be started.
  const std::vector<Case> cases = {
      {{kProbe, "sync", "11111111"}, 3},
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {{"/nonexistent/command"}, 127},
  };
  for (const Case& c : cases) {
    // The trace shows the command and its first argument; the size check keeps one-word commands
    // from indexing past the end.
    SCOPED_TRACE(c.command[0] + " " + (c.command.size() > 1 ? c.command[1] : ""));
    std::vector<std::string> argv = {kUsbsim, "--device", "serial=40F5849A", "--"};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    const auto r = testsupport::RunProcess(argv, _options());
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

TEST(UsbSimProgram, BadArgumentsAreRefusedWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case must fail with its text on stderr and nothing on stdout. A trailing --device with no
  // value counts as an unexpected argument, and two devices with one serial are refused even when
  // a command is given.
  const std::vector<Case> cases = {
      {{}, "at least one --device"},
      {{"--device", "model=4"}, "serial=HEX is required"},
      {{"--device", "serial=40F5849A,module=5"}, "module must be"},
      {{"--device"}, "unexpected argument \"--device\""},
      {{"--device", "serial=1", "--device", "serial=1", "--", "/bin/true"}, "is taken"},
      {{"--colour"}, "unexpected argument"},
      {{"--device", "serial=1,fault=loud"}, "unknown fault \"loud\""},
      {{"--device", "serial=1,slot=1"}, "slot wants STORE:SLOT:CAPACITY"},
      {{"--device", "serial=1,name-capacity=2,name=abc"}, "longer than the name capacity"},
      {{"--hid-sdp", "pid=12345"}, "keys are otp, pid, reject-write and dump-dir"},
      {{"--hid-sdp", "pid=xyz"}, "keys are otp, pid, reject-write and dump-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {kUsbsim};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testsupport::RunProcess(argv, _options());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(UsbSimProgram, TerminationIsPassedOnToTheCommand) {
  // The program runs as a direct child instead of through RunProcess, so the test can read its
  // output while it runs and signal it itself.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    // With the test's own preload variables gone, usbsim has to build its own testbed.
    unsetenv("LD_PRELOAD");
    unsetenv("UMOCKDEV_DIR");
    // The command says when it is ready, then waits; it ends with status 9 when terminated.
    execl(kUsbsim.c_str(), kUsbsim.c_str(), "--device", "serial=40F5849A", "--", "/bin/sh", "-c",
          "trap 'exit 9' TERM; echo ready; while :; do sleep 0.05; done", static_cast<char*>(nullptr));
    // This runs only if execl failed; _exit ends the forked copy without running atexit handlers
    // or flushing stdio buffers inherited from the test.
    _exit(127);
  }
  // The parent's copy of the write end is closed, so the read sees end of file once the child's
  // copy is gone and does not block forever.
  close(out[1]);
  char ready[16] = {};
  // The signal is sent only after ready arrives, because a SIGTERM that came before the trap was
  // set would end the shell without status 9.
  ASSERT_GT(read(out[0], ready, sizeof ready - 1), 0);
  EXPECT_STREQ(ready, "ready\n");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(out[0]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // Status 9 shows that the signal reached the command and that usbsim passed on the command's
  // status.
  EXPECT_EQ(WEXITSTATUS(status), 9);
}

TEST(UsbSimProgram, WithoutACommandServesUntilTerminated) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    unsetenv("LD_PRELOAD");
    unsetenv("UMOCKDEV_DIR");
    execl(kUsbsim.c_str(), kUsbsim.c_str(), "--device", "serial=40F5849A,module=10", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  // The program prints the environment that reaches its devices, one entry a line, then waits.
  FILE* lines = fdopen(out[0], "r");
  ASSERT_NE(lines, nullptr);
  std::vector<std::string> env;
  char line[4096];
  // Only three lines are read, since the program keeps running after it prints; reading to end of
  // file would block until it is killed.
  while (env.size() < 3 && std::fgets(line, sizeof line, lines)) {
    std::string entry = line;
    if (!entry.empty() && entry.back() == '\n') entry.pop_back();
    env.push_back(entry);
  }
  ASSERT_EQ(env.size(), 3u);
  // rfind at position 0 is a starts-with test; the rest of the line is the testbed root, which is
  // checked after usbsim ends.
  ASSERT_EQ(env[0].rfind("UMOCKDEV_DIR=", 0), 0u) << env[0];
  const std::string root = env[0].substr(std::string("UMOCKDEV_DIR=").size());

  testsupport::ProcessOptions options = _options();
  // The probe gets exactly the printed entries, so its sync reaching module 10 (0A 00) shows that
  // those entries lead to the device.
  options.env = env;
  const auto r = testsupport::RunProcess({kProbe, "sync", "40F5849A"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0A 00\n");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A usbsim with no command ends normally with status 0 when terminated.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fclose(lines);
  struct stat st;
  // stat failing shows that usbsim removed the testbed directory on the way out.
  EXPECT_NE(stat(root.c_str(), &st), 0) << "the testbed directory was left behind: " << root;
}

}  // namespace
