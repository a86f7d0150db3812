// Output targets resolved through links, and interrupted commands that leave no temporary behind.
#include "base/output_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "base/files.h"

namespace zeph {
namespace {

namespace fs = std::filesystem;

std::string os_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err);
}

// A slot holds a path only while `state` is kReady; the handler reads nothing else.
constexpr int kFree = 0, kFilling = 1, kReady = 2;
// Every member initialized, so the table is constant-initialized (zero pages the kernel maps on first use): a
// constructor run at start-up would touch all 128 KiB of it in every process.
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX]{};
};
std::array<Slot, 32> g_slots;

extern "C" void remove_and_reraise(int sig) {
  for (Slot& s : g_slots)
    if (s.state.load(std::memory_order_acquire) == kReady) ::unlink(s.path);
  // The default action then ends the process with the signal, so the parent sees what really happened.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int g_stop_pipe[2] = {-1, -1};
std::atomic<int> g_stop_signals{0};

extern "C" void request_stop_or_end(int sig) {
  if (g_stop_signals.fetch_add(1, std::memory_order_relaxed) == 0) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_stop_pipe[1], &byte, 1);
    errno = saved;
    return;
  }
  remove_and_reraise(sig);
}

}  // namespace

std::expected<fs::path, std::string> output_target(const fs::path& path) {
  fs::path p = path;
  // The kernel's own limit on links in one resolution.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;  // a new file (the write says why if its folder is missing)
      return std::unexpected(os_text(errno));
    }
    if (S_ISREG(st.st_mode)) return p;
    if (!S_ISLNK(st.st_mode)) {
      if (auto refusal = non_regular_output_refusal(p)) return std::unexpected(std::move(*refusal));
      return std::unexpected(os_text(EINVAL));  // changed under us: neither regular nor special any more
    }
    std::error_code ec;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return std::unexpected(os_text(ec.value()));
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return std::unexpected(os_text(ELOOP));
}

void register_temporary(const fs::path& temp) {
  const std::string& text = temp.native();
  if (text.size() >= PATH_MAX) return;
  for (Slot& s : g_slots) {
    int expected = kFree;
    if (!s.state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) continue;
    std::memcpy(s.path, text.c_str(), text.size() + 1);
    s.state.store(kReady, std::memory_order_release);
    return;
  }
}

void unregister_temporary(const fs::path& temp) {
  const std::string& text = temp.native();
  for (Slot& s : g_slots) {
    if (s.state.load(std::memory_order_acquire) != kReady || text != s.path) continue;
    int expected = kReady;
    s.state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel);
    return;
  }
}

void remove_temporaries_on_termination() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  struct sigaction sa {};
  sa.sa_handler = remove_and_reraise;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

int stop_requests_on_termination() {
  static const int fd = [] {
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction sa {};
    sa.sa_handler = request_stop_or_end;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    return g_stop_pipe[0];
  }();
  return fd;
}

}  // namespace zeph
