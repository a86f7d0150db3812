// The output files of one command, checked before any work starts: no two outputs may name one file, and each
// must be writable, so a long run never ends in a result that cannot be saved or that replaces its sibling.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "data/bar_files.h"

namespace zeph::cli {

struct NamedOutput {
  std::string_view option;            // "--output", for messages
  const std::filesystem::path* path;  // null when the option was not given
};

// Claims hold a temporary file beside each target for as long as they live; the temporary is removed when they
// go, and the command's own atomic write does the real replacement.
class OutputClaims {
 public:
  static std::expected<OutputClaims, Error> claim(std::initializer_list<NamedOutput> outputs);

 private:
  std::vector<BinaryFileWriter> probes_;
};

// Refuses two outputs that name one file (in any spelling, existing or not).
std::expected<void, Error> refuse_same_outputs(std::initializer_list<NamedOutput> outputs);

// A writer for `target` whose failure names the option and the path.
std::expected<BinaryFileWriter, Error> create_output(std::string_view option, const std::filesystem::path& target);

}  // namespace zeph::cli
