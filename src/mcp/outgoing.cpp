// The routines that shape what the agent endpoint's calls send and what they answer.
#include "mcp/outgoing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/number_text.h"
#include "base/numeric.h"
#include "base/unicode.h"
#include "data/klines.h"
#include "engine/request_bounds.h"
#include "notebook/mnema_bridge.h"

namespace zeph {
namespace {

constexpr std::uint64_t kMaxTimeoutSecs = 86400;

}  // namespace

std::chrono::seconds parse_forward_timeout(std::optional<std::string_view> value, std::uint64_t fallback) {
  std::uint64_t secs = fallback;
  if (value) {
    std::string_view v = *value;
    if (v.starts_with('+')) v.remove_prefix(1);
    bool ok = !v.empty();
    std::uint64_t n = 0;
    for (char ch : v) {
      if (ch < '0' || ch > '9') {
        ok = false;
        break;
      }
      const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
      if (n > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + d;
    }
    if (ok) secs = n;
  }
  // A day is far past any route's work; larger values would overflow the client's millisecond time-out.
  secs = std::clamp<std::uint64_t>(secs, 1, kMaxTimeoutSecs);
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::chrono::seconds mcp_forward_timeout() {
  const char* v = std::getenv("ZEPH_MCP_FORWARD_TIMEOUT_SECS");
  if (!v) return parse_forward_timeout(std::nullopt);
  return parse_forward_timeout(std::string_view(v));
}

std::chrono::seconds mcp_service_timeout() {
  const char* v = std::getenv(std::string(kServiceTimeoutSetting).c_str());
  return parse_forward_timeout(v ? std::optional<std::string_view>(v) : std::nullopt, 30);
}

std::string percent_encode(std::string_view text) { return mnema_query_encode(text); }

bool has_control_character(std::string_view text) {
  for (unsigned char ch : text)
    if (ch < 0x20 || ch == 0x7F) return true;
  return false;
}

std::string control_character_message(std::string_view tool, std::string_view argument) {
  return fmt::format("{}: `{}` must not contain control characters.", tool, argument);
}

std::expected<nlohmann::json, std::string> strategy_json_arg(const nlohmann::json& arguments) {
  if (!arguments.is_object() || !arguments.contains("strategy_json"))
    return std::unexpected(std::string(
        "missing `strategy_json` — the strategy rules as JSON. Call get_strategy_schema or generate_template for "
        "the format."));
  const nlohmann::json& s = arguments["strategy_json"];
  if (s.is_object()) return s;
  if (s.is_string()) {
    return read_document_text("strategy_json", s.get_ref<const std::string&>());
  }
  return std::unexpected(std::string("strategy_json must be a JSON object or a JSON-encoded string"));
}

std::string query_string_from_args(const nlohmann::json& arguments, const std::vector<std::string_view>& names) {
  std::string out;
  if (!arguments.is_object()) return out;
  for (std::string_view name : names) {
    auto it = arguments.find(std::string(name));
    if (it == arguments.end()) continue;
    std::string text;
    if (it->is_string()) {
      text = it->get_ref<const std::string&>();
    } else if (it->is_boolean()) {
      text = it->get<bool>() ? "true" : "false";
    } else if (it->is_number()) {
      JsonWriter w(text);
      w.value(*it);
    } else {
      continue;
    }
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += percent_encode(text);
  }
  return out;
}

std::string_view first_code_points(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    const std::size_t len = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, std::min(i, text.size()));
}

void strip_large_arrays(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [k, v] : value.items()) strip_large_arrays(v);
  } else if (value.is_array()) {
    if (value.size() > 50) {
      const auto len = static_cast<std::uint64_t>(value.size());
      value = nlohmann::json{{"_omitted_array_len", len}};
      return;
    }
    for (auto& v : value) strip_large_arrays(v);
  }
}

