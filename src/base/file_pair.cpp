// Two files replaced as one: the record of a replacement under way, its steps, and the settling of a stopped one.
#include "base/file_pair.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/output_files.h"
#include "base/test_gate.h"

namespace zeph {
namespace {

namespace fs = std::filesystem;

// A writers' temporary name (is_temporary_name), so the server's write guard keeps requests off it; not one of the
// "<pid>-<n>" names that the start-up sweep removes for a dead writer.
constexpr std::string_view kRecordPrefix = ".zeph.tmp-pair-";
constexpr std::string_view kRecordMagic = "zeph file pair 1";

// What a replacement changes, written before its first rename: the names (the data file's folder holds the record,
// the data file and its temporary; the described file and its temporary lie in `described_dir`, or in that same
// folder when it is empty) and the files by inode, so that a later reader tells the new pair from the earlier one.
struct PairRecord {
  std::string data;
  std::string data_temp;
  std::uint64_t data_new = 0;
  std::uint64_t data_old = 0;  // 0: nothing stood at the data file's name
  std::string described_dir;
  std::string described;
  std::string described_temp;
  std::uint64_t described_new = 0;
  // Not written: whether the record belongs to this process's user. Another user's is never acted on: planted in a
  // folder anyone may write (/tmp), it could name any file of ours to rename or remove.
  bool ours = false;
};

// Found from the data file's name alone, whichever name the reader forms for the described file; short and of one
// length, so a data file whose name is as long as the folder allows still gets one.
std::string record_name(std::string_view data_name) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char c : data_name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{}{:016x}", kRecordPrefix, h);
}

// Where the earlier data file waits on a file system that cannot swap two names in one step.
std::string aside_name(std::string_view temp) { return std::string(temp) + "-old"; }

// NUL-separated: a file name may hold any other byte.
std::string encode(const PairRecord& r) {
  std::string out;
  for (const std::string& field :
       {std::string(kRecordMagic), r.data, r.data_temp, std::to_string(r.data_new), std::to_string(r.data_old),
        r.described_dir, r.described, r.described_temp, std::to_string(r.described_new)}) {
    out += field;
    out += '\0';
  }
  return out;
}

std::optional<PairRecord> decode(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (fields.size() != 9 || fields[0] != kRecordMagic) return std::nullopt;
  const auto number = [](std::string_view t, std::uint64_t& into) {
    return !t.empty() && std::from_chars(t.data(), t.data() + t.size(), into).ptr == t.data() + t.size();
  };
  PairRecord r;
  r.data = fields[1];
  r.data_temp = fields[2];
  r.described_dir = fields[5];
  r.described = fields[6];
  r.described_temp = fields[7];
  if (!number(fields[3], r.data_new) || !number(fields[4], r.data_old) || !number(fields[8], r.described_new))
    return std::nullopt;
  // Names of entries in their folders, the temporaries the writers' own: nothing that leads elsewhere.
  const auto entry = [](std::string_view n) { return !n.empty() && n != "." && n != ".." && n.find('/') == n.npos; };
  if (!entry(r.data) || !entry(r.described) || !is_temporary_name(r.data_temp) || !entry(r.data_temp) ||
      !is_temporary_name(r.described_temp) || !entry(r.described_temp) ||
      !(r.described_dir.empty() || r.described_dir.starts_with('/')))
    return std::nullopt;
  return r;
}

// The record of a replacement of the pair whose data file is `data_name` in `dir`, when there is one. One that
// cannot be read whole was never complete, so no rename followed it.
std::optional<PairRecord> read_record_at(int dir, const std::string& record) {
  UniqueFd fd(::openat(dir, record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::array<char, 16384> buf;
  std::string text;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > 4 * buf.size()) return std::nullopt;
  }
  auto r = decode(text);
  if (r) r->ours = st.st_uid == ::geteuid();
  return r;
}

std::optional<PairRecord> read_record(int dir, const std::string& data_name) {
  auto r = read_record_at(dir, record_name(data_name));
  if (r && r->data != data_name) return std::nullopt;  // another name's record under the same short name
  return r;
}

int flock_retry(int fd, int op) {
  int rc;
  do rc = ::flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Writers of one folder's pairs (and the settling of a stopped one) take turns. Where the file system has no locks
// the rest still holds; a folder this process cannot open for reading is not locked.
UniqueFd lock_folder(int dir) {
  UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) flock_retry(fd.get(), LOCK_EX);
  return fd;
}

// A file opened to be locked: for reading, else for writing (a file its owner made write-only), else only as a
// path, which takes no lock (a file its owner made unreadable and unwritable).
int open_to_lock(int dir, const std::string& name) {
  for (const int mode : {O_RDONLY, O_WRONLY, O_PATH}) {
    const int fd = ::openat(dir, name.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES) return fd;
  }
  return -1;
}

// The file at `name`, opened and locked (`op`), and still the one at that name once the lock is held: a writer may
// have put another there while this waited. Empty when nothing stands there; the error number otherwise.
std::expected<UniqueFd, int> lock_entry(int dir, const std::string& name, int op) {
  for (;;) {
    UniqueFd fd(open_to_lock(dir, name));
    if (fd.get() < 0) {
      if (errno == ENOENT) return UniqueFd();
      return std::unexpected(errno);
    }
    flock_retry(fd.get(), op);
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) return std::unexpected(errno);
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(errno);
    }
    if (held.st_ino == named.st_ino && held.st_dev == named.st_dev) return fd;
  }
}

