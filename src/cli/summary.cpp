// The summary block is read by people at a terminal; the result file by programs, so it is written whole or not
// at all.
#include "cli/summary.h"

#include <ostream>

#include "base/files.h"
#include "base/output_files.h"
#include "base/json_writer.h"
#include "base/number_text.h"
#include "cli/result_file.h"
#include "data/bar_files.h"

namespace zeph::cli {

PnlSums pnl_sums(const std::vector<TradeResult>& trades) {
  PnlSums sums;
  for (const auto& t : trades) {
    if (t.pnl > 0) sums.wins += t.pnl;
    if (t.pnl < 0) sums.losses += t.pnl;
  }
  return sums;
}

void print_results(const BacktestResult& r, std::ostream& out) { print_results(r, pnl_sums(r.trades), out); }

void print_results(const BacktestResult& r, const PnlSums& sums, std::ostream& out) {
  auto two = [](double v) { return fixed_float(v, 2); };
  out << "\n🎯 === BACKTEST RESULTS ===\n";
  out << "💰 Initial Capital: $" << two(r.initial_capital) << "\n";
  out << "💰 Final Capital: $" << two(r.final_capital) << "\n";
  out << "📈 Total Return: " << two(r.total_return * 100.0) << "%\n";
  out << "📊 Total Trades: " << r.total_trades << "\n";
  out << "✅ Winning Trades: " << r.winning_trades << "\n";
  out << "❌ Losing Trades: " << r.losing_trades << "\n";
  if (r.total_trades != 0) {
    out << "🎯 Win Rate: "
        << two(static_cast<double>(r.winning_trades) / static_cast<double>(r.total_trades) * 100.0) << "%\n";
    const double wins = sums.wins;
    const double losses = sums.losses;
    if (r.winning_trades != 0) {
      out << "💚 Avg Winning Trade: $" << two(wins / static_cast<double>(r.winning_trades)) << "\n";
    }
    if (r.losing_trades != 0) {
      out << "💔 Avg Losing Trade: $" << two(losses / static_cast<double>(r.losing_trades)) << "\n";
    }
    if (losses != 0) out << "⚖️ Profit Factor: " << two(wins / -losses) << "\n";
  }
  out << "==========================================\n\n";
}

std::expected<void, Error> write_output_file(const std::filesystem::path& path, std::string_view text) {
  auto place = output_place(path);
  if (!place) return std::unexpected(about_file(Error::io(std::move(place.error())), path.native()));
  if (auto w = write_file_atomic_at(place->dir.get(), place->dir_path, place->name, text); !w)
    return std::unexpected(about_file(Error::io(w.error()), path.native()));
  return {};
}

namespace {

std::expected<void, Error> write_results(const BacktestResult& result, const std::filesystem::path& path) {
  // The text goes to the file as it is formatted (the long lists in parallel blocks): a result of millions of
  // bars is hundreds of MB of JSON, and building it whole first costs more than formatting it. The temporary file
  // and its replacing of the target are the binary writer's; the bytes take a stream of their own into it.
  auto file = BinaryFileWriter::create(path);
  if (!file) return std::unexpected(file.error());
  auto stream = StagedFileWriter::open(file->temp_path());
  if (!stream) return std::unexpected(stream.error());
  write_json_streamed(result, JsonLayout::Pretty, [&](std::string_view piece) { return (*stream)->append(piece); });
  if (auto r = (*stream)->finish(); !r) return r;
  return file->commit();
}

}  // namespace

std::expected<void, Error> save_results(const BacktestResult& result, const std::filesystem::path& path,
                                        std::ostream& out) {
  if (auto r = write_results(result, path); !r) return std::unexpected(about_file(std::move(r.error()), path.native()));
  out << "💾 Results saved to: " << path.native() << "\n";
  return {};
}

std::expected<void, Error> refuse_overwriting_input(const std::filesystem::path& output,
                                                    std::initializer_list<const std::filesystem::path*> inputs) {
  for (const auto* input : inputs) {
    if (input == nullptr) continue;
    if (auto refusal = output_is_input_refusal(output, *input)) return std::unexpected(Error::msg(std::move(*refusal)));
  }
  return {};
}

}  // namespace zeph::cli
