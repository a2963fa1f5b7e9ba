/* peak_rss OUT CMD [ARG...]: runs CMD (standard streams inherited) and
 * writes its peak resident set size in KiB to the file OUT. The kernel
 * counts into a child's peak the memory of the process it was started
 * from (the peak of the old address space is kept at exec), so a test
 * that holds much memory itself measures its commands through this small
 * program. Exits as CMD did: with its status, or by its signal. */
#define _GNU_SOURCE
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: peak_rss OUT CMD [ARG...]\n");
    return 125;
  }
  pid_t pid;
  if (posix_spawnp(&pid, argv[2], NULL, NULL, argv + 2, environ) != 0) {
    fprintf(stderr, "peak_rss: cannot run %s\n", argv[2]);
    return 127;
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0) return 125;
  FILE* out = fopen(argv[1], "w");
  if (!out || fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || fclose(out) != 0) return 125;
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
