// The node's command runner against posix_spawn and waitpid with the same three pipes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/node.h"

namespace {

void BM_ExecuteCmdTrue(benchmark::State& state) {
  kova::EdgeNode node;
  for (auto _ : state) {
    std::string out, err;
    benchmark::DoNotOptimize(node.ExecuteCmd({"/bin/true"}, "", out, err));
  }
}
BENCHMARK(BM_ExecuteCmdTrue)->Unit(benchmark::kMicrosecond);

// Three pipes, the child's ends on 0, 1 and 2, read both outputs to their end, reap.
int SpawnTrue() {
  int err_pipe[2], out_pipe[2], in_pipe[2];
  // O_CLOEXEC closes the original pipe ends in the child at exec. The copies that dup2 puts on 0,
  // 1 and 2 do not inherit the flag and stay open.
  if (pipe2(err_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC)) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends before reading, or the outputs would never reach their
  // end. Closing in_pipe[1] gives the child an empty standard input.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  close(in_pipe[1]);
  std::string out, err;
  if (rc == 0) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[255];
    while (open_fds > 0 && poll(fds, 2, 60000) > 0) {
      for (pollfd& p : fds) {
        // A pipe whose writer has gone and which holds no data may report POLLHUP without POLLIN;
        // it still has to be read to see the end.
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n <= 0) {
          // poll ignores entries with a negative descriptor, so the array keeps its size while one
          // output is finished.
          p.fd = -1;
          --open_fds;
        } else {
          (&p == &fds[0] ? out : err).append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  // Reaped only after the outputs are read, so the child cannot be stuck on a full pipe while the
  // parent waits. After a failed spawn pid is not usable.
  if (rc == 0) waitpid(pid, &status, 0);
  return rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_PosixSpawnTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SpawnTrue());
}
BENCHMARK(BM_PosixSpawnTrue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
