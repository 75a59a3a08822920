/* fork and exec in place of the hypervisor's library. The child is made with vfork, so starting
 * a command costs the same in a large process as in a small one; until its exec it shares the
 * parent's memory and makes only async-signal-safe calls that write nothing but its own stack
 * frames. Signals stay blocked until the child has reset its handlers, so no handler of the
 * parent ever runs in it. */
#define _GNU_SOURCE
#include "platform/zantuser/zantuser_compat.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

/* Linux refuses a single exec argument longer than this (MAX_ARG_STRLEN); a longer shell command
 * is handed to the shell as a script in memory instead. */
#define KOVA_ZANTUSER_MAX_ARG (32 * 4096)

/* Sources are copied at or above this first, so no dup2 onto 0..4 overwrites another source. */
#define KOVA_ZANTUSER_HIGH_FD 10

/* What the child does between fork and exec. */
struct child_plan {
  int sources[3];  /* descriptors to install ... */
  int targets[3];  /* ... onto these */
  int count;
  int script_fd;   /* -1, or installed on 3 for the shell to read */
  int status_fd;   /* write end of the close-on-exec status pipe */
  int max_fd;      /* bound for closing one by one where close_range is missing */
  const char *path;
  char *const *argv;
  char *const *envp;
};

static void close_from(int first, int max_fd) {
  if (close_range((unsigned)first, ~0U, 0) == 0) return;
  for (int fd = first; fd < max_fd; ++fd) close(fd);
}

static void report_and_exit(int status_fd, int error) __attribute__((noreturn));
static void report_and_exit(int status_fd, int error) {
  ssize_t n;
  do {
    n = write(status_fd, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  _exit(127);
}

static void run_child(const struct child_plan *plan) __attribute__((noreturn));
static void run_child(const struct child_plan *plan) {
  int high[3];
  int status_high = fcntl(plan->status_fd, F_DUPFD_CLOEXEC, KOVA_ZANTUSER_HIGH_FD);
  if (status_high < 0) _exit(127);
  for (int i = 0; i < plan->count; ++i) {
    high[i] = fcntl(plan->sources[i], F_DUPFD, KOVA_ZANTUSER_HIGH_FD);
    if (high[i] < 0) report_and_exit(status_high, errno);
  }
  int script_high = -1;
  if (plan->script_fd >= 0) {
    script_high = fcntl(plan->script_fd, F_DUPFD, KOVA_ZANTUSER_HIGH_FD);
    if (script_high < 0) report_and_exit(status_high, errno);
  }
  for (int i = 0; i < plan->count; ++i) {
    if (dup2(high[i], plan->targets[i]) < 0) report_and_exit(status_high, errno);
  }
  /* Standard descriptors that no target names stay the caller's, as with popen; the script and
   * the status pipe take the next fixed slots and everything above them is closed. */
  int next = 3;
  if (script_high >= 0) {
    if (dup2(script_high, next) < 0) report_and_exit(status_high, errno);
    ++next;
  }
  if (dup3(status_high, next, O_CLOEXEC) < 0) report_and_exit(status_high, errno);
  int status_fd = next;
  close_from(next + 1, plan->max_fd);
  execve(plan->path, plan->argv, plan->envp);
  report_and_exit(status_fd, errno);
}

/* In the child: handlers of the parent become the default action (ignored signals stay ignored,
 * as exec keeps them), then the parent's signal mask comes back. */
static void reset_signals(const sigset_t *mask) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (sigaction(sig, NULL, &action) != 0) continue;
    if (action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL) continue;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigaction(sig, &action, NULL);
  }
  sigprocmask(SIG_SETMASK, mask, NULL);
}

static void close_quietly(int fd) {
  if (fd >= 0) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
}

static void reap(pid_t pid) {
  while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
  }
}

/* Forks, runs the plan in the child and waits until its exec succeeded or failed. Returns 0 with
 * *out_pid set, or the errno of the fork or the exec (the child then reaped). */
