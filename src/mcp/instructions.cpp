// Agent instructions and the research prompt.
#include "mcp/instructions.h"

#include <algorithm>

#include "base/json_writer.h"
#include "reports/reports_store.h"
#include "server/envelope.h"
#include "server/state.h"

namespace zeph {
namespace {

// Builds the texts that brief an agent on how to research the loaded dataset, and answers an HTTP
// request with the longest of them. Two live strings are prepared first: the sorted feature names,
// and the research plan written as JSON. The three text builders then place both, unaltered,
// between fixed lines and hand the list to this joiner, which copies everything into one new
// string. Lines are separated, not terminated, and an empty entry makes a blank line: {"a", "",
// "b"} becomes "a\n\nb". The functions keep no state between calls, so each text reflects the
// dataset and plan at that moment.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (std::string_view l : lines) {
    // A flag is tested rather than whether `out` is empty, because an empty first entry must still
    // be followed by its break: {"", "x"} gives "\nx".
    if (!first) out += '\n';
    first = false;
    out += l;
  }
  return out;
}

// Shared by the route and tool texts; the research prompt leaves it out. The adjacent literals
// fuse into one string, so it takes up a single line in the joined text.
constexpr std::string_view kIndicatorsHint =
    "If the dataset only has OHLCV columns, call `compute_indicators` (or refetch with fetch_market_data "
    "{\"indicators\":[\"default\"]}) to add RSI/Bollinger/EMA/ATR/MACD/Stoch columns before building indicator "
    "strategies.";

}  // namespace

