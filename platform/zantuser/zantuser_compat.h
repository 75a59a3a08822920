/* Stand-in for the hypervisor's user-level library: the three calls the node-side libraries use
 * to start hypervisor commands (fork and exec with a descriptor map, and a popen-like pair).
 * Outside the hypervisor they are plain fork and exec with the same wiring and results.
 * Usable from C11 and C++17.
 *
 * Errors: every call returns 0 on success and an errno value otherwise (also left in errno);
 * nothing is started when a call fails.
 * Threads: any thread may call; the calls share no state. */
#ifndef KOVA_PLATFORM_ZANTUSER_COMPAT_H
#define KOVA_PLATFORM_ZANTUSER_COMPAT_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The running command of ZantuserCompat_POpen: its process id and the caller's end of its pipe. */
typedef struct ZantuserCompat_POpenHandle {
  int pid;
  int fd;
} ZantuserCompat_POpenHandle;

#ifdef __cplusplus
static_assert(offsetof(ZantuserCompat_POpenHandle, pid) == 0, "pid comes first");
static_assert(offsetof(ZantuserCompat_POpenHandle, fd) == 4, "fd follows pid");
static_assert(sizeof(ZantuserCompat_POpenHandle) == 8, "two 32-bit ints");
#else
_Static_assert(offsetof(ZantuserCompat_POpenHandle, pid) == 0, "pid comes first");
_Static_assert(offsetof(ZantuserCompat_POpenHandle, fd) == 4, "fd follows pid");
_Static_assert(sizeof(ZantuserCompat_POpenHandle) == 8, "two 32-bit ints");
#endif

/* Starts `path` with `argv` and exactly the environment `envp` (both NULL-terminated). The
 * child's standard input, output and error are fdMap[0], fdMap[1] and fdMap[2]; every other
 * descriptor is closed in it. On success *outPid is the child, which the caller reaps.
 * fdMapCount must be 3. The arguments reserved1 to reserved4 (callers pass -1, -1, -1 and 0)
 * belong to the hypervisor's library and are ignored here.
 * Returns EINVAL for a NULL pointer or a map count other than 3, EBADF for a map descriptor
 * that is not open, and the exec's errno for a program that cannot be run (the child is then
 * already reaped). */
int ZantuserCompat_ForkExec(const char *path, char *const argv[], char *const envp[], int reserved1,
                            const int *fdMap, int fdMapCount, int reserved2, int reserved3,
                            int reserved4, pid_t *outPid);

/* Runs `command` through "/bin/sh -c" with the caller's environment. Mode "r": handle->fd reads
 * the command's standard output; mode "w": handle->fd writes to its standard input. The other
 * standard descriptors are the caller's; every other descriptor is closed in the child, and the
 * caller's end is close-on-exec. Returns EINVAL for a NULL pointer or another mode, or the
 * errno of the pipe, fork or exec that failed. */
int ZantuserCompat_POpen(const char *command, const char *mode, ZantuserCompat_POpenHandle *handle);

/* Closes handle->fd (when not -1) and waits for handle->pid (EINTR retried), storing its wait
 * status in *status. Returns EINVAL for a NULL pointer or a process id below 1, or waitpid's
 * errno (ECHILD for a process already reaped). The handle itself is not changed. */
int ZantuserCompat_PClose(const ZantuserCompat_POpenHandle *handle, int *status);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_PLATFORM_ZANTUSER_COMPAT_H */
