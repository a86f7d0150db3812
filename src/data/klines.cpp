// Candle download: request checks, time texts, capped bodies, paging over the klines endpoint, the candle file.
#include "data/klines.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "base/files.h"
#include "base/json_list_reader.h"
#include "base/json_writer.h"
#include "base/number_text.h"
#include "base/numeric.h"
#include "base/time_text.h"
#include "base/unicode.h"

namespace zeph {
namespace {

constexpr std::array<std::string_view, 15> kIntervals = {"1m", "3m", "5m",  "15m", "30m", "1h", "2h", "4h",
                                                         "6h", "8h", "12h", "1d",  "3d",  "1w", "1M"};
constexpr std::size_t kPageRows = 1000;
constexpr auto kPageTimeout = std::chrono::seconds(30);
// More pages than the largest download needs (200 full pages) cannot come from an exchange that moves forward;
// the bound keeps a misbehaving peer from holding the request for ever.
constexpr std::size_t kMaxPages = 400;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "%Y-%m-%d": a year of digits with an optional sign, a month and a day of one or two digits, a real date.
std::optional<std::int64_t> parse_date_days(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  auto digits = [&](std::size_t max_len) -> std::optional<std::int64_t> {
    std::size_t n = 0;
    std::int64_t v = 0;
    while (i < s.size() && is_ascii_digit(s[i]) && n < max_len) {
      v = v * 10 + (s[i++] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    return v;
  };
  auto year = digits(9);
  if (!year || i >= s.size() || s[i++] != '-') return std::nullopt;
  auto month = digits(2);
  if (!month || i >= s.size() || s[i++] != '-') return std::nullopt;
  auto day = digits(2);
  if (!day || i != s.size()) return std::nullopt;
  const std::int64_t y = negative ? -*year : *year;
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  const std::int64_t days = days_from_civil(y, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // A day past the month's end rolls into the next month; the round trip catches it.
  const CivilDate back = civil_from_days(days);
  if (back.year != y || back.month != *month || back.day != *day) return std::nullopt;
  return days;
}

std::int64_t seconds_or_ms(std::int64_t v) { return v > 10'000'000'000 ? v : saturating_mul(v, 1000); }

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_ascii_digit(static_cast<char>(c)) || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::int64_t> json_i64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// The same of a value read by the project's parser.
std::optional<std::int64_t> json_i64(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Int) return v.i;
  if (v.kind == JsonValue::Kind::UInt && v.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.u);
  return std::nullopt;
}

// Open time of a row when it is an array starting with an integer that fits 64 bits.
std::optional<std::int64_t> row_open_ms(const JsonValue& row) {
  if (row.kind != JsonValue::Kind::Array || row.items.empty()) return std::nullopt;
  return json_i64(row.items[0]);
}

// A candle from a row [open ms, "open", "high", "low", "close", "volume", ...]; nothing for a row of another shape.
std::optional<Bar> parse_kline_row(const JsonValue& row) {
  if (row.kind != JsonValue::Kind::Array || row.items.size() < 6) return std::nullopt;
  const auto open_ms = json_i64(row.items[0]);
  if (!open_ms) return std::nullopt;
  double v[5];
  for (std::size_t k = 0; k < 5; ++k) {
    const JsonValue& cell = row.items[k + 1];
    if (cell.kind != JsonValue::Kind::String) return std::nullopt;
    auto parsed = parse_float_strict(cell.s);
    if (!parsed) return std::nullopt;
    v[k] = *parsed;
  }
  return Bar{*open_ms / 1000, v[0], v[1], v[2], v[3], v[4]};
}

// One page as read: its candles (a row of another shape is skipped), how many rows it held, and the open times of its
// first and last rows, where the next page starts.
struct KlinePage {
  std::vector<Bar> bars;
  std::size_t rows = 0;
  std::optional<std::int64_t> first_open_ms, last_open_ms;
};

// The "invalid utf-8 sequence at byte N" of a body, read in place.
std::optional<std::string> utf8_fault(std::string_view s) {
  if (const std::size_t valid = utf8_valid_prefix(s); valid != s.size())
    return fmt::format("invalid utf-8 sequence at byte {}", valid);
  return std::nullopt;
}

// A page's rows read one at a time straight into candles: the page takes its text and its candles, never a tree of
// the whole list (several times the text). The refusals are those of reading it whole: a syntax error anywhere
// first, then a top level that is no list, then the first number past the double range, by its path.
std::expected<KlinePage, std::string> read_kline_page(std::string_view text) {
  KlinePage page;
  std::optional<JsonError> out_of_range;
  auto listed = detail::parse_json_list(text, kJsonMaxDepth, [&](std::size_t k, const JsonValue& row) {
    if (out_of_range) return;
    detail::ReadContext c;
    if (!detail::numbers_in_range(row, c)) {
      c.push_index(k);
      out_of_range = c.take_error();
      return;
    }
    ++page.rows;
    const auto open_ms = row_open_ms(row);
    if (k == 0) page.first_open_ms = open_ms;
    page.last_open_ms = open_ms;
    if (auto bar = parse_kline_row(row)) page.bars.push_back(*bar);
  });
  if (!listed) return std::unexpected(listed.error().text());
  if (!*listed) {
    auto value = parse_json(text);
    if (!value) return std::unexpected(value.error().text());
    auto as_list = read_json_value<std::vector<nlohmann::json>>(*value);
    return std::unexpected(as_list ? std::string("expected a sequence") : as_list.error().text());
  }
  if (out_of_range) return std::unexpected(out_of_range->text_with_path());
  return page;
}

std::string deadline_text(std::chrono::seconds limit) {
  return fmt::format("Market data download did not finish within {} s (the {} limit)", limit.count(),
                     kDownloadDeadlineSetting);
}

// One page: the candles of a 2xx JSON array, or the page's error text. The page gets its own time-out or what is
// left of the whole download's, whichever ends first.
std::expected<KlinePage, std::string> fetch_page(const KlinesGet& get, const std::string& url,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::chrono::seconds limit) {
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPageTimeout);
  bool deadline_first = false;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::unexpected(deadline_text(limit));
    deadline_first = left < timeout;
    timeout = std::min(timeout, left);
  }
  auto reply = get(url, timeout);
  // The transfer's own clock ends a timed-out page a millisecond or so either side of the deadline (the time-out
  // is cut to whole milliseconds), so a failure that close to it is the whole download's limit.
  constexpr auto kTimerSlack = std::chrono::milliseconds(50);
  if (!reply && deadline_first && std::chrono::steady_clock::now() + kTimerSlack >= deadline)
    return std::unexpected(deadline_text(limit));
  if (!reply) return std::unexpected("Market data API unreachable: " + reply.error());
  if (reply->status < 200 || reply->status > 299) {
    std::string text = read_body_capped(reply->body).value_or(std::string());
    std::string detail = text;
    auto parsed = parse_generic(text);
    if (parsed && parsed->is_object()) {
      auto it = parsed->find("msg");
      if (it != parsed->end() && it->is_string()) detail = it->get<std::string>();
    }
    return std::unexpected(fmt::format("Market data API HTTP {}: {}", reply->status, detail));
  }
  // A page cut at the cap would parse as nothing useful at best and as a shorter list at worst.
  if (reply->body.cut)
    return std::unexpected(fmt::format("Bad klines response: body exceeds {} bytes", reply->body.cap));
  if (auto fault = utf8_fault(reply->body.bytes)) return std::unexpected("Bad klines response: " + *fault);
  auto page = read_kline_page(reply->body.bytes);
  if (!page) return std::unexpected("Bad klines response: " + page.error());
  return page;
}

}  // namespace

std::string market_data_base_url() {
  if (const char* v = std::getenv("ZEPH_MARKET_DATA_URL")) return v;
  return std::string(kDefaultMarketDataUrl);
}

std::string normalize_symbol(std::string_view symbol) {
  std::string out;
  for (char c : symbol) {
    if (out.size() == 20) break;
    if (c >= 'a' && c <= 'z')
      out += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || is_ascii_digit(c))
      out += c;
  }
  return out;
}

std::optional<std::string> check_interval(std::string_view interval) {
  if (std::find(kIntervals.begin(), kIntervals.end(), interval) != kIntervals.end()) return std::nullopt;
  std::string list;
  for (auto i : kIntervals) {
    if (!list.empty()) list += ' ';
    list += i;
  }
  return fmt::format("Unsupported interval '{}'. Use one of: {}", interval, list);
}

std::expected<std::int64_t, std::string> parse_time_ms(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    if (auto v = json_i64(value)) return seconds_or_ms(*v);
  } else if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    const std::size_t digits_from = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    const bool integer_text =
        s.size() > digits_from && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(digits_from), s.end(),
                                              [](char c) { return is_ascii_digit(c); });
    if (integer_text) {
      if (auto v = parse_i64_strict(s)) return seconds_or_ms(*v);
    }
    if (auto days = parse_date_days(s)) return saturating_mul(*days, 86'400'000);
    return std::unexpected(fmt::format("Unrecognized time '{}': use 'YYYY-MM-DD' or a unix timestamp", s));
  }
  return std::unexpected("Time must be 'YYYY-MM-DD' or a unix timestamp");
}

