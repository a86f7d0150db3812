// Drivers of the file commands. Output files always go to a temporary file beside the target and are renamed,
// so a failed command never leaves a half-written result where a good one stood.
#include "cli/commands.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>

#include "base/json_writer.h"
#include "base/number_text.h"
#include "base/text.h"
#include "cli/dashboard_export.h"
#include "cli/outputs.h"
#include "cli/rules_backtest.h"
#include "cli/serve_commands.h"
#include "cli/summary.h"
#include "data/bar_files.h"
#include "data/csv_reader.h"
#include "engine/engine.h"
#include "engine/engine_settings.h"

namespace zeph::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the clock at the moment of the call, so where a driver calls this decides what the printed
// time covers. The steady clock keeps the result right when the system time is changed during a
// run.
std::string elapsed_since(Clock::time_point start) {
  return format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
}

// Signal cells the engine reads as "flat" (a pandas "1.0" most often) would otherwise give a run without trades
// and no hint why.
void warn_odd_signals(const SignalBars& data, std::string_view column, std::ostream& err) {
  // Stops here when nothing was odd, so the first odd value and its row are read only when at
  // least one exists.
  if (data.odd_signals == 0) return;
  err << "zeph: warning: " << data.odd_signals << " value" << (data.odd_signals == 1 ? "" : "s")
      << " of signal column '" << column << "' " << (data.odd_signals == 1 ? "is" : "are")
      << " not -1, 0 or 1 and count as 0 (no position); the first is \"" << data.first_odd_signal
      << "\" on data row " << data.first_odd_signal_row << "\n";
}

// Signal bars for a backtest: read, checked for order and finite prices, odd signals reported.
std::expected<SignalBars, Error> load_backtest_signals(const std::filesystem::path& path, std::string_view column,
                                                       std::ostream& err) {
  // The two load_backtest functions share one pattern: load, put the path into any load error,
  // then check the bars. Callers can pass the error on as it is.
  auto data = load_data_with_signals(path, column);
  if (!data) return std::unexpected(about_file(data.error(), path.native()));
  if (auto c = check_bar_file(data->bars, path, TimeOrder::NonDecreasing); !c) return std::unexpected(c.error());
  // Comes after both checks, so a file that is refused gives its error alone and no warning about
  // a run that will not happen.
  warn_odd_signals(*data, column, err);
  return data;
}

// The counterpart of load_backtest_signals for finer bars: the same load and the same order check,
// but no signal column, so it needs no stream for warnings.
std::expected<std::vector<Bar>, Error> load_backtest_bars(const std::filesystem::path& path) {
  auto bars = load_data(path);
  if (!bars) return std::unexpected(about_file(bars.error(), path.native()));
  if (auto c = check_bar_file(*bars, path, TimeOrder::NonDecreasing); !c) return std::unexpected(c.error());
  return bars;
}

// Copies one bar at a time from the CSV reader to the output writer, so this function never holds
// more than a single Bar. Every failure returns before commit, which is the step that puts the new
// file in place.
std::expected<void, Error> convert(const ConvertArgs& a, std::ostream& out) {
  out << "📥 Converting CSV to binary chunk (.chunk)..." << std::endl;
  const auto start = Clock::now();
  // Must stay ahead of create_output and commit: with the same file as input and output, the
  // result would replace the data it was made from.
  if (auto r = refuse_overwriting_input(a.output, {&a.input}); !r) return r;
  auto reader = BarCsvRows::open(a.input);
  if (!reader) return std::unexpected(about_file(reader.error(), a.input.native()));
  auto writer = create_output("--output", a.output);
  if (!writer) return std::unexpected(writer.error());

  Bar bar;
  std::uint64_t rows = 0;
  for (;;) {
    // The answer has three cases: an error (no value), false at the end of the input, and true
    // with the bar filled in. The error must be tested first, since *more may only be read when a
    // value is there.
    auto more = reader->next(bar);
    if (!more) return std::unexpected(about_file(more.error(), a.input.native()));
    if (!*more) break;
    if (auto w = writer->write_bar(bar); !w) return w;
    ++rows;
  }
  // The success lines below are printed only after this has succeeded, so they never announce a
  // file that could not be put in place.
  if (auto c = writer->commit(); !c) return c;
  out << "✅ Converted " << rows << " bars in " << elapsed_since(start) << "\n";
  out << "💾 Output: " << a.output.native() << "\n";
  return {};
}

