// Change stamps, safe replacement and per-file locks of the store files.
#include "reports/store_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"

namespace zeph {
namespace {

FileStamp stamp_from(const struct stat& st) {
  FileStamp s;
  s.present = true;
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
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
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Remembered> files;
  std::map<std::string, std::unique_ptr<std::mutex>> locks;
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
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("not enough memory to read {} bytes", st.st_size));
  } catch (const std::length_error&) {
    return std::unexpected(fmt::format("not enough memory to read {} bytes", st.st_size));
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
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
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

std::expected<void, std::string> replace_store_file(const std::filesystem::path& file, std::string_view text,
                                                    const StoreTextCheck& check, std::optional<std::size_t> measured,
                                                    const BeforeReplace& before_replace) {
  // A file its own reader would refuse at the next start is worse than no write: the old file stays readable.
  constexpr auto kReadable = static_cast<std::size_t>(kStoreJsonMaxDepth - 1);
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
  if (!w) return std::unexpected(w.error());
  // The stamp comes from our own file's handle: a stat after the rename could see another process's file.
  FileStamp stamp;
  stamp.present = true;
  stamp.mtime_ns = written.mtime_ns;
  stamp.size = written.size;
  stamp.device = written.device;
  stamp.inode = written.inode;
  remember_stamp(file, stamp, true);
  return {};
}

std::mutex& store_file_mutex(const std::filesystem::path& file) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto& slot = r.locks[key_of(file)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace zeph
