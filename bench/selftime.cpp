// Runs a command and prints on standard error its wall time and the CPU time of the command's
// own process (user and system), the processes it started left out:
//
//   radad_bench_selftime COMMAND [ARGS...]   prints "WALL_S SELF_CPU_S"
//
// The CPU time is read from /proc while the ended command is not yet reaped.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: radad_bench_selftime COMMAND [ARGS...]\n");
    return 2;
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  siginfo_t info;
  if (pid < 0 || waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) return 1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double self = -1;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (FILE *f = fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    buf[n] = '\0';
    fclose(f);
    // the fields after the command name in parentheses: state is field 3, utime 14, stime 15
    char *p = strrchr(buf, ')');
    unsigned long ut = 0, st = 0;
    if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) == 2)
      self = (double)(ut + st) / sysconf(_SC_CLK_TCK);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  fprintf(stderr, "%.3f %.3f\n", (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9, self);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