// Writes two files that belong together: the feature values row by row, and the column names as
// JSON at a path derived from the output. The header is read first, because both the names and the
// key that turns records into values come from it.
std::expected<void, Error> convert_features(const ConvertFeaturesArgs& a, std::ostream& out) {
  out << "📥 Converting CSV features to binary chunk (.fchunk)..." << std::endl;
  const auto start = Clock::now();
  const auto headers_path = cli_features_headers_path(a.output);
  if (auto r = refuse_overwriting_input(a.output, {&a.input}); !r) return r;
  // The user never typed this path, so it needs its own check: the derived name could still be
  // that of the input.
  if (auto r = refuse_overwriting_input(headers_path, {&a.input}); !r) return r;
  auto reader = CsvReader::open(a.input);
  if (!reader) return std::unexpected(about_file(reader.error(), a.input.native()));
  // Tested after the input is opened, so an input that cannot be opened is reported first, and
  // before create_output, so this refusal leaves no output begun.
  if (!a.headers) {
    return std::unexpected(
        Error::msg("Headers are required for binary features conversion to maintain column mapping"));
  }
  auto header = reader->header();
  // A header fault belongs to no data row, hence the empty row number; faults in the loop below
  // pass one.
  if (!header) return std::unexpected(csv_read_fault(header.error(), a.input, std::nullopt));
  if (auto fault = feature_header_fault(**header, a.input.native())) return std::unexpected(Error::msg(*fault));
  // Copied into strings of their own, because they are written only after the loop, when the
  // reader has long moved past the header.
  std::vector<std::string> names((*header)->fields.begin(), (*header)->fields.end());

  // Both files go to temporaries and replace their targets only once both are whole: a failure part-way leaves
  // the old pair as it was, never a new .fchunk beside old headers.
  auto writer = create_output("--output", a.output);
  if (!writer) return std::unexpected(writer.error());
  writer->sum_contents();  // the pair's commit then knows what it holds without reading it back
  auto headers_writer = create_output("--output", headers_path);
  if (!headers_writer) return std::unexpected(headers_writer.error());
  // Worked out once from the header and used for every record, so all rows are turned into values
  // by the same column layout.
  const FeatureKey key = feature_key_of(**header);
  CsvRecord rec;
  std::vector<double> values;
  std::uint64_t rows = 0;
  for (;;) {
    auto more = reader->next(rec);
    // Here rows counts the records already finished, so the failing one is the next: after 4 good
    // rows a read error is reported for row 5.
    if (!more) return std::unexpected(csv_read_fault(more.error(), a.input, rows + 1));
    if (!*more) break;
    feature_record_values(rec, key, values);
    for (double v : values) {
      if (auto w = writer->write_value(v); !w) return w;
    }
    ++rows;
  }
  // Stands before the commit, so an input with a header but no rows ends as an error and leaves an
  // earlier pair of files as it was.
  if (rows == 0)
    return std::unexpected(Error::msg(no_feature_rows_fault(a.input.native())));
  const std::string headers_text = to_json(names, JsonLayout::Pretty);
  if (auto w = headers_writer->write(headers_text.data(), headers_text.size()); !w) return w;
  if (auto c = commit_pair(*writer, *headers_writer); !c) return c;
  out << "✅ Converted " << rows << " feature rows in " << elapsed_since(start) << "\n";
  out << "💾 Output: " << a.output.native() << "\n";
  out << "📝 Headers saved to: " << headers_path.native() << "\n";
  return {};
}