bool CappedBody::append(std::string_view chunk) {
  const std::size_t room = cap - std::min(cap, bytes.size());
  if (chunk.size() > room) {
    bytes.append(chunk.substr(0, room));
    cut = true;
    return false;
  }
  bytes.append(chunk);
  return true;
}

std::expected<std::string, std::string> read_body_capped(const CappedBody& body) {
  if (auto fault = utf8_fault(body.bytes)) return std::unexpected(std::move(*fault));
  return body.bytes;
}

std::expected<std::string, std::string> read_response_body(
    const std::expected<OutgoingResponse, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  CappedBody body;
  body.append(outcome->body);
  return read_body_capped(body);
}

std::string klines_page_url(std::string_view base, std::string_view symbol, std::string_view interval,
                            std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms) {
  std::string url = fmt::format("{}/api/v3/klines?symbol={}&interval={}&limit={}", base, percent_encode(symbol),
                                percent_encode(interval), kPageRows);
  if (start_ms) url += fmt::format("&startTime={}", *start_ms);
  if (end_ms) url += fmt::format("&endTime={}", *end_ms);
  return url;
}

std::expected<std::vector<Bar>, std::string> fetch_binance_klines(const KlinesGet& get, std::string_view base,
                                                                  std::string_view symbol, std::string_view interval,
                                                                  std::optional<std::int64_t> start_ms,
                                                                  std::optional<std::int64_t> end_ms,
                                                                  std::uint64_t bars,
                                                                  std::chrono::steady_clock::time_point deadline,
                                                                  std::chrono::seconds limit) {
  const bool forward = start_ms.has_value();
  std::vector<std::vector<Bar>> pages;  // backward pages arrive newest first
  std::uint64_t held = 0;
  std::optional<std::int64_t> page_start = start_ms, page_end = end_ms;
  for (std::size_t page_no = 0; page_no < kMaxPages; ++page_no) {
    auto page = fetch_page(get, klines_page_url(base, symbol, interval, page_start, page_end), deadline, limit);
    if (!page) return std::unexpected(page.error());
    if (page->rows == 0) break;
    held += page->bars.size();
    pages.push_back(std::move(page->bars));
    if (page->rows < kPageRows || held >= bars) break;
    const auto edge = forward ? page->last_open_ms : page->first_open_ms;
    if (!edge) break;
    if (forward) {
      const std::int64_t next = saturating_add(*edge, 1);
      if (page_start && next <= *page_start) break;  // an edge that does not move would repeat the page
      page_start = next;
    } else {
      const std::int64_t next = saturating_sub(*edge, 1);
      if (page_end && next >= *page_end) break;
      page_end = next;
    }
  }

  std::vector<Bar> out;
  if (pages.size() == 1) {
    out = std::move(pages.front());  // one page needs no second copy of its candles
  } else {
    out.reserve(held);
    if (forward)
      for (const auto& p : pages) out.insert(out.end(), p.begin(), p.end());
    else
      for (auto it = pages.rbegin(); it != pages.rend(); ++it) out.insert(out.end(), it->begin(), it->end());
  }
  if (out.size() > bars) {
    if (forward)
      out.resize(bars);
    else
      out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(bars));
  }
  if (out.empty())
    return std::unexpected(
        fmt::format("No klines returned for {} {} \u2014 check the symbol and date range.", symbol, interval));
  return out;
}

