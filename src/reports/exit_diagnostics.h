// Exit statistics of a run's trades, as the dashboard document shows them and as archived reports keep them.
// Header-only: the records are read back from stored reports, written by the dashboard and the report store.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zeph {

struct ExitReasonDiagnosticsCli {
  std::uint64_t count = 0;
  double share_pct = 0.0;
  double total_pnl = 0.0;
  double mean_pnl = 0.0;
  double median_pnl = 0.0;

  bool operator==(const ExitReasonDiagnosticsCli&) const = default;
};

struct ExitDiagnosticsCli {
  std::uint64_t total_trades = 0;
  std::map<std::string, ExitReasonDiagnosticsCli> by_reason;  // keys in byte order
  std::map<std::string, std::uint64_t> side_counts;
  double average_hold_bars = 0.0;
  double median_hold_bars = 0.0;
  double take_profit_hit_rate_pct = 0.0;
  double stop_loss_hit_rate_pct = 0.0;
  double signal_exit_rate_pct = 0.0;
  std::vector<std::string> warnings;

  bool operator==(const ExitDiagnosticsCli&) const = default;
};

// Every key is required in both records: a stored report with a partial record is refused rather than guessed.
// A number written as null (it was not finite) reads back as NaN.
template <>
struct JsonRecord<ExitReasonDiagnosticsCli> {
  static constexpr std::string_view name = "ExitReasonDiagnosticsCli";
  static constexpr auto fields =
      std::make_tuple(json_field("count", &ExitReasonDiagnosticsCli::count),
                      json_field("share_pct", &ExitReasonDiagnosticsCli::share_pct, JsonNullAsNaN),
                      json_field("total_pnl", &ExitReasonDiagnosticsCli::total_pnl, JsonNullAsNaN),
                      json_field("mean_pnl", &ExitReasonDiagnosticsCli::mean_pnl, JsonNullAsNaN),
                      json_field("median_pnl", &ExitReasonDiagnosticsCli::median_pnl, JsonNullAsNaN));
  static constexpr JsonForms forms = JsonForms::ObjectOrArray;
};

template <>
struct JsonRecord<ExitDiagnosticsCli> {
  static constexpr std::string_view name = "ExitDiagnosticsCli";
  static constexpr auto fields = std::make_tuple(
      json_field("total_trades", &ExitDiagnosticsCli::total_trades),
      json_field("by_reason", &ExitDiagnosticsCli::by_reason),
      json_field("side_counts", &ExitDiagnosticsCli::side_counts),
      json_field("average_hold_bars", &ExitDiagnosticsCli::average_hold_bars, JsonNullAsNaN),
      json_field("median_hold_bars", &ExitDiagnosticsCli::median_hold_bars, JsonNullAsNaN),
      json_field("take_profit_hit_rate_pct", &ExitDiagnosticsCli::take_profit_hit_rate_pct, JsonNullAsNaN),
      json_field("stop_loss_hit_rate_pct", &ExitDiagnosticsCli::stop_loss_hit_rate_pct, JsonNullAsNaN),
      json_field("signal_exit_rate_pct", &ExitDiagnosticsCli::signal_exit_rate_pct, JsonNullAsNaN),
      json_field("warnings", &ExitDiagnosticsCli::warnings));
  static constexpr JsonForms forms = JsonForms::ObjectOrArray;
};

inline void write_json(JsonWriter& w, const ExitReasonDiagnosticsCli& r) {
  w.begin_object();
  w.field("count", r.count);
  w.field("share_pct", r.share_pct);
  w.field("total_pnl", r.total_pnl);
  w.field("mean_pnl", r.mean_pnl);
  w.field("median_pnl", r.median_pnl);
  w.end_object();
}

inline void write_json(JsonWriter& w, const ExitDiagnosticsCli& d) {
  w.begin_object();
  w.field("total_trades", d.total_trades);
  w.field("by_reason", d.by_reason);
  w.field("side_counts", d.side_counts);
  w.field("average_hold_bars", d.average_hold_bars);
  w.field("median_hold_bars", d.median_hold_bars);
  w.field("take_profit_hit_rate_pct", d.take_profit_hit_rate_pct);
  w.field("stop_loss_hit_rate_pct", d.stop_loss_hit_rate_pct);
  w.field("signal_exit_rate_pct", d.signal_exit_rate_pct);
  w.field("warnings", d.warnings);
  w.end_object();
}

}  // namespace zeph