// The inode at `name`; 0 when nothing is there.
std::expected<std::uint64_t, std::string> inode_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return static_cast<std::uint64_t>(st.st_ino);
  if (errno == ENOENT) return 0;
  return std::unexpected(fmt::format("{}: {}", name, os_error_text(errno)));
}

// The folder of the described file: its own, or the data file's.
std::expected<UniqueFd, std::string> described_folder(const PairRecord& r) {
  if (r.described_dir.empty()) return UniqueFd();
  UniqueFd fd(::open(r.described_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fmt::format("{}: {}", r.described_dir, os_error_text(errno)));
  return fd;
}

std::expected<void, std::string> step(bool ok, std::string_view what) {
  if (ok) return {};
  return std::unexpected(fmt::format("{}: {}", what, os_error_text(errno)));
}

// The earlier data file back at its name (or no file, when there was none); the described file was not replaced.
std::expected<void, std::string> put_back_data(int dir, const PairRecord& r, std::uint64_t data_now) {
  if (data_now != r.data_new && (data_now != 0 || r.data_old == 0)) return {};  // the earlier file is in place
  if (r.data_old == 0) return step(::unlinkat(dir, r.data.c_str(), 0) == 0 || errno == ENOENT, r.data);
  std::string from;
  for (const std::string& name : {r.data_temp, aside_name(r.data_temp)}) {
    auto ino = inode_at(dir, name);
    if (!ino) return std::unexpected(ino.error());
    if (*ino == r.data_old) from = name;
  }
  if (from.empty()) return std::unexpected(fmt::format("the earlier {} is gone", r.data));
  if (auto s = step(::renameat(dir, from.c_str(), dir, r.data.c_str()) == 0, r.data); !s) return s;
  return step(sync_folder(dir) == 0, r.data);
}

// Removes `name` when it is one of the given files: by now it holds the side of the pair that was not chosen.
void remove_if_one_of(int dir, const std::string& name, std::uint64_t a, std::uint64_t b) {
  auto ino = inode_at(dir, name);
  if (ino && *ino != 0 && (*ino == a || *ino == b)) ::unlinkat(dir, name.c_str(), 0);
}

// What a stopped or failed replacement comes to, with the writers' locks held. With `finish`, the new pair when its
// data file is already in place (the described file is then put beside it, when it is still there); otherwise the
// earlier pair. The other pair's files and the record then go.
std::expected<void, std::string> settle(int dir, const PairRecord& r, bool finish) {
  TerminationHold hold;
  auto own_described_dir = described_folder(r);
  if (!own_described_dir) return std::unexpected(own_described_dir.error());
  const int described_dir = own_described_dir->get() >= 0 ? own_described_dir->get() : dir;
  auto data_now = inode_at(dir, r.data);
  if (!data_now) return std::unexpected(data_now.error());
  auto described_now = inode_at(described_dir, r.described);
  if (!described_now) return std::unexpected(described_now.error());
  bool forward = finish && *data_now == r.data_new;
  if (forward && *described_now != r.described_new) {
    auto staged = inode_at(described_dir, r.described_temp);
    if (!staged) return std::unexpected(staged.error());
    if (*staged == r.described_new) {
      auto s = step(::renameat(described_dir, r.described_temp.c_str(), described_dir, r.described.c_str()) == 0,
                    r.described);
      if (!s) return s;
      if (s = step(sync_folder(described_dir) == 0, r.described); !s) return s;
    } else {
      forward = false;  // the new described file is gone: the earlier pair comes back
    }
  }
  if (!forward) {
    // The described file is replaced only after the data file, and nothing undoes a replacement after that.
    if (*described_now == r.described_new)
      return std::unexpected(fmt::format("{} is new but {} is not", r.described, r.data));
    if (auto s = put_back_data(dir, r, *data_now); !s) return s;
  }
  remove_if_one_of(dir, r.data_temp, r.data_new, r.data_old);
  remove_if_one_of(dir, aside_name(r.data_temp), r.data_old, r.data_old);
  remove_if_one_of(described_dir, r.described_temp, r.described_new, r.described_new);
  sync_folder(described_dir);
  const std::string record = record_name(r.data);
  if (auto s = step(::unlinkat(dir, record.c_str(), 0) == 0 || errno == ENOENT, record); !s) return s;
  return step(sync_folder(dir) == 0, record);
}

// Settles the stopped replacement of the pair whose data file is `data_name`, taking the writers' locks.
std::expected<void, std::string> settle_stopped(int dir, const std::string& data_name) {
  UniqueFd folder = lock_folder(dir);
  auto held = lock_entry(dir, data_name, LOCK_EX);
  if (!held) return std::unexpected(fmt::format("{}: {}", data_name, os_error_text(held.error())));
  auto record = read_record(dir, data_name);
  if (!record) return {};  // settled meanwhile
  if (!record->ours) return std::unexpected(std::string("another user's conversion left it"));
  // A reader without the right to write the folder, as a test can make one.
  if (const auto fault = injected_fault("write", fs::path(data_name))) return std::unexpected(os_error_text(*fault));
  return settle(dir, *record, true);
}

// Whether the pair is one whole pair as it stands: both files new, or neither.
bool whole(int dir, const PairRecord& r) {
  auto own_described_dir = described_folder(r);
  if (!own_described_dir) return false;
  auto data_now = inode_at(dir, r.data);
  auto described_now = inode_at(own_described_dir->get() >= 0 ? own_described_dir->get() : dir, r.described);
  return data_now && described_now && (*data_now == r.data_new) == (*described_now == r.described_new);
}

// The earlier data file's place taken by the new one; the earlier one then waits under the temporary's name (or
// beside it, on a file system that cannot swap two names in one step), as the record foresees. 0 or the error.
int swap_in(const PairFile& f, bool earlier) {
  const int dir = f.dir;
  if (!earlier) return ::renameat(dir, f.temp.c_str(), dir, f.name.c_str()) == 0 ? sync_folder(dir) : errno;
  if (::renameat2(dir, f.temp.c_str(), dir, f.name.c_str(), RENAME_EXCHANGE) == 0) return sync_folder(dir);
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  const std::string aside = aside_name(f.temp);
  ::unlinkat(dir, aside.c_str(), 0);  // a dead writer's of the same pid and count
  // A second name where links are possible: the data file's name is never empty.
  if (::linkat(dir, f.name.c_str(), dir, aside.c_str(), 0) != 0 &&
      ::renameat(dir, f.name.c_str(), dir, aside.c_str()) != 0)
    return errno;
  if (::renameat(dir, f.temp.c_str(), dir, f.name.c_str()) != 0) return errno;
  return sync_folder(dir);
}

std::string refusal(const fs::path& data, const PairRecord& r, const fs::path& dir, std::string_view why) {
  const fs::path described = (r.described_dir.empty() ? dir : fs::path(r.described_dir)) / r.described;
  return fmt::format(
      "{}: a features conversion stopped part-way through replacing this file and its column list {}, and the pair "
      "could not be set right ({}); convert the features again",
      data.string(), described.string(), why);
}

}  // namespace

