// Durable whole-file writes, whole-file reads, the store folder and the setting aside of unreadable store files.
#include "base/files.h"
#include "base/file_pair.h"
#include "base/output_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/test_gate.h"

namespace zeph {

namespace {

namespace fs = std::filesystem;

using Fd = UniqueFd;

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

constexpr std::string_view kTempMarker = ".tmp-";

// The writer's pid when `name` is exactly "<something>.tmp-<pid>-<n>": the writers' temporary files
// (create_temporary_at), and those of earlier versions, which made theirs from the target's name.
std::optional<pid_t> temp_file_writer(std::string_view name) {
  const std::size_t at = name.rfind(kTempMarker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = name.substr(at + kTempMarker.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, dash);
  std::string_view seq_text = rest.substr(dash + 1);
  // The earlier file of a pair replacement waits beside its temporary on a file system that cannot swap names.
  if (seq_text.ends_with("-old") && is_temporary_name(name)) seq_text.remove_suffix(4);
  const auto all_digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 20 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(pid_text) || !all_digits(seq_text)) return std::nullopt;
  long long pid = 0;
  if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ec != std::errc() || pid <= 0 ||
      pid > std::numeric_limits<pid_t>::max())
    return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_alive(pid_t pid) {
  if (pid == ::getpid()) return true;
  // EPERM: the process exists but belongs to another user; only ESRCH says it is gone.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

namespace {

const char* fault_control() {
  static const char* const control = [] {
    const char* v = std::getenv("ZEPH_TEST_FAULTS_FILE");
    return v != nullptr && *v != '\0' ? v : nullptr;
  }();
  return control;
}

}  // namespace

std::optional<int> injected_fault(std::string_view op, std::string_view name) {
  // Nothing is made of the name unless a test asks for faults: some callers ask on every answer.
  if (fault_control() == nullptr) return std::nullopt;
  return injected_fault(op, fs::path(name));
}

std::optional<int> injected_fault(std::string_view op, const fs::path& file) {
  const char* const control = fault_control();
  if (control == nullptr) return std::nullopt;
  std::FILE* f = std::fopen(control, "re");
  if (f == nullptr) return std::nullopt;
  static constexpr std::pair<std::string_view, int> kErrors[] = {
      {"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EACCES", EACCES}, {"ENOMEM", ENOMEM}, {"EROFS", EROFS},
      {"EAGAIN", EAGAIN}};
  const std::string name = file.filename().string();
  std::optional<int> found;
  char line[512];
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    std::string_view rest(line);
    std::string_view words[3];
    for (auto& w : words) {
      const auto b = rest.find_first_not_of(" \t\r\n");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      const auto e = std::min(rest.find_first_of(" \t\r\n"), rest.size());
      w = rest.substr(0, e);
      rest.remove_prefix(e);
    }
    if (words[0] != op || words[1] != name) continue;
    for (const auto& [text, err] : kErrors)
      if (words[2] == text) found = err;
  }
  std::fclose(f);
  return found;
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view data, WrittenFile* written,
                                                   const BeforeReplace& before_replace) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd dfd(open_retry(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return std::unexpected(os_error_text(errno));
  return write_file_atomic_at(dfd.get(), dir, path.filename().string(), data, written, before_replace);
}

std::expected<void, std::string> write_file_atomic_at(int dir_fd, const fs::path& dir, const std::string& name,
                                                      std::string_view data, WrittenFile* written,
                                                      const BeforeReplace& before_replace) {
  // 0666 less the umask, like any file the user's programs create. Made through the folder's descriptor, as the
  // rename below is: both stay in the folder that was opened, whatever happens to the path meanwhile.
  // An interrupted command removes it; whatever the outcome, it is no longer ours to remove once we return.
  auto made = create_temporary_at(dir_fd, dir);
  if (!made) return std::unexpected(os_error_text(made.error()));
  Fd fd = std::move(made->fd);
  const std::string temp_name = std::move(made->name);
  const fs::path temp = dir / temp_name;
  struct Unregister {
    const fs::path& temp;
    ~Unregister() { unregister_temporary(temp); }
  } unregister{temp};
  const auto remove_temp = [&] { ::unlinkat(dir_fd, temp_name.c_str(), 0); };

  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (fd.get() >= 0) ::close(fd.release());
    remove_temp();
    return std::unexpected(os_error_text(err));
  };

  // A replaced file keeps its permissions (a store the user made private stays private).
  struct stat old_st {};
  if (::fstatat(dir_fd, name.c_str(), &old_st, 0) == 0 && S_ISREG(old_st.st_mode))
    ::fchmod(fd.get(), old_st.st_mode & 07777);

  if (const auto fault = injected_fault("write", fs::path(name))) return fail(*fault);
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
    written->mode = static_cast<std::uint32_t>(st.st_mode);
    written->owner = static_cast<std::uint32_t>(st.st_uid);
  }
  if (::close(fd.release()) != 0) return fail(errno);
  if (before_replace) {
    std::expected<void, std::string> ok;
    try {
      ok = before_replace();
    } catch (...) {
      remove_temp();
      throw;
    }
    if (!ok) {
      remove_temp();
      return ok;
    }
  }
  if (::renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) != 0) return fail(errno);

  // The rename is durable only once the folder's entry is on disk; the file itself is complete and in place by now.
  if (const int err = sync_folder(dir_fd); err != 0) return std::unexpected(os_error_text(err));
  return {};
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err);
}

