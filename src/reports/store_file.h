// Mechanics shared by every store file of the research stores: change stamps, whole-file atomic replacement that
// never destroys an unreadable file, and one lock per file for read-modify-write without an in-memory copy.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/files.h"

namespace zeph {

// What identifies one version of a file. Modification time alone misses a rewrite within the clock's
// granularity; with size and inode, an outside rename or an in-place edit of another length is seen too; with the
// mode and owner, a permission change (which may make the file unreadable to this server) is seen like an edit.
struct FileStamp {
  bool present = false;
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file as it is now (following symbolic links); not present when it cannot be queried.
FileStamp file_stamp(const std::filesystem::path& file);
// Whether the file is known not to exist (the folder says so), as against a file that cannot be looked at.
bool store_file_absent(const std::filesystem::path& file);

struct StoreText {
  FileStamp stamp;  // of the very bytes in `text`
  std::string text;
};
// The largest store file that is read at all. Reading one takes several times its size in memory (the text, its
// parse and the records), and every store the server writes stays far below this; a larger file comes from
// elsewhere, and is refused, to be set aside before the first write, rather than read until memory runs out.
inline constexpr std::uint64_t kStoreFileMaxBytes = std::uint64_t{256} << 20;

// Reads the whole file and stamps it from the same open handle. The error is the system's text, or the refusal
// of a file larger than kStoreFileMaxBytes. Memory that runs out throws std::bad_alloc, as any allocation does.
std::expected<StoreText, std::string> read_store_text(const std::filesystem::path& file);

// Process-wide memory of each store file: the stamp this process last saw (read, tried or wrote), the last stamp
// it knows to be a readable file, and whether its last read failed. Keyed by the path, so stores in different
// folders never mix. A failed read (`readable` false, with `why` saying what went wrong) means the next write sets
// the file aside first, whatever its stamp then: permissions or a failing device leave the stamp as it was, and
// the bytes this process never read must not be replaced. A successful read or write clears it.
FileStamp seen_stamp(const std::filesystem::path& file);
void remember_stamp(const std::filesystem::path& file, const FileStamp& stamp, bool readable,
                    std::string_view why = {});
// Forgets the stamp last seen, so the next refresh reads the file again; what is known of its readability stays.
void forget_seen_stamp(const std::filesystem::path& file);

// For a store kept in memory, when its file is not there now: whether it was deleted since this process last saw
// it (true once; the absence is then remembered). A store whose file was deleted is empty, for every process and
// after a restart: the caller drops its copy rather than writing it back.
bool store_file_deleted(const std::filesystem::path& file);

// A store file kept in memory that no longer reads: remembered so (the next write sets it aside first), with one
// line on stderr saying that the `what` in memory are kept.
void note_unreadable_store(const std::filesystem::path& file, const FileStamp& stamp, std::string_view why,
                           std::string_view what);

// For a store kept in memory: when the file changed since this process last saw it (another process, a file put
// back by hand), its text is read whole and given to `parse` (text -> std::expected<T, std::string>); the value
// comes back and the file is remembered readable; an empty value when the file was deleted (store_file_deleted).
// Nothing when the file is unchanged, or when it does not read (see note_unreadable_store). Call it under the store's lock, before the list is shown or changed.
template <class Parse>
auto reread_changed_store(const std::filesystem::path& file, std::string_view what, Parse&& parse)
    -> std::optional<typename std::invoke_result_t<Parse&, std::string_view>::value_type> {
  using Value = typename std::invoke_result_t<Parse&, std::string_view>::value_type;
  const FileStamp now = file_stamp(file);
  if (!now.present) {
    if (store_file_deleted(file)) return Value{};
    return std::nullopt;
  }
  if (now == seen_stamp(file)) return std::nullopt;
  auto text = read_store_text(file);
  if (!text) {
    note_unreadable_store(file, now, text.error(), what);
    return std::nullopt;
  }
  auto parsed = parse(std::string_view(text->text));
  if (!parsed) {
    note_unreadable_store(file, text->stamp, parsed.error(), what);
    return std::nullopt;
  }
  remember_stamp(file, text->stamp, true);
  return std::move(*parsed);
}

// The answer of a route whose store could not be written: "could not save <file name>: <error>".
std::string store_save_error(const std::filesystem::path& file, std::string_view error);

// Checks that a store file's text reads as the store's record; the error says why not.
using StoreTextCheck = std::function<std::expected<void, std::string>(std::string_view)>;

// Replaces `file` whole with `text`: the folder is created, the bytes go to a temporary file that is fsynced and
// renamed over the old one. A present file whose last read by this process failed, or that changed since this
// process last saw it readable and does not read (or fails `check`), is first set aside as
// "<name>.corrupt-<unix_ms>"; when that fails, or the file cannot even be looked at, nothing is written. A text nesting deeper than kStoreJsonMaxDepth is refused before anything is touched, since no reader
// would take it back. On success the new file's stamp is remembered as seen and readable. `measured`, when given, is
// json_nesting_depth(text) as the caller measured it (from the pieces it joined), which spares a second pass.
// `before_replace`: as in write_file_atomic.
std::expected<void, std::string> replace_store_file(const std::filesystem::path& file, std::string_view text,
                                                    const StoreTextCheck& check,
                                                    std::optional<std::size_t> measured = std::nullopt,
                                                    const BeforeReplace& before_replace = {});

// One lock per store file, for read-modify-write of files that have no copy in memory. Never destroyed.
std::timed_mutex& store_file_mutex(const std::filesystem::path& file);

// A store's list in memory (its lock `mu`), locked for a change of `file` within the calling thread's wait budget
// (base/blocking_wait.h). A change takes the file's lock (lock_store_file) first and the list's after it, so the
// list is never held across a wait for another process and readers of the list never wait for one. The error:
// "could not lock <lock file>: this server's list of it stayed in use for 30 s" (or for how long it waited; see
// lock_store_file). `queue`, for a lock that serialises other work than the list's, says what the wait is for
// ("queued behind this server's other research starts and uploads") in place of the list.
// A plain mutex (a list kept by a tool of its own) is simply waited for.
std::expected<std::unique_lock<std::timed_mutex>, std::string> lock_store_list(std::timed_mutex& mu,
                                                                               const std::filesystem::path& file,
                                                                               std::string_view queue = {});
inline std::expected<std::unique_lock<std::mutex>, std::string> lock_store_list(std::mutex& mu,
                                                                                const std::filesystem::path&) {
  return std::unique_lock(mu);
}

// "<file>.lock" beside the store file: the lock every change of that store takes, in every zeph process, and
// that an outside script takes with `flock <file>.lock <command>` to change the store without losing a write.
std::filesystem::path store_lock_path(const std::filesystem::path& file);

// A store change in progress: this process's lock of the file (store_file_mutex) and an exclusive flock on
// store_lock_path(file), held until destroyed, on the thread that took it. Taken again by a thread that holds it,
// it costs nothing and holds nothing more. While held, the file changes only by this thread (and by writers that
// ignore the lock): a change reads the file under it and writes what it read plus the change.
class StoreLock {
 public:
  StoreLock(StoreLock&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  friend std::expected<StoreLock, std::string> lock_store_file(const std::filesystem::path& file);
  explicit StoreLock(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// Takes the lock of `file` (creating the folder and the lock file when missing). Every zeph process counts its
// writes in the lock file, so a file another process wrote since this one last looked is read again by the refresh
// that follows, even where its stamp alone would not tell. The error: "could not lock <lock file>: <why>", for a
// lock that cannot be opened or stays held beyond the calling thread's wait budget (store_lock_wait_bound, 30 s,
// for all the waits of one request); the why names what it waited for: another process's hold, or this server's
// other changes of the file queued before it (and whether those wait for another process), and how long this wait
// took when earlier waits of the request or the server's stop left it less than the whole bound. A thread of a pool
// that waits announces it (BlockingWait), so that the pool lends another thread to its other work meanwhile.
std::expected<StoreLock, std::string> lock_store_file(const std::filesystem::path& file);

// A record of a store that a task of this process is working on (a research run in progress). Peers on the same
// folder read the record as unfinished and must tell it from one a crashed process left behind: the mark is an
// exclusive flock on "<file>.live/<id>", held by this process until the mark is destroyed (the kernel drops it
// when the process dies). The mark also counts as this process's own (in_progress_here) when its file could not be
// made: then peers take the record for a crashed one, as they did before marks existed. Take it before the record
// is first written, so no peer ever reads the record without its mark.
class InProgressMark {
 public:
  InProgressMark(const std::filesystem::path& file, std::string_view id);
  InProgressMark(InProgressMark&& other) noexcept;
  InProgressMark& operator=(InProgressMark&&) = delete;
  InProgressMark(const InProgressMark&) = delete;
  InProgressMark& operator=(const InProgressMark&) = delete;
  ~InProgressMark();

 private:
  std::string key_;  // empty once moved from
  std::filesystem::path mark_;
  int fd_ = -1;
};

// Whether a mark of this process names that record.
bool in_progress_here(const std::filesystem::path& file, std::string_view id);
// Whether another live process holds the record's mark. A mark found unheld is a dead process's and is removed.
bool in_progress_elsewhere(const std::filesystem::path& file, std::string_view id);

// What this thread set aside before a write since it last asked ("<file name> could not be read (<why>); it was
// set aside as <new name>"), taken out: the answer of the route that did it carries them, not only stderr.
std::vector<std::string> take_set_aside_notices();

}  // namespace zeph
