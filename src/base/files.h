// Durable file writes and the store folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/store_files.h"

namespace zeph {

// Writes `data` to a temporary file beside `path`, flushes and fsyncs it, renames it over `path` and fsyncs the
// folder. On failure the earlier file is untouched and the temporary file removed. The error is the system's text.
// Identity of the file just written, taken from its own handle before the rename, so a caller that records it
// cannot pick up another process's file that replaced ours in between.
struct WrittenFile {
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
};
// Called once the temporary file holds `data` on disk, just before it replaces `path`: a caller can check, while
// the disk syncs, work it started beside the write. An error ends the write as any failure does (the temporary file
// removed, `path` untouched) and is returned as it stands.
using BeforeReplace = std::function<std::expected<void, std::string>()>;
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                                   WrittenFile* written = nullptr,
                                                   const BeforeReplace& before_replace = {});
// The same into a folder already opened: `dir_fd` its descriptor (O_PATH will do), `dir` its path (the temporary
// file's, for its removal when the process is ended), `name` the entry replaced. The temporary file is made and
// renamed relative to the descriptor, never through the path.
std::expected<void, std::string> write_file_atomic_at(int dir_fd, const std::filesystem::path& dir,
                                                      const std::string& name, std::string_view data,
                                                      WrittenFile* written = nullptr,
                                                      const BeforeReplace& before_replace = {});

// The system's text for an error number, with the number, as the command line shows file errors
// ("No such file or directory (os error 2)").
std::string os_error_text(int err);

// Makes the renames done in an opened folder (O_PATH will do) durable. Some file systems cannot sync a folder, so
// only a real I/O failure is reported: EIO, else 0.
int sync_folder(int dir_fd);

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens a file for reading only when it is a regular file (symbolic links followed). A FIFO, a device or a socket
// is refused without blocking on it, a directory with the system's EISDIR text. Errors: the system's text
// ("No such file or directory (os error 2)") or "not a regular file (a FIFO)" and the like.
std::expected<UniqueFd, std::string> open_regular_file(const std::filesystem::path& path);

// The refusal of an output path that exists and is not a regular file, which a file renamed over it would replace
// ("not a regular file (a character device)", the system's EISDIR text for a folder); nothing when it is a
// regular file or does not exist. Symbolic links are followed: a link to a device is refused too.
std::optional<std::string> non_regular_output_refusal(const std::filesystem::path& path);

// Reads a whole regular file (see open_regular_file); the error is the system's text. Memory that runs out throws
// std::bad_alloc, as any allocation does.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// What this machine can hold at most: physical memory plus swap, in bytes. A file whose content needs more is
// refused up front, before an allocation that would fail or draw the out-of-memory killer.
std::uint64_t memory_capacity_bytes();

// Asks for transparent huge pages on a large buffer before it is first written: touching fresh memory 4 KiB at a
// time costs more than filling it. Small buffers are left alone.
void advise_huge_pages(const void* data, std::size_t bytes);

// "mervo" in the user's data folder ($XDG_DATA_HOME, else $HOME/.local/share), else in $HOME, else in the
// working folder. Not created here.
// The refusal of an output path that names the input file (in any spelling, links included), which its own
// conversion would replace; nothing when they are different files or the output does not exist yet.
std::optional<std::string> output_is_input_refusal(const std::filesystem::path& output,
                                                   const std::filesystem::path& input);

std::filesystem::path store_dir();

// Sets an unreadable store file aside as "<name>.corrupt-<unix_ms>" so that no later write destroys it, and says
// so on stderr. Returns the new path, or an empty path when the rename failed.
std::filesystem::path set_aside_corrupt(const std::filesystem::path& path, std::string_view why);

// Test-only fault injection, inert unless the environment variable ZEPH_TEST_FAULTS_FILE names a file when the
// process starts. While that file holds a line "<read|write> <file name> <error>" (error one of ENOSPC, EIO, EACCES,
// ENOMEM, EROFS, EAGAIN), reading or durably writing a file of that name fails with that error, as a full disk or a
// failing device would make it fail. Other lines: "compress <encoding> ENOMEM" makes compressing an answer in that
// encoding fail; "render reports.json ENOMEM" makes making the text of the report list run out of memory; "setup
// crypto ENOMEM" makes every allocation of the crypto library run out, and "setup crypto-<step> ENOMEM" one step of
// its setup (crypto_setup.h); "start <pool> EAGAIN" makes starting a thread of that pool fail (thread_start.h).
// Tests edit the file to switch faults on and off in a running server.
std::optional<int> injected_fault(std::string_view op, const std::filesystem::path& file);
std::optional<int> injected_fault(std::string_view op, std::string_view name);

// Removes the temporary files that write_file_atomic leaves behind when its process dies mid-write
// (".zeph.tmp-<pid>-<n>", or "<name>.tmp-<pid>-<n>" from earlier versions), in `store_dir` and its subfolders, for
// every pid that no longer names a live process. A file of a live process (this one included) is kept: it may be a
// write in progress. Symbolic links are never removed, and followed only to find a linked pair's record. Call it at
// start-up, before the stores are read. Returns how many files were removed; a file that could not be removed is
// reported on stderr.
std::size_t remove_stale_store_temporaries(const std::filesystem::path& store_dir);

// How far a sweep of dead writers' temporaries goes. The names earlier versions made from the target's
// ("<name>.tmp-<pid>-<n>") are removed only where `earlier_names`: in the data folder, not in a folder of the user's,
// where a file of theirs may bear such a name.
struct TemporarySweep {
  bool recursive = false;
  bool settle_records = false;  // stopped pair replacements settled first, where they can be
  bool earlier_names = false;
};
// The same in one folder (and its subfolders when `recursive`). Whatever a stopped replacement's record names
// (anyone's) stays, wherever the record lies (beside a link's target too), and so does every temporary file of a
// folder holding a record that does not read (or anything else at a record's name: a folder, a link). Which writers
// are dead is judged before the records are read, so a writer that records and dies meanwhile keeps its files.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir, const TemporarySweep& how);

}  // namespace zeph