// Settles everything about the output before loading any data, so a bad output path fails at once
// and not after a long run. The results go to the screen in every case, and to a file only when
// one was asked for.
std::expected<void, Error> backtest(const BacktestArgs& a, std::ostream& out, std::ostream& err) {
  out << "🚀 Starting backtest..." << std::endl;
  const auto start = Clock::now();
  if (a.output) {
    if (auto r = refuse_overwriting_input(*a.output, {&a.data}); !r) return r;
  }
  // Without an output the claim gets a null path. The claims object is a named local, so it lives
  // until the function returns, which is after save_results has finished.
  auto claims = OutputClaims::claim({{"--output", a.output ? &*a.output : nullptr}});
  if (!claims) return std::unexpected(claims.error());
  auto data = load_backtest_signals(a.data, a.signal_column, err);
  if (!data) return std::unexpected(data.error());
  out << "📂 Loaded " << data->bars.size() << " bars with " << data->signals.size() << " signals from column '"
      << a.signal_column << "'" << std::endl;

  BaseTradingEngine engine =
      make_engine(command_engine_config(a.settings));
  auto result = engine.run_with_bars_and_signals(data->bars, data->signals);
  // Taken before the results are printed and saved, so the time covers the loading and the engine
  // run only.
  const auto took = elapsed_since(start);
  print_results(result, out);
  out << "⏱️  Backtest completed in " << took << "\n";
  // The summary is already on the screen by now, so a failed save still returns an error but does
  // not cost the user the results.
  if (a.output) return save_results(result, *a.output, out);
  return {};
}

// Follows the same steps as backtest with a second input. The signals belong to the main bars; the
// finer bars bring none of their own.
std::expected<void, Error> intrabar_backtest(const IntrabarArgs& a, std::ostream& out, std::ostream& err) {
  out << "🔬 Starting intrabar backtest..." << std::endl;
  const auto start = Clock::now();
  if (a.output) {
    // Both inputs are compared with the output, since replacing either one would destroy source
    // data.
    if (auto r = refuse_overwriting_input(*a.output, {&a.main_data, &a.intrabar_data}); !r) return r;
  }
  auto claims = OutputClaims::claim({{"--output", a.output ? &*a.output : nullptr}});
  if (!claims) return std::unexpected(claims.error());
  auto data = load_backtest_signals(a.main_data, a.signal_column, err);
  if (!data) return std::unexpected(data.error());
  out << "📂 Loaded " << data->bars.size() << " main bars with " << data->signals.size() << " signals from column '"
      << a.signal_column << "'" << std::endl;
  auto finer = load_backtest_bars(a.intrabar_data);
  if (!finer) return std::unexpected(finer.error());
  out << "📂 Loaded " << finer->size() << " intrabar bars" << std::endl;
  // Needs both files loaded, and runs before the engine so that a mismatched pair is refused
  // without the cost of a run.
  if (auto r = check_intrabar_overlap(data->bars, *finer, a.main_data, a.intrabar_data, err); !r) return r;

  auto config = command_engine_config(a.settings);
  auto result = run_cli_intrabar_backtest(data->bars, *finer, data->signals, config, err);
  const auto took = elapsed_since(start);
  print_results(result, out);
  out << "⏱️  Intrabar backtest completed in " << took << "\n";
  out << "✨ Intrabar resolution enabled for precise TP/SL execution\n";
  if (a.output) return save_results(result, *a.output, out);
  return {};
}

