// Whole-process timings, alternating: each round runs every command once, in turn, so that a busy machine weighs on
// all of them alike. Reports per command the median, the 10th and 90th percentiles and the worst wall time, the
// median of its page faults, and its median against the baseline's (the fastest of the commands labelled
// "baseline…", else the first command) and, for each pair "a" and "a@base", against the other build's.
// Usage: process_timings <rounds> <label> <command...> [:: <label> <command...>]...
//   The command's standard output goes to /dev/null; a command that fails stops the timings.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string label;
  std::vector<char*> argv;
  std::vector<double> ms;
  std::vector<long> faults;
};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

bool run_once(Command& c) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, c.argv[0], &actions, nullptr, c.argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", c.argv[0]);
    return false;
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", c.label.c_str(), status);
    return false;
  }
  c.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  c.faults.push_back(usage.ru_minflt + usage.ru_majflt);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <rounds> <label> <command...> [:: <label> <command...>]...\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<Command> commands;
  for (int i = 2; i < argc;) {
    Command c;
    c.label = argv[i++];
    while (i < argc && std::strcmp(argv[i], "::") != 0) c.argv.push_back(argv[i++]);
    if (i < argc) ++i;
    if (c.argv.empty()) {
      std::fprintf(stderr, "%s has no command\n", c.label.c_str());
      return 2;
    }
    c.argv.push_back(nullptr);
    commands.push_back(std::move(c));
  }
  // One untimed round: the files in the page cache, the binaries loaded once.
  for (Command& c : commands) {
    if (!run_once(c)) return 1;
    c.ms.clear();
    c.faults.clear();
  }
  for (int r = 0; r < rounds; ++r)
    for (std::size_t k = 0; k < commands.size(); ++k) {
      // Each round starts with another command, so none always runs right after the same one.
      Command& c = commands[(k + static_cast<std::size_t>(r)) % commands.size()];
      if (!run_once(c)) return 1;
    }
  // The baseline: the fastest median among the commands labelled "baseline…", else the first command.
  double base = 0.0;
  for (const Command& c : commands)
    if (c.label.rfind("baseline", 0) == 0 && (base == 0.0 || percentile(c.ms, 0.5) < base)) base = percentile(c.ms, 0.5);
  if (base == 0.0) base = percentile(commands[0].ms, 0.5);
  std::printf("%-28s %9s %9s %9s %9s %8s %10s\n", "command", "median ms", "p10", "p90", "max", "faults", "/baseline");
  for (const Command& c : commands) {
    std::vector<double> f(c.faults.begin(), c.faults.end());
    const double m = percentile(c.ms, 0.5);
    std::printf("%-28s %9.2f %9.2f %9.2f %9.2f %8.0f %9.2fx", c.label.c_str(), m, percentile(c.ms, 0.1),
                percentile(c.ms, 0.9), percentile(c.ms, 1.0), percentile(f, 0.5), m / base);
    for (const Command& o : commands)
      if (o.label == c.label + "@base") std::printf("   %.2fx of %s", m / percentile(o.ms, 0.5), o.label.c_str());
    std::printf("\n");
  }
  std::printf("(%d alternating rounds)\n", rounds);
  return 0;
}
