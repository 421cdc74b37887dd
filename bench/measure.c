/* measure PROGRAM: runs PROGRAM on this process's stdin and stdout and writes
 * "MICROSECONDS MAX_RSS_KIB MINOR_FAULTS\n" to descriptor 3 once it has been reaped.
 *
 * Linux charges a process's peak RSS with that of the image it replaced at
 * exec, so a host started straight from the benchmark driver would be charged
 * with the driver's memory. Started from this small static process instead,
 * each host is charged with little more than its own. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2)
    return 2;
  struct timespec began, ended;
  clock_gettime(CLOCK_MONOTONIC, &began);
  pid_t pid = fork();
  if (pid < 0)
    return 1;
  if (pid == 0) {
    close(3);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid)
    return 1;
  clock_gettime(CLOCK_MONOTONIC, &ended);
  double micros = (ended.tv_sec - began.tv_sec) * 1e6 + (ended.tv_nsec - began.tv_nsec) / 1e3;
#if defined(__APPLE__)
  const long kib = usage.ru_maxrss / 1024;  /* XNU's getrusage gives bytes */
#else
  const long kib = usage.ru_maxrss;         /* Linux's, KiB */
#endif
  dprintf(3, "%.1f %ld %ld\n", micros, kib, usage.ru_minflt);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
