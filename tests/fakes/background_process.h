// A program that a test runs beside itself (a server, a browser): started in its own process group with its
// output in a file, stopped with the object.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zeph::testing {

class BackgroundProcess {
 public:
  // `env` entries ("K=V") are added to this process's environment; `cwd` empty keeps the working folder.
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
                    const std::vector<std::string>& env = {}, const std::filesystem::path& cwd = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Still running (not yet exited).
  bool running();
  // Stops the whole group (SIGTERM, then SIGKILL after a grace period) and reaps the main process.
  void stop();
  // Both output streams so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path log_;
};

}  // namespace zeph::testing
