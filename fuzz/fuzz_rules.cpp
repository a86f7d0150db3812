// Strategy documents through compilation and signal generation: any text is either refused with the reader's or
// the compiler's message or turned into one signal per bar. Graph documents must make exactly the same decisions
// through slot-bound evaluation as through the by-name checks, and every signal the rules give runs through the
// engine into a consistent result that writes as JSON, whatever levels the document carries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "engine/engine.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_run.h"
#include "strategy/graph_strategy.h"
#include "strategy/json_rules.h"

namespace {

constexpr double kNaN = __builtin_nan("");

// A small market with absent and NaN cells and columns that shadow built-in names, so conditions see every kind
// of value a real table holds.
struct Market {
  std::vector<zeph::Bar> bars;
  zeph::FeatureTable features;

  Market() {
    constexpr std::size_t n = 40;
    std::uint64_t state = 11;
    auto next = [&] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    double price = 100;
    for (std::size_t i = 0; i < n; ++i) {
      zeph::Bar b;
      b.timestamp = 1'700'000'000 + static_cast<std::int64_t>(i) * 86'400;
      b.open = price;
      price *= 1 + (next() - 0.5) * 0.06;
      b.close = price;
      b.high = std::max(b.open, b.close) * (1 + next() * 0.02);
      b.low = std::min(b.open, b.close) * (1 - next() * 0.02);
      b.volume = i == 7 ? kNaN : 1000 + next() * 100;
      bars.push_back(b);
    }
    features = zeph::FeatureTable(n);
    const std::size_t a = features.add_column("a"), b = features.add_column("b"), rsi = features.add_column("rsi_14"),
                      close = features.add_column("close"), held = features.add_column("bars_held");
    for (std::size_t i = 0; i < n; ++i) {
      const double u = next();
      if (u > 0.1) features.set(a, i, u < 0.15 ? kNaN : next() * 2 - 1);
      features.set(b, i, next() * 2 - 1);
      features.set(rsi, i, next() * 100);
      if (i % 5 == 0) features.set(close, i, -1);
      if (i % 3) features.set(held, i, next() * 4);
    }
  }
};

const Market& market() {
  static const Market m;
  return m;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rules fuzz: %s\n", what);
  std::abort();
}

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}
bool same(const zeph::BarSignal& a, const zeph::BarSignal& b) {
  return a.direction == b.direction && same(a.take_profit, b.take_profit) && same(a.stop_loss, b.stop_loss) &&
         same(a.take_profit_pct, b.take_profit_pct) && same(a.stop_loss_pct, b.stop_loss_pct);
}

void run_engine(std::span<const zeph::BarSignal> signals) {
  const Market& m = market();
  if (signals.size() != m.bars.size()) std::abort();
  zeph::BaseTradingEngine engine(false, std::nullopt, 10'000.0, 0.001, 0.0, 1.0);
  const zeph::BacktestResult r = engine.run_with_bars_and_signals(m.bars, signals);
  if (r.total_trades != r.trades.size() || r.winning_trades + r.losing_trades > r.total_trades)
    fail("trade counts disagree with the trade list");
  // The curve starts with the initial capital, then holds one point per bar.
  if (r.equity_curve.size() != r.equity_curve_timestamps.size() + 1)
    fail("equity curve and its timestamps differ in size");
  for (const auto& t : r.trades)
    if (t.exit_time < t.entry_time || (t.side != "long" && t.side != "short")) fail("trade record");
  // The result file must be JSON that reads back.
  if (!zeph::parse_generic(zeph::to_json(r))) fail("the result does not write as readable JSON");
}

void graph(std::string_view text) {
  const Market& m = market();
  auto strategy = zeph::CompiledStrategy::from_json_string(text);
  if (!strategy) {
    if (strategy.error().empty()) std::abort();
    return;
  }
  (void)strategy->unknown_features(m.features.names());
  const auto bound = zeph::generate_graph_signals(m.bars, m.features, *strategy, 10'000.0);
  const auto by_name =
      zeph::generate_graph_signals(m.bars, m.features, *strategy, 10'000.0, zeph::GraphEvaluation::ByName);
  if (bound.size() != m.bars.size() || by_name.size() != bound.size()) std::abort();
  for (std::size_t i = 0; i < bound.size(); ++i)
    if (!same(bound[i], by_name[i])) fail("slot-bound and by-name checks decide differently");
  run_engine(bound);
}

void simple(std::string_view text) {
  const Market& m = market();
  if (auto generic = zeph::parse_generic(text)) (void)zeph::inspect_simple_rules(*generic);

  if (auto rules = zeph::read_simple_rules(text)) {
    (void)zeph::unreachable_bracket_levels(*rules, m.bars);
    if (auto compiled = zeph::CompiledRules::from_simple(*rules)) {
      const zeph::BracketLevels levels{rules->take_profit, rules->stop_loss, rules->take_profit_pct,
                                       rules->stop_loss_pct};
      const auto signals = zeph::generate_signals_from_rules(m.bars, m.features, *compiled, levels);
      for (const auto& s : signals)
        if (s.direction < -1 || s.direction > 1) fail("signal direction");
      run_engine(signals);
    } else if (compiled.error().empty()) {
      std::abort();
    }
  }
  // The list form as the server's rules services read it.
  if (auto list = zeph::read_list_rules(text)) {
    if (auto compiled = zeph::CompiledRules::from(*list)) {
      const zeph::BracketLevels levels{list->take_profit, list->stop_loss, list->take_profit_pct, list->stop_loss_pct};
      run_engine(zeph::generate_signals_from_rules(m.bars, m.features, *compiled, levels));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (zeph::is_graph_format_str(text))
    graph(text);
  else
    simple(text);
  return 0;
}
