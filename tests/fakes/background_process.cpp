// Spawning and stopping a test's companion process.
#include "fakes/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support.h"


namespace zeph::testing {

// Spawns the program with its output sent to the log file, and keeps its pid only if the spawn
// succeeds, so after a failed start running() and stop() do nothing. Those two share reaped_,
// which keeps the main process from being waited for twice.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& args, const std::filesystem::path& log,
                                     const std::vector<std::string>& env, const std::filesystem::path& cwd)
    : log_(log) {
  const SpawnList argv(args);
  const SpawnList envp(environment_with(env));

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so stdout is already the log when stderr
  // becomes a copy of it.
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  // Added after the opens, so a relative log path is still resolved in the parent's folder, where
  // output() reads it.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&files, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so stopping it also stops every helper process it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid the group id, which is why stop() can signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (!args.empty() && posix_spawn(&pid, argv.data()[0], &files, &attr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
}

BackgroundProcess::~BackgroundProcess() { stop(); }

bool BackgroundProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  // 100 polls of 50 ms give the main process about five seconds to exit.
  for (int i = 0; i < 100 && !reaped_; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
      reaped_ = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid_, SIGKILL);  // the group's stragglers, or the main process itself after the grace period
  if (!reaped_) ::waitpid(pid_, &status, 0);
  reaped_ = true;
  // Makes a later stop(), such as the destructor's, return at once.
  pid_ = -1;
}

std::string BackgroundProcess::output() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zeph::testing
