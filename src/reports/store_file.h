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

#include "base/files.h"

namespace zeph {

// What identifies one version of a file. Modification time alone misses a rewrite within the clock's
// granularity; with size and inode, an outside rename or an in-place edit of another length is seen too.
struct FileStamp {
  bool present = false;
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file as it is now (following symbolic links); not present when it cannot be queried.
FileStamp file_stamp(const std::filesystem::path& file);

struct StoreText {
  FileStamp stamp;  // of the very bytes in `text`
  std::string text;
};
// Reads the whole file and stamps it from the same open handle. The error is the system's text.
std::expected<StoreText, std::string> read_store_text(const std::filesystem::path& file);

// Process-wide memory of each store file: the stamp this process last saw (read, tried or wrote), and the last
// stamp it knows to be a readable file. Keyed by the path, so stores in different folders never mix.
FileStamp seen_stamp(const std::filesystem::path& file);
void remember_stamp(const std::filesystem::path& file, const FileStamp& stamp, bool readable);

// Checks that a store file's text reads as the store's record; the error says why not.
using StoreTextCheck = std::function<std::expected<void, std::string>(std::string_view)>;

// Replaces `file` whole with `text`: the folder is created, the bytes go to a temporary file that is fsynced and
// renamed over the old one. A present file that changed since this process last saw it readable, and that does
// not read (or fails `check`), is first set aside as "<name>.corrupt-<unix_ms>"; when that fails nothing is
// written. A text nesting deeper than kStoreJsonMaxDepth is refused before anything is touched, since no reader
// would take it back. On success the new file's stamp is remembered as seen and readable. `measured`, when given, is
// json_nesting_depth(text) as the caller measured it (from the pieces it joined), which spares a second pass.
// `before_replace`: as in write_file_atomic.
std::expected<void, std::string> replace_store_file(const std::filesystem::path& file, std::string_view text,
                                                    const StoreTextCheck& check,
                                                    std::optional<std::size_t> measured = std::nullopt,
                                                    const BeforeReplace& before_replace = {});

// One lock per store file, for read-modify-write of files that have no copy in memory. Never destroyed.
std::mutex& store_file_mutex(const std::filesystem::path& file);

}  // namespace zeph
