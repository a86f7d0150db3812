// The judge of a request's output path: real paths compared component by component, the store folder's own files
// named from the stores' table.
#include "base/write_guard.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/store_files.h"

namespace zeph {
namespace {

namespace fs = std::filesystem;

std::string os_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err);
}

// The folder as the kernel resolves it now; nothing when it is not there (nothing can be inside it then).
std::optional<fs::path> real_path(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Whether real path `dir` is `folder` or lies below it; both absolute and free of links, "." and "..".
bool within(const fs::path& dir, const fs::path& folder) {
  auto d = dir.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++d) {
    if (f->empty()) continue;  // the empty last element of a spelling that ends in '/'
    if (d == dir.end() || *d != *f) return false;
  }
  return true;
}

// The store entry that `file` (in real folder `dir`) is or lies inside: the store folder's own files, their locks,
// temporaries, set-aside copies and the folders beside them ("research_runs.json.live/<id>"). A temporary file
// anywhere in the store folder is a write in progress, which a request's rename over it would turn into the store's
// new content.
std::string_view store_owner(const fs::path& dir, std::string_view name, const fs::path& store) {
  if (dir == store) return is_temporary_name(name) ? "a temporary file" : store_entry_owner(name);
  if (!within(dir, store)) return {};
  if (is_temporary_name(name)) return "a temporary file";
  const fs::path below = dir.lexically_relative(store);
  return below.empty() ? std::string_view() : store_entry_owner(below.begin()->native());
}

std::optional<std::string> judge(const fs::path& asked, const OutputPlace& place, const WriteFolders& folders) {
  const fs::path file = place.path();
  const std::string resolves = file == asked ? std::string() : fmt::format("it resolves to {}, ", file.string());
  const auto data = real_path(folders.data);
  if (data) {
    const std::string_view owner = store_owner(place.dir_path, place.name, *data);
    if (!owner.empty())
      return fmt::format("{}{}a file of the server's own stores ({}), which no request may write over", resolves,
                         resolves.empty() ? "it is " : "", owner);
  }
  const fs::path temp = temporary_folder();
  const auto temp_real = real_path(temp);
  if ((data && within(place.dir_path, *data)) || (temp_real && within(place.dir_path, *temp_real)) ||
      std::any_of(folders.extra.begin(), folders.extra.end(),
                  [&](const fs::path& f) { return within(place.dir_path, f); }))
    return std::nullopt;
  std::string allowed =
      fmt::format("the data folder {}, the temporary folder {}", folders.data.string(), temp.string());
  for (const fs::path& f : folders.extra) allowed += fmt::format(", {}", f.string());
  return fmt::format(
      "{}outside the folders this server may write to ({}); start zeph run with {} <DIR> to allow another folder",
      resolves, allowed, kAllowWriteFlag);
}

}  // namespace

fs::path temporary_folder() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t == '/') return fs::path(t);
  return fs::path("/tmp");
}

std::expected<fs::path, std::string> allowed_write_folder(const fs::path& dir) {
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(os_text(errno));
  fs::path out(resolved);
  std::free(resolved);
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0) return std::unexpected(os_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_text(ENOTDIR));
  return out;
}

std::expected<OutputPlace, std::string> guarded_output_place(const fs::path& path, const WriteFolders& folders) {
  return output_place(path, [&](const OutputPlace& place) { return judge(path, place, folders); });
}

}  // namespace zeph
