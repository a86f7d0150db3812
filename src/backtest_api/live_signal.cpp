// Live signals are stateless on purpose: a caller trading real money must get the same answer for the same request,
// so nothing here reads or writes anything but the report list (under its lock, copied out at once).
#include "backtest_api/live_signal.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "backtest_api/bar_replay.h"
#include "backtest_api/rules_service.h"
#include "base/ids.h"
#include "base/json_writer.h"
#include "server/envelope.h"
#include "server/extract.h"
#include "server/state.h"
#include "strategy/strategy_checks.h"

namespace zeph {
namespace {

// Names that unknowable_metrics_warning looks up among the features a strategy references. A name
// missing here would simply raise no warning.
constexpr std::array<std::string_view, 12> kPortfolioMetrics{
    "current_balance", "initial_capital", "total_return_pct", "current_drawdown", "max_drawdown", "peak_balance",
    "total_trades",    "win_rate",        "profit_factor",    "sharpe_ratio",     "total_pnl",    "realized_pnl"};

HttpResponse answer(const nlohmann::json& data) {
  std::string out;
  JsonWriter w(out);
  w.value(data);
  return success_envelope_raw(out);
}

}  // namespace

// Picks exactly one source: the inline document when there is no report_id, else the report with
// that id. The result holds its own copies and no reference into `reports`, so it can be used
// after the caller has released the lock on the list.
std::expected<ResolvedSignalStrategy, std::string> resolve_signal_strategy(const SignalRequestCli& req,
                                                                           std::span<const Report> reports) {
  if (!req.report_id) {
    if (!req.strategy_json)
      return std::unexpected("Provide report_id (a saved strategy, see GET /api/reports) or inline strategy_json.");
    nlohmann::json doc = *req.strategy_json;
    // A document sent as a string is parsed first, so the check for RL policies below sees the
    // same object whichever way it was sent.
    if (doc.is_string()) {
      auto parsed = read_document_text("strategy_json", doc.get_ref<const std::string&>());
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      doc = std::move(*parsed);
    }
    // Only an object can name its type. Any other JSON value passes through here and is left to
    // the planner in compile_rules.
    if (doc.is_object()) {
      auto t = doc.find("type");
      if (t != doc.end() && t->is_string() && t->get_ref<const std::string&>() == "rl")
        return std::unexpected(
            "Inline RL policies are not supported — train with rl_train, pin the report, then pass report_id.");
    }
    return RulesSignalStrategy{"inline", std::nullopt, std::nullopt, std::move(doc)};
  }
  if (req.strategy_json) return std::unexpected("Provide either report_id OR strategy_json, not both.");
  const std::string& id = *req.report_id;
  auto it = std::find_if(reports.begin(), reports.end(), [&](const Report& r) { return r.id == id; });
  if (it == reports.end()) return std::unexpected(fmt::format("Report '{}' not found. See GET /api/reports.", id));
  // An unpinned report is still used. The text travels with the strategy, and for rules it ends in
  // the answer's `warnings`.
  std::optional<std::string> warning;
  if (!it->pinned)
    warning = fmt::format(
        "Report '{}' is NOT pinned: unpinned reports are auto-pruned when new reports are saved, which would break "
        "live trading. Pin it (PATCH /api/reports/{} {{\"pinned\":true}}).",
        id, id);
  // The RL branch comes first because its payload is the model, not a rules document; both the
  // model's presence and its output count are checked before it is copied out.
  if (it->kind == "rl") {
    if (!it->rl_model)
      return std::unexpected(
          fmt::format("Report '{}' is kind=rl but has no rl_model payload — re-train and pin a fresh RL report.", id));
    if (it->rl_model->n_out != 3)
      return std::unexpected(fmt::format("Report '{}' is a multi-asset RL model; use POST /api/rl/predict-multi.", id));
    return RlSignalStrategy{it->costs, *it->rl_model, it->id, it->name, it->strategy_config, std::move(warning)};
  }
  // The `report:` prefix also tells inline_document_source that this document was not written in
  // the request.
  return RulesSignalStrategy{fmt::format("report:{}", id), it->name, std::move(warning), it->strategy_config};
}

// Fills what the caller left out. A bar with only close 100 becomes a flat one with open, high and
// low at 100 and volume 0, so price checks on it see no range beyond the close.
BarWithFeatures to_bar_with_features(const SignalBarCli& b, std::int64_t now) {
  BarWithFeatures out;
  out.timestamp = b.timestamp.value_or(now);
  out.close = b.close;
  out.open = b.open.value_or(b.close);
  out.high = b.high.value_or(b.close);
  out.low = b.low.value_or(b.close);
  out.volume = b.volume.value_or(0.0);
  out.features.reserve(b.features.size());
  for (const auto& [k, v] : b.features) out.features.emplace(k, v);
  return out;
}

namespace {

HttpResponse refuse_signal(const SignalFailure& f) { return error_envelope(f.status, f.message); }

// The rules to evaluate, and what a saved pattern adds to the answer.
struct SignalRules {
  RulesSignalStrategy rules;
  // Set only for a saved pattern; signal_handler_cli moves it into the answer under `pattern`.
  std::optional<nlohmann::json> pattern_block;
};

// A saved pattern supplies its rules and the bar they are evaluated on, in place of the caller's bars.
std::expected<SignalRules, SignalFailure> rules_of_pattern(SignalRequestCli& req, AppStateCli& state,
                                                           const SignalHooks& hooks) {
  if (req.report_id || req.strategy_json)
    return std::unexpected(
        SignalFailure{400, "Provide pattern_id, report_id, or strategy_json — exactly one strategy source."});
  if (!hooks.pattern) return std::unexpected(SignalFailure{400, std::string(kPatternSignalUnavailable)});
  // The hook sees the request before its bar is replaced, so it can still read what the caller
  // sent.
  auto prepared = hooks.pattern(req, state);
  if (!prepared) return std::unexpected(prepared.error());
  // Setting one bar and clearing `bars` makes signal_bars accept the request and the handler take
  // the live path, even if the caller sent a replay or no bar at all.
  req.bar = std::move(prepared->bar);
  req.bars.reset();
  return SignalRules{std::move(prepared->rules), std::move(prepared->pattern)};
}

// The lock covers both the search and the copying of the report. Planning and evaluation run after
// it is released, so a slow strategy does not hold up users of the list.
std::expected<ResolvedSignalStrategy, std::string> resolve_under_lock(const SignalRequestCli& req, AppStateCli& state) {
  std::lock_guard lock(state.reports.mu);
  return resolve_signal_strategy(req, state.reports.value);
}

// The document judged by run-backtest's planner, as every run path judges it (its text for every refusal), then
// compiled; `warnings` collects the planner's advice and the source's warning. The bar brings its own features, so
// there are no dataset columns to check names against.
std::expected<CompiledStrategy, SignalFailure> compile_rules(const RulesSignalStrategy& rules,
                                                             std::vector<std::string>& warnings,
                                                             const DocumentSource* source) {
  auto planned = plan_rules_run({}, FeatureRowsView(), EngineConfig{}, rules.document, source);
  if (!planned) return std::unexpected(SignalFailure{400, std::move(planned.error().message)});
  // A live evaluation steps graph rules only: a simple document, sound as it may be elsewhere, is this route's own
  // refusal.
  if (!planned->graph)
    return std::unexpected(SignalFailure{400, "Strategy has no entry_rules — nothing to evaluate."});
  // Compiled from the planner's text rather than from `rules.document`, so what is evaluated is
  // what was judged.
  auto compiled = CompiledStrategy::from_json_string(planned->text);
  if (!compiled)
    return std::unexpected(SignalFailure{400, fmt::format("strategy parse error: {}", compiled.error())});
  // This assignment replaces the whole list, so it must come before the source's warning is added,
  // and the caller must add its own warnings only after this call.
  warnings = planned->document_warnings();
  if (rules.warning) warnings.push_back(*rules.warning);
  return std::move(*compiled);
}

// Where an inline document was written: the text of a `strategy_json` given as a string, else the body under
// `strategy_json`. A saved strategy was sent by nobody in this request.
std::optional<DocumentSource> inline_document_source(const HttpRequest& http, const SignalRequestCli& req,
                                                     const RulesSignalStrategy& rules) {
  if (rules.source != "inline" || !req.strategy_json) return std::nullopt;
  if (req.strategy_json->is_string()) return document_text_source(req.strategy_json->get_ref<const std::string&>());
  return sent_document(http, {json_key_step("strategy_json")});
}

// Portfolio metrics a single live evaluation cannot know (the caller may give the balance and the capital).
std::optional<std::string> unknowable_metrics_warning(const CompiledStrategy& strategy, const SignalRequestCli& req) {
  const auto referenced = strategy.referenced_features();
  std::vector<std::string> unknown;
  for (std::string_view m : kPortfolioMetrics) {
    // A value given in the request silences only its own name. A strategy reading current_balance
    // and win_rate, sent with a current_balance, is still warned about win_rate.
    if (m == "current_balance" && req.current_balance) continue;
    if (m == "initial_capital" && req.initial_capital) continue;
    if (referenced.contains(std::string(m))) unknown.emplace_back(m);
  }
  // The table above is not alphabetical; sorting gives the message a plain, fixed order.
  std::sort(unknown.begin(), unknown.end());
  if (unknown.empty()) return std::nullopt;
  return fmt::format(
      "Strategy references portfolio metric(s) the live evaluation cannot know: {}. They evaluate as neutral "
      "defaults (pass initial_capital/current_balance for balance context), so behavior may differ from the "
      "full backtest.",
      fmt::join(unknown, ", "));
}

// One live bar or a replay of bars, exactly one of them.
std::expected<std::span<const SignalBarCli>, SignalFailure> signal_bars(const SignalRequestCli& req) {
  if (req.bar && req.bars)
    return std::unexpected(
        SignalFailure{400, "Provide either `bar` (single live evaluation) or `bars` (replay), not both."});
  if (!req.bar && !req.bars)
    return std::unexpected(SignalFailure{400, "Provide `bar` (single live evaluation) or `bars` (replay self-test)."});
  if (req.bars) {
    if (req.bars->empty()) return std::unexpected(SignalFailure{400, "`bars` is empty."});
    if (req.position)
      return std::unexpected(SignalFailure{400, "Replay mode starts flat — `position` is not accepted with `bars`."});
  }
  // A single bar is viewed as a list of one, so missing_features needs no second case. The span
  // points into `req`, which must outlive it and keep its bars in place.
  return req.bar ? std::span<const SignalBarCli>(&*req.bar, 1) : std::span<const SignalBarCli>(*req.bars);
}

// Every bar must carry the features the strategy reads: the caller computes them, never this route.
std::optional<SignalFailure> missing_features(const CompiledStrategy& strategy, std::span<const SignalBarCli> list) {
  // Stops at the first bar that lacks something and names all that this bar lacks; gaps in later
  // bars show only once it is mended. The index in the message counts from 0.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < list.size(); ++i) {
    names.clear();
    for (const auto& [k, _] : list[i].features) names.push_back(k);
    const auto missing = strategy.unknown_features(names);
    if (!missing.empty())
      return SignalFailure{422, fmt::format("Missing feature(s) required by the strategy at bar index {}: {}. Send "
                                            "them in features — the agent owns feature computation.",
                                            i, fmt::join(missing, ", "))};
  }
  return std::nullopt;
}

// Bars without a timestamp all receive the same `now`, so a replay that needs distinct times must
// send them.
nlohmann::json replay_answer(const CompiledStrategy& strategy, std::span<const SignalBarCli> list, double capital,
                             std::int64_t now) {
  std::vector<BarWithFeatures> bars;
  bars.reserve(list.size());
  for (const auto& b : list) bars.push_back(to_bar_with_features(b, now));
  return replay_bars(strategy, bars, capital);
}

// Without a balance the portfolio is as with_capital makes it. With one, the peak is the larger of
// balance and capital: capital 10000 and balance 9000 give a peak of 10000, so the account counts
// as 10% down, while balance 12000 gives a peak of 12000 and no drawdown.
PortfolioState live_portfolio(const SignalRequestCli& req, double capital) {
  PortfolioState pf = PortfolioState::with_capital(capital);
  if (req.current_balance) {
    pf.current_balance = *req.current_balance;
    pf.peak_balance = std::fmax(*req.current_balance, capital);
  }
  return pf;
}

// The exits the caller's open position meets on this bar (its peak first moved by the bar); none when flat.
std::expected<ExitList, SignalFailure> position_exits(const SignalRequestCli& req, const BarWithFeatures& bar,
                                                      const CompiledStrategy& strategy, const PortfolioState& pf) {
  if (!req.position) return ExitList{};
  const SignalPositionCli& p = *req.position;
  // The direction selects which way the peak moves below, so a value such as 0 has no meaning here
  // and is refused.
  if (p.direction != 1 && p.direction != -1)
    return std::unexpected(SignalFailure{400, "position.direction must be 1 (long) or -1 (short)."});
  PositionSnapshot pos;
  pos.entry_price = p.entry_price;
  // Without a recorded peak the entry price is the starting point, and the bar can only improve on
  // it.
  pos.peak_price = p.peak_price.value_or(p.entry_price);
  pos.entry_time = p.entry_time.value_or(0);
  pos.quantity = p.quantity.value_or(1.0);
  pos.bars_held = p.bars_held.value_or(1);
  pos.direction = p.direction;
  pos.is_open = true;
  // For a long the peak is the highest price, for a short the lowest. With an entry at 100 and no
  // peak sent, a bar with high 105 and low 97 moves a long's peak to 105 and a short's to 97. A
  // short's peak of 0 counts as not set, since no positive low could ever fall below it.
  if (pos.direction > 0) {
    if (bar.high > pos.peak_price) pos.peak_price = bar.high;
  } else if (pos.peak_price == 0.0 || bar.low < pos.peak_price) {
    pos.peak_price = bar.low;
  }
  return strategy.check_exit_signals(bar, pos, pf);
}

// An entry at this bar's close, with the strategy's take-profit and stop-loss prices on its side.
nlohmann::json entry_detail(const EntrySignal& e, const BarWithFeatures& bar, const CompiledStrategy& strategy) {
  // The direction, 1 or -1, flips both offsets, and the percentages are fractions. At close 100
  // with take-profit 0.02 and stop-loss 0.01, a long gets 102 and 99, a short 98 and 101. A limit
  // the strategy does not set is given as null.
  const double c = bar.close;
  const double d = static_cast<double>(e.direction);
  const auto& cfg = strategy.config;
  nlohmann::json detail = nlohmann::json::object();
  detail["signal"] = e.signal;
  detail["direction"] = e.direction;
  detail["entry_price"] = c;
  detail["take_profit_price"] =
      cfg.take_profit_pct ? nlohmann::json(c * (1.0 + *cfg.take_profit_pct * d)) : nlohmann::json(nullptr);
  detail["stop_loss_price"] =
      cfg.stop_loss_pct ? nlohmann::json(c * (1.0 - *cfg.stop_loss_pct * d)) : nlohmann::json(nullptr);
  // A strategy that sets no size is answered with 1.0.
  detail["position_size"] = cfg.position_size.value_or(1.0);
  return detail;
}

// The action on one live bar: enter when flat and an entry fires, exit when held and an exit fires, else hold.
nlohmann::json live_answer(const SignalRequestCli& req, const BarWithFeatures& bar, const CompiledStrategy& strategy,
                           const std::vector<EntrySignal>& entries, const ExitList& exits) {
  nlohmann::json out = nlohmann::json::object();
  nlohmann::json detail = nullptr;
  std::string action = "hold";
  // When several entries fire, the first in the strategy's order decides the action. The others
  // still appear in `entry_signals`, as do entries that fire while a position is held, though
  // these leave the action alone.
  if (!req.position && !entries.empty()) {
    const EntrySignal& e = entries.front();
    action = e.direction > 0 ? "enter_long" : "enter_short";
    detail = entry_detail(e, bar, strategy);
  } else if (req.position && !exits.empty()) {
    // The first exit in the list gives both the reason and the price; `exit_signals` below shows
    // them all.
    action = "exit";
    detail = {{"reason", std::string(exit_reason_event_name(exits.front().second))}, {"price", exits.front().first}};
  }
  out["action"] = action;
  out["detail"] = std::move(detail);
  // Started as an explicit array so that no signals gives [] and not null; the exits below follow
  // the same rule.
  nlohmann::json entry_list = nlohmann::json::array();
  for (const auto& e : entries) entry_list.push_back({{"signal", e.signal}, {"direction", e.direction}});
  out["entry_signals"] = std::move(entry_list);
  nlohmann::json exit_list = nlohmann::json::array();
  for (const auto& [price, reason] : exits)
    exit_list.push_back({{"price", price}, {"reason", std::string(exit_reason_event_name(reason))}});
  out["exit_signals"] = std::move(exit_list);
  out["risk"] = strategy_risk_json(strategy);
  out["timestamp"] = bar.timestamp;
  return out;
}

}  // namespace

