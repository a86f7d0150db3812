// Exchange candles: the request of the download route, the caller's time texts, the capped response-body reader,
// the paged reader of the exchange's klines endpoint and the candle CSV file. The network sits behind one small
// function (KlinesGet), so paging and parsing run the same against a fake in tests.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "base/write_guard.h"
#include "data/http_client.h"
#include "engine/bar.h"
#include "engine/settings_registry.h"

namespace zeph {

struct FetchDataRequest {
  std::string symbol;
  std::optional<std::string> interval;
  std::optional<std::uint64_t> bars;
  std::optional<nlohmann::json> start;
  std::optional<nlohmann::json> end;
  std::optional<std::vector<std::string>> indicators;
  // The settings the table lists for the download (the load of the candles takes them).
  EngineOverrides settings;
};
template <>
struct JsonRecord<FetchDataRequest> : RouteSettingsRecord<FetchDataRequest, SettingRoute::FetchData> {
  static constexpr std::string_view name = "FetchDataRequest";
  static constexpr auto fields = std::make_tuple(
      json_field("symbol", &FetchDataRequest::symbol), json_field("interval", &FetchDataRequest::interval),
      json_field("bars", &FetchDataRequest::bars, JsonUsize), json_field("start", &FetchDataRequest::start),
      json_field("end", &FetchDataRequest::end), json_field("indicators", &FetchDataRequest::indicators));
  // The array form's places of the settings before they were read from the table.
  static constexpr std::array<SettingPlace, 3> array_settings{
      {{5, "initial_capital"}, {6, "commission"}, {7, "slippage"}}};
};

// The exchange's public market-data base, used when ZEPH_MARKET_DATA_URL is unset.
inline constexpr std::string_view kDefaultMarketDataUrl = "https://api.binance.com";
// ZEPH_MARKET_DATA_URL exactly as set (empty included), else the default.
std::string market_data_base_url();

// Upper case, ASCII letters and digits only, at most 20 of them ("btc/usdt" -> "BTCUSDT").
std::string normalize_symbol(std::string_view symbol);
// nullopt for one of 1m 3m 5m 15m 30m 1h 2h 4h 6h 8h 12h 1d 3d 1w 1M, else the refusal text.
std::optional<std::string> check_interval(std::string_view interval);

// Unix milliseconds from a JSON integer or integer text (values up to 10,000,000,000 are seconds), or a
// "%Y-%m-%d" date (midnight UTC). Seconds are scaled with saturation.
std::expected<std::int64_t, std::string> parse_time_ms(const nlohmann::json& value);

// ---- response bodies ----

inline constexpr std::size_t kResponseBodyCap = 134217728;  // 128 MiB

// Body bytes as they arrive, kept up to the cap; `cut` tells that more arrived than was kept.
struct CappedBody {
  std::string bytes;
  bool cut = false;
  std::size_t cap = kResponseBodyCap;
  // Takes what fits; false once the cap is passed (a receiver may stop reading then).
  bool append(std::string_view chunk);
};

// The kept bytes as text; bytes that are not UTF-8 (a cut inside a character included) give the reading error.
std::expected<std::string, std::string> read_body_capped(const CappedBody& body);

// The body of one outgoing call's outcome, whatever its status (the caller judges it), through read_body_capped;
// no answer at all is the client's error text.
std::expected<std::string, std::string> read_response_body(const std::expected<OutgoingResponse, std::string>& outcome);

// One answer of the exchange: any status, with its capped body.
struct HttpReply {
  long status = 0;
  CappedBody body;
};
// The network call: one GET with the given time-out; no answer at all is the client's error text.
using KlinesGet =
    std::function<std::expected<HttpReply, std::string>(const std::string& url, std::chrono::milliseconds timeout)>;

// A page request URL; query values are percent-encoded.
std::string klines_page_url(std::string_view base, std::string_view symbol, std::string_view interval,
                            std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms);

// ZEPH_MARKET_DATA_DEADLINE_SECS: a whole download's limit, every page included (each page has its own 30 s as
// well). Digits only, clamped to [1, 86400]; unset or anything else: 120.
inline constexpr std::string_view kDownloadDeadlineSetting = "ZEPH_MARKET_DATA_DEADLINE_SECS";
std::chrono::seconds market_data_deadline();

// Pages of 1000 rows, forward from `start_ms` (keeping the earliest `bars`) or backward from `end_ms` / the latest
// (keeping the most recent `bars`). Candles carry Unix seconds. No page runs past `deadline`: the download fails
// there, naming `limit` (its length).
std::expected<std::vector<Bar>, std::string> fetch_binance_klines(
    const KlinesGet& get, std::string_view base, std::string_view symbol, std::string_view interval,
    std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms, std::uint64_t bars,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
    std::chrono::seconds limit = std::chrono::seconds(0));

// "timestamp,open,high,low,close,volume" and one line per candle, numbers in the plain float form.
std::string candles_csv_text(const std::vector<Bar>& candles);

// What the download route does before the load: checks the request, downloads (within market_data_deadline()),
// and writes the candle file atomically into `datasets_dir` (created when missing), where `folders` allow. The file's
// path, the normalised symbol and interval.
struct DownloadedCandles {
  std::string path;
  std::string symbol;
  std::string interval;
  std::size_t rows = 0;
};
std::expected<DownloadedCandles, std::string> download_candles(const FetchDataRequest& request, const KlinesGet& get,
                                                               std::string_view base,
                                                               const std::filesystem::path& datasets_dir,
                                                               const WriteFolders& folders);

}  // namespace zeph
