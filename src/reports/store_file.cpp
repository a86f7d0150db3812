// Change stamps, safe replacement and per-file locks of the store files.
#include "reports/store_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/blocking_wait.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/test_gate.h"
#include "base/thread_start.h"

namespace zeph {
namespace {

FileStamp stamp_from(const struct stat& st) {
  FileStamp s;
  s.present = true;
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.mode = static_cast<std::uint32_t>(st.st_mode);
  s.owner = static_cast<std::uint32_t>(st.st_uid);
  return s;
}

std::string key_of(const std::filesystem::path& file) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(file, ec);
  return (ec ? file : abs).lexically_normal().string();
}

struct Remembered {
  FileStamp seen;
  FileStamp readable;
  bool failed = false;  // the last read failed: set the file aside before writing over it
  std::string why;      // of that failure
  // The count of writes in the lock file when this process last read or wrote the file under the lock.
  std::optional<std::uint64_t> writes;
  // Threads of this process waiting for another process's hold of the lock file: what the changes queued behind
  // them wait for in the end.
  int outside_waits = 0;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Remembered> files;
  std::map<std::string, std::unique_ptr<std::timed_mutex>> locks;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

FileStamp file_stamp(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return stamp_from(st);
}

bool store_file_absent(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) != 0 && errno == ENOENT;
}

std::expected<StoreText, std::string> read_store_text(const std::filesystem::path& file) {
  // A FIFO or a device in a store's place would block start-up or read without end.
  auto fd = open_regular_file(file);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (const auto fault = injected_fault("read", file)) return std::unexpected(errno_text(*fault));
  if (static_cast<std::uint64_t>(st.st_size) > kStoreFileMaxBytes)
    return std::unexpected(fmt::format("the file is {} bytes, more than the {} MiB a store file may hold",
                                       static_cast<std::uint64_t>(st.st_size), kStoreFileMaxBytes >> 20));
  StoreText out;
  out.stamp = stamp_from(st);
  try {
    out.text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
      if (got == out.text.size()) {  // the file may have grown
        if (got >= kStoreFileMaxBytes)
          return std::unexpected(fmt::format("the file grew beyond the {} MiB a store file may hold while it was read",
                                             kStoreFileMaxBytes >> 20));
        out.text.resize(out.text.size() + 65536);
      }
      ssize_t n = ::read(fd->get(), out.text.data() + got, out.text.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.text.resize(got);
  } catch (const std::length_error&) {
    // Memory that runs out is no fault of the file: it goes up as such (the request or the start fails as running
    // out of memory does), never as a file to set aside as unreadable.
    throw std::bad_alloc();
  }
  return out;
}

FileStamp seen_stamp(const std::filesystem::path& file) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.files.find(key_of(file));
  return it == r.files.end() ? FileStamp{} : it->second.seen;
}

void remember_stamp(const std::filesystem::path& file, const FileStamp& stamp, bool readable, std::string_view why) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto& e = r.files[key_of(file)];
  // A file that failed to read and now reads only because its permissions changed back is the same bytes this
  // process never read whole at the time: it stays one to set aside before the next write.
  const bool same_bytes = e.seen.present && stamp.present && e.seen.mtime_ns == stamp.mtime_ns &&
                          e.seen.size == stamp.size && e.seen.device == stamp.device && e.seen.inode == stamp.inode;
  if (readable && e.failed && same_bytes) {
    e.seen = stamp;
    return;
  }
  e.seen = stamp;
  // A file that is not there holds nothing to lose.
  e.failed = !readable && stamp.present;
  if (readable) {
    e.readable = stamp;
    e.why.clear();
  } else {
    e.why.assign(why.empty() ? std::string_view("its last read failed") : why);
  }
}

void forget_seen_stamp(const std::filesystem::path& file) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.files[key_of(file)].seen = FileStamp{};
}

bool store_file_deleted(const std::filesystem::path& file) {
  if (!store_file_absent(file)) return false;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto& e = r.files[key_of(file)];
  if (!e.seen.present) return false;
  e.seen = FileStamp{};
  e.readable = FileStamp{};
  e.failed = false;
  e.why.clear();
  return true;
}

void note_unreadable_store(const std::filesystem::path& file, const FileStamp& stamp, std::string_view why,
                           std::string_view what) {
  remember_stamp(file, stamp, false, why);
  std::fputs(fmt::format("⚠️ {} could not be read ({}); keeping the {} in memory\n", file.string(), why, what).c_str(),
             stderr);
}

std::string store_save_error(const std::filesystem::path& file, std::string_view error) {
  return fmt::format("could not save {}: {}", file.filename().string(), error);
}