// Checks and loads here, then leaves the run and the writing to run_dashboard_generation. Up to
// two outputs are each checked against up to two inputs before any data is read.
std::expected<void, Error> dashboard(const DashboardArgs& a, std::ostream& out, std::ostream& err) {
  out << "📊 Generating comprehensive dashboard..." << std::endl;
  const auto start = Clock::now();
  if (auto r = refuse_overwriting_input(a.output, {&a.data, a.intrabar_data ? &*a.intrabar_data : nullptr}); !r) {
    return r;
  }
  if (a.export_trades) {
    if (auto r = refuse_overwriting_input(*a.export_trades, {&a.data, a.intrabar_data ? &*a.intrabar_data : nullptr});
        !r) {
      return r;
    }
  }
  // Both outputs are claimed in one call ahead of the loading, so trouble with the trades file
  // also shows before the backtest and not after it.
  auto claims = OutputClaims::claim(
      {{"--output", &a.output}, {"--export-trades", a.export_trades ? &*a.export_trades : nullptr}});
  if (!claims) return std::unexpected(claims.error());
  auto data = load_backtest_signals(a.data, a.signal_column, err);
  if (!data) return std::unexpected(data.error());
  out << "📂 Loaded " << data->bars.size() << " main bars with " << data->signals.size() << " signals from column '"
      << a.signal_column << "'" << std::endl;
  std::optional<std::vector<Bar>> finer;
  if (a.intrabar_data) {
    auto f = load_backtest_bars(*a.intrabar_data);
    if (!f) return std::unexpected(f.error());
    finer = std::move(*f);
    out << "📂 Loaded " << finer->size() << " intrabar bars for high-precision analysis" << std::endl;
    if (auto r = check_intrabar_overlap(data->bars, *finer, a.data, *a.intrabar_data, err); !r) return r;
  }
  auto config = command_engine_config(a.settings);
  // Only a view into the vector held by finer, which must therefore stay alive and unchanged until
  // the generation returns. It stays empty without a finer file, and that selects the plain run.
  std::optional<std::span<const Bar>> finer_span;
  if (finer) finer_span = std::span<const Bar>(*finer);
  if (auto r =
          run_dashboard_generation(data->bars, finer_span, data->signals, config, a.output, a.export_trades, out, err);
      !r) {
    return r;
  }
  // Read after the files are written, so unlike the time of the two backtest commands this one
  // includes the export.
  out << "⏱️  Dashboard generation completed in " << elapsed_since(start) << "\n";
  out << "✨ Full statistics and detailed analysis exported\n";
  return {};
}

std::expected<void, Error> info(const InfoArgs& a, std::ostream& out) {
  out << "📊 Analyzing data file..." << std::endl;
  auto bars = load_data(a.data);
  if (!bars) return std::unexpected(about_file(bars.error(), a.data.native()));
  // A file without bars is refused there, as every command and the server refuse it.
  if (auto c = check_bar_file(*bars, a.data, TimeOrder::Any); !c) return std::unexpected(c.error());
  // Starting from the infinities lets the first real price replace them. NaN prices are skipped:
  // lows of 10, NaN and 8 give 8. If every low were NaN, the infinity would remain and be printed.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const auto& b : *bars) {
    if (!std::isnan(b.low) && b.low < lo) lo = b.low;
    if (!std::isnan(b.high) && b.high > hi) hi = b.high;
  }
  out << "📈 Data Information:\n";
  out << "  Total Bars: " << bars->size() << "\n";
  // These are the first and last bars in file order, not the smallest and largest timestamps; the
  // check above asks for no particular order.
  out << "  First Timestamp: " << bars->front().timestamp << "\n";
  out << "  Last Timestamp: " << bars->back().timestamp << "\n";
  out << "  Price Range: $" << fixed_float(lo, 2) << " - $" << fixed_float(hi, 2) << "\n";
  out << "  File: " << a.data.native() << "\n";
  return {};
}

}  // namespace

// Picks the driver at compile time from the type held in cli.command, so each branch is compiled
// only for its own argument type. The driver's result goes back unchanged, and the caller prints
// the error.
std::expected<void, Error> run_command(const Cli& cli, std::ostream& out, std::ostream& err) {
  return std::visit(
      [&](const auto& a) -> std::expected<void, Error> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, ConvertArgs>) {
          return convert(a, out);
        } else if constexpr (std::is_same_v<T, ConvertFeaturesArgs>) {
          return convert_features(a, out);
        } else if constexpr (std::is_same_v<T, BacktestArgs>) {
          return backtest(a, out, err);
        } else if constexpr (std::is_same_v<T, IntrabarArgs>) {
          return intrabar_backtest(a, out, err);
        } else if constexpr (std::is_same_v<T, DashboardArgs>) {
          return dashboard(a, out, err);
        } else if constexpr (std::is_same_v<T, InfoArgs>) {
          return info(a, out);
        } else if constexpr (std::is_same_v<T, RulesArgs>) {
          return rules_backtest(a, out, err);
        } else {
          // Takes every type not named above. A new command type without its own branch would land
          // here, and would compile only if run_platform accepts it.
          return run_platform(a, out, err);
        }
      },
      cli.command);
}

}  // namespace zeph::cli
