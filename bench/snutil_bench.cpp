// SNUtil::ExecCmd against posix_spawn with a plain read loop over the same two pipes, and popen,
// all running /bin/cat of a 4 KiB file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bench/detail/null_log_sink.h"
#include "snutil/sn_util.h"

namespace {

// A 4 KiB file in a fresh directory, made once.
const std::string& FourKibFile() {
  static const std::string path = [] {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kova-snutil-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    std::string file = std::string(dir) + "/four-kib";
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // out before any child opens the file.
    std::ofstream(file) << std::string(4096, 'x');
    return file;
  }();
  return path;
}

void BM_ExecCmd(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  std::string program = "/bin/cat", file = FourKibFile();
  // The array points into the two strings, which therefore have to outlive the loop, and ends with
  // the null pointer that exec-style calls require.
  char* argv[] = {program.data(), file.data(), nullptr};
  for (auto _ : state) {
    std::string out, err;
    // The return value is compared with the file size, so anything but 4096 marks the run as
    // failed.
    if (SNUtil::ExecCmd(argv, out, err) != 4096) state.SkipWithError("short output");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ExecCmd)->Unit(benchmark::kMicrosecond);

// The same wiring by hand: three close-on-exec pipes, the child's ends on 0, 1 and 2, both
// outputs read to their end with poll, reaped.
void BM_PosixSpawn(benchmark::State& state) {
  std::string program = "/bin/cat", file = FourKibFile();
  char* argv[] = {program.data(), file.data(), nullptr};
  // The child gets this one variable as its entire environment and inherits nothing from the
  // benchmark.
  static char env_entry[] = "LD_LIBRARY_PATH=/lib64/:/usr/lib64/:/lib/";
  char* envp[] = {env_entry, nullptr};
  for (auto _ : state) {
    int out_pipe[2], in_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so 0, 1 and 2 survive the exec while the original
    // pipe ends close in the child.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp) != 0) abort();
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write ends of the output pipes, or the reads below would never
    // see end of file. Closing both ends of the input pipe gives the child an empty standard
    // input.
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    std::string out, err;
    char buffer[4096];
    // Both outputs are watched together, so a child that fills one pipe cannot block while the
    // parent waits on the other.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (poll(fds, 2, 60000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          // Covers end of file (0) and a read error (negative). poll ignores negative descriptors,
          // and the loop ends once both are -1; the real descriptors are closed further down.
          fds[i].fd = -1;
        } else {
          (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
        }
      }
    }
    int status;
    // Collects the exit status, so finished children do not pile up as zombies over the
    // iterations.
    waitpid(pid, &status, 0);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (out.size() != 4096) state.SkipWithError("short output");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PosixSpawn)->Unit(benchmark::kMicrosecond);

// popen runs the same command through a shell.
void BM_Popen(benchmark::State& state) {
  const std::string command = "/bin/cat " + FourKibFile();
  for (auto _ : state) {
    // Only standard output comes back through this pipe; standard error stays that of the
    // benchmark.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) abort();
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // Waits for the shell to exit as well, so its whole lifetime is part of the measurement.
    pclose(pipe);
    if (out.size() != 4096) state.SkipWithError("short output");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Popen)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
