// Runs a program that dies with the test process that started it, even by
// SIGKILL: `die_with_parent PARENT_PID PROGRAM ARGV0 ARGS...` asks the
// kernel for SIGKILL at its parent's death, then becomes PROGRAM (the
// request outlives the exec, and the pid stays the same). A parent that is
// already gone by then ends it at once.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: die_with_parent PARENT_PID PROGRAM ARGV0 [ARGS...]\n");
    return 127;
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return 127;
  if (::getppid() != static_cast<pid_t>(std::atol(argv[1]))) return 127;
  ::execv(argv[2], argv + 3);
  std::perror(argv[2]);
  return 127;
}