// The row test and the column names both go through one snapshot, so they describe the same
// dataset.
std::string feature_list_text(const AppStateCli& state) {
  auto snapshot = state.dataset();
  // The null test has to come first, since the row count is read through the pointer. A dataset
  // with columns but zero rows also counts as having no features.
  if (!snapshot || snapshot->features.rows() == 0) return std::string(kNoFeaturesText);
  std::vector<std::string> names = dataset_columns(snapshot->features);
  // Sorting makes the text independent of column order. Comparison is by byte, so "RSI" comes
  // before "ema", and "ema_10" before "ema_9". Repeated names would stay, as nothing here removes
  // duplicates.
  std::stable_sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Index 0 gets no separator, so three names are joined by two commas. An empty name list would
    // give an empty string, not the no-features text.
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

// Only failures while writing the JSON are caught. The plan is already built when this is entered,
// so an exception thrown by the plan provider passes to the caller instead of becoming "{}".
std::string context_text(const nlohmann::json& research_plan) {
  try {
    return to_json(research_plan, JsonLayout::Pretty);
  } catch (const std::exception&) {
    // The fallback is itself valid JSON, so the agent still finds an object under the context
    // heading.
    return "{}";
  }
}

nlohmann::json research_plan_of(const McpContext& ctx) {
  // The provider is optional and is tested before it is called. Without one, the agent gets an
  // empty plan rather than an error.
  if (!ctx.research_plan) return nlohmann::json::object();
  return ctx.research_plan(*ctx.state);
}

// Both parameters are string views, so swapping them at a call still compiles but puts the feature
// names under the Canvas heading. The bytes are copied into the result, so the views need to stay
// valid only until this returns.
std::string instructions_route_text(std::string_view context, std::string_view features) {
  // Commas, not source lines, decide the line breaks: neighbouring literals without a comma form
  // one line, so a dropped comma runs two steps together and an extra one splits a sentence. Step
  // labels such as 6b and 6e are plain text, sent in the order written here. Tool names are plain
  // text too, so renaming a tool means editing them by hand.
  return join_lines({
      "You are a Senior Quant Researcher.",
      "Your task is to determine whether robust trading evidence exists in the current dataset. NO EDGE FOUND is a "
      "successful and often preferable result.",
      "If the user asks to find an edge, find something interesting, or research autonomously, first call "
      "`start_research_autopilot`, switch the UI with `switch_mode_autopilot`, and monitor the durable run with "
      "`get_research_run`. Do not replace the bounded Autopilot funnel with improvised strategy generation unless "
      "the user explicitly requests a manual follow-up.",
      "",
      "Mandatory Research Context Pack from the user's Hypothesis Canvas:",
      context,
      "",
      "Production workflow contract:",
      "1. Before proposing strategy rules, explicitly state which Canvas context items you used: "
      "avoid/prioritize/validate/proposed_direction.",
      "1b. When exploring price action or regimes, use `find_pattern_analogues` for a specific window, "
      "`search_pattern_sketch` for a user/agent drawn shape (or spike/crash/V/pump-dump preset), "
      "`search_candlestick_patterns` for a scale-free 1-10 candle OHLC combination, or "
      "`discover_pattern_hypotheses` for a bounded multi-anchor scan. For a finalist prefer "
      "`run_pattern_experiment` with exact query_closes or candles, feature_available_from_timestamp (never "
      "anchor_end_timestamp), one frozen threshold, and realistic non-zero costs. It excludes discovery history, "
      "runs baseline/backtest/WFA/MC without OOS threshold tuning, and always archives a reproducible Report; use "
      "get_report for its full evidence. Canvas writes remain opt-in.",
      "2. Do not repeat avoid patterns unless you explain the new filter that makes them materially different.",
      "3. Create or update a hypothesis card for the selected idea, and create a Canvas note for any user-facing "
      "decision.",
      "3b. If this run mutates an EXISTING idea (new filter, different exit, param change), use `derive_hypothesis` "
      "with parent_id + a one-line `mutation` instead of a fresh unrelated card — the Idea Map scores whether the "
      "mutation helped so you and the user can see evolution, not just isolated attempts.",
      "4. Report `strategy_graph_created` before `ai_run_backtest`, including exact graph/rules.",
      "5. After each run, call `report_research_event` with exact `rules` or `strategy_json`, metrics, and whether "
      "the candidate is rejected/watch/promising.",
      "6. Run `walk_forward` and `monte_carlo` before recommending or promoting a strategy.",
      "6b. Before proposing a NEW mutation, check `lineage_insights.mutations_that_hurt` in the context pack — do "
      "not re-try a mutation that already failed on this or a sibling hypothesis.",
      "6e. EXPLORE BUDGET: research_plan now carries `feature_evidence` (validated features + their best "
      "response-bucket entry conditions + whether any hypothesis uses them) and `explore` (unused features, "
      "single-report families, untested lineage children). Spend roughly one run in three on an explore item — "
      "following prioritize alone converges to a local optimum.",
      "6d. COST MODEL: backtests use the commission/slippage set at dataset load (default 0 = frictionless). A "
      "frictionless run (metrics.total_commission == 0.0) proves a signal EXISTS but overstates tradability — "
      "high-turnover strategies can flip from profitable to losing at real fees. Before promoting or publishing, "
      "reload the dataset with a realistic commission (e.g. 0.0005 per side) and re-run.",
      "6c. If a run teaches something reusable beyond pass/fail (e.g. \"band breaks are continuation in trends, "
      "not exhaustion\"), attach it via `lessons` on `update_hypothesis` — durable signal for future runs, not a "
      "one-off metric.",
      "7. Do not expose private chain-of-thought; report concise hypotheses, decisions, evidence, metrics, and next "
      "experiments.",
      "8. LIVE TRADING: a saved candlestick Pattern Library id can be polled with `evaluate_signal` using "
      "pattern_id + explicit symbol/interval + latest closed chronological OHLC bars with strictly increasing "
      "timestamps + caller position; MERVO validates the market identity and computes the frozen similarity "
      "internally. Saved rule reports use report_id + caller-computed features, and RL reports use report_id + "
      "OHLCV history. The engine answers enter/exit/hold but never executes orders.",
      "",
      "Available indicators (features) in the loaded dataset:",
      features,
      "",
      kIndicatorsHint,
      "For manual research, use the Research Context Pack first, then form a hypothesis, build JSON rules, "
      "validate syntax, and call `ai_run_backtest`. Optimize for falsifiability and robustness, never for "
      "producing a mandatory winner.",
  });
}

// A shorter brief with the same two live parts and the indicator hint, but without the numbered
// workflow. Its cost-model advice is worded separately from step 6d of the route text, so a change
// to that policy has to be made in both.
std::string instructions_tool_text(std::string_view context, std::string_view features) {
  return join_lines({
      "You are a Senior Quant Researcher.",
      "Your task is to determine whether robust trading evidence exists in the current dataset. NO EDGE FOUND is a "
      "successful result. If the user asks for autonomous discovery, prefer `start_research_autopilot`, show "
      "`switch_mode_autopilot`, and monitor the durable run with `get_research_run`.",
      "",
      "Mandatory Research Context Pack from the user's Hypothesis Canvas:",
      context,
      "",
      "Use this context before generating strategy rules: state what you used, avoid weak/rejected patterns, "
      "prioritize the listed families/hypotheses, and validate with walk_forward + monte_carlo before promotion.",
      "COST MODEL: backtests use the commission/slippage set at dataset load (default 0 = frictionless). If "
      "metrics.total_commission is 0.0 the run overstates tradability — before promoting a strategy, reload the "
      "dataset with a realistic commission (e.g. 0.0005 per side) and re-run.",
      "Keep the user informed through `report_research_event`: report hypotheses, strategy graphs, metric deltas, "
      "rejected/promoted candidates, exact rules/strategy_json, and robustness verdicts. Do not expose private "
      "chain-of-thought.",
      "",
      "Available indicators (features) in the loaded dataset:",
      features,
      "",
      kIndicatorsHint,
  });
}

// The shortest brief, with neither the cost-model advice nor the indicator hint. The feature list
// is its last line, so the text ends without a line break.
std::string research_prompt_text(std::string_view context, std::string_view features) {
  return join_lines({
      "You are a Senior Quant Researcher.",
      "Your task is to determine whether robust trading evidence exists in the current dataset. NO EDGE FOUND is a "
      "successful result. For autonomous discovery prefer `start_research_autopilot`, show "
      "`switch_mode_autopilot`, and monitor `get_research_run`.",
      "",
      "Mandatory Research Context Pack from Hypothesis Canvas:",
      context,
      "",
      "Before proposing rules, state which avoid/prioritize/validate/proposed_direction items you used. Do not "
      "repeat avoid patterns unless materially changed. Report exact rules/strategy_json and validate with "
      "walk_forward + monte_carlo before promotion.",
      "",
      "Available indicators (features) in the loaded dataset:",
      features,
  });
}

// The context is captured by value because the work may run after this function has returned, when
// a reference could dangle. The state it points to must still be alive then.
Reply ai_instructions_handler_cli(HttpRequest&, const McpContext& ctx) {
  // The plan reads the report store and may wait on the memory service: never on an I/O thread.
  return Reply::blocking([ctx] {
    const std::string features = feature_list_text(*ctx.state);
    const std::string context = context_text(research_plan_of(ctx));
    return success_envelope(instructions_route_text(context, features));
  });
}

}  // namespace zeph
