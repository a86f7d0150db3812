// Two files replaced as one: the record of a replacement under way, its steps, and the settling of a stopped one.
#include "base/file_pair.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking_wait.h"
#include "base/output_files.h"
#include "base/test_gate.h"

namespace zeph {
namespace {

namespace fs = std::filesystem;

// A writers' temporary name (is_temporary_name), so the server's write guard keeps requests off it; not one of the
// "<pid>-<n>" names that the start-up sweep removes for a dead writer.
constexpr std::string_view kRecordPrefix = ".zeph.tmp-pair-";
// The first form named the files by inode, which a copy of the folder changes: such a record is not settled by guess.
constexpr std::string_view kRecordMagic = "zeph file pair 2";
constexpr std::string_view kEarlierRecordMagic = "zeph file pair 1";
// Far above any record (a few names and numbers): what is larger was never written as one.
constexpr std::size_t kRecordLimit = 64 * 1024;
// The described file's temporary, once the record names it, when it lies in another folder than the record (one of
// the two files is a link): a sweep of that folder cannot see the record, so the file leaves the dead writers'
// "<pid>-<n>" names, which sweeps remove, for one that no sweep removes; only the record's settling, or the owner's
// next conversion of the pair, removes it from then on. Named after its pair (kept_pair_prefix), so that a next
// conversion finds it even when the record that names it no longer reads.
constexpr std::string_view kKeptPrefix = ".zeph.tmp-kept-";

// The form of the open file `fd`, read from its start; the error number otherwise.
std::expected<FileForm, int> form_of(int fd) {
  std::vector<unsigned char> buf(std::size_t{1} << 20);
  ContentSum sum;
  FileForm f;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(f.size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    sum.add(buf.data(), static_cast<std::size_t>(n));
    f.size += static_cast<std::uint64_t>(n);
  }
  f.sum = sum.value();
  return f;
}

// What a replacement changes, written before its first rename: the names (the data file's folder holds the record,
// the data file and its temporary; the described file and its temporary lie in `described_dir`, or in that same
// folder when it is empty) and what each file held before and is to hold after, so that a later reader tells the
// new pair from the earlier one by what the files hold, in this folder or in a copy of it. `described_dir` is read
// from the record's folder: relative, so that a copy of both folders names its own; earlier versions wrote it
// absolute, which in a copy names the original's folder (a reader acts only on the folder it reached itself).
struct PairRecord {
  std::string data;
  std::string data_temp;
  FileForm data_new;
  std::optional<FileForm> data_old;  // none: nothing stood at the data file's name
  std::string described_dir;
  std::string described;
  std::string described_temp;
  FileForm described_new;
  std::optional<FileForm> described_old;
  // False when the earlier files were themselves a stopped replacement that could not be settled: putting them back
  // would hand readers a mix, so this replacement can only be finished.
  bool earlier_whole = true;
};

// A record met at a pair's record name: none, one that reads as a record, or something there that does not.
struct FoundRecord {
  enum class Kind { None, Readable, Damaged } kind = Kind::None;
  PairRecord record;
  std::string why;      // Damaged: what is wrong with it
  bool folder = false;  // Damaged: a folder stands at the name, which no record can replace
  std::optional<PairRecord> first_form;  // Damaged: the names a record of the first form gives (decode)
  uid_t owner = 0;
  // Another user's is never acted on: planted in a folder anyone may write (/tmp), it could name any file of ours to
  // rename or remove.
  bool ours() const { return owner == ::geteuid(); }
};

// FNV-1a, continued from `h`.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 14695981039346656037ull) {
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Found from the data file's name alone, whichever name the reader forms for the described file; short and of one
// length, so a data file whose name is as long as the folder allows still gets one.
std::string record_name(std::string_view data_name) {
  return fmt::format("{}{:016x}", kRecordPrefix, fnv1a(data_name));
}

// Where the earlier data file waits on a file system that cannot swap two names in one step.
std::string aside_name(std::string_view temp) { return std::string(temp) + "-old"; }

// The start of the kept files' names that the writers of one pair make (the data file `data_name` in the folder
// `data_dir`): a takeover of a record that does not read finds that record's kept file by it. Empty when the folder
// cannot be told.
std::string kept_pair_prefix(int data_dir, std::string_view data_name) {
  struct stat st {};
  if (::fstat(data_dir, &st) != 0) return {};
  const std::string folder = fmt::format("{}:{}:", st.st_dev, st.st_ino);
  return fmt::format("{}{:016x}-", kKeptPrefix, fnv1a(data_name, fnv1a(folder)));
}

// Unique without a pid: the record that names it may outlive its writer's pid, which another writer then takes.
std::string kept_name(int data_dir, std::string_view data_name) {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
    r = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
            0x9E3779B97F4A7C15ull ^
        static_cast<std::uint64_t>(::getpid());
  const std::string prefix = kept_pair_prefix(data_dir, data_name);
  return fmt::format("{}{:016x}", prefix.empty() ? std::string(kKeptPrefix) : prefix, r);
}

// The described file's temporary moved to the name the record gives it (kept_name); 0 or the error.
int keep_described(const PairFile& described, const std::string& kept) {
  if (::renameat2(described.dir, described.temp.c_str(), described.dir, kept.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // A file system that cannot refuse to replace: the name is random, so nothing stands there.
    if (::renameat(described.dir, described.temp.c_str(), described.dir, kept.c_str()) != 0) return errno;
  }
  return sync_folder(described.dir);
}

std::string form_text(const std::optional<FileForm>& f) {
  return f ? fmt::format("{}:{:016x}", f->size, f->sum) : std::string("-");
}

// NUL-separated: a file name may hold any other byte.
std::string encode(const PairRecord& r) {
  std::string out;
  for (const std::string& field :
       {std::string(kRecordMagic), r.data, r.data_temp, form_text(r.data_new), form_text(r.data_old), r.described_dir,
        r.described, r.described_temp, form_text(r.described_new), form_text(r.described_old),
        std::string(r.earlier_whole ? "1" : "0")}) {
    out += field;
    out += '\0';
  }
  return out;
}

bool parse_number(std::string_view t, std::uint64_t& into, int base = 10) {
  return !t.empty() && std::from_chars(t.data(), t.data() + t.size(), into, base).ptr == t.data() + t.size();
}

// "-" (when `absent_ok`) or "<size>:<sum in hex>".
bool parse_form(std::string_view t, std::optional<FileForm>& into, bool absent_ok) {
  if (t == "-") {
    into.reset();
    return absent_ok;
  }
  const std::size_t colon = t.find(':');
  FileForm f;
  if (colon == t.npos || !parse_number(t.substr(0, colon), f.size) || !parse_number(t.substr(colon + 1), f.sum, 16))
    return false;
  into = f;
  return true;
}

// Names of entries in their folders, the temporaries the writers' own: nothing that leads elsewhere.
bool names_within_folders(const PairRecord& r) {
  const auto entry = [](std::string_view n) { return !n.empty() && n != "." && n != ".." && n.find('/') == n.npos; };
  return entry(r.data) && entry(r.described) && is_temporary_name(r.data_temp) && entry(r.data_temp) &&
         is_temporary_name(r.described_temp) && entry(r.described_temp);
}

// The names both forms give in the same fields.
PairRecord record_names(const std::vector<std::string_view>& fields) {
  PairRecord r;
  r.data = fields[1];
  r.data_temp = fields[2];
  r.described_dir = fields[5];
  r.described = fields[6];
  r.described_temp = fields[7];
  return r;
}

// The record, or what keeps the text from being one. A record of the first form is none here (it named the files by
// inode, which a copy changes, so what they hold cannot be judged), but it names its temporaries as this one does:
// `first_form` gets those names, for the owner's next conversion to remove.
std::expected<PairRecord, std::string> decode(std::string_view text, std::optional<PairRecord>* first_form) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    if (end == std::string_view::npos) return std::unexpected(std::string("it is cut short"));
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (!fields.empty() && fields[0] == kEarlierRecordMagic) {
    if (fields.size() == 9)
      if (PairRecord names = record_names(fields); names_within_folders(names)) *first_form = std::move(names);
    return std::unexpected(std::string("an earlier version of zeph wrote it, naming the files by inode"));
  }
  if (fields.empty() || fields[0] != kRecordMagic) return std::unexpected(std::string("it is not a pair record"));
  if (fields.size() != 11) return std::unexpected(std::string("it is cut short or has fields too many"));
  PairRecord r = record_names(fields);
  std::optional<FileForm> data_new, described_new;
  if (!parse_form(fields[3], data_new, false) || !parse_form(fields[4], r.data_old, true) ||
      !parse_form(fields[8], described_new, false) || !parse_form(fields[9], r.described_old, true) ||
      (fields[10] != "0" && fields[10] != "1"))
    return std::unexpected(std::string("a field does not read"));
  r.data_new = *data_new;
  r.described_new = *described_new;
  r.earlier_whole = fields[10] == "1";
  if (!names_within_folders(r)) return std::unexpected(std::string("it names files outside its folders"));
  return r;
}

// Whatever stands at a record's name. The record is written whole and renamed into place, so one that does not read
// was damaged since: it still says a replacement stopped, only no longer which files belong together.
FoundRecord read_record_at(int dir, const std::string& record) {
  FoundRecord found;
  struct stat st {};
  if (::fstatat(dir, record.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return found;
    found.kind = FoundRecord::Kind::Damaged;
    found.why = os_error_text(errno);
    found.owner = ::geteuid();  // unknown: judged as ours, whose refusal says to convert again
    return found;
  }
  found.kind = FoundRecord::Kind::Damaged;
  found.owner = st.st_uid;
  if (!S_ISREG(st.st_mode)) {
    found.folder = S_ISDIR(st.st_mode);
    found.why = found.folder ? "it is a folder" : "it is not a regular file";
    return found;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kRecordLimit) {
    found.why = "it is larger than any record";
    return found;
  }
  UniqueFd fd(::openat(dir, record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    found.why = os_error_text(errno);
    return found;
  }
  std::string text;
  std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      found.why = os_error_text(errno);
      return found;
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > kRecordLimit) {
      found.why = "it is larger than any record";
      return found;
    }
  }
  if (text.empty()) {
    found.why = "it is empty";
    return found;
  }
  auto r = decode(text, &found.first_form);
  if (!r) {
    found.why = std::move(r.error());
    return found;
  }
  found.kind = FoundRecord::Kind::Readable;
  found.record = std::move(*r);
  return found;
}

FoundRecord read_record(int dir, const std::string& data_name) {
  FoundRecord found = read_record_at(dir, record_name(data_name));
  // Another name's record under the same short name.
  if (found.kind == FoundRecord::Kind::Readable && found.record.data != data_name) return FoundRecord();
  return found;
}

// Why a lock was not taken: the system's error number, or (`held` given) another process kept it for as long as the
// request may wait for locks, as wait_ended_text says it.
struct LockError {
  int err = 0;
  std::string held;
};

// Waits for the lock within the request's one wait budget (the bound a stopping server cuts short), lending the
// waiting thread's pool a thread meanwhile. Where the file system has no locks the rest still holds: that counts as
// taken. Nothing when taken; why not otherwise.
std::optional<LockError> flock_bounded(int fd, int op) {
  auto pause = std::chrono::milliseconds(1);
  // Made only once the lock is found held: a wait that never happened is no part of the request's account.
  std::optional<BudgetedWait> wait;
  std::optional<BlockingWait> lent;
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::nullopt;
    if (!wait) {
      wait.emplace("for another process's hold of a features pair");
      lent.emplace();
      (void)test_gate_closed("pair-lock-waiting");  // a test sees the wait begin
    }
    if (std::chrono::steady_clock::now() >= wait->deadline())
      return LockError{ETIMEDOUT, wait_ended_text(*wait, "another process has held this features pair")};
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Writers of one folder's pairs (and the settling of a stopped one) take turns. A folder this process cannot open
// for reading is not locked.
std::expected<UniqueFd, LockError> lock_folder(int dir) {
  UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0)
    if (auto refused = flock_bounded(fd.get(), LOCK_EX)) return std::unexpected(std::move(*refused));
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
// have put another there while this waited. Empty when nothing stands there; why not otherwise.
std::expected<UniqueFd, LockError> lock_entry(int dir, const std::string& name, int op) {
  for (;;) {
    UniqueFd fd(open_to_lock(dir, name));
    if (fd.get() < 0) {
      if (errno == ENOENT) return UniqueFd();
      return std::unexpected(LockError{errno, {}});
    }
    if (auto refused = flock_bounded(fd.get(), op)) return std::unexpected(std::move(*refused));
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) return std::unexpected(LockError{errno, {}});
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(LockError{errno, {}});
    }
    if (held.st_ino == named.st_ino && held.st_dev == named.st_dev) return fd;
  }
}

// Which of a record's two versions the entry `name` holds.
struct Seen {
  bool present = false;
  bool is_new = false;
  bool is_old = false;  // of a present file only
  bool neither() const { return present && !is_new && !is_old; }
};

std::expected<Seen, std::string> look(int dir, const std::string& name, const FileForm& new_form,
                                      const std::optional<FileForm>& old_form) {
  Seen seen;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return seen;
    return std::unexpected(fmt::format("{}: {}", name, os_error_text(errno)));
  }
  seen.present = true;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || (size != new_form.size && !(old_form && size == old_form->size))) return seen;
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fmt::format("{}: {}", name, os_error_text(errno)));
  auto form = form_of(fd.get());
  if (!form) return std::unexpected(fmt::format("{}: {}", name, os_error_text(form.error())));
  seen.is_new = *form == new_form;
  seen.is_old = old_form && *form == *old_form;
  return seen;
}

