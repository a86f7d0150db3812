// Helpers shared by the tests: scratch folders, running the zeph binary, reading files.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zeph::testing {

// True once `ready()` holds, polled every `every` until `limit`: how a test waits for a state instead of for a guessed
// time. The limit only keeps a broken build from hanging the run, so it is generous for a loaded machine under the
// sanitizers. A `ready` that asks the server (a curl process each time) is polled less often, so as not to take the
// cores the awaited work needs.
template <typename Ready>
bool wait_until(Ready&& ready, std::chrono::milliseconds limit = std::chrono::seconds(300),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  for (const auto until = std::chrono::steady_clock::now() + limit;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
}

// The copies a store set aside in `dir` ("<name>.corrupt-…") when it met a file it could not read.
inline std::vector<std::filesystem::path> corrupt_copies(const std::filesystem::path& dir, const std::string& name) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".corrupt-")) out.push_back(e.path());
  return out;
}

// A fresh folder under the system temp folder, removed when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A null-terminated list of pointers into owned strings, as posix_spawn takes argv and envp. Neither copied nor
// moved: the pointers point into this object's strings.
class SpawnList {
 public:
  explicit SpawnList(std::vector<std::string> strings);
  SpawnList(const SpawnList&) = delete;
  SpawnList& operator=(const SpawnList&) = delete;
  char* const* data() const { return ptrs_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> ptrs_;
};

// This process's environment followed by the `extra` "K=V" entries (a later entry wins in getenv of the child).
std::vector<std::string> environment_with(const std::vector<std::string>& extra = {});

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built zeph binary with the arguments (no shell), in `cwd` when given, with extra "K=V" environment
// entries, and captures both streams.
CommandResult run_zeph(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                       const std::vector<std::string>& env = {});

// Any program (looked up on PATH) with its arguments, no shell, captured like run_zeph.
CommandResult run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                          const std::vector<std::string>& env = {});

std::string slurp(const std::filesystem::path& p);
// The code of a C++ source text: comments, string, character and raw-string literals blanked (newlines kept), and
// every preprocessor line emptied, so that nothing inside them is taken for code by the tests that read src/.
std::string code_only(const std::string& text);
void write_text(const std::filesystem::path& p, const std::string& text);
// Every entry under `root`, links not followed: a folder, a link and its target, or a file and its bytes; what a
// failure must leave exactly as it was.
std::map<std::string, std::string> folder_tree(const std::filesystem::path& root);
std::filesystem::path source_dir();  // repository root, for examples/
// Why the MCP clients under tests/mcp (the official SDK and inspector) cannot run here, or nothing when they are
// installed: every test that drives them skips with this reason.
std::optional<std::string> mcp_clients_missing();
// The counter of a record id "<prefix>_<ms>_<number>": its number without the part drawn by the process that made
// it (the number's upper 32 bits). Ids of one process count up from 0 in it.
std::uint64_t id_counter(const std::string& id);

}  // namespace zeph::testing
