// Preloaded (LD_PRELOAD) into a command that the tests of memory caps run: the thread pool sizes itself by the
// processors this reports, eight whatever the machine has. With one worker (two cores) the command's own thread
// starts it, and a worker that cannot start fails there; with several, a worker starts the next, and one that cannot
// start fails on a thread with nothing above it. Both are met on every machine this way.
#include <sched.h>

#include <cstring>

extern "C" {

int sched_getaffinity(pid_t, std::size_t size, cpu_set_t* set) noexcept {
  std::memset(set, 0, size);
  for (int cpu = 0; cpu < 8; ++cpu) CPU_SET_S(cpu, size, set);
  return 0;
}

// The pool sets its workers to the processors it was told of, some of which the machine lacks: kept as they are.
int sched_setaffinity(pid_t, std::size_t, const cpu_set_t*) noexcept { return 0; }

}  // extern "C"
