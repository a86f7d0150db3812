// The console summary of a finished backtest and the result file.
#pragma once

#include <expected>
#include <filesystem>
#include <iosfwd>

#include "base/error.h"
#include "engine/records.h"

namespace zeph::cli {

// The summary's sums of winning and of losing profits, in trade order.
struct PnlSums {
  double wins = -0.0;
  double losses = -0.0;
};
PnlSums pnl_sums(const std::vector<TradeResult>& trades);

void print_results(const BacktestResult& result, std::ostream& out);
// The same summary of a result whose trades were counted but not listed, with the sums its engine kept.
void print_results(const BacktestResult& result, const PnlSums& sums, std::ostream& out);

// Writes the result as pretty JSON (temporary file beside the target, then renamed) and prints the confirmation.
std::expected<void, Error> save_results(const BacktestResult& result, const std::filesystem::path& path,
                                        std::ostream& out);

// Refuses an output path that names one of the command's input files: writing it would destroy the input.
std::expected<void, Error> refuse_overwriting_input(const std::filesystem::path& output,
                                                    std::initializer_list<const std::filesystem::path*> inputs);

// Writes text to a temporary file beside `path` and renames it over `path`.
std::expected<void, Error> write_output_file(const std::filesystem::path& path, std::string_view text);

}  // namespace zeph::cli