namespace {

double number_or_zero(const nlohmann::json* obj, const char* key) {
  if (!obj || !obj->is_object()) return 0.0;
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

// The top-level "metrics" summary of a backtest answer (nothing when the answer is not an object or lacks the
// metric blocks). Only numbers are read, so it is the same before and after large arrays are dropped.
void add_summary(nlohmann::json& v) {
  const nlohmann::json* d = &v;
  if (v.is_object() && v.contains("data")) d = &v["data"];
  const nlohmann::json* pm = nullptr;
  const nlohmann::json* ts = nullptr;
  const nlohmann::json* br = nullptr;
  if (d->is_object()) {
    if (auto it = d->find("performance_metrics"); it != d->end()) pm = &*it;
    if (auto it = d->find("trade_statistics"); it != d->end()) ts = &*it;
    if (auto it = d->find("backtest_result"); it != d->end()) br = &*it;
  }
  if (pm && ts) {
    const double total_return = number_or_zero(pm, "total_return");
    nlohmann::json summary = nlohmann::json::object();
    summary["return_pct"] = finite_or_null(total_return * 100.0);
    summary["total_return"] = finite_or_null(total_return);
    summary["sharpe"] = finite_or_null(number_or_zero(pm, "sharpe_ratio"));
    summary["max_drawdown"] = finite_or_null(number_or_zero(pm, "max_drawdown"));
    summary["trades"] = saturating_cast<std::int64_t>(number_or_zero(ts, "total_trades"));
    summary["win_rate"] = finite_or_null(number_or_zero(ts, "win_rate"));
    summary["final_capital"] = finite_or_null(number_or_zero(br, "final_capital"));
    summary["total_commission"] = finite_or_null(number_or_zero(br, "total_commission"));
    if (v.is_object()) v["metrics"] = std::move(summary);
  }
}

std::string write_compact(const nlohmann::json& v) {
  std::string out;
  JsonWriter w(out);
  w.value(v);
  return out;
}

// Keeps the first and last `keep / 2` entries of every array longer than `keep`, with the count of the rest between
// them; with nothing to keep the array becomes the count alone, the form used above 50 entries.
void shorten_arrays(nlohmann::json& value, std::size_t keep) {
  if (value.is_object()) {
    for (auto& [k, v] : value.items()) shorten_arrays(v, keep);
    return;
  }
  if (!value.is_array()) return;
  const std::size_t n = value.size();
  if (n > keep) {
    if (keep == 0) {
      value = nlohmann::json{{"_omitted_array_len", static_cast<std::uint64_t>(n)}};
      return;
    }
    const std::size_t head = keep / 2 + keep % 2;
    const std::size_t tail = keep / 2;
    auto& a = value.get_ref<nlohmann::json::array_t&>();
    nlohmann::json::array_t kept;
    kept.reserve(keep + 1);
    for (std::size_t i = 0; i < head; ++i) kept.push_back(std::move(a[i]));
    kept.push_back(nlohmann::json{{"_omitted_entries", static_cast<std::uint64_t>(n - keep)}});
    for (std::size_t i = n - tail; i < n; ++i) kept.push_back(std::move(a[i]));
    a = std::move(kept);
  }
  for (auto& v : value) shorten_arrays(v, keep);
}

// Members of `shorter` other than "metrics", largest first, give way to their written size in `whole` until the
// text fits.
bool drop_largest_members(nlohmann::json& shorter, const nlohmann::json& whole, std::size_t limit) {
  if (!shorter.is_object() || !whole.is_object()) return false;
  nlohmann::json& v = shorter;
  std::vector<std::pair<std::size_t, std::string>> sizes;
  for (auto& [k, m] : whole.items())
    if (k != "metrics") sizes.emplace_back(write_compact(m).size(), k);
  std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [size, key] : sizes) {
    v[key] = nlohmann::json{{"_omitted_bytes", static_cast<std::uint64_t>(size)}};
    if (write_compact(v).size() <= limit) return true;
  }
  return false;
}

}  // namespace

std::string write_within(const nlohmann::json& value, std::size_t limit) {
  std::string out = write_compact(value);
  if (out.size() <= limit) return out;
  // A cut text would end inside a token and lose the members sorted after the cut ("metrics" after "data"), so the
  // value shrinks instead: fewer array entries, then whole members, until it fits.
  for (std::size_t keep : {40u, 30u, 20u, 12u, 8u, 4u, 2u, 0u}) {
    nlohmann::json shorter = value;
    shorten_arrays(shorter, keep);
    out = write_compact(shorter);
    if (out.size() <= limit) return out;
    if (keep == 0 && drop_largest_members(shorter, value, limit)) return write_compact(shorter);
  }
  return write_compact(nlohmann::json{{"_omitted_bytes", static_cast<std::uint64_t>(write_compact(value).size())}});
}

