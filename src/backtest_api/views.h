// Read-only views of the current dashboard document and the loaded feature names. Each takes the document's
// pointer under its lock and writes the answer after releasing it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json_reader.h"
#include "server/http.h"

namespace zeph {

// Declares the handlers that answer requests for parts of the dashboard data, with two query
// shapes and the tables that tie each query key to its struct member. Every query field is
// optional, so a value that was not given stays distinct from zero or an empty string. The state
// class is only forward declared, which is enough for passing references; code that uses its
// members needs the full definition.
class AppStateCli;

struct TransportQueryCli {
  std::optional<std::uint8_t> full;
  std::optional<std::uint64_t> max_points;
};

struct TradesQueryCli {
  std::optional<std::string> side;
  // Zero is a value of its own here, distinct from no limit given.
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::int32_t> trade_id;
};

// The key text and the member pointer are paired by hand: a member added to the struct has no key
// until it is listed here too.
template <>
struct JsonRecord<TransportQueryCli> {
  static constexpr std::string_view name = "TransportQueryCli";
  static constexpr auto fields = std::make_tuple(json_field("full", &TransportQueryCli::full, JsonDefault),
                                                 json_field("max_points", &TransportQueryCli::max_points, JsonDefault));
};

template <>
struct JsonRecord<TradesQueryCli> {
  static constexpr std::string_view name = "TradesQueryCli";
  static constexpr auto fields = std::make_tuple(json_field("side", &TradesQueryCli::side, JsonDefault),
                                                 json_field("limit", &TradesQueryCli::limit, JsonDefault),
                                                 json_field("offset", &TradesQueryCli::offset, JsonDefault),
                                                 json_field("trade_id", &TradesQueryCli::trade_id, JsonDefault));
};

Reply dashboard_data_handler_cli(HttpRequest& req, AppStateCli& state);
Reply trades_handler_cli(HttpRequest& req, AppStateCli& state);
Reply trade_by_id_handler_cli(HttpRequest& req, AppStateCli& state);
Reply performance_metrics_handler_cli(HttpRequest& req, AppStateCli& state);
Reply equity_curve_handler_cli(HttpRequest& req, AppStateCli& state);
Reply drawdown_curve_handler_cli(HttpRequest& req, AppStateCli& state);
Reply monthly_returns_handler_cli(HttpRequest& req, AppStateCli& state);
Reply features_handler_cli(HttpRequest& req, AppStateCli& state);

}  // namespace zeph
