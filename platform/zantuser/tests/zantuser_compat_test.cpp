/*
 * Runs real programs through ZantuserCompat_ForkExec, ZantuserCompat_POpen and
 * ZantuserCompat_PClose and checks what the child inherits, what the caller gets back and that a
 * refused or failed start leaves no process behind. The ForkExec helper collects a child's output
 * and reaps it, while the tests for bad arguments call the functions directly so they can pass
 * null pointers. NoChildLeft asks about the whole test process, so a test that starts a child has
 * to reap it or later checks fail.
 */
#include "platform/zantuser/zantuser_compat.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace {

using kova::testing::TempDirTest;

// Reads `fd` to its end.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like end of file, and the caller gets what had arrived by then.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// True when this process has no child left to reap (nothing was started, or all was reaped).
bool NoChildLeft() {
  errno = 0;
  // With WNOHANG, waitpid gives 0 for a child still running and a pid for one that has exited. -1
  // with ECHILD is the answer when there is none.
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

struct RunResult {
  int rc = -1;
  std::string out;
  int status = -1;
};

// ForkExec of argv with envp, stdin from /dev/null, stdout into a pipe, stderr the test's own.
RunResult ForkExec(std::vector<std::string> args, std::vector<std::string> env) {
  // These pointers refer into args and env, which are parameters by value and so outlive the call.
  // Each list needs the closing null pointer that execve looks for.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int map[3] = {in, out[1], STDERR_FILENO};
  pid_t pid = -1;
  RunResult run;
  // The first argument doubles as the path, so args must not be empty.
  run.rc = ZantuserCompat_ForkExec(argv[0], argv.data(), envp.data(), -1, map, 3, -1, -1, 0, &pid);
  // The test's copy of the write end has to go before ReadAll, or the pipe would never reach its
  // end and the read would block.
  close(out[1]);
  close(in);
  // After a failed start there is no process to wait for and status stays -1.
  if (run.rc == 0) {
    // Output is drained before the wait: a child with more output than the pipe holds would block
    // in write and not exit.
    run.out = ReadAll(out[0]);
    EXPECT_EQ(waitpid(pid, &run.status, 0), pid);
  }
  close(out[0]);
  return run;
}

TEST(ZantuserForkExecTest, ChildGetsExactlyTheGivenEnvironment) {
  RunResult run = ForkExec({"/usr/bin/env"}, {"LD_LIBRARY_PATH=/lib64/:/usr/lib64/:/lib/"});
  ASSERT_EQ(run.rc, 0);
  // env prints one line per variable, so this exact match also shows that nothing of the test's
  // own environment was added.
  EXPECT_EQ(run.out, "LD_LIBRARY_PATH=/lib64/:/usr/lib64/:/lib/\n");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

TEST(ZantuserForkExecTest, ChildHoldsOnlyTheThreeMappedDescriptors) {
  // Descriptors the child must not inherit: one without close-on-exec, one with it.
  int leaky = open("/dev/null", O_RDONLY);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_GE(leaky, 0);
  RunResult run = ForkExec({"/bin/ls", "/proc/self/fd"}, {});
  close(leaky);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  ASSERT_EQ(run.rc, 0);
  // 0, 1 and 2 are the map; 3 is the directory ls reads.
  EXPECT_EQ(run.out, "0\n1\n2\n3\n");
}

// The line of /proc/<pid>/status that starts with `key`.
std::string StatusLine(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match just at the start of the line, which makes
    // this a prefix test.
    if (line.rfind(key, 0) == 0) return line;
  }
  return "";
}

TEST(ZantuserForkExecTest, ChildKeepsTheCallersSignalMaskAndIgnoredSignals) {
  // Signals are blocked around the start; the child must get the caller's mask back.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previous), 0);
  // The caller's own status is read while SIGUSR1 is blocked and SIGUSR2 ignored, before both are
  // restored below. It is the reference the child is compared with.
  std::ifstream self("/proc/self/status");
  std::stringstream mine;
  mine << self.rdbuf();
  RunResult run = ForkExec({"/bin/cat", "/proc/self/status"}, {});
  sigaction(SIGUSR2, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(run.rc, 0);
  EXPECT_EQ(StatusLine(run.out, "SigBlk:"), StatusLine(mine.str(), "SigBlk:"));
  EXPECT_EQ(StatusLine(run.out, "SigIgn:"), StatusLine(mine.str(), "SigIgn:"));
  // StatusLine returns "" for a missing key, and two missing lines would compare equal. This rules
  // that out.
  EXPECT_NE(StatusLine(run.out, "SigBlk:"), "");
}

TEST(ZantuserForkExecTest, ProgramThatCannotRunReportsItsErrnoAndLeavesNoChild) {
  kova::testing::TempDir dir;
  std::string plain = dir.File("not-executable");
  // The temporary stream closes at the end of the statement, so the script is complete before it
  // is tried. It has no execute permission, hence EACCES.
  std::ofstream(plain) << "#!/bin/sh\necho no\n";
  struct Case {
    std::string path;
    int error;
  } cases[] = {{"/nonexistent/program", ENOENT}, {plain, EACCES}, {"", ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RunResult run = ForkExec({c.path}, {});
    // The error comes back twice, as the return value and in errno.
    EXPECT_EQ(run.rc, c.error);
    EXPECT_EQ(errno, c.error);
    EXPECT_TRUE(NoChildLeft());
  }
}

TEST(ZantuserForkExecTest, RefusesBadArgumentsWithoutStartingAnything) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  int map[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  int closed_fd = open("/dev/null", O_RDONLY);
  // Closing it right away leaves a number that refers to no open descriptor, which the F_GETFD
  // check turns into EBADF.
  close(closed_fd);
  int bad_map[3] = {STDIN_FILENO, closed_fd, STDERR_FILENO};
  int negative_map[3] = {-1, STDOUT_FILENO, STDERR_FILENO};
  pid_t pid = -1;
  struct Case {
    const char* what;
    const char* path;
    char** argv;
    char** envp;
    const int* map;
    int count;
    pid_t* out;
    int error;
  } cases[] = {
      {"NULL path", nullptr, argv, envp, map, 3, &pid, EINVAL},
      {"NULL argv", arg0, nullptr, envp, map, 3, &pid, EINVAL},
      {"NULL envp", arg0, argv, nullptr, map, 3, &pid, EINVAL},
      {"NULL map", arg0, argv, envp, nullptr, 3, &pid, EINVAL},
      {"NULL pid", arg0, argv, envp, map, 3, nullptr, EINVAL},
      {"count 2", arg0, argv, envp, map, 2, &pid, EINVAL},
      {"count 4", arg0, argv, envp, map, 4, &pid, EINVAL},
      {"closed descriptor", arg0, argv, envp, bad_map, 3, &pid, EBADF},
      {"negative descriptor", arg0, argv, envp, negative_map, 3, &pid, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ZantuserCompat_ForkExec(c.path, c.argv, c.envp, -1, c.map, c.count, -1, -1, 0, c.out), c.error);
    EXPECT_TRUE(NoChildLeft());
  }
  // One pid serves all the cases, so -1 here shows that no refused call wrote to it.
  EXPECT_EQ(pid, -1);
}

TEST(ZantuserForkExecTest, IgnoredArgumentsMayHoldOtherValues) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  int map[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  pid_t pid = -1;
  // 7, 8, 9 and 10 land in the four reserved parameters, which the function discards.
  ASSERT_EQ(ZantuserCompat_ForkExec(arg0, argv, envp, 7, map, 3, 8, 9, 10, &pid), 0);
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class ZantuserPOpenTest : public TempDirTest {};

TEST_F(ZantuserPOpenTest, ReadModeGivesTheCommandsOutput) {
  ZantuserCompat_POpenHandle handle{-1, -1};
  // The shell receives a backslash and an n, and its printf makes the newline.
  ASSERT_EQ(ZantuserCompat_POpen("printf 'a\\nb\\n'", "r", &handle), 0);
  EXPECT_GT(handle.pid, 0);
  // pipe2 set close-on-exec on the caller's end, so programs this process starts by other means do
  // not inherit it.
  EXPECT_EQ(fcntl(handle.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(ReadAll(handle.fd), "a\nb\n");
  int status = -1;
  EXPECT_EQ(ZantuserCompat_PClose(&handle, &status), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ZantuserPOpenTest, WriteModeFeedsTheCommandsInput) {
  std::string file = File("fed");
  ZantuserCompat_POpenHandle handle{-1, -1};
  ASSERT_EQ(ZantuserCompat_POpen(("/bin/cat > " + file).c_str(), "w", &handle), 0);
  const std::string text = "line one\nline two\n";
  ASSERT_EQ(write(handle.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  int status = -1;
  // PClose closes the write end first, which is cat's end of input, and then waits. The file is
  // therefore complete when it is read below.
  ASSERT_EQ(ZantuserCompat_PClose(&handle, &status), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(file);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), text);
}

TEST_F(ZantuserPOpenTest, PCloseReturnsTheCommandsWaitStatus) {
  ZantuserCompat_POpenHandle handle{-1, -1};
  ASSERT_EQ(ZantuserCompat_POpen("exit 3", "r", &handle), 0);
  int status = -1;
  ASSERT_EQ(ZantuserCompat_PClose(&handle, &status), 0);
  ASSERT_TRUE(WIFEXITED(status));
  // PClose stores the raw wait status, not the exit code: exit 3 is 768 on Linux, and WEXITSTATUS
  // extracts the 3.
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(ZantuserPOpenTest, OneCommandsPipeNeverHoldsBackAnothersEndOfFile) {
  // A writer to cat, then a long-running reader started while the writer's end is open: closing
  // the writer must end cat at once, which it would not if the second child held that end.
  ZantuserCompat_POpenHandle writer{-1, -1}, sleeper{-1, -1};
  ASSERT_EQ(ZantuserCompat_POpen(("/bin/cat > " + File("out")).c_str(), "w", &writer), 0);
  // exec replaces the shell with sleep, so the SIGKILL sent to sleeper.pid hits sleep itself and
  // leaves no orphan.
  ASSERT_EQ(ZantuserCompat_POpen("exec /bin/sleep 30", "r", &sleeper), 0);
  // PClose blocks until cat ends, so it runs on its own thread where the wait can be given a
  // limit.
  auto closing = std::async(std::launch::async, [&] {
    int status = -1;
    return ZantuserCompat_PClose(&writer, &status) == 0 && WIFEXITED(status);
  });
  bool ended = closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  kill(sleeper.pid, SIGKILL);
  // Without this a stuck writer would keep closing.get() waiting for good. Once it is killed,
  // WIFEXITED is false and the check below fails instead of hanging.
  if (!ended) kill(writer.pid, SIGKILL);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(closing.get());
  int status = -1;
  EXPECT_EQ(ZantuserCompat_PClose(&sleeper, &status), 0);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(ZantuserPOpenTest, CommandOfOneMebibyteIsHandedToTheShell) {
  // The same listing with and without a 1 MiB comment: the long form runs too, and the script
  // it travels in is not left open for the command.
  auto listing = [](const std::string& command) {
    ZantuserCompat_POpenHandle handle{-1, -1};
    EXPECT_EQ(ZantuserCompat_POpen(command.c_str(), "r", &handle), 0);
    std::string out = ReadAll(handle.fd);
    int status = -1;
    EXPECT_EQ(ZantuserCompat_PClose(&handle, &status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
  };
  std::string short_form = listing("/bin/ls /proc/self/fd");
  // 1 << 20 is 1048576 characters, above the 131072 at which POpen switches to a script in memory.
  // The # makes the shell skip them.
  std::string long_form = listing("/bin/ls /proc/self/fd #" + std::string(1 << 20, 'x'));
  EXPECT_FALSE(short_form.empty());
  // If the script's descriptor stayed open in the command, the long form would list one more
  // number.
  EXPECT_EQ(long_form, short_form);
}

TEST_F(ZantuserPOpenTest, RefusesBadArguments) {
  ZantuserCompat_POpenHandle handle{-1, -1};
  struct Case {
    const char* command;
    const char* mode;
    ZantuserCompat_POpenHandle* handle;
  } cases[] = {{nullptr, "r", &handle}, {"true", nullptr, &handle}, {"true", "r", nullptr},
               {"true", "rw", &handle}, {"true", "", &handle},      {"true", "R", &handle}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "(null mode)"));
    EXPECT_EQ(ZantuserCompat_POpen(c.command, c.mode, c.handle), EINVAL);
    EXPECT_TRUE(NoChildLeft());
  }
  EXPECT_EQ(handle.pid, -1);
}

TEST_F(ZantuserPOpenTest, PCloseEdgeCases) {
  int status = -1;
  ZantuserCompat_POpenHandle handle{-1, -1};
  EXPECT_EQ(ZantuserCompat_PClose(nullptr, &status), EINVAL);
  ASSERT_EQ(ZantuserCompat_POpen("exit 5", "r", &handle), 0);
  // The null status is refused before anything is closed or waited for, so the handle still works
  // below.
  EXPECT_EQ(ZantuserCompat_PClose(&handle, nullptr), EINVAL);

  // Without a descriptor the process is still waited for.
  close(handle.fd);
  // The test closed the descriptor itself, so this copy carries -1 and PClose skips its own close.
  ZantuserCompat_POpenHandle no_fd{handle.pid, -1};
  ASSERT_EQ(ZantuserCompat_PClose(&no_fd, &status), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5);
  // Already reaped.
  EXPECT_EQ(ZantuserCompat_PClose(&no_fd, &status), ECHILD);
  // Never a wait for any child.
  ZantuserCompat_POpenHandle any{-1, -1};
  EXPECT_EQ(ZantuserCompat_PClose(&any, &status), EINVAL);
  // To waitpid, 0 means any child in the caller's process group, so it is refused just as -1 is.
  ZantuserCompat_POpenHandle group{0, -1};
  EXPECT_EQ(ZantuserCompat_PClose(&group, &status), EINVAL);
}

}  // namespace