namespace {

// Closes descriptors on a thread of its own. A replaced file's blocks are freed when its last reference goes: a
// file of megabytes takes hundreds of microseconds, which a writer holding the replaced file open across its rename
// hands to this thread instead of paying before it can report the write done. Nothing durable depends on it: the
// new file and its folder entry are synced before, and a crash leaves the unlinked file to the file system's
// recovery.
class Releaser {
 public:
  void close_later(int fd) {
    std::unique_lock lock(mu_);
    if (!started_) {
      try {
        start_detached_thread("releaser", [this] { run(); });
        started_ = true;
      } catch (const std::exception&) {  // no thread, or no memory for its state: this one is closed here
        lock.unlock();
        ::close(fd);
        return;
      }
    }
    try {
      fds_.push_back(fd);
    } catch (const std::bad_alloc&) {
      lock.unlock();
      ::close(fd);
      return;
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::vector<int> batch;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !fds_.empty(); });
      batch.swap(fds_);
      lock.unlock();
      for (int fd : batch) ::close(fd);
      batch.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  bool started_ = false;
};

void close_later(int fd) {
  static auto* releaser = new Releaser;  // never destroyed: its thread runs until the process ends
  releaser->close_later(fd);
}

// What this process knows of the file: the last stamp it saw readable, and why its last read failed, if it did.
struct Known {
  FileStamp readable;
  std::optional<std::string> failed;
};
Known known_state(const std::filesystem::path& file) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.files.find(key_of(file));
  if (it == r.files.end()) return {};
  Known k{it->second.readable, std::nullopt};
  if (it->second.failed) k.failed = it->second.why;
  return k;
}

}  // namespace

namespace {

// The store locks this thread holds, by file: the lock file's descriptor, how often the lock was taken, and the
// count of writes read from the lock file when it was.
struct HeldLock {
  int fd = -1;
  int depth = 0;
  std::timed_mutex* mu = nullptr;
  std::uint64_t writes = 0;
  bool counts = false;  // the lock file is writable: this process's writes are counted in it
};
// The store locks this thread holds, by file, and the set-aside notices its reads left for its answer.
struct ThreadStores {
  std::map<std::string, HeldLock> held;
  std::vector<std::string> set_aside;
};
std::map<std::string, HeldLock>& held_locks() { return thread_own<ThreadStores>().held; }
std::vector<std::string>& set_aside_notices() { return thread_own<ThreadStores>().set_aside; }
[[maybe_unused]] const bool touched_at_thread_start = on_thread_start([] { (void)thread_own<ThreadStores>(); });

std::string lock_error(const std::filesystem::path& file, std::string_view why) {
  return fmt::format("could not lock {}: {}", store_lock_path(file).string(), why);
}

// The count of writes in the lock file; 0 for a new (empty) one.
std::uint64_t read_write_count(int fd) {
  std::uint64_t n = 0;
  if (::pread(fd, &n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) return 0;
  return n;
}

// Under the lock, after this thread replaced (or tried to replace) the file: the count goes up so that every other
// process reads the file again before its next change, and this process knows it has seen that count.
void count_write(const std::string& key) {
  auto it = held_locks().find(key);
  if (it == held_locks().end() || !it->second.counts) return;
  HeldLock& h = it->second;
  const std::uint64_t next = h.writes + 1;
  if (::pwrite(h.fd, &next, sizeof next, 0) == static_cast<ssize_t>(sizeof next)) h.writes = next;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.files[key].writes = h.writes;
}

}  // namespace

std::expected<void, std::string> replace_store_file(const std::filesystem::path& file, std::string_view text,
                                                    const StoreTextCheck& check, std::optional<std::size_t> measured,
                                                    const BeforeReplace& before_replace) {
  // A file its own reader would refuse at the next start is worse than no write: the old file stays readable.
  constexpr auto kReadable = static_cast<std::size_t>(kStoreJsonMaxDepth);
  if (const std::size_t depth = measured ? *measured : json_nesting_depth(text); depth > kReadable)
    return std::unexpected(
        fmt::format("{} not written: its content nests {} levels deep, more than the {} a store "
                    "file may hold",
                    file.string(), depth, kReadable));
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // The same form as every other file error of the store, so callers that answer with it read alike.
    if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }

  // Only a file this process has not seen readable needs a look; the usual case costs one stat. A file that
  // cannot even be looked at may hold anything: it is not replaced.
  struct stat st {};
  FileStamp now;
  if (::stat(file.c_str(), &st) == 0)
    now = stamp_from(st);
  else if (errno != ENOENT)
    return std::unexpected(fmt::format("{} (os error {})", errno_text(errno), errno));
  const Known known = now.present ? known_state(file) : Known{};
  if (now.present && (known.failed || now != known.readable)) {
    std::string why;
    if (known.failed) {
      why = *known.failed;
    } else if (auto current = read_store_text(file); !current) {
      why = current.error();
    } else if (auto ok = check(current->text); !ok) {
      why = ok.error();
    }
    if (!why.empty()) {
      auto aside = set_aside_corrupt(file, why);
      if (aside.empty())
        return std::unexpected(
            fmt::format("{} cannot be read and could not be set aside; not replacing it", file.string()));
      count_write(key_of(file));
      set_aside_notices().push_back(fmt::format("{} could not be read ({}); it was set aside as {}",
                                        file.filename().string(), why, aside.filename().string()));
    }
  }

