// Indicator arithmetic and the indicator spec grammar. Each indicator is one pass over a contiguous column (two for
// Bollinger), with its output allocated once at full length and NaN where it is not defined.
#include "engine/indicators.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>

#include "base/number_text.h"
#include "base/unicode.h"

namespace zeph {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> nan_column(std::size_t n) { return std::vector<double>(n, kNaN); }

std::vector<std::string> split_parts(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find('_', start);
    if (pos == std::string::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// An optional single "+" then ASCII digits, fitting 64 bits, between 1 and the number of bars.
std::expected<std::size_t, std::string> parse_period(const std::string& part, std::string_view spec, std::size_t n) {
  auto fail = [&] { return std::unexpected(fmt::format("Invalid period '{}' in indicator spec '{}'", part, spec)); };
  std::string_view digits = part;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail();
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail();
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fail();
    v = v * 10 + d;
  }
  if (v < 1 || v > n) return fail();
  return static_cast<std::size_t>(v);
}

// Greatest (or least) non-NaN value of a sliding window, amortised O(1) per step. The ring holds at most
// `window` indices, so one allocation serves the whole pass.
class WindowExtreme {
 public:
  WindowExtreme(std::size_t window, bool want_max) : ring_(window + 1), want_max_(want_max) {}
  // Adds value i (NaN values never enter), then drops indices older than i - window + 1.
  void push(std::size_t i, double v, std::span<const double> src) {
    if (!std::isnan(v)) {
      while (count_ > 0) {
        const double back = src[ring_[(head_ + count_ - 1) % ring_.size()]];
        if (want_max_ ? back <= v : back >= v) {
          --count_;
        } else {
          break;
        }
      }
      ring_[(head_ + count_) % ring_.size()] = i;
      ++count_;
    }
    const std::size_t window = ring_.size() - 1;
    while (count_ > 0 && ring_[head_] + window <= i) {
      head_ = (head_ + 1) % ring_.size();
      --count_;
    }
  }
  // NaN when every value of the window is NaN.
  double value(std::span<const double> src) const { return count_ == 0 ? kNaN : src[ring_[head_]]; }

 private:
  std::vector<std::size_t> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool want_max_;
};

}  // namespace

std::vector<double> sma(std::span<const double> v, std::size_t p) {
  const std::size_t n = v.size();
  std::vector<double> out = nan_column(n);
  if (p == 0 || p > n) return out;
  const double pd = static_cast<double>(p);
  double s = 0.0;
  for (std::size_t i = 0; i < p; ++i) s += v[i];
  out[p - 1] = s / pd;
  // Carried, not recomputed: once a NaN enters the sum it stays.
  for (std::size_t i = p; i < n; ++i) {
    s += v[i] - v[i - p];
    out[i] = s / pd;
  }
  return out;
}

std::vector<double> ema(std::span<const double> v, std::size_t p) {
  const std::size_t n = v.size();
  std::vector<double> out = nan_column(n);
  if (p == 0 || p > n) return out;
  const double pd = static_cast<double>(p);
  double s = 0.0;
  for (std::size_t i = 0; i < p; ++i) s += v[i];
  double e = s / pd;
  out[p - 1] = e;
  const double alpha = 2.0 / (pd + 1.0);
  for (std::size_t i = p; i < n; ++i) {
    e = (1.0 - alpha) * e + alpha * v[i];
    out[i] = e;
  }
  return out;
}

std::vector<double> rsi(std::span<const double> v, std::size_t p) {
  std::vector<double> out(v.size());
  // A flat stretch (no losses) reads 100.
  wilder_rsi_into(v.size(), p, 0.0, [v](std::size_t i) { return v[i]; }, out);
  return out;
}

std::vector<double> roc(std::span<const double> v, std::size_t p) {
  const std::size_t n = v.size();
  std::vector<double> out = nan_column(n);
  if (p >= n) return out;
  for (std::size_t i = 0; i + p < n; ++i) {
    if (v[i] != 0.0) out[i + p] = (v[i + p] / v[i] - 1.0) * 100.0;
  }
  return out;
}

std::vector<double> atr(std::span<const Bar> bars, std::size_t p) {
  const std::size_t n = bars.size();
  std::vector<double> out = nan_column(n);
  if (p == 0 || p >= n) return out;
  // fmax skips a NaN operand, so one missing price does not hide the others.
  auto true_range = [&](std::size_t i) {
    const Bar& b = bars[i];
    const double pc = bars[i - 1].close;
    return std::fmax(std::fmax(b.high - b.low, std::fabs(b.high - pc)), std::fabs(b.low - pc));
  };
  const double pd = static_cast<double>(p);
  double s = 0.0;
  for (std::size_t i = 1; i <= p; ++i) s += true_range(i);
  double a = s / pd;
  out[p] = a;
  for (std::size_t i = p + 1; i < n; ++i) {
    a = ((pd - 1.0) * a + true_range(i)) / pd;
    out[i] = a;
  }
  return out;
}

void bollinger_into(std::span<const double> closes, std::size_t p, double k, std::vector<IndicatorColumn>& out) {
  const std::size_t n = closes.size();
  std::vector<double> middle = sma(closes, p);
  std::vector<double> upper = nan_column(n), lower = nan_column(n), width = nan_column(n);
  if (p != 0 && p <= n) {
    const double pd = static_cast<double>(p);
    for (std::size_t i = p - 1; i < n; ++i) {
      const double m = middle[i];
      double sq = 0.0;
      for (std::size_t j = i + 1 - p; j <= i; ++j) {
        const double d = closes[j] - m;
        sq += d * d;
      }
      const double sd = std::sqrt(sq / pd);  // population deviation
      upper[i] = m + k * sd;
      lower[i] = m - k * sd;
      width[i] = m == 0.0 ? kNaN : (upper[i] - lower[i]) / m;
    }
  }
  out.push_back({"BB_Middle", std::move(middle)});
  out.push_back({"BB_Upper", std::move(upper)});
  out.push_back({"BB_Lower", std::move(lower)});
  out.push_back({"BB_Width", std::move(width)});
}

std::expected<void, std::string> macd_into(std::span<const double> closes, std::size_t fast, std::size_t slow,
                                           std::size_t signal, std::vector<IndicatorColumn>& out) {
  if (!(fast < slow))
    return std::unexpected(fmt::format("MACD fast period ({}) must be < slow period ({})", fast, slow));
  const std::size_t n = closes.size();
  std::vector<double> line = ema(closes, fast);
  {
    const std::vector<double> slow_ema = ema(closes, slow);
    for (std::size_t i = 0; i < n; ++i) line[i] -= slow_ema[i];
  }
  std::size_t j = 0;
  while (j < n && std::isnan(line[j])) ++j;
  if (j == n) j = 0;
  std::vector<double> sig = nan_column(n);
  {
    const std::vector<double> tail = ema(std::span<const double>(line).subspan(j), signal);
    for (std::size_t i = 0; i < tail.size(); ++i) sig[j + i] = tail[i];
  }
  std::vector<double> hist(n);
  for (std::size_t i = 0; i < n; ++i) hist[i] = line[i] - sig[i];
  out.push_back({"MACD", std::move(line)});
  out.push_back({"MACD_Signal", std::move(sig)});
  out.push_back({"MACD_Hist", std::move(hist)});
  return {};
}

void stoch_into(std::span<const Bar> bars, std::size_t kp, std::size_t dp, std::vector<IndicatorColumn>& out) {
  const std::size_t n = bars.size();
  std::vector<double> k = nan_column(n);
  std::vector<double> d = nan_column(n);
  // Fewer bars than the %K window (the default 14 on a short series included): both columns stay NaN.
  if (kp != 0 && kp <= n) {
    std::vector<double> highs(n), lows(n);
    for (std::size_t i = 0; i < n; ++i) {
      highs[i] = bars[i].high;
      lows[i] = bars[i].low;
    }
    WindowExtreme hh(kp, true), ll(kp, false);
    for (std::size_t i = 0; i < n; ++i) {
      hh.push(i, highs[i], highs);
      ll.push(i, lows[i], lows);
      if (i + 1 < kp) continue;
      const double h = hh.value(highs), l = ll.value(lows);
      // A window without range (or without any price) reads 50.
      k[i] = h > l ? (bars[i].close - l) / (h - l) * 100.0 : 50.0;
    }
    const std::vector<double> tail = sma(std::span<const double>(k).subspan(kp - 1), dp);
    for (std::size_t i = 0; i < tail.size(); ++i) d[kp - 1 + i] = tail[i];
  }
  out.push_back({"Stoch_K", std::move(k)});
  out.push_back({"Stoch_D", std::move(d)});
}

std::span<const double> IndicatorInputs::closes() {
  if (closes_.empty()) {
    closes_.resize(bars_.size());
    for (std::size_t i = 0; i < bars_.size(); ++i) closes_[i] = bars_[i].close;
  }
  return closes_;
}

std::span<const double> IndicatorInputs::volumes() {
  if (volumes_.empty()) {
    volumes_.resize(bars_.size());
    for (std::size_t i = 0; i < bars_.size(); ++i) volumes_[i] = bars_[i].volume;
  }
  return volumes_;
}

namespace {

using Status = std::expected<void, std::string>;

std::string one_column_name(std::string_view column, const IndicatorArgs& a) {
  return fmt::format("{}_{}", column, a.period[0]);
}

template <std::vector<double> (*F)(std::span<const double>, std::size_t)>
Status of_closes(IndicatorInputs& in, const IndicatorArgs& a, std::string_view column,
                 std::vector<IndicatorColumn>& out) {
  out.push_back({one_column_name(column, a), F(in.closes(), a.period[0])});
  return {};
}

template <std::vector<double> (*F)(std::span<const double>, std::size_t)>
Status of_volumes(IndicatorInputs& in, const IndicatorArgs& a, std::string_view column,
                  std::vector<IndicatorColumn>& out) {
  out.push_back({one_column_name(column, a), F(in.volumes(), a.period[0])});
  return {};
}

Status atr_column(IndicatorInputs& in, const IndicatorArgs& a, std::string_view column,
                  std::vector<IndicatorColumn>& out) {
  out.push_back({one_column_name(column, a), atr(in.bars(), a.period[0])});
  return {};
}

Status bollinger_columns(IndicatorInputs& in, const IndicatorArgs& a, std::string_view,
                         std::vector<IndicatorColumn>& out) {
  bollinger_into(in.closes(), a.period[0], a.multiplier, out);
  return {};
}

Status macd_columns(IndicatorInputs& in, const IndicatorArgs& a, std::string_view, std::vector<IndicatorColumn>& out) {
  return macd_into(in.closes(), a.period[0], a.period[1], a.period[2], out);
}

Status stoch_columns(IndicatorInputs& in, const IndicatorArgs& a, std::string_view, std::vector<IndicatorColumn>& out) {
  stoch_into(in.bars(), a.period[0], a.period[1], out);
  return {};
}

constexpr IndicatorParam kWindow{"n"};
using enum IndicatorParamKind;
using enum IndicatorParamsGiven;

constexpr auto kIndicatorKinds = std::to_array<IndicatorKind>({
    {"RSI", "RSI", {kWindow}, 1, All, {}, &of_closes<rsi>, ""},
    {"SMA", "SMA", {kWindow}, 1, All, {}, &of_closes<sma>, ""},
    {"EMA", "EMA", {kWindow}, 1, All, {}, &of_closes<ema>, ""},
    {"ATR", "ATR", {kWindow}, 1, All, {}, &atr_column, ""},
    {"ROC", "ROC", {kWindow}, 1, All, {}, &of_closes<roc>, ""},
    {"VOLUME_SMA", "Volume_SMA", {kWindow}, 1, All, {}, &of_volumes<sma>, ""},
    {"BB",
     "",
     {{{"n"}, {"k", Multiplier}}},
     2,
     Leading,
     {{20}, 2.0},
     &bollinger_columns,
     "adds BB_Upper/BB_Lower/BB_Middle/BB_Width"},
    {"MACD",
     "",
     {{{"fast"}, {"slow"}, {"signal"}}},
     3,
     AllOrNone,
     {{12, 26, 9}},
     &macd_columns,
     "adds MACD/MACD_Signal/MACD_Hist"},
    {"STOCH", "", {{{"k"}, {"d"}}}, 2, AllOrNone, {{14, 3}}, &stoch_columns, "adds Stoch_K/Stoch_D"},
});

std::string unknown_spec(std::string_view spec) {
  return fmt::format("Unknown indicator spec '{}'. Supported: {}", spec, indicator_forms(false));
}

bool gives_allowed(const IndicatorKind& kind, std::size_t given) {
  switch (kind.given) {
    case All:
      return given == kind.param_count;
    case AllOrNone:
      return given == 0 || given == kind.param_count;
    case Leading:
      return given <= kind.param_count;
  }
  return false;
}

// The row whose name leads the parts and which takes as many parameters as follow it, and where they begin.
const IndicatorKind* kind_of(const std::vector<std::string>& parts, std::size_t& first_param) {
  for (const IndicatorKind& kind : kIndicatorKinds) {
    std::size_t i = 0;
    std::string_view name = kind.name;
    for (;;) {
      const std::size_t cut = name.find('_');
      if (i == parts.size() || parts[i] != name.substr(0, cut)) break;
      ++i;
      if (cut == std::string_view::npos) {
        if (!gives_allowed(kind, parts.size() - i)) break;
        first_param = i;
        return &kind;
      }
      name.remove_prefix(cut + 1);
    }
  }
  return nullptr;
}

}  // namespace

std::span<const IndicatorKind> indicator_kinds() { return kIndicatorKinds; }

std::string indicator_forms(bool described) {
  std::string out;
  for (const IndicatorKind& kind : kIndicatorKinds) {
    if (!out.empty()) out += ", ";
    out += kind.name;
    std::span<const IndicatorParam> params(kind.params.data(), kind.param_count);
    switch (kind.given) {
      case All:
        for (const auto& p : params) (out += '_') += p.name;
        break;
      case AllOrNone:
        out += '[';
        for (const auto& p : params) (out += '_') += p.name;
        out += ']';
        break;
      case Leading:
        for (const auto& p : params) (out += "[_") += p.name;
        out.append(params.size(), ']');
        break;
    }
    if (described && !kind.description.empty()) fmt::format_to(std::back_inserter(out), " ({})", kind.description);
  }
  return out;
}

std::expected<std::vector<IndicatorColumn>, std::string> compute_indicators(std::span<const Bar> bars,
                                                                            std::span<const std::string> specs) {
  if (bars.empty()) return std::unexpected(std::string("No bars loaded"));
  const std::size_t n = bars.size();
  std::vector<IndicatorColumn> out;
  IndicatorInputs inputs(bars);
  for (const std::string& spec : specs) {
    const std::vector<std::string> parts = split_parts(to_upper_unicode(trim_unicode_whitespace(spec)));
    std::size_t first = 0;
    const IndicatorKind* kind = kind_of(parts, first);
    if (!kind) return std::unexpected(unknown_spec(spec));
    IndicatorArgs args = kind->fallback;
    for (std::size_t i = 0; first + i < parts.size(); ++i) {
      const std::string& part = parts[first + i];
      if (kind->params[i].kind == Multiplier) {
        auto v = parse_float_strict(part);
        if (!v) return std::unexpected(fmt::format("Invalid multiplier '{}' in spec '{}'", part, spec));
        args.multiplier = *v;
      } else {
        auto p = parse_period(part, spec, n);
        if (!p) return std::unexpected(p.error());
        args.period[i] = *p;
      }
    }
    if (auto done = kind->compute(inputs, args, kind->column, out); !done) return std::unexpected(done.error());
  }
  return out;
}

}  // namespace zeph
