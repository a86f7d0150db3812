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

// Turns a live signal request that names a saved pattern into a bar, a rules strategy and a
// descriptive block. The pattern is loaded by id, the request's symbol and interval are held
// against it, and the sent candles are checked and cut to the pattern's length. The similarity of
// that window is then written into the newest bar as a feature, and the generated entry rule
// compares that feature with the saved threshold. Each step relies on the checks before it, and
// the first refusal ends the work with a status and a message.
bool same_ascii_folded(std::string_view a, std::string_view b) {
  // Equal lengths are what make b[i] valid in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, so 'B' becomes 'b'; bytes outside ASCII must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns the bare unexpected value, which converts to an expected of whatever result type the
// calling step has.
std::unexpected<SignalFailure> refuse(int status, std::string message) {
  return std::unexpected(SignalFailure{status, std::move(message)});
}

// The saved pattern by id; only a candlestick pattern can be evaluated on live candles.
std::expected<SavedPatternSignal, SignalFailure> saved_candlestick_pattern(const std::string& id,
                                                                           const std::filesystem::path& store) {
  // Read from disk for each request, so a saved change counts from the next evaluation. An
  // unreadable library ends in the 404 below.
  std::vector<SavedPatternSignal> library = load_pattern_library(store);
  const auto found = std::find_if(library.begin(), library.end(), [&](const auto& p) { return p.id == id; });
  if (found == library.end())
    return refuse(404, fmt::format("Pattern '{}' not found. See GET /api/patterns/library.", id));
  // Past this check the pattern has at least one candle, which later steps rely on for their
  // window size.
  if (found->candles.empty())
    return refuse(400, fmt::format("Pattern '{}' is a multi-channel sketch. pattern_id live evaluation currently "
                                   "requires a saved candlestick pattern.",
                                   id));
  // The list is local and ends with this function, so the entry is moved out rather than referred
  // to.
  return std::move(*found);
}

// A feed field the pattern was researched on must be sent, and the same up to ASCII case.
std::optional<SignalFailure> feed_refusal(const std::string& id, std::string_view field,
                                          const std::optional<std::string>& saved,
                                          const std::optional<std::string>& sent) {
  // A pattern saved without this field accepts any feed, whatever the request sends.
  if (!saved) return std::nullopt;
  if (!sent)
    return SignalFailure{400, fmt::format("Pattern '{}' requires {}='{}'. Pass it explicitly to prevent evaluating "
                                          "the wrong market feed.",
                                          id, field, *saved)};
  if (!same_ascii_folded(*saved, *sent))
    return SignalFailure{400,
                         fmt::format("Pattern '{}' was researched for {}='{}', got '{}'.", id, field, *saved, *sent)};
  return std::nullopt;
}

// The sent candles (`bar` or `bars`), at least `n` of them, stamped and in time order.
std::expected<std::span<const SignalBarCli>, SignalFailure> sent_candles(const SignalRequestCli& req,
                                                                         const std::string& id, std::size_t n) {
  if (req.bars && req.bar) return refuse(400, "Pattern live evaluation accepts either bar or bars, not both.");
  if (!req.bars && !req.bar)
    return refuse(400, fmt::format("Pattern '{}' needs the latest {} chronological OHLC candles in bars.", id, n));
  // A view into the request, not a copy: a single bar becomes a span of length 1. The result is
  // valid only as long as req lives.
  const std::span<const SignalBarCli> bars =
      req.bars ? std::span<const SignalBarCli>(*req.bars) : std::span<const SignalBarCli>(&*req.bar, 1);
  // A single bar can therefore serve only a one-candle pattern. As n is at least 1, an empty bars
  // list is refused here too, which makes taking the last bar later valid.
  if (bars.size() < n)
    return refuse(
        400, fmt::format("Pattern '{}' requires at least {} chronological OHLC candles, got {}.", id, n, bars.size()));
  // Covers all sent bars, not just the last n, and must come first because the order check below
  // dereferences each timestamp.
  for (std::size_t i = 0; i < bars.size(); ++i)
    if (!bars[i].timestamp)
      return refuse(
          400, fmt::format("Pattern OHLC bar {} is missing timestamp; closed chronological candles are required.", i));
  // Equal stamps are refused too: 10, 20, 20 fails at i = 2.
  for (std::size_t i = 1; i < bars.size(); ++i)
    if (!(*bars[i - 1].timestamp < *bars[i].timestamp))
      return refuse(400, "Pattern OHLC timestamps must be strictly increasing.");
  return bars;
}

// The last `n` candles as the pattern compares them; each needs its open, high and low.
std::expected<std::vector<CandlestickPatternCandle>, SignalFailure> latest_window(std::span<const SignalBarCli> bars,
                                                                                  std::size_t n) {
  std::vector<CandlestickPatternCandle> window;
  window.reserve(n);
  for (std::size_t w = 0; w < n; ++w) {
    // With 5 bars and n = 3 this picks indexes 2, 3 and 4, oldest first. The subtraction cannot
    // wrap because sent_candles has ensured at least n bars.
    const SignalBarCli& b = bars[bars.size() - n + w];
    // The index in these messages counts within the window: with 5 bars and n = 3, bar 0 is the
    // third one sent. Earlier bars may lack these prices, since they are not compared.
    if (!b.open) return refuse(400, fmt::format("Pattern OHLC bar {} is missing open.", w));
    if (!b.high) return refuse(400, fmt::format("Pattern OHLC bar {} is missing high.", w));
    if (!b.low) return refuse(400, fmt::format("Pattern OHLC bar {} is missing low.", w));
    window.push_back({*b.open, *b.high, *b.low, b.close, b.volume});
  }
  return window;
}

// 1 long, -1 short, 0 for a direction the library should never hold.
int saved_direction(std::string_view direction) {
  // The library keeps the word the user chose, so both synonyms of each side are mapped here.
  if (direction == "long" || direction == "bullish") return 1;
  if (direction == "short" || direction == "bearish") return -1;
  return 0;
}

// The rules document that trades the pattern: one entry rule on its similarity feature at the saved threshold.
nlohmann::json pattern_rules_document(const SavedPatternSignal& p, const std::string& id, int direction) {
  // An absent limit becomes JSON null, so its key is still present in the document.
  const auto optional_number = [](const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json rule = nlohmann::json::object();
  // The condition is text evaluated against the bar, so the name here must be the key under which
  // prepare_pattern_signal stores the score.
  rule["condition"] = fmt::format("{} >= {}", p.feature_name, fixed_float(p.similarity_threshold, 12));
  rule["signal"] = fmt::format("pattern:{}", id);
  rule["direction"] = direction;
  nlohmann::json doc = nlohmann::json::object();
  doc["entry_rules"] = nlohmann::json::array({std::move(rule)});
  // With no exit rules, the document's only exit terms are the holding limit and the optional stop
  // and target.
  doc["exit_rules"] = nlohmann::json::array();
  doc["max_hold_bars"] = p.max_hold_bars;
  doc["stop_loss_pct"] = optional_number(p.stop_loss_pct);
  doc["take_profit_pct"] = optional_number(p.take_profit_pct);
  doc["position_size"] = p.position_size;
  return doc;
}

// Describes the evaluation for the answer: the pattern's identity, the score against its threshold
// and the score's components. The matched flag uses >= like the entry rule, so a score of 0.9 at a
// threshold of 0.9 counts as matched.
nlohmann::json pattern_block(const SavedPatternSignal& p, const std::string& id, const CandlestickSimilarity& sim) {
  nlohmann::json similarities = nlohmann::json::object();
  for (const auto& [k, v] : sim.component_map()) similarities[k] = v;
  return {{"id", id},
          {"name", p.name},
          {"kind", "candlestick"},
          {"feature_name", p.feature_name},
          {"candles_required", p.candles.size()},
          {"similarity", sim.score},
          {"threshold", p.similarity_threshold},
          {"matched", sim.score >= p.similarity_threshold},
          {"direction", p.direction},
          {"symbol", p.symbol ? nlohmann::json(*p.symbol) : nlohmann::json()},
          {"interval", p.interval ? nlohmann::json(*p.interval) : nlohmann::json()},
          {"feature_similarities", std::move(similarities)}};
}

}  // namespace

// Builds everything from the request and the library file and changes neither.
std::expected<PatternSignalPreparation, SignalFailure> prepare_pattern_signal(const SignalRequestCli& req,
                                                                              const std::filesystem::path& store) {
  // The caller must have made sure that pattern_id is set; dereferencing an empty optional is
  // undefined.
  const std::string& id = *req.pattern_id;
  const auto saved = saved_candlestick_pattern(id, store);
  if (!saved) return std::unexpected(saved.error());
  const SavedPatternSignal& p = *saved;
  const std::size_t n = p.candles.size();
  // The feed is checked before the candles, so a request for the wrong market is told so first,
  // whatever state its bars are in.
  if (auto f = feed_refusal(id, "symbol", p.symbol, req.symbol)) return std::unexpected(std::move(*f));
  if (auto f = feed_refusal(id, "interval", p.interval, req.interval)) return std::unexpected(std::move(*f));
  const auto bars = sent_candles(req, id, n);
  if (!bars) return std::unexpected(bars.error());
  // Must follow sent_candles, whose length check this window depends on.
  const auto window = latest_window(*bars, n);
  if (!window) return std::unexpected(window.error());
  // Both lists hold n candles here, the saved pattern first and the live window second.
  auto sim = candlestick_similarity_for_window(p.candles, *window);
  if (!sim) return refuse(400, sim.error());

  PatternSignalPreparation out;
  // A copy of the newest candle, because the score is added to it and the request is const.
  out.bar = bars->back();
  // Gives the entry rule its input. The assignment also replaces a value the request sent under
  // the same name.
  out.bar.features[p.feature_name] = sim->score;
  const int direction = saved_direction(p.direction);
  // A save admits only the four known words, but reading the file does not check the word again,
  // so an edited file can still end up here.
  if (direction == 0) return refuse(400, fmt::format("Saved pattern '{}' has an invalid direction.", id));
  // The strategy id has the same "pattern:" form as the rule's signal, so both lead back to the
  // saved entry.
  out.rules = RulesSignalStrategy{fmt::format("pattern:{}", id), p.name, std::nullopt,
                                  pattern_rules_document(p, id, direction)};
  out.pattern = pattern_block(p, id, *sim);
  return out;
}

std::expected<PatternSignalPreparation, SignalFailure> prepare_pattern_signal_cli(const SignalRequestCli& req,
                                                                                  AppStateCli& state) {
  return prepare_pattern_signal(req, state.store);
}

}  // namespace zeph