  // A reference to the file being replaced (not an open for reading: whatever is in the store's place, this has no
  // effect on it), so that freeing it happens on the releaser's thread.
  const int replaced = ::open(file.c_str(), O_PATH | O_CLOEXEC);
  WrittenFile written;
  std::expected<void, std::string> w;
  try {
    w = write_file_atomic(file, text, &written, before_replace);
  } catch (...) {
    if (replaced >= 0) close_later(replaced);
    throw;
  }
  if (replaced >= 0) close_later(replaced);
  // A failed write leaves every file as it was, the lock file too (one whose folder's sync failed after the rename
  // left a new file, which the others see by its stamp).
  if (!w) return std::unexpected(w.error());
  count_write(key_of(file));
  // The stamp comes from our own file's handle: a stat after the rename could see another process's file.
  FileStamp stamp;
  stamp.present = true;
  stamp.mtime_ns = written.mtime_ns;
  stamp.size = written.size;
  stamp.device = written.device;
  stamp.inode = written.inode;
  stamp.mode = written.mode;
  stamp.owner = written.owner;
  remember_stamp(file, stamp, true);
  return {};
}


std::filesystem::path store_lock_path(const std::filesystem::path& file) {
  std::filesystem::path p = file;
  p += ".lock";
  return p;
}

std::expected<StoreLock, std::string> lock_store_file(const std::filesystem::path& file) {
  std::string key = key_of(file);
  if (auto it = held_locks().find(key); it != held_locks().end()) {
    ++it->second.depth;
    return StoreLock(std::move(key));
  }
  std::timed_mutex& mu = store_file_mutex(file);
  std::unique_lock in_process(mu, std::defer_lock);
  if (!in_process.try_lock()) {
    BudgetedWait wait(fmt::format("queued behind this server's other changes of {}", file.filename().string()));
    BlockingWait blocking;
    test_gate("store_lock_queue");  // a test that needs a change queued behind another knows it is here
    if (!in_process.try_lock_until(wait.deadline())) {
      const bool outside = [&] {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        auto it = r.files.find(key);
        return it != r.files.end() && it->second.outside_waits > 0;
      }();
      return std::unexpected(lock_error(
          file, wait_ended_text(wait, outside ? "queued behind this server's other changes of it, which wait for "
                                                "another process's hold,"
                                              : "queued behind this server's other changes of it")));
    }
  }
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(lock_error(file, fmt::format("{} (os error {})", ec.message(), ec.value())));
  }
  const auto lock_path = store_lock_path(file);
  bool counts = true;
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0 && (errno == EACCES || errno == EROFS)) {
    // A lock file this user may only read still locks; its count of writes then stays to the others.
    counts = false;
    fd = UniqueFd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  }
  if (fd.get() < 0)
    return std::unexpected(lock_error(file, fmt::format("{} (os error {})", errno_text(errno), errno)));
  // Polled rather than waited for, so that a script that keeps the lock fails this change in time instead of
  // holding its thread for good.
  std::optional<BudgetedWait> wait;
  std::optional<BlockingWait> blocking;
  // Counted while this thread polls, so that the changes queued behind it can say what they wait for.
  struct OutsideWait {
    std::string key;
    ~OutsideWait() {
      if (key.empty()) return;
      auto& r = registry();
      std::lock_guard lock(r.mu);
      --r.files[key].outside_waits;
    }
  } outside;
  auto pause = std::chrono::microseconds(50);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return std::unexpected(lock_error(file, fmt::format("{} (os error {})", errno_text(errno), errno)));
    if (!wait) {
      {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        ++r.files[key].outside_waits;
        outside.key = key;
      }
      wait.emplace(fmt::format("for another process's hold of {}", lock_path.filename().string()));
      blocking.emplace();
      test_gate("store_lock_wait");  // a test that needs a write waiting for a lock knows it is here
    }
    if (std::chrono::steady_clock::now() >= wait->deadline())
      return std::unexpected(lock_error(file, wait_ended_text(*wait, "another process has held it")));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  blocking.reset();
  wait.reset();
  const std::uint64_t writes = read_write_count(fd.get());
  {
    // Another process wrote since this one last looked: whatever the file's stamp says, the next refresh reads it.
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto& e = r.files[key];
    // At this process's first lock of the file its stamps (from its start-up read) tell whether the file changed,
    // and a file that failed to read stays one to set aside.
    if (e.writes && *e.writes != writes) {
      // Never a real stamp; still "present" when the file was, so that a deletion is seen as one.
      const bool was_present = e.seen.present;
      e.seen = FileStamp{};
      e.seen.mtime_ns = -1;
      e.seen.present = was_present;
    }
    e.writes = writes;
  }
  held_locks().emplace(key, HeldLock{fd.release(), 1, &mu, writes, counts});
  in_process.release();
  return StoreLock(std::move(key));
}

