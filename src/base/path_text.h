// The file name of a path, read from its text alone (no file system access), for labels, report fields and
// extension checks.
#pragma once

#include <string_view>

namespace zeph {

// The text after the last '/', the whole text when there is none: "a/b.csv" gives "b.csv", "a/b/" gives "".
// Report dataset names and run labels use this form.
inline std::string_view last_path_segment(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The file name with trailing separators ignored: "a/b/" gives "b"; the root alone has none ("/" gives "").
inline std::string_view file_name_of(std::string_view path) noexcept {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return last_path_segment(path);
}

}  // namespace zeph
