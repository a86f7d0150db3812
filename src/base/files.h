// Durable file writes and the store folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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
};
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                                   WrittenFile* written = nullptr);

// Reads a whole file; the error is the system's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// "mervo" in the user's data folder ($XDG_DATA_HOME, else $HOME/.local/share), else in $HOME, else in the
// working folder. Not created here.
std::filesystem::path store_dir();

// Sets an unreadable store file aside as "<name>.corrupt-<unix_ms>" so that no later write destroys it, and says
// so on stderr. Returns the new path, or an empty path when the rename failed.
std::filesystem::path set_aside_corrupt(const std::filesystem::path& path, std::string_view why);

}  // namespace zeph
