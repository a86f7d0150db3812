// Binary data files: a .chunk, a .fchunk and the column list beside it, as the command line and the server load
// them. Any bytes either load or fail with a message; bars are the file's records bit for bit; the row and the
// timestamp alignments give one row per bar (a NaN cell absent); and the server's loaders agree with the command
// line's wherever both accept the files, the server's dataset refusing exactly the bars the bar check refuses
// and a file without a bar.
//
// Input: headers text, separator, .chunk bytes, separator, .fchunk bytes (the separator cannot occur in JSON).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "data/bar_files.h"
#include "data/dataset_reader.h"
#include "support/scratch.h"

namespace {

constexpr std::string_view kSeparator = "\xff\xfe\xfd\xfc";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bar files fuzz: %s\n", what);
  std::abort();
}

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_tables(const zeph::FeatureTable& a, const zeph::FeatureTable& b) {
  if (a.rows() != b.rows() || a.names() != b.names()) return false;
  for (std::size_t c = 0; c < a.column_count(); ++c)
    for (std::size_t r = 0; r < a.rows(); ++r) {
      if (a.present(c, r) != b.present(c, r)) return false;
      if (a.present(c, r) && !same(a.value(c, r), b.value(c, r))) return false;
    }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zeph::fuzz::InputParts parts(data, size);
  const std::string_view headers = parts.next(kSeparator);
  const std::string_view chunk_bytes = parts.next(kSeparator);
  const std::string_view fchunk_bytes = parts.rest();

  const auto& dir = zeph::fuzz::scratch_dir();
  const auto chunk_path = dir / "bars.chunk";
  const auto fchunk_path = dir / "feat.fchunk";
  const auto headers_path = zeph::cli_features_headers_path(fchunk_path);
  if (headers_path != zeph::server_features_headers_path(fchunk_path)) fail("headers paths differ");
  if (!zeph::fuzz::write_scratch_file(chunk_path, chunk_bytes) ||
      !zeph::fuzz::write_scratch_file(fchunk_path, fchunk_bytes) ||
      !zeph::fuzz::write_scratch_file(headers_path, headers))
    return 0;

  auto bars = zeph::load_bar_chunk(chunk_path);
  if (!bars) fail("a readable .chunk was refused");
  if (bars->size() != chunk_bytes.size() / sizeof(zeph::Bar)) fail("bar count");
  if (!bars->empty() && std::memcmp(bars->data(), chunk_bytes.data(), bars->size() * sizeof(zeph::Bar)) != 0)
    fail("bars differ from the file's records");

  auto chunk = zeph::load_features_chunk(fchunk_path);
  std::optional<zeph::FeatureTable> cli_by_time;
  if (chunk) {
    const std::size_t width = chunk->names.size();
    if (chunk->rows() != (width ? fchunk_bytes.size() / 8 / width : 0)) fail("feature row count");
    auto by_row = zeph::align_features_by_row(*chunk, bars->size());
    if (by_row.has_value() != (width == 0 || chunk->rows() >= bars->size())) fail("row alignment refusal");
    const bool unique = std::set<std::string>(chunk->names.begin(), chunk->names.end()).size() == width;
    if (by_row && by_row->rows() != bars->size()) fail("row alignment row count");
    if (by_row && unique) {
      for (std::size_t c = 0; c < width; ++c) {
        const auto col = by_row->find(chunk->names[c]);
        if (!col) fail("row alignment lost a column");
        for (std::size_t r = 0; r < bars->size(); ++r) {
          // A NaN cell holds no value; every other cell is the file's bits.
          const double v = chunk->value(r, c);
          if (by_row->present(*col, r) != (v == v)) fail("row alignment presence");
          if (v == v && !same(by_row->value(*col, r), v)) fail("row alignment cell");
        }
      }
    }
    cli_by_time = zeph::align_features_by_timestamp(*chunk, *bars);
    if (cli_by_time->rows() != bars->size()) fail("timestamp alignment row count");
  }

  auto server = zeph::load_features_chunk_aligned(fchunk_path.string(), *bars);
  if (server && !cli_by_time) fail("the server read features the command line refuses");
  if (server && !same_tables(*server, *cli_by_time)) fail("server and command-line features differ");

  // The server loads only bars that pass the bar check (strictly newer timestamps), as it loads a CSV, and refuses
  // a file without a bar as every command does.
  auto dataset = zeph::load_dataset_file(chunk_path.string(), fchunk_path.string());
  const bool bars_pass = !bars->empty() && !zeph::find_bar_fault(*bars, zeph::TimeOrder::Increasing);
  if (dataset.has_value() != (server.has_value() && bars_pass)) fail("dataset and feature loaders disagree");
  if (dataset) {
    if (dataset->bars.size() != bars->size() ||
        (!bars->empty() && std::memcmp(dataset->bars.data(), bars->data(), bars->size() * sizeof(zeph::Bar)) != 0))
      fail("dataset bars differ");
    if (!same_tables(dataset->features, *server)) fail("dataset features differ");
    if (dataset->sha256.size() != 64) fail("digest");
  }
  return 0;
}