// The order of the steps decides which fault is reported first: the source, then the document,
// then the bars, then their features. A pattern must be prepared before signal_bars looks at the
// request, because it replaces the bar. Nothing is evaluated until all of these have passed.
HttpResponse signal_handler_cli(HttpRequest& http, AppStateCli& state, const SignalHooks& hooks) {
  auto body = json_body<SignalRequestCli>(http);
  if (!body) return refuse(body.error());
  SignalRequestCli req = std::move(*body);

  SignalRules source;
  if (req.pattern_id) {
    auto prepared = rules_of_pattern(req, state, hooks);
    if (!prepared) return refuse_signal(prepared.error());
    source = std::move(*prepared);
  } else {
    auto resolved = resolve_under_lock(req, state);
    if (!resolved) return error_envelope(400, resolved.error());
    // An RL policy leaves here, before any check of bars or position, so its hook receives the
    // request with those unjudged. The report's pin warning goes with it inside the strategy.
    if (auto* rl = std::get_if<RlSignalStrategy>(&*resolved)) {
      if (!hooks.rl) return error_envelope(400, kRlSignalUnavailable);
      return hooks.rl(req, *rl, state);
    }
    source.rules = std::move(std::get<RulesSignalStrategy>(*resolved));
  }
  // Refers into `source`, which must stay in place to the end; moving out the pattern block later
  // leaves the rules untouched.
  const RulesSignalStrategy& rules = source.rules;

  std::vector<std::string> warnings;
  // Kept in a named local because compile_rules takes only a pointer to it. It is empty for a
  // report or a pattern, whose document has no place in the request body.
  const std::optional<DocumentSource> sent = inline_document_source(http, req, rules);
  auto compiled = compile_rules(rules, warnings, sent ? &*sent : nullptr);
  if (!compiled) return refuse_signal(compiled.error());
  const CompiledStrategy& strategy = *compiled;
  // Added after compile_rules, which would otherwise overwrite it.
  if (auto w = unknowable_metrics_warning(strategy, req)) warnings.push_back(std::move(*w));
  auto list = signal_bars(req);
  if (!list) return refuse_signal(list.error());
  if (auto missing = missing_features(strategy, *list)) return refuse_signal(*missing);

  // The capital used when the request names none; the replay and the live portfolio share it.
  const double capital = req.initial_capital.value_or(10000.0);
  // The clock is read once per request, so one answer never mixes two times.
  const std::int64_t now = unix_seconds_now();
  const nlohmann::json name = rules.name ? nlohmann::json(*rules.name) : nlohmann::json(nullptr);
  nlohmann::json out;
  // signal_bars has already ensured that exactly one of the two forms is present, which is why the
  // other branch may read `*req.bar` without a test.
  if (req.bars) {
    out = replay_answer(strategy, *list, capital, now);
  } else {
    const BarWithFeatures bar = to_bar_with_features(*req.bar, now);
    const PortfolioState pf = live_portfolio(req, capital);
    // Exits come first because a bad position is refused there, before entries are evaluated. Both
    // checks see the same bar and the same portfolio.
    auto exits = position_exits(req, bar, strategy, pf);
    if (!exits) return refuse_signal(exits.error());
    const std::vector<EntrySignal> entries = strategy.check_entry_signals(bar, pf);
    out = live_answer(req, bar, strategy, entries, *exits);
    if (source.pattern_block) out["pattern"] = std::move(*source.pattern_block);
  }
  // Written after both branches, so a replay and a live answer name their strategy in the same
  // way.
  out["strategy_source"] = rules.source;
  out["strategy_name"] = name;
  // The key is present only when there is something to warn about.
  if (!warnings.empty()) out["warnings"] = warnings;
  return answer(out);
}

}  // namespace zeph