// Where the described file of a pair lies as its reader or writer reaches it (through the path it was given, links
// followed): the folder and the entry in it.
struct DescribedAt {
  int dir = -1;
  std::string name;
};

// The folder a record names for its described file, opened from the record's folder `dir`: a relative name is read
// from there, an earlier version's absolute one as it stands.
std::expected<UniqueFd, std::string> recorded_folder(int dir, const PairRecord& r) {
  const char* folder = r.described_dir.empty() ? "." : r.described_dir.c_str();
  UniqueFd fd(::openat(dir, folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fmt::format("{}: {}", r.described_dir, os_error_text(errno)));
  return fd;
}

// The described file's path as the record names it, for messages; `dir` the record's folder.
fs::path recorded_described(const fs::path& dir, const PairRecord& r) {
  return (r.described_dir.empty() ? dir : (dir / r.described_dir).lexically_normal()) / r.described;
}

// Whether the record's described file is the one `at` names: the same entry of the same folder. Otherwise the record
// was reached through another path than its writer's (a copy holding an earlier version's record, which names the
// original's folder; a link changed since): nothing is changed for it, and the pair is judged only as it lies where
// this reader looks.
bool names_place(int dir, const PairRecord& r, const DescribedAt& at) {
  if (at.dir < 0 || r.described != at.name) return false;
  auto folder = recorded_folder(dir, r);
  struct stat named {
  }, reached{};
  return folder && ::fstat(folder->get(), &named) == 0 && ::fstat(at.dir, &reached) == 0 &&
         named.st_dev == reached.st_dev && named.st_ino == reached.st_ino;
}

std::string other_place(const fs::path& dir, const PairRecord& r, const fs::path& reached) {
  return fmt::format("its record names the column list {}, not {}", recorded_described(dir, r).string(),
                     reached.string());
}

std::expected<void, std::string> step(bool ok, std::string_view what) {
  if (ok) return {};
  return std::unexpected(fmt::format("{}: {}", what, os_error_text(errno)));
}

// Both files of a record as they stand: each the earlier version, the new one, or neither.
struct PairNow {
  int described_dir = -1;
  Seen data, described;
  bool data_old() const { return data.is_old || (!data.present && !old_data_existed); }
  bool described_old() const { return described.is_old || (!described.present && !old_described_existed); }
  bool old_data_existed = false, old_described_existed = false;
};

std::expected<PairNow, std::string> look_at_pair(int dir, const PairRecord& r, const DescribedAt& at) {
  PairNow now;
  now.described_dir = at.dir;
  auto data = look(dir, r.data, r.data_new, r.data_old);
  if (!data) return std::unexpected(data.error());
  auto described = look(at.dir, at.name, r.described_new, r.described_old);
  if (!described) return std::unexpected(described.error());
  now.data = *data;
  now.described = *described;
  now.old_data_existed = r.data_old.has_value();
  now.old_described_existed = r.described_old.has_value();
  return now;
}

// The earlier data file back at its name (or no file, when there was none); the described file was not replaced.
std::expected<void, std::string> put_back_data(int dir, const PairRecord& r, const PairNow& now) {
  if (now.data_old()) return {};
  if (!r.data_old) return step(::unlinkat(dir, r.data.c_str(), 0) == 0 || errno == ENOENT, r.data);
  std::string from;
  for (const std::string& name : {r.data_temp, aside_name(r.data_temp)}) {
    auto seen = look(dir, name, r.data_new, r.data_old);
    if (!seen) return std::unexpected(seen.error());
    if (seen->is_old) from = name;
  }
  if (from.empty()) return std::unexpected(fmt::format("the earlier {} is gone", r.data));
  if (auto s = step(::renameat(dir, from.c_str(), dir, r.data.c_str()) == 0, r.data); !s) return s;
  return step(sync_folder(dir) == 0, r.data);
}

// Removes `name` when it holds either version of the record's file: by now it is the side of the pair that was not
// chosen, or a second name of the side that was. Anything else at the name is not the record's to remove.
void remove_if_either(int dir, const std::string& name, const FileForm& new_form,
                      const std::optional<FileForm>& old_form) {
  auto seen = look(dir, name, new_form, old_form);
  if (seen && (seen->is_new || seen->is_old)) ::unlinkat(dir, name.c_str(), 0);
}

// The record and what is left of the pair that was not chosen go, once the chosen pair is in place.
std::expected<void, std::string> clear_record(int dir, int described_dir, const PairRecord& r) {
  remove_if_either(dir, r.data_temp, r.data_new, r.data_old);
  remove_if_either(dir, aside_name(r.data_temp), r.data_new, r.data_old);
  remove_if_either(described_dir, r.described_temp, r.described_new, r.described_old);
  sync_folder(described_dir);
  const std::string record = record_name(r.data);
  if (auto s = step(::unlinkat(dir, record.c_str(), 0) == 0 || errno == ENOENT, record); !s) return s;
  return step(sync_folder(dir) == 0, record);
}

// What a stopped or failed replacement comes to, with the writers' locks held, judged by what the files hold. With
// `finish`, the new pair when its data file is already in place (the described file is then put beside it, when
// it is still there); otherwise the earlier pair. The other pair's files and the record then go. Where the files
// match neither pair, or the pair to come back is gone, nothing changes and the record stays. `at`: the described
// file the record names (names_place), as the caller reached it.
std::expected<void, std::string> settle(int dir, const PairRecord& r, bool finish, const DescribedAt& at) {
  TerminationHold hold;
  auto now = look_at_pair(dir, r, at);
  if (!now) return std::unexpected(now.error());
  for (const auto& [seen, name] : {std::pair{&now->data, &r.data}, std::pair{&now->described, &r.described}})
    if (seen->neither())
      return std::unexpected(fmt::format("{} holds neither the earlier file nor the new one", *name));
  bool forward = finish && now->data.is_new;
  if (forward && !now->described.is_new) {
    auto staged = look(now->described_dir, r.described_temp, r.described_new, std::nullopt);
    if (!staged) return std::unexpected(staged.error());
    if (staged->is_new) {
      auto s = step(::renameat(now->described_dir, r.described_temp.c_str(), now->described_dir, at.name.c_str()) == 0,
                    r.described);
      if (!s) return s;
      if (s = step(sync_folder(now->described_dir) == 0, r.described); !s) return s;
    } else {
      forward = false;  // the new described file is gone: the earlier pair comes back
    }
  }
  if (!forward) {
    if (!r.earlier_whole)
      return std::unexpected(
          fmt::format("the replacement had not reached {}, and the files before it did not "
                      "belong together either",
                      r.data));
    // The described file is replaced only after the data file, and nothing undoes a replacement after that.
    if (!now->described_old())
      return std::unexpected(now->described.is_new ? fmt::format("{} is new but {} is not", r.described, r.data)
                                                   : fmt::format("the earlier {} is gone", r.described));
    if (auto s = put_back_data(dir, r, *now); !s) return s;
  }
  return clear_record(dir, now->described_dir, r);
}

// The end of a replacement that went through: the earlier data file waits under the temporary's name (or beside
// it), and the record goes.
void finish_replacement(const PairFile& data, const PairRecord& r, bool aside) {
  ::unlinkat(data.dir, (aside ? aside_name(r.data_temp) : r.data_temp).c_str(), 0);
  sync_folder(data.dir);
  const std::string record = record_name(r.data);
  ::unlinkat(data.dir, record.c_str(), 0);
  sync_folder(data.dir);
}

// Whether the pair is one whole pair as it stands, its described file where `at` names it: both files new, or both
// as they were.
bool whole(int dir, const PairRecord& r, const DescribedAt& at) {
  if (at.dir < 0) return false;
  auto now = look_at_pair(dir, r, at);
  if (!now || now->data.neither() || now->described.neither()) return false;
  return (now->data.is_new && now->described.is_new) || (r.earlier_whole && now->data_old() && now->described_old());
}

// The earlier data file's place taken by the new one; the earlier one then waits under the temporary's name (or
// beside it, on a file system that cannot swap two names in one step: `aside` says so), as the record foresees. 0
// or the error.
int swap_in(const PairFile& f, bool earlier, bool& aside) {
  const int dir = f.dir;
  aside = false;
  if (!earlier) return ::renameat(dir, f.temp.c_str(), dir, f.name.c_str()) == 0 ? sync_folder(dir) : errno;
  if (::renameat2(dir, f.temp.c_str(), dir, f.name.c_str(), RENAME_EXCHANGE) == 0) return sync_folder(dir);
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A second name where links are possible: the data file's name is never empty. A file already at the aside's
  // name is a dead writer's of the same pid and count, which its record may still need: it stays.
  const std::string name = aside_name(f.temp);
  if (::linkat(dir, f.name.c_str(), dir, name.c_str(), 0) != 0 &&
      (errno == EEXIST || ::renameat2(dir, f.name.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0))
    return errno;
  aside = true;
  if (::renameat(dir, f.temp.c_str(), dir, f.name.c_str()) != 0) return errno;
  return sync_folder(dir);
}

std::string user_text(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr)
    return fmt::format("user {} (uid {})", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

// A pair that a stopped replacement left and that could not be set right here: the record, and who can settle it.
// `data` as the reader named it; `data_name` its entry in `dir`, where links led.
std::string refusal(const fs::path& data, std::string_view data_name, const FoundRecord& found, const fs::path& dir,
                    std::string_view why) {
  const std::string record = (dir / record_name(data_name)).string();
  const std::string again =
      "convert the features again: that replaces both files and removes the record and the temporary files it names";
  // No record can be renamed over a folder: it goes first, by hand (what it holds is not this program's to remove).
  const std::string remedy =
      found.ours() ? (found.folder ? fmt::format("remove the folder {}, then {}", record, again) : again)
                   : fmt::format(
                         "only {}, whose conversion left the record, can settle it: that user must convert "
                         "the features again or read them",
                         user_text(found.owner));
  if (found.kind == FoundRecord::Kind::Damaged)
    return fmt::format(
        "{}: a features conversion stopped part-way through replacing this file and its column list, and its record "
        "{} cannot be read ({}), so whether the two files belong together is unknown; {}",
        data.string(), record, found.why, remedy);
  const fs::path described = recorded_described(dir, found.record);
  return fmt::format(
      "{}: a features conversion stopped part-way through replacing this file and its column list {}, and the pair "
      "could not be set right ({}); its record is {}; {}",
      data.string(), described.string(), why, record, remedy);
}

// `held`: how long another process held the pair (LockError::held).
std::string busy(const fs::path& data, std::string_view held) {
  return fmt::format("{}: {}; a features conversion replacing it or a reader of it: try again once it is done",
                     data.string(), held);
}

// Why a stopped replacement was not settled: another process held the pair for as long as this one may wait
// (`held`, as LockError says it), or it cannot be settled here (`why`).
struct Unsettled {
  std::string held;
  std::string why;
};

// Settles the stopped replacement of the pair whose data file is `data_name` in `dir` (`dir_path`), taking the
// writers' locks; `at` the described file as the caller reaches it (`at_path` its path), which the record must name.
std::expected<void, Unsettled> settle_stopped(int dir, const fs::path& dir_path, const std::string& data_name,
                                              const DescribedAt& at, const fs::path& at_path) {
  auto folder = lock_folder(dir);
  if (!folder) return std::unexpected(Unsettled{std::move(folder.error().held), {}});
  auto held = lock_entry(dir, data_name, LOCK_EX);
  if (!held)
    return std::unexpected(
        Unsettled{std::move(held.error().held), fmt::format("{}: {}", data_name, os_error_text(held.error().err))});
  const FoundRecord found = read_record(dir, data_name);
  if (found.kind == FoundRecord::Kind::None) return {};  // settled meanwhile
  if (found.kind == FoundRecord::Kind::Damaged) return std::unexpected(Unsettled{{}, found.why});
  if (!found.ours()) return std::unexpected(Unsettled{{}, "another user's conversion left it"});
  if (!names_place(dir, found.record, at))
    return std::unexpected(Unsettled{{}, other_place(dir_path, found.record, at_path)});
  // A reader without the right to write the folder, as a test can make one.
  if (const auto fault = injected_fault("write", fs::path(data_name)))
    return std::unexpected(Unsettled{{}, os_error_text(*fault)});
  if (auto s = settle(dir, found.record, true, at); !s) return std::unexpected(Unsettled{{}, std::move(s.error())});
  return {};
}

// The kept files in the described file's folder that the writers of this pair named after it (kept_pair_prefix):
// the record that named one is the stopped one just taken over, and no other writer of the pair is at work (the
// folder's lock is held).
void drop_kept_of_pair(const PairFile& data, const PairFile& described) {
  const std::string prefix = kept_pair_prefix(data.dir, data.name);
  if (prefix.empty()) return;
  std::vector<std::string> kept;
  std::error_code ec;
  for (fs::directory_iterator it(described.dir_path, ec), end; !ec && it != end; it.increment(ec))
    if (const std::string name = it->path().filename().string(); name.starts_with(prefix)) kept.push_back(name);
  for (const std::string& name : kept) ::unlinkat(described.dir, name.c_str(), 0);
  if (!kept.empty()) sync_folder(described.dir);
}

// The kept file that the record `r` names, where the record put it: in another folder than the described file's now
// when its link was pointed elsewhere since. A folder the record names from its own is found within this pair's
// folders (a copy of both clears its own); one named by absolute path, as earlier versions did, only gives up a file
// that this pair's writers named after it: a copy of that record names the original's folder, whose record may still
// need its file.
void drop_recorded_kept(const PairRecord& r, const PairFile& data) {
  if (!r.described_temp.starts_with(kKeptPrefix)) return;
  const std::string mark = kept_pair_prefix(data.dir, data.name);
  const bool ours = !mark.empty() && r.described_temp.starts_with(mark);
  if (!fs::path(r.described_dir).is_relative() && !ours) return;
  if (auto folder = recorded_folder(data.dir, r)) {
    ::unlinkat(folder->get(), r.described_temp.c_str(), 0);
    sync_folder(folder->get());
  }
}

// The temporary files that an own record which could not be settled named, now that a new replacement took the
// pair over: each as it stands (the replacement's own temporaries excepted). When that record could not be read,
// the dead writers' temporaries in the folder that no other record names, and the kept file its writer named after
// the pair in the described file's folder.
void clear_taken_over(const FoundRecord& stale, const PairFile& data, const PairFile& described) {
  if (stale.kind == FoundRecord::Kind::Damaged) {
    remove_stale_temporaries(data.dir_path, {});
    drop_kept_of_pair(data, described);
    if (stale.first_form) drop_recorded_kept(*stale.first_form, data);
    return;
  }
  const PairRecord& r = stale.record;
  const auto drop = [](int dir, const std::string& name, const PairFile& mine) {
    if (name != mine.temp) ::unlinkat(dir, name.c_str(), 0);
  };
  drop(data.dir, r.data_temp, data);
  drop(data.dir, aside_name(r.data_temp), data);
  // Where the record names this pair's described folder, or under a name no one else makes (a copy holding an
  // earlier version's record keeps its own kept file here).
  const bool reached = names_place(data.dir, r, {described.dir, described.name});
  const bool kept = r.described_temp.starts_with(kKeptPrefix);
  if (reached || kept) {
    drop(described.dir, r.described_temp, described);
    sync_folder(described.dir);
  }
  if (!reached) drop_recorded_kept(r, data);
  sync_folder(data.dir);
}

// The temporaries of a replacement that never began (no record names them).
void drop_temporaries(const PairFile& data, const PairFile& described) {
  for (const PairFile* f : {&data, &described}) {
    ::unlinkat(f->dir, f->temp.c_str(), 0);
    unregister_temporary(f->dir_path / f->temp);
  }
}

PairFailure failure(std::size_t file, int err) { return PairFailure{file, Error::io(os_error_text(err))}; }

PairFailure failure(const PairFile& data, const LockError& e) {
  if (!e.held.empty()) return PairFailure{0, Error::msg(busy(data.dir_path / data.name, e.held))};
  return failure(0, e.err);
}

// What a replacement holds between its preparation and its commit: the writers' locks (the folder's, the new data
// file's, the earlier one's), an own stopped replacement it takes over, and the record it is about to make.
struct Prepared {
  UniqueFd folder, fresh, earlier;
  FoundRecord stale;
  PairRecord record;
};

// The data file's place, locked for writing, once a replacement of it that stopped part-way has come to an end:
// settled, or (one of this user's that cannot be settled) taken over, so that this replacement puts both files in
// place and the pair that was there is never put back. Another user's is refused, and so is a folder at the record's
// name, which no record can replace: the refusal says to remove it.
std::expected<void, PairFailure> take_place(const PairFile& data, const PairFile& described, Prepared& p) {
  for (;;) {
    auto held = lock_entry(data.dir, data.name, LOCK_EX);
    if (!held) return std::unexpected(failure(data, held.error()));
    FoundRecord found = read_record(data.dir, data.name);
    if (found.kind == FoundRecord::Kind::None) {
      p.earlier = std::move(*held);
      return {};
    }
    std::string why = found.why;
    const DescribedAt at{described.dir, described.name};
    if (found.kind == FoundRecord::Kind::Readable && found.ours()) {
      auto s = names_place(data.dir, found.record, at)
                   ? settle(data.dir, found.record, true, at)
                   : std::unexpected(other_place(data.dir_path, found.record, described.dir_path / described.name));
      if (s) continue;
      why = std::move(s.error());
    }
    if (found.ours() && !found.folder) {
      p.earlier = std::move(*held);
      p.stale = std::move(found);
      return {};
    }
    if (found.kind == FoundRecord::Kind::Readable) why = "another user's conversion left it";
    return std::unexpected(
        PairFailure{0, Error::msg(refusal(data.dir_path / data.name, data.name, found, data.dir_path, why))});
  }
}

// What each file holds now and is to hold, for the record.
std::expected<void, PairFailure> read_forms(const PairFile& data, const PairFile& described, Prepared& p) {
  UniqueFd fresh_described(::openat(described.dir, described.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fresh_described.get() < 0) return std::unexpected(failure(1, errno));
  PairRecord& r = p.record;
  for (const auto& [fd, into, file] : {std::tuple{p.fresh.get(), &r.data_new, &data},
                                       std::tuple{fresh_described.get(), &r.described_new, &described}}) {
    auto form = file->form ? std::expected<FileForm, int>(*file->form) : form_of(fd);
    if (!form) return std::unexpected(failure(file == &data ? 0 : 1, form.error()));
    *into = *form;
  }
  if (p.earlier.get() >= 0) {
    struct stat st {};
    if (::fstat(p.earlier.get(), &st) != 0) st.st_mode = 0;
    // A folder planted at the target since the place was judged is neither replaced nor swapped away.
    if (!S_ISREG(st.st_mode)) return std::unexpected(failure(0, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    auto form = form_of(p.earlier.get());
    if (!form) return std::unexpected(failure(0, form.error()));
    r.data_old = *form;
  }
  UniqueFd old_described(::openat(described.dir, described.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (old_described.get() < 0 && errno != ENOENT) return std::unexpected(failure(1, errno));
  if (old_described.get() >= 0) {
    auto form = form_of(old_described.get());
    if (!form) return std::unexpected(failure(1, form.error()));
    r.described_old = *form;
  }
  r.earlier_whole = p.stale.kind == FoundRecord::Kind::None;
  return {};
}

// Everything before the first change on disk; a failure here leaves the targets untouched.
std::expected<Prepared, PairFailure> prepare_replacement(const PairFile& data, const PairFile& described) {
  Prepared p;
  auto folder = lock_folder(data.dir);
  if (!folder) return std::unexpected(failure(data, folder.error()));
  p.folder = std::move(*folder);
  p.fresh = UniqueFd(open_to_lock(data.dir, data.temp));
  if (p.fresh.get() < 0) return std::unexpected(failure(0, errno));
  // Locked before it takes the data file's name: a reader that opens it there waits for the rest.
  if (auto refused = flock_bounded(p.fresh.get(), LOCK_EX)) return std::unexpected(failure(data, *refused));
  PairRecord& r = p.record;
  r.data = data.name;
  r.data_temp = data.temp;
  if (described.dir_path != data.dir_path) r.described_dir = described.dir_path.lexically_relative(data.dir_path);
  // Paths with no way from one to the other (never two real paths): the earlier, absolute form.
  if (described.dir_path != data.dir_path && r.described_dir.empty()) r.described_dir = described.dir_path.string();
  r.described = described.name;
  r.described_temp = r.described_dir.empty() ? described.temp : kept_name(data.dir, data.name);
  if (auto placed = take_place(data, described, p); !placed) return std::unexpected(std::move(placed.error()));
  if (auto read = read_forms(data, described, p); !read) return std::unexpected(std::move(read.error()));
  return p;
}

// The record made durable, then the renames, with SIGINT and SIGTERM held. From the record on a failure is settled
// (the earlier pair back), never answered by removing a file the record names.
std::expected<void, PairFailure> commit_replacement(const PairFile& data, const PairFile& described, Prepared& p) {
  const PairRecord& r = p.record;
  TerminationHold hold;
  test_gate("pair-holding");
  // From here on a temporary may hold the only copy of a file: the record says which, and only this code or a
  // settling removes one.
  for (const PairFile* f : {&data, &described}) unregister_temporary(f->dir_path / f->temp);
  if (auto w = write_file_atomic_at(data.dir, data.dir_path, record_name(data.name), encode(r)); !w) {
    drop_temporaries(data, described);
    return std::unexpected(PairFailure{0, Error::io(std::move(w.error()))});
  }
  if (r.described_temp != described.temp)
    if (const int err = keep_described(described, r.described_temp); err != 0) {
      ::unlinkat(described.dir, described.temp.c_str(), 0);
      (void)settle(data.dir, r, false, {described.dir, described.name});
      return std::unexpected(PairFailure{1, Error::io(os_error_text(err))});
    }
  test_gate("pair-recorded");
  bool aside = false;
  if (const int err = swap_in(data, p.earlier.get() >= 0, aside); err != 0) {
    (void)settle(data.dir, r, false, {described.dir, described.name});
    return std::unexpected(PairFailure{0, Error::io(os_error_text(err))});
  }
  test_gate("pair-data-replaced");
  if (::renameat(described.dir, r.described_temp.c_str(), described.dir, described.name.c_str()) != 0) {
    const int err = errno;
    // A described file in another folder (a link) is also that of a copy of the data file's folder whose link still
    // reaches it, and a reader of the copy, settling its record under the copy's locks, puts the new one in place or
    // removes it. The writer ends as its pair ended: the new pair whole, or the earlier one back, saying so.
    const bool taken = err == ENOENT && r.described_temp != described.temp;
    const auto now = look(described.dir, described.name, r.described_new, r.described_old);
    if (!taken || !now || !now->is_new) {
      if (!settle(data.dir, r, false, {described.dir, described.name}) || !taken)
        return std::unexpected(PairFailure{1, Error::io(os_error_text(err))});
      return std::unexpected(PairFailure{
          1, Error::msg(fmt::format("{}: another process moved the new column list away from its temporary file before "
                                    "this conversion could put it in place (a reader of a copy of {} whose column list "
                                    "is this same file does so as it settles the copy); the earlier pair is kept: "
                                    "convert the features again",
                                    (described.dir_path / described.name).string(), data.dir_path.string()))});
    }
  }
  // Durable before the record goes: on disk the record is never gone before the rename is there, as the data file's
  // rename was made durable before this one.
  sync_folder(described.dir);
  test_gate("pair-described-replaced");
  finish_replacement(data, r, aside);
  if (p.stale.kind != FoundRecord::Kind::None) clear_taken_over(p.stale, data, described);
  return {};
}

}  // namespace

std::expected<void, PairFailure> replace_pair(const PairFile& data, const PairFile& described) {
  // What writers killed before their commit left (kill -9, a crash) would otherwise pile up beside the pair: the
  // dead writers' temporaries of both folders that no record names go first, before this one adds its own.
  remove_stale_temporaries(data.dir_path, {});
  if (described.dir_path != data.dir_path) remove_stale_temporaries(described.dir_path, {});
  auto prepared = prepare_replacement(data, described);
  if (!prepared) {
    drop_temporaries(data, described);
    return std::unexpected(std::move(prepared.error()));
  }
  return commit_replacement(data, described, *prepared);
}

std::expected<PairReading, std::string> hold_pair_for_reading(const fs::path& data, const fs::path& described) {
  auto place = output_place(data);
  if (!place) return PairReading();
  const int dir = place->dir.get();
  // Where this reader will read the described file: the only one a record may have it change.
  auto described_place = output_place(described);
  const DescribedAt at =
      described_place ? DescribedAt{described_place->dir.get(), described_place->name} : DescribedAt{};
  std::optional<std::string> unsettled;
  // A settling changes the names: the file is opened and locked again after one, and a second record would be a
  // writer's stopped since (each pass waits for any writer at work).
  for (int pass = 0; pass < 4; ++pass) {
    auto held = lock_entry(dir, place->name, LOCK_SH);
    if (!held && !held.error().held.empty()) return std::unexpected(busy(data, held.error().held));
    if (!held || held->get() < 0) return PairReading();
    const FoundRecord found = read_record(dir, place->name);
    if (found.kind == FoundRecord::Kind::None) return PairReading(std::move(*held));
    if (unsettled) {
      if (found.kind == FoundRecord::Kind::Readable && whole(dir, found.record, at))
        return PairReading(std::move(*held));
      return std::unexpected(refusal(data, place->name, found, place->dir_path, *unsettled));
    }
    *held = UniqueFd();  // the writers' order: the folder's lock first, then the file's
    auto s = settle_stopped(dir, place->dir_path, place->name, at, described);
    if (!s && !s.error().held.empty()) return std::unexpected(busy(data, s.error().held));
    if (!s) unsettled = std::move(s.error().why);
  }
  return PairReading();
}

bool is_pair_record_name(std::string_view name) { return name.starts_with(kRecordPrefix); }

fs::path cli_features_headers_path(const fs::path& fchunk) {
  fs::path p = fchunk;
  p.replace_extension("fchunk.headers");
  return p;
}

fs::path server_features_headers_path(const fs::path& fchunk) {
  fs::path p = fchunk;
  p += ".headers";
  return p;
}

std::optional<std::string> settle_pair_record(const fs::path& record) {
  const fs::path folder = record.has_parent_path() ? record.parent_path() : fs::path(".");
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  const FoundRecord found = read_record_at(dir.get(), record.filename().string());
  if (found.kind == FoundRecord::Kind::None) return std::nullopt;
  const fs::path data = folder / (found.kind == FoundRecord::Kind::Readable ? found.record.data : "");
  if (found.kind == FoundRecord::Kind::Damaged || record_name(found.record.data) != record.filename().string())
    return fmt::format(
        "{}: a features conversion stopped part-way, and its record cannot be read ({}); it and the "
        "files beside it are left as they are",
        record.string(), found.kind == FoundRecord::Kind::Damaged ? found.why : "it names another file");
  // A reader of the data file here looks for its column list beside it, under one of two names: only a record that
  // names one of those (links followed) is settled; one whose data file was reached through a link elsewhere waits
  // for a reader that comes that way.
  std::optional<OutputPlace> reached;
  for (const fs::path& path : {cli_features_headers_path(data), server_features_headers_path(data)}) {
    auto place = output_place(path);
    if (place && names_place(dir.get(), found.record, {place->dir.get(), place->name})) {
      reached = std::move(*place);
      break;
    }
  }
  auto s = reached ? settle_stopped(dir.get(), folder, found.record.data, {reached->dir.get(), reached->name},
                                    reached->path())
                   : std::unexpected(
                         Unsettled{{},
                                   fmt::format("{}; a read of the pair through the path it was converted to settles it",
                                               other_place(folder, found.record, cli_features_headers_path(data)))});
  if (s) return std::nullopt;
  if (!s.error().held.empty()) return busy(data, s.error().held);
  return refusal(data, found.record.data, found, folder, s.error().why);
}

void PairRecordClaims::add_record(const fs::path& record) {
  const fs::path folder = record.has_parent_path() ? record.parent_path() : fs::path(".");
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat folder_st {};
  if (dir.get() < 0 || ::fstat(dir.get(), &folder_st) != 0) return;
  const FoundRecord found = read_record_at(dir.get(), record.filename().string());
  if (found.kind == FoundRecord::Kind::None) return;
  if (found.kind == FoundRecord::Kind::Damaged) {
    // Which files it named is unknown: none of the folder's temporaries goes.
    folders_.insert({folder_st.st_dev, folder_st.st_ino});
    return;
  }
  const PairRecord& r = found.record;
  files_.insert({folder_st.st_dev, folder_st.st_ino, r.data_temp});
  files_.insert({folder_st.st_dev, folder_st.st_ino, aside_name(r.data_temp)});
  struct stat described_st {};
  auto described = recorded_folder(dir.get(), r);
  if (!described || ::fstat(described->get(), &described_st) != 0) return;
  files_.insert({described_st.st_dev, described_st.st_ino, r.described_temp});
}

void PairRecordClaims::add_link(const fs::path& link) {
  auto place = output_place(link);
  if (place) add_record(place->dir_path / record_name(place->name));
}

bool PairRecordClaims::claims(const fs::path& file) const {
  if (files_.empty() && folders_.empty()) return false;
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  struct stat st {};
  // A folder that cannot be looked at cannot be told apart from a claimed one.
  if (::stat(folder.c_str(), &st) != 0) return true;
  return folders_.contains({st.st_dev, st.st_ino}) || files_.contains({st.st_dev, st.st_ino, file.filename().string()});
}

}  // namespace zeph
