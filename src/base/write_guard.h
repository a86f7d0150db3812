// Where the server may write a file a request names, and the one judge of such a path. A request comes from anyone
// who reaches the port (an agent steered by text it read, a page in a browser), so its output stays inside the
// folders the person who started the server allowed, and never replaces a file of the server's own stores.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/output_files.h"

namespace zeph {

inline constexpr std::string_view kAllowWriteFlag = "--allow-write";

struct WriteFolders {
  std::filesystem::path data;                     // the server's data folder: its stores, and fetch-data's datasets
  std::vector<std::filesystem::path> extra = {};  // real paths of the folders given with `zeph run --allow-write`
};

// The system's temporary folder: $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temporary_folder();

// The real path of a folder given with --allow-write, or why it cannot be one (the system's text, or "not a
// folder").
std::expected<std::filesystem::path, std::string> allowed_write_folder(const std::filesystem::path& dir);

// The place `path` names (output_place: every link and ".." resolved, a final link counted as its target, a special
// file refused), when it lies inside the data folder, the temporary folder or a folder of `extra`, and is none of
// the store folder's own files (store_entry_owner). Otherwise the refusal, written to follow "create '<path>': " as
// the writers' other errors do: "outside the folders this server may write to (…); start zeph run with
// --allow-write <DIR> to allow another folder", or "a file of the server's own stores (<name>), which no request may
// write over", either led by "it resolves to <real path>, " when that differs from `path`. Nothing is created or
// changed either way; the place's folder stays open, so the writer creates and renames in the folder judged.
std::expected<OutputPlace, std::string> guarded_output_place(const std::filesystem::path& path,
                                                             const WriteFolders& folders);

}  // namespace zeph