StoreLock::~StoreLock() {
  if (key_.empty()) return;
  auto it = held_locks().find(key_);
  if (it == held_locks().end() || --it->second.depth > 0) return;
  ::close(it->second.fd);  // drops the flock
  std::timed_mutex* mu = it->second.mu;
  held_locks().erase(it);
  mu->unlock();
}

namespace {

struct OwnMarks {
  std::mutex mu;
  std::multiset<std::string> keys;
};
OwnMarks& own_marks() {
  static auto* marks = new OwnMarks;  // never destroyed: a run's thread may end during exit
  return *marks;
}

std::string mark_key(const std::filesystem::path& file, std::string_view id) {
  return key_of(file) + '\n' + std::string(id);
}

// The mark's path, or nothing for an id that is not a plain file name (a record edited by hand).
std::optional<std::filesystem::path> mark_path(const std::filesystem::path& file, std::string_view id) {
  if (id.empty() || id.size() > 200 || id == "." || id == "..") return std::nullopt;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return std::nullopt;
  std::filesystem::path dir = file;
  dir += ".live";
  return dir / std::string(id);
}

}  // namespace

InProgressMark::InProgressMark(const std::filesystem::path& file, std::string_view id) : key_(mark_key(file, id)) {
  {
    auto& m = own_marks();
    std::lock_guard lock(m.mu);
    m.keys.insert(key_);
  }
  const auto path = mark_path(file, id);
  if (!path) return;
  UniqueFd fd;
  // The folder goes with its last mark, so another process may remove it between its creation and the open.
  for (int attempt = 0; attempt < 3 && fd.get() < 0; ++attempt) {
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    fd = UniqueFd(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0 && errno != ENOENT) break;
  }
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  mark_ = *path;
  fd_ = fd.release();
}

InProgressMark::InProgressMark(InProgressMark&& other) noexcept
    : key_(std::move(other.key_)), mark_(std::move(other.mark_)), fd_(other.fd_) {
  other.key_.clear();
  other.fd_ = -1;
}

InProgressMark::~InProgressMark() {
  if (fd_ >= 0) {
    // Removed while still held, so a peer never finds it unheld and takes the run for a crashed one before the
    // file says it ended (the end is written before the mark goes).
    ::unlink(mark_.c_str());
    ::close(fd_);
    ::rmdir(mark_.parent_path().c_str());  // only once empty: no run of any process is in progress
  }
  if (key_.empty()) return;
  auto& m = own_marks();
  std::lock_guard lock(m.mu);
  if (auto it = m.keys.find(key_); it != m.keys.end()) m.keys.erase(it);
}

bool in_progress_here(const std::filesystem::path& file, std::string_view id) {
  auto& m = own_marks();
  std::lock_guard lock(m.mu);
  return m.keys.contains(mark_key(file, id));
}

bool in_progress_elsewhere(const std::filesystem::path& file, std::string_view id) {
  if (in_progress_here(file, id)) return false;
  const auto path = mark_path(file, id);
  if (!path) return false;
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  ::unlink(path->c_str());
  ::rmdir(path->parent_path().c_str());
  return false;
}

std::vector<std::string> take_set_aside_notices() {
  std::vector<std::string> out;
  out.swap(set_aside_notices());
  return out;
}

std::timed_mutex& store_file_mutex(const std::filesystem::path& file) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto& slot = r.locks[key_of(file)];
  if (!slot) slot = std::make_unique<std::timed_mutex>();
  return *slot;
}

std::expected<std::unique_lock<std::timed_mutex>, std::string> lock_store_list(std::timed_mutex& mu,
                                                                               const std::filesystem::path& file,
                                                                               std::string_view queue) {
  std::unique_lock held(mu, std::defer_lock);
  if (held.try_lock()) return held;
  BudgetedWait wait(queue.empty() ? fmt::format("for this server's list of {}", file.filename().string())
                                  : std::string(queue));
  BlockingWait blocking;
  if (!held.try_lock_until(wait.deadline()))
    return std::unexpected(
        lock_error(file, wait_ended_text(wait, queue.empty() ? "this server's list of it stayed in use" : queue)));
  return held;
}

}  // namespace zeph
