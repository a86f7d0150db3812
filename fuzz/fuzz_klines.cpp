// Fuzz target for an exchange's klines page and the caller's time values: any page body either gives candles or one
// of the download's own error texts, never a crash, never more candles than asked for, never a loop that does not
// end; any time value gives milliseconds or one of the two refusals.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "data/klines.h"

namespace {

bool starts_with_any(const std::string& s) {
  for (std::string_view p : {"Bad klines response: ", "No klines returned for ", "Market data API HTTP "})
    if (s.starts_with(p)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::size_t calls = 0;
  // The same page on every request, cut at a small cap when long: the worst a peer can do to the paging.
  zeph::KlinesGet get = [&](const std::string&,
                            std::chrono::milliseconds) -> std::expected<zeph::HttpReply, std::string> {
    ++calls;
    zeph::HttpReply r;
    r.status = 200;
    r.body.cap = 4096;
    r.body.append(body);
    return r;
  };
  for (bool forward : {true, false}) {
    calls = 0;
    auto out = zeph::fetch_binance_klines(get, "http://x", "S", "1h",
                                          forward ? std::optional<std::int64_t>(0) : std::nullopt, std::nullopt, 2500);
    if (calls > 400) std::abort();
    if (out && (out->empty() || out->size() > 2500)) std::abort();
    if (!out && !starts_with_any(out.error())) std::abort();
  }

  const auto value = nlohmann::json::parse(body, nullptr, false);
  for (const auto& v : {value, nlohmann::json(body)}) {
    if (v.is_discarded()) continue;
    auto ms = zeph::parse_time_ms(v);
    if (!ms && ms.error() != "Time must be 'YYYY-MM-DD' or a unix timestamp" &&
        !ms.error().starts_with("Unrecognized time '"))
      std::abort();
  }
  return 0;
}