static int start_child(struct child_plan *plan, pid_t *out_pid) {
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return errno;
  long open_max = sysconf(_SC_OPEN_MAX);
  plan->max_fd = open_max > 0 && open_max < INT_MAX ? (int)open_max : 65536;
  plan->status_fd = status_pipe[1];
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = vfork();
  if (pid == 0) {
    reset_signals(&old);
    run_child(plan);
  }
  int fork_error = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, NULL);
  if (pid < 0) {
    close_quietly(status_pipe[0]);
    close_quietly(status_pipe[1]);
    return fork_error;
  }
  close_quietly(status_pipe[1]);
  int child_error = 0;
  ssize_t n;
  do {
    n = read(status_pipe[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  close_quietly(status_pipe[0]);
  if (n == (ssize_t)sizeof child_error) {
    reap(pid);
    return child_error != 0 ? child_error : ECHILD;
  }
  *out_pid = pid;
  return 0;
}

static int fail(int error) {
  errno = error;
  return error;
}

int ZantuserCompat_ForkExec(const char *path, char *const argv[], char *const envp[], int reserved1,
                            const int *fdMap, int fdMapCount, int reserved2, int reserved3,
                            int reserved4, pid_t *outPid) {
  (void)reserved1;
  (void)reserved2;
  (void)reserved3;
  (void)reserved4;
  if (path == NULL || argv == NULL || envp == NULL || fdMap == NULL || outPid == NULL) return fail(EINVAL);
  if (fdMapCount != 3) return fail(EINVAL);
  struct child_plan plan;
  memset(&plan, 0, sizeof plan);
  for (int i = 0; i < 3; ++i) {
    if (fdMap[i] < 0 || fcntl(fdMap[i], F_GETFD) < 0) return fail(EBADF);
    plan.sources[i] = fdMap[i];
    plan.targets[i] = i;
  }
  plan.count = 3;
  plan.script_fd = -1;
  plan.path = path;
  plan.argv = argv;
  plan.envp = envp;
  int rc = start_child(&plan, outPid);
  return rc == 0 ? 0 : fail(rc);
}

/* A memory file holding "exec 3<&-" and the command: the shell reads it from descriptor 3 and
 * first closes that descriptor, so the commands it runs do not inherit it. */
static int make_script(const char *command, size_t length) {
  static const char prologue[] = "exec 3<&-\n";
  int fd = memfd_create("kova-zantuser-command", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const char *parts[2] = {prologue, command};
  size_t sizes[2] = {sizeof prologue - 1, length};
  for (int i = 0; i < 2; ++i) {
    size_t done = 0;
    while (done < sizes[i]) {
      ssize_t n = write(fd, parts[i] + done, sizes[i] - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = n < 0 ? errno : EIO;
        close_quietly(fd);
        errno = e;
        return -1;
      }
      done += (size_t)n;
    }
  }
  return fd;
}

int ZantuserCompat_POpen(const char *command, const char *mode, ZantuserCompat_POpenHandle *handle) {
  if (command == NULL || mode == NULL || handle == NULL) return fail(EINVAL);
  int reading;
  if (strcmp(mode, "r") == 0) {
    reading = 1;
  } else if (strcmp(mode, "w") == 0) {
    reading = 0;
  } else {
    return fail(EINVAL);
  }
  size_t length = strlen(command);
  int script_fd = -1;
  if (length >= KOVA_ZANTUSER_MAX_ARG) {
    script_fd = make_script(command, length);
    if (script_fd < 0) return fail(errno);
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    int e = errno;
    close_quietly(script_fd);
    return fail(e);
  }
  int mine = reading ? ends[0] : ends[1];
  int theirs = reading ? ends[1] : ends[0];

  static char shell[] = "/bin/sh";
  static char dash_c[] = "-c";
  static char script_path[] = "/proc/self/fd/3";
  char *argv[4] = {shell, NULL, NULL, NULL};
  if (script_fd >= 0) {
    argv[1] = script_path;
  } else {
    argv[1] = dash_c;
    argv[2] = (char *)command;
  }
  struct child_plan plan;
  memset(&plan, 0, sizeof plan);
  plan.sources[0] = theirs;
  plan.targets[0] = reading ? STDOUT_FILENO : STDIN_FILENO;
  plan.count = 1;
  plan.script_fd = script_fd;
  plan.path = shell;
  plan.argv = argv;
  plan.envp = environ;
  pid_t pid = -1;
  int rc = start_child(&plan, &pid);
  close_quietly(theirs);
  close_quietly(script_fd);
  if (rc != 0) {
    close_quietly(mine);
    return fail(rc);
  }
  handle->pid = (int)pid;
  handle->fd = mine;
  return 0;
}

int ZantuserCompat_PClose(const ZantuserCompat_POpenHandle *handle, int *status) {
  if (handle == NULL || status == NULL || handle->pid <= 0) return fail(EINVAL);
  if (handle->fd >= 0) close(handle->fd);
  int st = 0;
  while (waitpid((pid_t)handle->pid, &st, 0) < 0) {
    if (errno != EINTR) return fail(errno);
  }
  *status = st;
  return 0;
}
