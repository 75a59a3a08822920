/* The stand-in's header and calls from C: the layout of the handle and one run of each call. */
#define _POSIX_C_SOURCE 200809L
#include "platform/zantuser/zantuser_compat.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* The handle is two 4-byte fields without padding. A change of order or size stops the build here,
   before a caller compiled against the old layout could misread it. */
_Static_assert(offsetof(ZantuserCompat_POpenHandle, pid) == 0, "pid at 0");
_Static_assert(offsetof(ZantuserCompat_POpenHandle, fd) == 4, "fd at 4");
_Static_assert(sizeof(ZantuserCompat_POpenHandle) == 8, "size 8");

static int check(int ok, const char *what) {
  if (!ok) fprintf(stderr, "FAILED: %s\n", what);
  return ok ? 0 : 1;
}

int main(void) {
  int failures = 0;

  int out[2];
  if (pipe(out) != 0) return 2;
  char arg0[] = "/bin/echo";
  char arg1[] = "from-c";
  char *argv[] = {arg0, arg1, NULL};
  char *envp[] = {NULL};
  int map[3] = {STDIN_FILENO, out[1], STDERR_FILENO};
  /* Starts at -1 so that the check for pid > 0 shows the call really stored one. */
  pid_t pid = -1;
  int rc = ZantuserCompat_ForkExec(argv[0], argv, envp, -1, map, 3, -1, -1, 0, &pid);
  failures += check(rc == 0 && pid > 0, "ForkExec starts /bin/echo");
  /* While this copy of the write end is open the pipe has no end of file, and the read below would
     hang if the child wrote nothing. */
  close(out[1]);
  char text[64] = {0};
  /* Reading one byte less than the zeroed buffer keeps a terminator for strcmp. "from-c" and
     echo's newline make 7 bytes. */
  ssize_t n = read(out[0], text, sizeof text - 1);
  failures += check(n == 7 && strcmp(text, "from-c\n") == 0, "ForkExec output");
  close(out[0]);
  int status = -1;
  failures += check(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
                    "ForkExec child exits 0");

  ZantuserCompat_POpenHandle handle = {-1, -1};
  rc = ZantuserCompat_POpen("printf c-popen", "r", &handle);
  failures += check(rc == 0 && handle.pid > 0 && handle.fd >= 0, "POpen starts the shell");
  memset(text, 0, sizeof text);
  n = read(handle.fd, text, sizeof text - 1);
  /* The shell's printf adds no newline, so "c-popen" alone is the 7 bytes. */
  failures += check(n == 7 && strcmp(text, "c-popen") == 0, "POpen output");
  status = -1;
  rc = ZantuserCompat_PClose(&handle, &status);
  failures += check(rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "PClose status");

  if (failures == 0) printf("zantuser C interface: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
