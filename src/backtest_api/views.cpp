/*
 * Answers the dashboard's read requests from the current result. A handler takes its own shared
 * pointer to the document and works on that without the lock, so a run stored meanwhile does not
 * change an answer under way. Full curves and trade lists are streamed, with the document handed
 * to the stream to keep it alive; thinning and filtering run on the blocking pool; small answers
 * are written at once. Without a result these handlers give 404, while the feature list reads the
 * loaded dataset instead.
 */
#include "backtest_api/views.h"

#include <algorithm>
#include <limits>

#include "backtest_api/dashboard.h"
#include "base/ids.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "server/extract.h"
#include "server/json_stream.h"
#include "server/state.h"

namespace zeph {
namespace {

using Doc = std::shared_ptr<const DashboardResultCli>;

// The lock covers just the copy of the pointer. That copy keeps the document alive after a newer
// result takes its place.
Doc current(AppStateCli& state) {
  std::lock_guard lock(state.current_result.mu);
  return state.current_result.value;
}

// The success envelope written around `data` in one pass: a full curve of millions of points is written once,
// not built as text and copied into the envelope.
template <class F>
HttpResponse envelope_of(F&& data) {
  // The `data` key is already written when the callback runs, so the callback must write exactly
  // one JSON value, or the envelope is malformed.
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("status", "success");
  w.key("data");
  data(w);
  w.key("message");
  w.null();
  w.field("source", "zeph-cli");
  w.field("timestamp", unix_seconds_now());
  w.end_object();
  return json_response(200, std::move(out));
}

template <class P>
void write_sorted_list(JsonWriter& w, std::span<const P> points) {
  w.begin_array();
  for (const auto& p : points) write_json_sorted(w, p);
  w.end_array();
}

// A sorted list as steps over `points`, which whoever keeps the stream alive must hold.
template <class P>
JsonSteps sorted_list_steps(std::span<const P> points) {
  JsonSteps s;
  s.then([](JsonWriter& w) { w.begin_array(); });
  s.each(points.size(), [points](JsonWriter& w, std::size_t i) { write_json_sorted(w, points[i]); });
  s.then([](JsonWriter& w) { w.end_array(); });
  return s;
}

// Only `full=1` asks for everything; `full=0`, `full=2` and no `full` at all get the thinned copy.
bool wants_full(const TransportQueryCli& q) { return q.full && *q.full == 1; }

// A curve view: the whole curve streamed from the document, or the thinned copy made on the blocking pool (the
// thinning reads every point).
template <class P, class Thin>
Reply curve_view(HttpRequest& req, AppStateCli& state, std::span<const P> (*curve)(const DashboardResultCli&),
                 Thin thin) {
  auto q = query_record<TransportQueryCli>(req);
  if (!q) return refuse(q.error());
  Doc doc = current(state);
  if (!doc) return status_response(404);
  // The steps hold a span into the document's curve, not a copy, so `doc` has to travel with them.
  if (wants_full(*q)) return streamed_envelope(sorted_list_steps<P>(curve(*doc)), doc);
  // Captured by value: the job may run after this handler has returned, when `q` and the local
  // `doc` are gone.
  return Reply::blocking([doc, thin, max = q->max_points.value_or(kDefaultMaxPoints), curve] {
    const auto pts = thin(curve(*doc), max);
    return envelope_of([&](JsonWriter& w) { write_sorted_list<P>(w, pts); });
  });
}

}  // namespace

Reply dashboard_data_handler_cli(HttpRequest& req, AppStateCli& state) {
  auto q = query_record<TransportQueryCli>(req);
  if (!q) return refuse(q.error());
  Doc doc = current(state);
  if (!doc) return status_response(404);
  if (wants_full(*q)) {
    JsonSteps steps;
    dashboard_json_steps(steps, *doc);
    return streamed_envelope(std::move(steps), doc);
  }
  return Reply::blocking([doc, max = q->max_points.value_or(kDefaultMaxPoints)] {
    const DashboardResultCli compact = compact_for_transport(*doc, max);
    return envelope_of([&](JsonWriter& w) { w.value(compact); });
  });
}

Reply trades_handler_cli(HttpRequest& req, AppStateCli& state) {
  auto q = query_record<TradesQueryCli>(req);
  if (!q) return refuse(q.error());
  // A side that no trade can have would answer an empty list as if none had been traded on it.
  if (q->side) {
    const std::string side = to_lower_unicode(*q->side);
    if (side != "long" && side != "short")
      return refuse(Refusal{400, R"(`side` must be one of "long", "short" (in any letter case).)", true});
  }
  // The side is checked before this lookup, so a wrong one gets 400 even when there is no result
  // yet.
  Doc doc = current(state);
  if (!doc) return status_response(404);

  // Filtering reads every trade and the list can be long: both on the blocking pool, the list streamed.
  return Reply::blocking([doc, q = std::move(*q)]() -> HttpResponse {
    // Both sides of the comparison are lowered, so `side=LONG` matches a trade stored as "Long".
    const std::optional<std::string> side = q.side ? std::optional(to_lower_unicode(*q.side)) : std::nullopt;
    // Pointers into the document's own trades, not copies; they stay valid because `doc` goes to
    // the stream below. The steps share this one list.
    auto kept = std::make_shared<std::vector<const ExtendedTradeInfoCli*>>();
    kept->reserve(doc->extended_trades.size());
    for (const auto& t : doc->extended_trades) {
      if (q.trade_id && t.trade_id != *q.trade_id) continue;
      if (side && to_lower_unicode(t.side) != *side) continue;
      kept->push_back(&t);
    }
    // Counted after filtering and before paging, so a client can work out its pages from it.
    const std::uint64_t total = kept->size();
    const std::uint64_t offset = q.offset.value_or(0);
    const std::uint64_t limit = q.limit.value_or(total);
    std::uint64_t end = offset;
    if (offset < total) {
      // Guards the sum against wrapping: with offset 10 and the largest 64-bit limit it would come
      // to 9, below the offset, and the count would underflow. In the plain case, total 25, offset
      // 20 and limit 10 give stop 30, end 25 and count 5.
      const std::uint64_t stop = limit > std::numeric_limits<std::uint64_t>::max() - offset
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : offset + limit;
      end = std::min(total, stop);
    }
    // An offset at or past the total gives an empty page, not an error.
    const std::uint64_t count = offset < total ? end - offset : 0;
    // Intrabar data is sent only when the query names a trade; other lists leave it out.
    const bool keep_paths = q.trade_id.has_value();

    JsonSteps steps;
    steps.then([](JsonWriter& w) {
      w.begin_object();
      w.key("trades");
      w.begin_array();
    });
    steps.each(static_cast<std::size_t>(count), [kept, offset, keep_paths](JsonWriter& w, std::size_t i) {
      const ExtendedTradeInfoCli& t = *(*kept)[static_cast<std::size_t>(offset) + i];
      if (keep_paths || !t.intrabar_data) {
        write_json_sorted(w, t);
      } else {
        // The document is const and shared with other readers, so the data is dropped from a copy,
        // made for one row at a time.
        ExtendedTradeInfoCli shown = t;
        shown.intrabar_data.reset();
        write_json_sorted(w, shown);
      }
    });
    steps.then([total, offset, limit, count, q](JsonWriter& w) {
      w.end_array();
      w.key("pagination");
      w.begin_object();
      w.field("total", total);
      w.field("offset", offset);
      // The limit in force, equal to the total when none was asked for; `filters` below echoes the
      // query's own values.
      w.field("limit", limit);
      w.field("count", count);
      w.end_object();
      w.key("filters");
      w.begin_object();
      w.field("side", q.side);
      w.field("limit", q.limit);
      w.field("offset", q.offset);
      w.field("trade_id", q.trade_id);
      w.end_object();
      w.end_object();
    });
    return streamed_envelope(std::move(steps), doc);
  });
}

Reply trade_by_id_handler_cli(HttpRequest& req, AppStateCli& state) {
  auto id = path_i32(req, "trade_id");
  if (!id) return refuse(id.error());
  Doc doc = current(state);
  if (!doc) return status_response(404);
  auto it = std::find_if(doc->extended_trades.begin(), doc->extended_trades.end(),
                         [&](const ExtendedTradeInfoCli& t) { return t.trade_id == *id; });
  if (it == doc->extended_trades.end()) return status_response(404);
  // `it` points into `doc`, which is safe here because the envelope is written in full before the
  // handler returns.
  return envelope_of([&](JsonWriter& w) {
    w.begin_object();
    w.field("trade", *it);
    w.end_object();
  });
}

Reply performance_metrics_handler_cli(HttpRequest&, AppStateCli& state) {
  Doc doc = current(state);
  if (!doc) return status_response(404);
  return envelope_of([&](JsonWriter& w) { write_json_sorted(w, doc->performance_metrics); });
}

Reply equity_curve_handler_cli(HttpRequest& req, AppStateCli& state) {
  // The point type is spelled out because a lambda's conversion to the function pointer parameter
  // takes no part in template deduction.
  return curve_view<EquityPointCli>(
      req, state, [](const DashboardResultCli& d) { return std::span<const EquityPointCli>(d.equity_curve); },
      [](std::span<const EquityPointCli> pts, std::uint64_t max) { return downsample_equity_curve(pts, max); });
}

Reply drawdown_curve_handler_cli(HttpRequest& req, AppStateCli& state) {
  return curve_view<DrawdownPointCli>(
      req, state, [](const DashboardResultCli& d) { return std::span<const DrawdownPointCli>(d.drawdown_curve); },
      [](std::span<const DrawdownPointCli> pts, std::uint64_t max) { return downsample_drawdown_curve(pts, max); });
}

Reply monthly_returns_handler_cli(HttpRequest&, AppStateCli& state) {
  Doc doc = current(state);
  if (!doc) return status_response(404);
  return envelope_of([&](JsonWriter& w) { write_sorted_list<MonthlyReturnCli>(w, doc->monthly_returns); });
}

Reply features_handler_cli(HttpRequest&, AppStateCli& state) {
  std::vector<std::string> names;
  // No dataset, or one without features, leaves `names` empty, and the answer is a success with an
  // empty list.
  if (auto snap = state.dataset(); snap && !snap->features.empty()) names = dataset_columns(snap->features);
  std::sort(names.begin(), names.end());
  return envelope_of([&](JsonWriter& w) { w.value(names); });
}

}  // namespace zeph
