// The market-feed checks compare symbol and interval without regard to ASCII letter case, so "btcusdt" follows a
// pattern researched on "BTCUSDT", while any other difference refuses: a pattern must not trade a feed it was not
// researched on.
#include "patterns/live_signal.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/number_text.h"
#include "patterns/library.h"
#include "server/state.h"

namespace zeph {

namespace {

bool same_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::unexpected<SignalFailure> refuse(int status, std::string message) {
  return std::unexpected(SignalFailure{status, std::move(message)});
}

}  // namespace

std::expected<PatternSignalPreparation, SignalFailure> prepare_pattern_signal(const SignalRequestCli& req,
                                                                              const std::filesystem::path& store) {
  const std::string& id = *req.pattern_id;
  const std::vector<SavedPatternSignal> library = load_pattern_library(store);
  const auto found = std::find_if(library.begin(), library.end(), [&](const auto& p) { return p.id == id; });
  if (found == library.end())
    return refuse(404, fmt::format("Pattern '{}' not found. See GET /api/patterns/library.", id));
  const SavedPatternSignal& p = *found;
  const std::size_t n = p.candles.size();
  if (n == 0)
    return refuse(400, fmt::format("Pattern '{}' is a multi-channel sketch. pattern_id live evaluation currently "
                                   "requires a saved candlestick pattern.",
                                   id));

  const auto feed = [&](std::string_view field, const std::optional<std::string>& saved,
                        const std::optional<std::string>& sent) -> std::optional<SignalFailure> {
    if (!saved) return std::nullopt;
    if (!sent)
      return SignalFailure{400, fmt::format("Pattern '{}' requires {}='{}'. Pass it explicitly to prevent evaluating "
                                            "the wrong market feed.",
                                            id, field, *saved)};
    if (!same_ascii_folded(*saved, *sent))
      return SignalFailure{400,
                           fmt::format("Pattern '{}' was researched for {}='{}', got '{}'.", id, field, *saved, *sent)};
    return std::nullopt;
  };
  if (auto f = feed("symbol", p.symbol, req.symbol)) return std::unexpected(std::move(*f));
  if (auto f = feed("interval", p.interval, req.interval)) return std::unexpected(std::move(*f));

  std::vector<SignalBarCli> one;
  const std::vector<SignalBarCli>* list = nullptr;
  if (req.bars && req.bar) return refuse(400, "Pattern live evaluation accepts either bar or bars, not both.");
  if (req.bars) {
    list = &*req.bars;
  } else if (req.bar) {
    one.push_back(*req.bar);
    list = &one;
  } else {
    return refuse(400, fmt::format("Pattern '{}' needs the latest {} chronological OHLC candles in bars.", id, n));
  }
  const std::vector<SignalBarCli>& bars = *list;
  if (bars.size() < n)
    return refuse(
        400, fmt::format("Pattern '{}' requires at least {} chronological OHLC candles, got {}.", id, n, bars.size()));
  for (std::size_t i = 0; i < bars.size(); ++i)
    if (!bars[i].timestamp)
      return refuse(
          400, fmt::format("Pattern OHLC bar {} is missing timestamp; closed chronological candles are required.", i));
  for (std::size_t i = 1; i < bars.size(); ++i)
    if (!(*bars[i - 1].timestamp < *bars[i].timestamp))
      return refuse(400, "Pattern OHLC timestamps must be strictly increasing.");

  std::vector<CandlestickPatternCandle> window;
  window.reserve(n);
  for (std::size_t w = 0; w < n; ++w) {
    const SignalBarCli& b = bars[bars.size() - n + w];
    if (!b.open) return refuse(400, fmt::format("Pattern OHLC bar {} is missing open.", w));
    if (!b.high) return refuse(400, fmt::format("Pattern OHLC bar {} is missing high.", w));
    if (!b.low) return refuse(400, fmt::format("Pattern OHLC bar {} is missing low.", w));
    window.push_back({*b.open, *b.high, *b.low, b.close, b.volume});
  }
  auto sim = candlestick_similarity_for_window(p.candles, window);
  if (!sim) return refuse(400, sim.error());
  const double s = sim->score;

  PatternSignalPreparation out;
  out.bar = bars.back();
  out.bar.features[p.feature_name] = s;

  int direction = 0;
  if (p.direction == "long" || p.direction == "bullish") direction = 1;
  if (p.direction == "short" || p.direction == "bearish") direction = -1;
  if (direction == 0) return refuse(400, fmt::format("Saved pattern '{}' has an invalid direction.", id));

  const auto optional_number = [](const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json rule = nlohmann::json::object();
  rule["condition"] = fmt::format("{} >= {}", p.feature_name, fixed_float(p.similarity_threshold, 12));
  rule["signal"] = fmt::format("pattern:{}", id);
  rule["direction"] = direction;
  nlohmann::json doc = nlohmann::json::object();
  doc["entry_rules"] = nlohmann::json::array({std::move(rule)});
  doc["exit_rules"] = nlohmann::json::array();
  doc["max_hold_bars"] = p.max_hold_bars;
  doc["stop_loss_pct"] = optional_number(p.stop_loss_pct);
  doc["take_profit_pct"] = optional_number(p.take_profit_pct);
  doc["position_size"] = p.position_size;
  out.rules = RulesSignalStrategy{fmt::format("pattern:{}", id), p.name, std::nullopt, std::move(doc)};

  nlohmann::json similarities = nlohmann::json::object();
  for (const auto& [k, v] : sim->component_map()) similarities[k] = v;
  out.pattern = {{"id", id},
                 {"name", p.name},
                 {"kind", "candlestick"},
                 {"feature_name", p.feature_name},
                 {"candles_required", n},
                 {"similarity", s},
                 {"threshold", p.similarity_threshold},
                 {"matched", s >= p.similarity_threshold},
                 {"direction", p.direction},
                 {"symbol", p.symbol ? nlohmann::json(*p.symbol) : nlohmann::json()},
                 {"interval", p.interval ? nlohmann::json(*p.interval) : nlohmann::json()},
                 {"feature_similarities", std::move(similarities)}};
  return out;
}

std::expected<PatternSignalPreparation, SignalFailure> prepare_pattern_signal_cli(const SignalRequestCli& req,
                                                                                  AppStateCli& state) {
  return prepare_pattern_signal(req, state.store);
}

}  // namespace zeph
