// Output targets resolved through links, and interrupted commands that leave no temporary behind.
#include "base/output_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/files.h"

namespace zeph {
namespace {

namespace fs = std::filesystem;

// A slot holds a path only while `state` is kReady; the handler reads nothing else.
constexpr int kFree = 0, kFilling = 1, kReady = 2;
// Every member initialized, so the table is constant-initialized (zero pages the kernel maps on first use): a
// constructor run at start-up would touch all 128 KiB of it in every process.
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX]{};
};
std::array<Slot, 32> g_slots;

void remove_registered() noexcept {
  for (Slot& s : g_slots)
    if (s.state.load(std::memory_order_acquire) == kReady) ::unlink(s.path);
}

// TerminationHolds alive now; a signal that came while there were some; whether the process is ending between holds.
// Sequentially consistent throughout: a signal stored before the holds are counted is seen by the last hold to go.
std::atomic<int> g_holds{0};
std::atomic<int> g_held_signal{0};
std::atomic<bool> g_ending{false};
// This thread's holds, nested ones included.
thread_local int t_hold_depth = 0;

void end_by_signal(int sig) noexcept {
  remove_registered();
  // The default action then ends the process with the signal, so the parent sees what really happened.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

extern "C" void remove_and_reraise(int sig) {
  g_held_signal.store(sig);
  // Inside a hold the signal waits for the hold's end, which delivers it.
  if (g_holds.load() > 0) return;
  end_by_signal(sig);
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
  // The second ends the process at once, a pair replacement under way included: its record, on disk before its
  // first rename, lets the next reader settle it, as after a kill.
  end_by_signal(sig);
}

// The real path of an opened folder, as the kernel holds it; without /proc, the spelled path resolved, taken only when
// it still is the folder held.
std::expected<fs::path, std::string> real_folder_path(int fd, const fs::path& spelled) {
  char buf[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/')
    return fs::path(std::string(buf, static_cast<std::size_t>(n)));
  char* resolved = ::realpath(spelled.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(os_error_text(errno));
  fs::path out(resolved);
  std::free(resolved);
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::stat(out.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino)
    return std::unexpected(os_error_text(ESTALE));
  return out;
}

}  // namespace

std::expected<OutputPlace, std::string> output_place(const fs::path& path, const OutputPlaceCheck& check) {
  fs::path p = path;
  // The kernel's own limit on links in one resolution.
  for (int hops = 0; hops < 40; ++hops) {
    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == "..") {
      // A spelling that can only name a folder ("out/", "out/.."): no file to write.
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
      return std::unexpected(os_error_text(EISDIR));
    }
    const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
    OutputPlace place;
    place.dir = UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (place.dir.get() < 0) return std::unexpected(os_error_text(errno));
    auto real = real_folder_path(place.dir.get(), parent);
    if (!real) return std::unexpected(std::move(real.error()));
    place.dir_path = std::move(*real);
    place.name = name.string();
    struct stat st {};
    if (::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(os_error_text(errno));
      st.st_mode = 0;  // a new file
    }
    if (!S_ISLNK(st.st_mode) && check)
      if (auto refusal = check(place)) return std::unexpected(std::move(*refusal));
    if (st.st_mode == 0 || S_ISREG(st.st_mode)) return place;
    if (!S_ISLNK(st.st_mode)) {
      if (auto refusal = non_regular_output_refusal(place.path())) return std::unexpected(std::move(*refusal));
      return std::unexpected(os_error_text(EINVAL));  // changed under us: neither regular nor special any more
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(place.dir.get(), place.name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(os_error_text(ENAMETOOLONG));
    target.resize(static_cast<std::size_t>(n));
    // A relative link is read from the folder that holds it, as the kernel reads it.
    const fs::path next(target);
    p = next.is_absolute() ? next : place.dir_path / next;
  }
  return std::unexpected(os_error_text(ELOOP));
}

namespace {

constexpr std::string_view kTemporaryPrefix = ".zeph.tmp-";
std::atomic<std::uint64_t> g_temporary_sequence{0};

}  // namespace

std::expected<TemporaryFile, int> create_temporary_at(int dir_fd, const fs::path& dir_path) {
  // Made and registered with the signals held: a signal between the two would leave the file behind, and one
  // registered before it is made could have the handler remove a file of the same name that is not ours.
  TerminationHold hold;
  // The pid and a count make the name unique among live writers; one left by a process that died with the same pid
  // only moves this one to the next count.
  constexpr int kTries = 64;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    TemporaryFile t;
    t.name = fmt::format("{}{}-{}", kTemporaryPrefix, ::getpid(),
                         g_temporary_sequence.fetch_add(1, std::memory_order_relaxed));
    int fd;
    do fd = ::openat(dir_fd, t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      t.fd = UniqueFd(fd);
      register_temporary(dir_path / t.name);
      return t;
    }
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

bool is_temporary_name(std::string_view name) { return name.starts_with(kTemporaryPrefix); }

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
  // Not reset on delivery: a signal held by a TerminationHold returns from the handler, and a second one must find
  // it again rather than end the process inside the hold.
  sa.sa_handler = remove_and_reraise;
  sigemptyset(&sa.sa_mask);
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

TerminationHold::TerminationHold() {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  // On this thread the kernel keeps the signal pending; a handler that runs on another one sees the count.
  ::pthread_sigmask(SIG_BLOCK, &held, &saved_);
  // A hold inside a hold of this thread's is part of the work already under way: it neither counts again nor
  // stops, or an ending process would wait for a hold that waits for it.
  if (t_hold_depth++ > 0) return;
  g_holds.fetch_add(1);
  if (g_ending.load()) {
    // The process is ending between holds: what this hold would guard must not start.
    g_holds.fetch_sub(1);
    for (;;) ::pause();
  }
}

TerminationHold::~TerminationHold() {
  const bool outermost = --t_hold_depth == 0;
  if (outermost) g_holds.fetch_sub(1);
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  if (outermost && g_holds.load() == 0)
    if (const int sig = g_held_signal.exchange(0); sig != 0) end_by_signal(sig);
}

void end_process_between_holds(int status, std::chrono::milliseconds bound, std::string_view notice) {
  g_ending.store(true);
  if (!notice.empty()) (void)!::write(STDERR_FILENO, notice.data(), notice.size());
  const auto until = std::chrono::steady_clock::now() + bound;
  while (g_holds.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  remove_registered();
  std::_Exit(status);
}

}  // namespace zeph