std::chrono::seconds market_data_deadline() {
  constexpr std::uint64_t kDefault = 120, kMax = 86400;
  const char* v = std::getenv(std::string(kDownloadDeadlineSetting).c_str());
  if (!v || !*v) return std::chrono::seconds(kDefault);
  std::uint64_t n = 0;
  for (const char* p = v; *p; ++p) {
    if (*p < '0' || *p > '9') return std::chrono::seconds(kDefault);
    n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(*p - '0'), kMax);
  }
  return std::chrono::seconds(std::clamp<std::uint64_t>(n, 1, kMax));
}

std::string candles_csv_text(const std::vector<Bar>& candles) {
  std::string out;
  out.reserve(64 * (candles.size() + 1));
  out += "timestamp,open,high,low,close,volume\n";
  for (const Bar& c : candles) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, c.timestamp).ptr);
    for (double v : {c.open, c.high, c.low, c.close, c.volume}) {
      out += ',';
      append_plain_float(out, v);
    }
    out += '\n';
  }
  return out;
}

std::expected<DownloadedCandles, std::string> download_candles(const FetchDataRequest& request, const KlinesGet& get,
                                                               std::string_view base,
                                                               const std::filesystem::path& datasets_dir,
                                                               const WriteFolders& folders) {
  DownloadedCandles out;
  out.symbol = normalize_symbol(request.symbol);
  if (out.symbol.empty()) return std::unexpected("`symbol` is required, e.g. 'BTCUSDT'.");
  out.interval = request.interval.value_or("1h");
  if (auto refusal = check_interval(out.interval)) return std::unexpected(*refusal);
  std::optional<std::int64_t> start, end;
  if (request.start) {
    auto v = parse_time_ms(*request.start);
    if (!v) return std::unexpected(v.error());
    start = *v;
  }
  if (request.end) {
    auto v = parse_time_ms(*request.end);
    if (!v) return std::unexpected(v.error());
    end = *v;
  }
  const std::uint64_t wanted =
      request.bars ? std::clamp<std::uint64_t>(*request.bars, 1, 200000) : (start ? 200000 : 10000);

  const auto limit = market_data_deadline();
  auto candles = fetch_binance_klines(get, base, out.symbol, out.interval, start, end, wanted,
                                      std::chrono::steady_clock::now() + limit, limit);
  if (!candles) return std::unexpected(candles.error());

  std::error_code ec;
  std::filesystem::create_directories(datasets_dir, ec);
  if (ec) return std::unexpected(fmt::format("Cannot create {}: {}", datasets_dir.string(), ec.message()));
  const auto file = datasets_dir / fmt::format("{}_{}_{}.csv", out.symbol, out.interval, candles->back().timestamp);
  // A FIFO, a device or a link left at the name stays what it is: refused like any command output, never replaced;
  // the name carries the request's symbol, so it is judged as every request's output is.
  auto place = guarded_output_place(file, folders);
  if (!place) return std::unexpected(fmt::format("Cannot write {}: {}", file.string(), place.error()));
  if (auto w = write_file_atomic_at(place->dir.get(), place->dir_path, place->name, candles_csv_text(*candles)); !w)
    return std::unexpected(fmt::format("Cannot write {}: {}", file.string(), w.error()));
  out.path = file.string();
  out.rows = candles->size();
  return out;
}

}  // namespace zeph
