// Output checks shared by the file commands.
#include "cli/outputs.h"

#include <fmt/format.h>

#include <system_error>

namespace zeph::cli {
namespace {

namespace fs = std::filesystem;

// The file a path will name once written: symbolic links and "." / ".." resolved as far as the path exists.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // Without an absolute form there is only the text to go by: "a/./b" becomes "a/b", and no link
  // is followed.
  if (ec) return p.lexically_normal();
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

// The file system can match only files that exist, so outputs not yet created are compared by
// resolved path: "out.csv" and "./out.csv" both become the current directory plus "out.csv".
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;  // hard links too
  return resolved(a) == resolved(b);
}

}  // namespace

// Compares each given path with those after it, so three outputs take three comparisons, and the
// first clash in list order is reported.
std::expected<void, Error> refuse_same_outputs(std::initializer_list<NamedOutput> outputs) {
  for (auto i = outputs.begin(); i != outputs.end(); ++i) {
    if (i->path == nullptr) continue;
    for (auto j = std::next(i); j != outputs.end(); ++j) {
      if (j->path == nullptr || !same_file(*i->path, *j->path)) continue;
      return std::unexpected(Error::msg(
          fmt::format("{} and {} both name {}; one would replace the other", i->option, j->option, i->path->string())));
    }
  }
  return {};
}

std::expected<OutputFile, Error> create_output(std::string_view option, const fs::path& target) {
  auto w = BinaryFileWriter::create(target);
  if (!w)
    return std::unexpected(
        Error::io(fmt::format("cannot write {} {}: {}", option, target.string(), w.error().message)));
  return OutputFile(std::move(*w), target);
}

std::expected<void, Error> commit_pair(OutputFile& first, OutputFile& second) {
  auto r = zeph::commit_pair(first.writer_, second.writer_);
  if (r) return {};
  // The error's file index picks the target to name: 0 is the first file, any other value the
  // second.
  const OutputFile& failed = r.error().file == 0 ? first : second;
  return std::unexpected(about_file(std::move(r.error().error), failed.target_.native()));
}

std::expected<OutputClaims, Error> OutputClaims::claim(std::initializer_list<NamedOutput> outputs) {
  // Clashes are looked for before any writer is created, so a refusal here leaves no temporary
  // behind.
  if (auto r = refuse_same_outputs(outputs); !r) return std::unexpected(r.error());
  OutputClaims claims;
  for (const NamedOutput& o : outputs) {
    if (o.path == nullptr) continue;
    auto w = create_output(o.option, *o.path);
    // Returning early destroys `claims`, and with it the probes already made for earlier outputs.
    if (!w) return std::unexpected(w.error());
    claims.probes_.push_back(std::move(*w));
  }
  return claims;
}

}  // namespace zeph::cli