std::expected<void, PairFailure> replace_pair(const PairFile& data, const PairFile& described) {
  const auto drop_temporaries = [&] {
    for (const PairFile* f : {&data, &described}) {
      ::unlinkat(f->dir, f->temp.c_str(), 0);
      unregister_temporary(f->dir_path / f->temp);
    }
  };
  const auto fail = [&](std::size_t file, int err) {
    return std::unexpected(PairFailure{file, Error::io(os_error_text(err))});
  };
  UniqueFd folder = lock_folder(data.dir);
  UniqueFd fresh(open_to_lock(data.dir, data.temp));
  struct stat fresh_st {
  }, described_st{};
  if (fresh.get() < 0 || ::fstat(fresh.get(), &fresh_st) != 0) {
    const int err = errno;
    drop_temporaries();
    return fail(0, err);
  }
  if (::fstatat(described.dir, described.temp.c_str(), &described_st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    drop_temporaries();
    return fail(1, err);
  }
  // Locked before it takes the data file's name: a reader that opens it there waits for the rest.
  flock_retry(fresh.get(), LOCK_EX);
  UniqueFd earlier;
  for (;;) {
    auto held = lock_entry(data.dir, data.name, LOCK_EX);
    if (!held) {
      drop_temporaries();
      return fail(0, held.error());
    }
    auto stopped = read_record(data.dir, data.name);
    if (!stopped) {
      earlier = std::move(*held);
      break;
    }
    // An earlier replacement of this pair was stopped part-way: it comes to an end before this one begins.
    auto s = stopped->ours ? settle(data.dir, *stopped, true)
                           : std::unexpected(std::string("another user's conversion left it"));
    if (!s) {
      drop_temporaries();
      return std::unexpected(
          PairFailure{0, Error::msg(refusal(data.dir_path / data.name, *stopped, data.dir_path, s.error()))});
    }
  }
  struct stat earlier_st {};
  if (earlier.get() >= 0) {
    if (::fstat(earlier.get(), &earlier_st) != 0) earlier_st.st_mode = 0;
    // A folder planted at the target since the place was judged is neither replaced nor swapped away.
    if (!S_ISREG(earlier_st.st_mode)) {
      drop_temporaries();
      return fail(0, S_ISDIR(earlier_st.st_mode) ? EISDIR : EINVAL);
    }
  }
  PairRecord r;
  r.data = data.name;
  r.data_temp = data.temp;
  r.data_new = fresh_st.st_ino;
  r.data_old = earlier.get() >= 0 ? earlier_st.st_ino : 0;
  if (described.dir_path != data.dir_path) r.described_dir = described.dir_path.string();
  r.described = described.name;
  r.described_temp = described.temp;
  r.described_new = described_st.st_ino;

  TerminationHold hold;
  // From here on a temporary may hold the only copy of a file: the record says which, and only this code or a
  // settling removes one.
  for (const PairFile* f : {&data, &described}) unregister_temporary(f->dir_path / f->temp);
  if (auto w = write_file_atomic_at(data.dir, data.dir_path, record_name(data.name), encode(r)); !w) {
    drop_temporaries();
    return std::unexpected(PairFailure{0, Error::io(std::move(w.error()))});
  }
  test_gate("pair-recorded");
  if (const int err = swap_in(data, earlier.get() >= 0); err != 0) {
    (void)settle(data.dir, r, false);
    return fail(0, err);
  }
  test_gate("pair-data-replaced");
  if (::renameat(described.dir, described.temp.c_str(), described.dir, described.name.c_str()) != 0) {
    const int err = errno;
    (void)settle(data.dir, r, false);
    return fail(1, err);
  }
  // Durable before the record goes (in the settling below): on disk the record is never gone before the rename is
  // there, as the data file's rename was made durable before this one.
  sync_folder(described.dir);
  test_gate("pair-described-replaced");
  // Both are in place: what is left is the earlier pair's files and the record. When they cannot go now, the next
  // reader or writer removes them; the pair is whole either way.
  (void)settle(data.dir, r, true);
  return {};
}

std::expected<PairReading, std::string> hold_pair_for_reading(const fs::path& data) {
  auto place = output_place(data);
  if (!place) return PairReading();
  const int dir = place->dir.get();
  std::optional<std::string> unsettled;
  // A settling changes the names: the file is opened and locked again after one, and a second record would be a
  // writer's stopped since (each pass waits for any writer at work).
  for (int pass = 0; pass < 4; ++pass) {
    auto held = lock_entry(dir, place->name, LOCK_SH);
    if (!held || held->get() < 0) return PairReading();
    auto record = read_record(dir, place->name);
    if (!record) return PairReading(std::move(*held));
    if (unsettled && whole(dir, *record)) return PairReading(std::move(*held));
    if (unsettled) return std::unexpected(refusal(data, *record, place->dir_path, *unsettled));
    *held = UniqueFd();  // the writers' order: the folder's lock first, then the file's
    auto s = settle_stopped(dir, place->name);
    if (!s) unsettled = std::move(s.error());
  }
  return PairReading();
}

bool is_pair_record_name(std::string_view name) { return name.starts_with(kRecordPrefix); }

void settle_pair_record(const fs::path& record) {
  const fs::path folder = record.has_parent_path() ? record.parent_path() : fs::path(".");
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  auto r = read_record_at(dir.get(), record.filename().string());
  if (r && record_name(r->data) == record.filename().string()) (void)settle_stopped(dir.get(), r->data);
}

}  // namespace zeph
