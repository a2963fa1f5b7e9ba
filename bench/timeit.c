/* timeit STDIN ERR CMD [ARG...]: runs CMD with standard input from STDIN,
 * standard output to /dev/null and standard error to ERR, and prints its
 * wall time in seconds and its peak resident set size in kB. The clock runs
 * from just before the child is started to just after it is reaped, so the
 * benchmark scripts time the command alone, not the shell or other tools
 * around it. Exits with the command's status (or 125 when it cannot run). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: timeit STDIN ERR CMD [ARG...]\n");
    return 125;
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, argv[1], O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);

  struct timespec start, end;
  pid_t pid;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int rc = posix_spawnp(&pid, argv[3], &files, NULL, argv + 3, environ);
  if (rc != 0) {
    fprintf(stderr, "timeit: cannot run %s\n", argv[3]);
    return 125;
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0) return 125;
  clock_gettime(CLOCK_MONOTONIC, &end);
  double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  printf("%.6f %ld\n", seconds, usage.ru_maxrss);
  posix_spawn_file_actions_destroy(&files);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