namespace {

// Builds the generic value of a JSON text as the event parser walks it, leaving out what `strip_large_arrays`
// would drop: an array keeps its first 50 elements until a 51st arrives, then only counts. A backtest answer's
// trade list (ten thousand objects) is thus read but never built, which is where a whole-tree parse spent its time.
// Anything the strict reader might judge differently (a parse error, an overflowing number, deep nesting) makes
// the builder give up, and the caller takes the whole-tree road for the exact answer.
class StrippedBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool b) { return scalar(json(b)); }
  // Non-negative integers arrive as unsigned, so a signed 0 can only be "-0", which the reader keeps as -0.0.
  bool number_integer(std::int64_t n) { return n == 0 ? scalar(json(-0.0)) : scalar(json(n)); }
  bool number_unsigned(std::uint64_t n) { return scalar(json(n)); }
  bool number_float(double f, const std::string&) { return std::isfinite(f) && scalar(json(f)); }
  bool string(std::string& s) { return scalar(json(std::move(s))); }
  bool binary(json::binary_t&) { return false; }
  // A repeated key is refused by the reader: given up here too (inside the dropped tail of a shortened list
  // nothing is built, so nothing is compared there; the server's own answers never repeat a key).
  bool key(std::string& k) {
    Frame& f = stack_.back();
    if (f.skipping) return true;
    if (f.value.contains(k)) return false;
    f.key = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  json take() { return std::move(root_); }

 private:
  static constexpr std::size_t kKept = 50;
  // The reader's nesting limit: a deeper text goes the exact road, which refuses it.
  static constexpr int kDepth = kJsonMaxDepth;

  struct Frame {
    json value;
    std::string key;
    std::uint64_t count = 0;
    bool skipping = false;
    std::uint32_t inner = 0;  // containers open inside a skipped array
  };

  // Counts an element into an array frame; false once the array is past the limit and only counts.
  static bool admit(Frame& f) {
    if (++f.count <= kKept) return true;
    if (!f.skipping) {
      f.value = json::array();
      f.skipping = true;
    }
    return false;
  }

  void place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      f.value.get_ref<json::array_t&>().push_back(std::move(v));
    } else {
      f.value[f.key] = std::move(v);
    }
  }

  bool scalar(json v) {
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.skipping) {
        if (f.inner == 0) ++f.count;
        return true;
      }
      if (f.value.is_array() && !admit(f)) return true;
    }
    place(std::move(v));
    return true;
  }

  bool open(json::value_t type) {
    if (++depth_ > kDepth) return false;
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.skipping) {
        if (f.inner++ == 0) ++f.count;
        return true;
      }
      if (f.value.is_array() && !admit(f)) {
        f.inner = 1;
        return true;
      }
    }
    stack_.push_back(Frame{json(type), {}, 0, false, 0});
    return true;
  }

  bool close() {
    --depth_;
    Frame& f = stack_.back();
    if (f.skipping && f.inner > 0) {
      --f.inner;
      return true;
    }
    json done = f.skipping ? json{{"_omitted_array_len", f.count}} : std::move(f.value);
    stack_.pop_back();
    place(std::move(done));
    return true;
  }

  std::vector<Frame> stack_;
  json root_;
  int depth_ = 0;
};

}  // namespace

std::string compact_backtest_json_whole(std::string_view text) {
  auto parsed = parse_generic(text);
  if (!parsed) return std::string(first_code_points(text, 8000));
  add_summary(*parsed);
  strip_large_arrays(*parsed);
  return write_within(*parsed, kCompactLimit);
}

std::string compact_backtest_json(std::string_view text) {
  // The event parser skips a byte-order mark that the strict reader refuses.
  if (text.starts_with("\xEF\xBB\xBF")) return compact_backtest_json_whole(text);
  StrippedBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return compact_backtest_json_whole(text);
  nlohmann::json v = builder.take();
  add_summary(v);
  return write_within(v, kCompactLimit);
}

}  // namespace zeph