int sync_folder(int dir_fd) {
  Fd dfd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dfd.get() >= 0 && ::fsync(dfd.get()) != 0 && errno == EIO ? EIO : 0;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::string not_regular_text(mode_t mode) {
  const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "of an unknown kind";
  return fmt::format("not a regular file ({})", kind);
}

}  // namespace

std::optional<std::string> non_regular_output_refusal(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // absent (or unreachable: the write says why)
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return os_error_text(EISDIR);
  return not_regular_text(st.st_mode);
}

std::expected<UniqueFd, std::string> open_regular_file(const fs::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; the flag is cleared once the file is known
  // to be regular (it means nothing there, but a later reader should not see it).
  UniqueFd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_text(st.st_mode));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (const auto fault = injected_fault("read", path)) return std::unexpected(os_error_text(*fault));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error_text(errno));
  // Memory that runs out here is no fault of the file: the failed allocation goes up as such, and the command or the
  // request ends as running out of memory anywhere ends it, in its one text.
  std::string out;
  try {
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  } catch (const std::length_error&) {
    throw std::bad_alloc();
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::uint64_t memory_capacity_bytes() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return std::numeric_limits<std::uint64_t>::max();
  return (static_cast<std::uint64_t>(si.totalram) + si.totalswap) * si.mem_unit;
}

void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 4 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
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

std::size_t remove_stale_temporaries(const fs::path& dir, const TemporarySweep& how) {
  std::size_t removed = 0;
  std::error_code ec;
  // Each entry of the folder (and its subfolders): links are never followed by the walk, so nothing outside it is
  // reached.
  const auto for_each_entry = [&](auto&& visit) {
    const auto each = [&](auto it) {
      for (decltype(it) end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const fs::file_status st = it->symlink_status(type_ec);
        if (!type_ec) visit(it->path(), st);
      }
    };
    ec.clear();
    if (how.recursive)
      each(fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec));
    else
      each(fs::directory_iterator(dir, fs::directory_options::skip_permission_denied, ec));
  };
  // A pair of files whose replacement was stopped part-way keeps one of its files under a temporary name until the
  // replacement is settled: settled first where it can be.
  if (how.settle_records)
    for_each_entry([&](const fs::path& file, const fs::file_status&) {
      if (is_pair_record_name(file.filename().native()))
        if (const auto left = settle_pair_record(file)) std::fprintf(stderr, "zeph: %s\n", left->c_str());
    });
  // Which writers are dead is judged before any record is read: a writer alive now may still write a record naming
  // its temporaries and die, but only before this reads the records, never after. A test holds the sweep here, so
  // that a writer can record and die before the judging: a sweep that read the records first would miss its record.
  test_gate("sweep-judging");
  std::vector<fs::path> dead;
  for_each_entry([&](const fs::path& file, const fs::file_status& st) {
    const std::string name = file.filename().string();
    if (!fs::is_regular_file(st) || (!how.earlier_names && !is_temporary_name(name))) return;
    const auto pid = temp_file_writer(name);
    if (pid && !process_alive(*pid)) dead.push_back(file);
  });
  if (dead.empty()) return 0;
  // What a record still names (anyone's) is kept, wherever the record lies: a data file that is a link has its
  // record beside the link's target. Whatever stands at a record's name counts, a folder or a link as much as a file
  // that does not read: it keeps every temporary of its folder.
  PairRecordClaims claims;
  for_each_entry([&](const fs::path& file, const fs::file_status& st) {
    if (is_pair_record_name(file.filename().native()))
      claims.add_record(file);
    else if (fs::is_symlink(st))
      claims.add_link(file);
  });
  for (const fs::path& file : dead) {
    if (claims.claims(file)) continue;
    if (::unlink(file.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      const std::string err = os_error_text(errno);
      std::fprintf(stderr, "Leftover temporary file %s could not be removed: %s\n", file.c_str(), err.c_str());
    }
  }
  return removed;
}

std::size_t remove_stale_store_temporaries(const fs::path& store_dir) {
  return remove_stale_temporaries(store_dir, {.recursive = true, .settle_records = true, .earlier_names = true});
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
      if (!fs::exists(target, ec))
        rc = ::rename(path.c_str(), target.c_str());
      else
        errno = EEXIST;
    }
    if (rc == 0 || errno != EEXIST) break;
    target = fmt::format("{}-{}", base, n);
  }
  if (rc != 0) {
    const std::string err = os_error_text(errno);
    std::fprintf(stderr, "Store file %s could not be read (%.*s) and could not be set aside: %s\n", path.c_str(),
                 static_cast<int>(why.size()), why.data(), err.c_str());
    return {};
  }
  std::fprintf(stderr, "Store file %s could not be read (%.*s); it was set aside as %s\n", path.c_str(),
               static_cast<int>(why.size()), why.data(), target.c_str());
  return target;
}

}  // namespace zeph

namespace zeph {

std::optional<std::string> output_is_input_refusal(const std::filesystem::path& output,
                                                   const std::filesystem::path& input) {
  // equivalent() fails when either path does not exist, and then they cannot be the same file.
  std::error_code ec;
  if (!std::filesystem::equivalent(output, input, ec) || ec) return std::nullopt;
  return "Output path " + output.string() + " is the input file " + input.string() + "; refusing to overwrite it";
}

}  // namespace zeph
