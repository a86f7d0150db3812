/*
 * Gives the tests their scratch folders, file snapshots and child processes, and a filter that
 * reduces C++ source to its bare code. A command runs with its output sent to files in a scratch
 * folder; they are read back once the child has ended, and the folder goes away on return. The
 * source filter works in two passes, first blanking comments and literals and then emptying
 * preprocessor lines, and the second pass relies on the first.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zeph::testing {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The process id separates test programs running at once, the counter separates objects within
  // one, and the random number guards against a folder left by an earlier process with the same
  // id. This matters because create_directories accepts a folder that already exists.
  path_ = std::filesystem::temp_directory_path() /
          ("zeph-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error code the removal reports failure instead of throwing, which would end the
  // program if it left a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::map<std::string, std::string> folder_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const fs::file_status st = e.symlink_status();
    // Keys are relative to `root`, so trees under different roots can be compared, and the map
    // sorts them because directory iteration has no fixed order.
    std::string& seen = out[e.path().lexically_relative(root).string()];
    if (fs::is_symlink(st))
      seen = "link " + fs::read_symlink(e.path()).string();
    else if (fs::is_directory(st))
      seen = "folder";
    else
      seen = "file " + slurp(e.path());
  }
  return out;
}

// A file that cannot be opened reads as an empty string, with no error. run_command leans on this
// when the child never started and no capture files were made.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::filesystem::path source_dir() { return ZEPH_SOURCE_DIR; }

std::optional<std::string> mcp_clients_missing() {
  if (std::filesystem::exists(source_dir() / "tests/mcp/node_modules/@modelcontextprotocol/sdk/package.json"))
    return std::nullopt;
  return "the MCP clients are not installed (scripts/install-deps.sh runs npm ci when node is there)";
}

SpawnList::SpawnList(std::vector<std::string> strings) : strings_(std::move(strings)) {
  // The pointers are taken only after the strings have reached their final place in the member.
  // The extra slot is for the closing null.
  ptrs_.reserve(strings_.size() + 1);
  for (auto& s : strings_) ptrs_.push_back(s.data());
  ptrs_.push_back(nullptr);
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

CommandResult run_command(const std::vector<std::string>& argv_in, const std::filesystem::path& cwd,
                          const std::vector<std::string>& env) {
  // Capturing to files and not pipes lets the child write any amount to both streams without
  // blocking on a reader. The folder must outlive the two reads at the end.
  TempDir capture;
  auto out_path = capture / "out";
  auto err_path = capture / "err";
  const SpawnList argv(argv_in);
  const SpawnList envp(environment_with(env));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard input is at its end from the start, so a program that reads it cannot
  // hang on the terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The folder changes in the child only; this process keeps its own, which its threads share.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  CommandResult r;
  // If the spawn fails, the status keeps its initial -1, which no finished child can produce.
  if (posix_spawnp(&pid, argv.data()[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    // Follows the shell's convention: exit code 3 stays 3, and death by signal 9 becomes 128 + 9 =
    // 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

CommandResult run_zeph(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       const std::vector<std::string>& env) {
  std::vector<std::string> argv{ZEPH_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, cwd, env);
}

std::uint64_t id_counter(const std::string& id) {
  // Without an underscore rfind gives npos, and npos + 1 wraps to 0, so the whole id is taken as
  // the number. For a number of 4294967298, which is 2^32 + 2, the mask leaves 2. An id without
  // digits there makes stoull throw.
  const std::string number = id.substr(id.rfind('_') + 1);
  return std::stoull(number) & 0xffff'ffffu;
}

namespace {

// Bytes of multi-byte characters count as letters, as they would in an identifier.
bool source_word_char(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold.
  return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// Comments, string, character and raw-string literals become blanks (newlines kept where a comment or raw string
// spans lines), so no brace inside them counts; then every preprocessor line, with its continuations, is emptied.
std::string code_only(const std::string& text) {
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  auto blank_keeping_lines = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) out.push_back(text[k] == '\n' ? '\n' : ' ');
  };
  // Each branch consumes a whole comment or literal, so a `//` inside a string or a quote inside a
  // comment is never looked at by itself.
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (text.compare(i, 2, "//") == 0) {
      // The newline is left for the next round, which copies it. The min covers a comment on a
      // last line that has no newline.
      const std::size_t j = std::min(text.find('\n', i), n);
      out.append(j - i, ' ');
      i = j;
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t close = text.find("*/", i + 2);
      const std::size_t j = close == std::string::npos ? n : close + 2;
      blank_keeping_lines(i, j);
      i = j;
    } else if (text.compare(i, 2, "R\"") == 0 && (i == 0 || !(source_word_char(text[i - 1]) || text[i - 1] == '_'))) {
      const std::size_t open = std::min(text.find('(', i + 2), n);
      // The closing mark repeats the delimiter: for `R"x(a)x"` it is `)x"`, so a plain quote
      // within the literal does not end it.
      const std::string closing = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const std::size_t close = text.find(closing, open);
      const std::size_t j = close == std::string::npos ? n : close + closing.size();
      blank_keeping_lines(i, j);
      i = j;
    } else if (c == '"' || (c == '\'' && !(i > 0 && source_word_char(text[i - 1])))) {  // 1'000 is a digit separator
      // A backslash skips the character after it, so in `"a\"b"` the scan passes the inner quote.
      // That step can overshoot the end of the text, hence the min below.
      std::size_t j = i + 1;
      while (j < n && text[j] != c) j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, n);
      out.push_back(c);
      // The quotes stay and only the inside is blanked. The guard stops the subtraction from
      // wrapping when a lone quote is the last character.
      if (j - i >= 2) out.append(j - i - 2, ' ');
      out.push_back(c);
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  // This pass reads the blanked text, so a `#` that began a line inside a comment or raw string is
  // already gone.
  std::string result;
  result.reserve(out.size());
  std::istringstream lines(out);
  bool continued = false;
  bool first = true;
  for (std::string line; std::getline(lines, line);) {
    // The newline goes in ahead of the test that may drop the line, so an emptied line still
    // counts and later ones keep their numbers.
    if (!first) result.push_back('\n');
    first = false;
    const std::size_t lead = line.find_first_not_of(" \t\r\f\v");
    if (continued || (lead != std::string::npos && line[lead] == '#')) {
      const std::size_t last = line.find_last_not_of(" \t\r\f\v");
      // White space after the backslash does not end the continuation.
      continued = last != std::string::npos && line[last] == '\\';
      continue;
    }
    result += line;
  }
  // getline does not tell whether the last line ended in a newline, so that one is put back here.
  if (!out.empty() && out.back() == '\n') result.push_back('\n');
  return result;
}

}  // namespace zeph::testing
