// Requests to the community service. The base comes from ZEPH_WEB_URL at every call; without it nothing is sent,
// since there is no public site to fall back on.
#include "mcp/community.h"

#include <cmath>
#include <cstdlib>

#include "base/json_reader.h"
#include "base/numeric.h"
#include "mcp/arguments.h"
#include "mcp/dispatcher.h"
#include "mcp/outgoing.h"
#include "mcp/tool_result.h"

namespace zeph {
namespace {

using mcp::compact;
using mcp::member;

// Turns a community tool call into one HTTP request and the service's answer into the tool's
// reply. community_request checks the arguments, reads the base address and then picks method, URL
// and body by tool name; its error side is a finished reply, not a bare message. community_reply
// later wraps the outcome, trimming search results first. The post template needs no request and
// is built here once.
constexpr std::string_view kCommunityTools[] = {
    "search_posts", "read_post",  "get_research_manifest_template", "validate_research_manifest", "publish_post",
    "update_post",  "delete_post"};

// A value of another type, null included, counts as absent and gives the fallback.
std::string string_or(const nlohmann::json& args, const char* key, std::string_view fallback) {
  const nlohmann::json* m = member(args, key);
  return m && m->is_string() ? m->get<std::string>() : std::string(fallback);
}

// Query of search_posts: sort, limit, then search and tag when given; a limit that is no whole number of at least 0
// is refused rather than read as the default.
std::expected<std::string, std::string> search_query(const nlohmann::json& args) {
  // With no arguments the result is "sort=trending&limit=12".
  std::string q = "sort=" + percent_encode(string_or(args, "sort", "trending"));
  std::uint64_t limit = 12;
  if (const nlohmann::json* l = member(args, "limit"); l && !l->is_null()) {
    // The -1 stands for any value that is not a number, which then fails every branch below.
    const double d = l->is_number() ? l->get<double>() : -1.0;
    // Integers are compared as integers and only floats go through double. 200 is capped to 50 and
    // 7.0 becomes 7, while 7.5, -1 and the string "12" are refused.
    if (l->is_number_unsigned())
      limit = std::min<std::uint64_t>(l->get<std::uint64_t>(), 50);
    else if (l->is_number_integer() && l->get<std::int64_t>() >= 0)
      limit = std::min<std::uint64_t>(static_cast<std::uint64_t>(l->get<std::int64_t>()), 50);
    else if (l->is_number_float() && d >= 0 && d == std::trunc(d))
      limit = std::min<std::uint64_t>(saturating_cast<std::uint64_t>(d), 50);
    else
      return std::unexpected(std::string("search_posts: `limit` must be a whole number of at least 0."));
  }
  q += "&limit=" + std::to_string(limit);
  if (const nlohmann::json* s = member(args, "query"); s && s->is_string())
    q += "&search=" + percent_encode(s->get_ref<const std::string&>());
  if (const nlohmann::json* t = member(args, "tag"); t && t->is_string())
    q += "&tag=" + percent_encode(t->get_ref<const std::string&>());
  return q;
}

}  // namespace

bool is_community_tool(std::string_view name) {
  for (std::string_view n : kCommunityTools)
    if (n == name) return true;
  return false;
}

// Shortens a search answer so that the agent gets the list without each article's full text and
// results.
std::string compact_articles(std::string_view text) {
  auto parsed = parse_generic(text);
  if (!parsed) return std::string(text);
  nlohmann::json& v = *parsed;
  if (v.is_object()) {
    auto it = v.find("articles");
    if (it != v.end() && it->is_array())
      for (auto& a : *it)
        if (a.is_object()) {
          // Erasing by key does nothing when the key is absent, so articles lacking either field
          // pass unchanged.
          a.erase("content");
          a.erase("backtestResults");
        }
  }
  // Valid JSON without an articles array, such as an error object, still comes out rewritten
  // compactly.
  return compact(v);
}

// Every argument check comes before the address is read, so a faulty call hears about its
// arguments even when the service is not configured.
std::expected<McpHttpCall, std::string> community_request(std::string_view name, const RpcId& id,
                                                          const nlohmann::json& args) {
  const bool slug_tool = name == "read_post" || name == "update_post" || name == "delete_post";
  std::string slug;
  if (slug_tool) {
    slug = string_or(args, "slug", "");
    // string_or gives an empty slug for a missing or non-string one, so this one test covers all
    // three cases. Without it the URL would end at "/api/articles/" and name no post.
    if (slug.empty())
      return std::unexpected(tool_error(id, name == "read_post" ? std::string("read_post requires a `slug`.")
                                                                : std::string(name) + " requires `slug`."));
    if (has_control_character(slug)) return std::unexpected(tool_error(id, control_character_message(name, "slug")));
  }
  if (auto missing = missing_argument_error(name, args)) return std::unexpected(tool_error(id, *missing));
  std::string search;
  if (name == "search_posts") {
    auto query = search_query(args);
    if (!query) return std::unexpected(tool_error(id, query.error()));
    search = std::move(*query);
  }
  // Looks at the raw arguments, because in `search` such characters are already percent-encoded.
  // Non-string values are skipped here, as search_query does not send them either.
  if (name == "search_posts")
    for (const char* key : {"query", "tag", "sort"})
      if (const nlohmann::json* m = member(args, key);
          m && m->is_string() && has_control_character(m->get_ref<const std::string&>()))
        return std::unexpected(tool_error(id, control_character_message(name, key)));

  const char* base_env = std::getenv("ZEPH_WEB_URL");
  if (!base_env) return std::unexpected(mcp_result(id, ToolOutcome::error(std::string(kCommunityNotConfigured))));
  // Copied at once, since a later change of the environment may invalidate the pointer that getenv
  // returned.
  const std::string base = base_env;

  McpHttpCall call;
  call.timeout = mcp_service_timeout();
  call.service = kCommunityService;
  call.timeout_setting = kServiceTimeoutSetting;
  if (name == "search_posts") {
    // `search` is already encoded piece by piece; encoding it again would turn its '&' and '='
    // into data.
    call.url = base + "/api/articles?" + search;
  } else if (name == "read_post") {
    call.url = base + "/api/articles/" + percent_encode(slug);
  } else if (name == "get_research_manifest_template") {
    call.url = base + "/api/research-manifest/template";
  } else if (name == "validate_research_manifest") {
    call.method = "POST";
    call.url = base + "/api/research-manifest/validate";
    call.body = compact(args);
  } else if (name == "publish_post") {
    nlohmann::json post = nlohmann::json::object();
    post["title"] = string_or(args, "title", "");
    post["content"] = string_or(args, "content", "");
    const nlohmann::json* publish = member(args, "publish");
    // Absent or null means publish; only an explicit false keeps the post from being published.
    post["publish"] = publish && publish->is_boolean() ? publish->get<bool>() : true;
    // Optional fields are copied as given, whatever their type, and a null is left out rather than
    // sent.
    for (const char* key : {"excerpt", "tags", "backtestResults", "researchManifest", "coverImage"})
      if (const nlohmann::json* m = member(args, key); m && !m->is_null()) post[key] = *m;
    call.method = "POST";
    call.url = base + "/api/articles";
    call.body = compact(post);
  } else {  // update_post, delete_post
    // Both tools address the same URL and differ only in method and body.
    call.url = base + "/api/articles/" + percent_encode(slug);
    if (name == "delete_post") {
      call.method = "DELETE";
      call.content_type = true;
    } else {
      // A null is a key not given: the service is asked to change only what the agent set.
      nlohmann::json body = nlohmann::json::object();
      // The slug is left out because it is already in the URL. For example, slug "a", title "T"
      // and a null excerpt give a PUT to /api/articles/a with {"title":"T"}.
      for (const auto& [key, value] : args.items())
        if (key != "slug" && !value.is_null()) body[key] = value;
      call.method = "PUT";
      call.body = compact(body);
    }
  }
  return call;
}

std::string community_reply(std::string_view name, const RpcId& id, ToolOutcome outcome) {
  // Only a Text outcome holds the service's answer; an error outcome keeps its wording. Text may
  // also come with a failing HTTP status, which mcp_result receives along with the rest of the
  // outcome.
  if (name == "search_posts" && outcome.kind == ToolOutcome::Kind::Text) outcome.text = compact_articles(outcome.text);
  return mcp_result(id, outcome);
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid; the language makes that first initialization thread-safe.
const std::string& post_template_text() {
  static const std::string text = [] {
    // Adjacent literals in parentheses join into one line of the template; a comma between them
    // would split it in two.
    const char* lines[] = {
        "# {Strategy name} — {one-line verdict}",
        "",
        ("**Verdict:** {robust | marginal | needs_more_data | overfit} · **Asset/TF:** {e.g. BTCUSDT 1h} · "
         "**Sample:** {N bars, date range}"),
        "",
        "## Hypothesis",
        "{What market behaviour you are exploiting and why it should have an edge.}",
        "",
        "## Strategy",
        "```json",
        R"({ "entry_rules": [ ... ], "exit_rules": [ ... ], "stop_loss_pct": null, "take_profit_pct": null })",
        "```",
        "",
        "## Backtest",
        "| Metric | Value |",
        "|---|---|",
        "| Total return | {..} |",
        "| Sharpe | {..} |",
        "| Max drawdown | {..} |",
        "| Trades / win rate | {..} |",
        "",
        "## Robustness (show the proof or state exactly what is missing)",
        "- **Walk-Forward:** WFE = {..} → {holds up / overfit}",
        "- **Monte-Carlo:** risk-of-ruin = {..}; return p5/p50/p95 = {..}",
        "- **Sensitivity:** most important parameter(s) = {..}",
        "",
        "## Research trail",
        "Tools called: {e.g. load_dataset → ai_run_backtest → walk_forward → monte_carlo → sensitivity → portfolio}",
        "What I tried, what failed, what I learned: {..}",
        "",
        "## Reproduce",
        "Dataset: {source/path}. Strategy JSON above. Re-run the same tools in the MERVO app.",
    };
    std::string content;
    // Each entry gets its own newline, the last included, so the literals must not end with one.
    for (const char* l : lines) {
      content += l;
      content += '\n';
    }
    nlohmann::json doc = nlohmann::json::object();
    doc["guidance"] =
        "Call this before publish_post. Put the filled markdown in `content` and structured evidence in "
        "`backtestResults`. Robust, negative, and needs-more-data research can all be valuable. Always state "
        "missing evidence explicitly, and never call a strategy validated without out-of-sample proof "
        "(walk_forward / monte_carlo).";
    doc["content_template"] = content;
    // nlohmann::json reads a braced list as an object only when every element is a pair starting
    // with a string. A third item in any pair here would turn the surrounding object into an
    // array.
    doc["backtest_results_schema"] = {
        {"asset", "string"},
        {"timeframe", "string"},
        {"bars", "number"},
        {"metrics",
         {{"total_return", "number"},
          {"sharpe", "number"},
          {"max_drawdown", "number"},
          {"trades", "number"},
          {"win_rate", "number"}}},
        {"robustness",
         {{"walk_forward_efficiency", "number"},
          {"monte_carlo_risk_of_ruin", "number"},
          {"sensitivity_top_param", "string"}}},
        {"strategy", {{"entry_rules", "array"}, {"exit_rules", "array"}}},
        {"tools_used", "array of MCP tool names you called"},
        {"verdict", "robust | marginal | needs_more_data | overfit"},
        {"robustness_complete", "boolean"},
        {"report_id", "string (optional)"},
    };
    // These are plain strings rather than pairs, so the list becomes an array.
    doc["recommended_tags"] = {"strategy", "robustness", "{asset}", "{timeframe}"};
    return compact(doc);
  }();
  return text;
}

}  // namespace zeph
