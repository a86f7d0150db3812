// Durable whole-file writes, whole-file reads, the store folder and the setting aside of unreadable store files.
#include "base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/ids.h"

namespace zeph {

namespace {

namespace fs = std::filesystem;

// The system's text for an error number, with the number, as the command line shows file errors.
std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err);
}

// Closes the descriptor when it goes out of scope unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

std::atomic<std::uint64_t> g_temp_counter{0};

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view data,
                                                   WrittenFile* written) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path temp = dir / fmt::format("{}.tmp-{}-{}", path.filename().string(), ::getpid(),
                                          g_temp_counter.fetch_add(1, std::memory_order_relaxed));

  // 0666 less the umask, like any file the user's programs create.
  Fd fd(open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));

  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (fd.get() >= 0) ::close(fd.release());
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  };

  // A replaced file keeps its permissions (a store the user made private stays private).
  struct stat old_st {};
  if (::stat(path.c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode)) ::fchmod(fd.get(), old_st.st_mode & 07777);

  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (written != nullptr) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    written->mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    written->size = static_cast<std::uint64_t>(st.st_size);
    written->device = static_cast<std::uint64_t>(st.st_dev);
    written->inode = static_cast<std::uint64_t>(st.st_ino);
  }
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);

  // The rename is durable only once the folder's entry is on disk. Some file systems cannot sync a folder;
  // the file itself is complete and in place by now, so only a real I/O failure is reported.
  Fd dfd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0 && ::fsync(dfd.get()) != 0 && errno == EIO) return std::unexpected(os_error_text(EIO));
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::filesystem::path store_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    fs::path p(xdg);
    if (p.is_absolute()) return p / "mervo";
  }
  fs::path home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    // No HOME: ask the password database, as login shells do.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir)
      home = result->pw_dir;
  }
  // The user's data folder is derived from home, so when there is a home there is a data folder; the working
  // folder is the last resort.
  if (!home.empty()) return home / ".local" / "share" / "mervo";
  return fs::path("mervo");
}

std::filesystem::path set_aside_corrupt(const fs::path& path, std::string_view why) {
  const std::string base = path.string() + fmt::format(".corrupt-{}", unix_millis_now());
  fs::path target = base;
  // Never let one set-aside copy replace another made in the same millisecond.
  int rc = -1;
  for (int n = 1; n <= 1000; ++n) {
    rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // The file system cannot refuse to replace; check first instead.
      std::error_code ec;
      if (!fs::exists(target, ec)) rc = ::rename(path.c_str(), target.c_str());
      else errno = EEXIST;
    }
    if (rc == 0 || errno != EEXIST) break;
    target = fmt::format("{}-{}", base, n);
  }
  if (rc != 0) {
    const std::string err = os_error_text(errno);
    std::fprintf(stderr, "Store file %s could not be read (%.*s) and could not be set aside: %s\n",
                 path.c_str(), static_cast<int>(why.size()), why.data(), err.c_str());
    return {};
  }
  std::fprintf(stderr, "Store file %s could not be read (%.*s); it was set aside as %s\n", path.c_str(),
               static_cast<int>(why.size()), why.data(), target.c_str());
  return target;
}

}  // namespace zeph
