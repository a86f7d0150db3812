// CSV to .chunk / .fchunk for the server.
#include "data/csv_convert.h"

#include <fmt/core.h>

#include <filesystem>
#include <system_error>

#include "base/json_writer.h"
#include "base/files.h"
#include "base/number_text.h"
#include "base/write_guard.h"
#include "data/bar_columns.h"
#include "data/bar_files.h"
#include "data/csv_reader.h"

namespace zeph {
namespace {

std::expected<void, std::string> refuse_output_as_input(const std::filesystem::path& output,
                                                        const std::filesystem::path& input) {
  if (auto refusal = output_is_input_refusal(output, input)) return std::unexpected(std::move(*refusal));
  return {};
}

// A path the caller names: a FIFO would hold the thread in open() until some writer came, for ever.
std::expected<CsvReader, std::string> open_input(std::string_view input) {
  auto fd = open_regular_file(std::filesystem::path(input));
  if (!fd) return std::unexpected(fmt::format("open '{}': {}", input, fd.error()));
  return CsvReader::from_fd(fd->release());
}

// Where a request's output goes, judged before anything is read or created: inside the folders the server may write
// to, never a store file. The finished file is renamed over the target, so a device or a FIFO there is refused too.
std::expected<OutputPlace, std::string> place_output(std::string_view output, const WriteFolders& folders) {
  auto place = guarded_output_place(std::filesystem::path(output), folders);
  if (!place) return std::unexpected(fmt::format("create '{}': {}", output, place.error()));
  return std::move(*place);
}

std::expected<BinaryFileWriter, std::string> create_output(std::string_view output, OutputPlace place) {
  auto writer = BinaryFileWriter::create(std::move(place));
  if (!writer) return std::unexpected(fmt::format("create '{}': {}", output, writer.error().message));
  return std::move(*writer);
}

// A full disk or a failing device: the system's text alone does not say which file it was.
std::string write_fault(std::string_view output, const Error& e) { return fmt::format("write '{}': {}", output, e.message); }

}  // namespace

std::expected<std::uint64_t, std::string> csv_to_bar_chunk(std::string_view input, std::string_view output,
                                                           const WriteFolders& folders) {
  if (auto r = refuse_output_as_input(output, input); !r) return std::unexpected(r.error());
  auto place = place_output(output, folders);
  if (!place) return std::unexpected(place.error());
  auto reader = BarCsvRows::open(std::filesystem::path(input));
  if (!reader) {
    if (reader.error().kind == Error::Kind::Io)
      return std::unexpected(fmt::format("open '{}': {}", input, reader.error().message));
    return std::unexpected(reader.error().message);
  }
  auto writer = create_output(output, std::move(*place));
  if (!writer) return std::unexpected(writer.error());

  Bar bar;
  std::uint64_t rows = 0;
  for (;;) {
    auto more = reader->next(bar);
    // The reader's refusals name the file, the row and the column.
    if (!more) return std::unexpected(std::move(more.error().message));
    if (!*more) break;
    if (auto w = writer->write_bar(bar); !w) return std::unexpected(write_fault(output, w.error()));
    ++rows;
  }
  if (auto c = writer->commit(); !c) return std::unexpected(write_fault(output, c.error()));
  return rows;
}

std::expected<FeatureChunkWritten, std::string> csv_to_feature_chunk(std::string_view input, std::string_view output,
                                                                     const WriteFolders& folders) {
  const std::string headers_path = std::string(output) + ".headers";
  if (auto r = refuse_output_as_input(output, input); !r) return std::unexpected(r.error());
  if (auto r = refuse_output_as_input(headers_path, input); !r) return std::unexpected(r.error());
  // Both files are judged before either is created: the column list can land elsewhere than the data (a link).
  auto headers_place = place_output(headers_path, folders);
  if (!headers_place) return std::unexpected(headers_place.error());
  auto place = place_output(output, folders);
  if (!place) return std::unexpected(place.error());
  auto reader = open_input(input);
  if (!reader) return std::unexpected(reader.error());
  auto header = reader->header();
  if (!header) return std::unexpected(header.error().message);
  if (auto fault = feature_header_fault(**header, input)) return std::unexpected(std::move(*fault));
  FeatureChunkWritten out;
  out.columns.assign((*header)->fields.begin(), (*header)->fields.end());
  auto writer = create_output(output, std::move(*place));
  if (!writer) return std::unexpected(writer.error());
  writer->sum_contents();  // the pair's commit then knows what it holds without reading it back
  auto headers_writer = create_output(headers_path, std::move(*headers_place));
  if (!headers_writer) return std::unexpected(headers_writer.error());

  const FeatureKey key = feature_key_of(**header);
  CsvRecord rec;
  std::vector<double> values;
  for (;;) {
    auto more = reader->next(rec);
    if (!more) return std::unexpected(fmt::format("row {}: {}", out.rows + 1, more.error().message));
    if (!*more) break;
    feature_record_values(rec, key, values);
    for (double v : values)
      if (auto w = writer->write_value(v); !w) return std::unexpected(write_fault(output, w.error()));
    ++out.rows;
  }
  // Refused as the command refuses it: an empty .fchunk would load as features that no bar ever has.
  if (out.rows == 0) return std::unexpected(no_feature_rows_fault(input));
  const std::string headers = features_headers_text(out.columns, HeadersLayout::Compact);
  if (auto w = headers_writer->write(headers.data(), headers.size()); !w)
    return std::unexpected(write_fault(headers_path, w.error()));
  // Both files replace their targets together or not at all: a .fchunk never stands beside another one's headers.
  if (auto c = commit_pair(*writer, *headers_writer); !c) {
    const std::string_view failed = c.error().file == 0 ? output : std::string_view(headers_path);
    return std::unexpected(write_fault(failed, c.error().error));
  }
  return out;
}

std::expected<std::string, std::string> convert_csv_file(const std::string& input, const std::string& output,
                                                         bool features, const WriteFolders& folders) {
  std::string out;
  JsonWriter w(out);
  if (!features) {
    auto rows = csv_to_bar_chunk(input, output, folders);
    if (!rows) return std::unexpected(rows.error());
    w.begin_object();
    w.field("output", output);
    w.field("rows", *rows);
    w.end_object();
    return out;
  }
  auto written = csv_to_feature_chunk(input, output, folders);
  if (!written) return std::unexpected(written.error());
  w.begin_object();
  w.field("columns", written->columns);
  w.field("headers_file", output + ".headers");
  w.field("output", output);
  w.field("rows", written->rows);
  w.end_object();
  return out;
}

}  // namespace zeph
