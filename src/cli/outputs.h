// The output files of one command, checked before any work starts: no two outputs may name one file, and each
// must be writable, so a long run never ends in a result that cannot be saved or that replaces its sibling.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "data/bar_files.h"

namespace zeph::cli {

struct NamedOutput {
  std::string_view option;            // "--output", for messages
  const std::filesystem::path* path;  // null when the option was not given
};

// A binary output file whose every failure names the file: the system's text alone ("No space left on device")
// does not say which of a command's files it was.
class OutputFile {
 public:
  OutputFile(BinaryFileWriter writer, std::filesystem::path target)
      : writer_(std::move(writer)), target_(std::move(target)) {}

  std::expected<void, Error> write(const void* data, std::size_t n) { return named(writer_.write(data, n)); }
  std::expected<void, Error> write_bar(const Bar& bar) { return named(writer_.write_bar(bar)); }
  std::expected<void, Error> write_value(double v) { return named(writer_.write_value(v)); }
  std::expected<void, Error> commit() { return named(writer_.commit()); }
  void sum_contents() { writer_.sum_contents(); }

 private:
  friend std::expected<void, Error> commit_pair(OutputFile& first, OutputFile& second);

  std::expected<void, Error> named(std::expected<void, Error> r) const {
    if (!r) return std::unexpected(about_file(std::move(r.error()), target_.native()));
    return r;
  }

  BinaryFileWriter writer_;
  std::filesystem::path target_;
};

// Both files in place, or neither (see zeph::commit_pair); the failure names the file it happened to.
std::expected<void, Error> commit_pair(OutputFile& first, OutputFile& second);

// Claims hold a temporary file beside each target for as long as they live; the temporary is removed when they
// go, and the command's own atomic write does the real replacement.
class OutputClaims {
 public:
  static std::expected<OutputClaims, Error> claim(std::initializer_list<NamedOutput> outputs);

 private:
  std::vector<OutputFile> probes_;
};

// Refuses two outputs that name one file (in any spelling, existing or not).
std::expected<void, Error> refuse_same_outputs(std::initializer_list<NamedOutput> outputs);

// A writer for `target` whose failure names the option and the path.
std::expected<OutputFile, Error> create_output(std::string_view option, const std::filesystem::path& target);

}  // namespace zeph::cli
