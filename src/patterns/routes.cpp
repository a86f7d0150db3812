// Every search takes the current dataset snapshot (no copy, no lock), runs on the blocking pool, sends its event
// only on success and turns an exception of the work into the route's "... worker failed" answer.
#include "patterns/routes.h"

#include <fmt/format.h>

#include "base/number_text.h"
#include "notebook/cards.h"
#include "notebook_api/notebook_api.h"
#include "patterns/event_routes.h"
#include "patterns/experiment.h"
#include "patterns/features.h"
#include "server/envelope.h"
#include "server/exception_answer.h"
#include "server/extract.h"
#include "server/state.h"
#include "server/ui_events.h"

namespace zeph {

namespace {

// Shared path of the four dataset searches below: `search` gets the snapshot and returns a value
// or an error, `event` sees only a value, and the envelope is built last from that same result.
// The status tells the stages apart: 412 when no dataset is loaded, 400 with the search's own
// message when it declines the request, 500 when something throws. `failure` is only the prefix of
// that last text, so "Pattern search" becomes "Pattern search worker failed: ...".
template <class Search, class Event>
HttpResponse run_search(const AppStateCli& state, std::string_view failure, Search&& search, Event&& event) {
  // Holding the shared pointer in a local keeps this snapshot alive until the answer is built,
  // even if another request replaces the state's dataset meanwhile. The bars and features handed
  // on as references depend on it.
  const std::shared_ptr<const LoadedDataset> ds = state.dataset();
  if (!ds) return error_envelope(412, "No dataset loaded");
  try {
    auto result = search(*ds);
    if (!result) return error_envelope(400, result.error());
    // The event runs inside the same try as the search, so an exception while building or sending
    // it also turns a finished search into the 500 answer.
    event(*result);
    return success_envelope(*result);
  } catch (const std::exception& e) {
    return error_envelope(500, fmt::format("{} worker failed: {}", failure, exception_text(e)));
  }
}

}  // namespace

HttpResponse pattern_analogues_handler_cli(const AppStateCli& state, const PatternAnalogueRequest& req) {
  return run_search(
      state, "Pattern search", [&](const LoadedDataset& ds) { return find_pattern_analogues_in_bars(ds.bars, req); },
      [&](const PatternAnalogueResponse& r) {
        // The metrics are moved into the broadcast below, while the message text reads only `r`.
        // Keep it so: the order in which arguments are evaluated is not fixed, and text read from
        // `metrics` could find it already emptied.
        nlohmann::json metrics = {{"matches", r.matches.size()},
                                  {"min_similarity", r.parameters.min_similarity},
                                  {"query_length", r.parameters.query_length}};
        broadcast_agent_research(
            state.events_tx, "pattern_analogues_search", "Pattern analogues found",
            fmt::format("{} historical shape matches \u00b7 bias {} \u00b7 horizons {}", r.matches.size(),
                        r.directional_bias, horizon_list_text(r.parameters.forecast_horizons)),
            "active", std::move(metrics),
            "Historical close-shape analogues are discovery evidence, not a trade signal.");
      });
}

HttpResponse candlestick_pattern_handler_cli(const AppStateCli& state, const CandlestickPatternRequest& req) {
  return run_search(
      state, "Candlestick pattern",
      [&](const LoadedDataset& ds) { return search_candlestick_patterns_in_bars(ds.bars, req); },
      [&](const CandlestickPatternResponse& r) {
        // The first match is taken as the best, which relies on the search returning its matches
        // best first. With no matches, `front()` must not be called, and 0.0 is reported instead.
        const double best = r.matches.empty() ? 0.0 : r.matches.front().similarity;
        nlohmann::json metrics = {{"best_similarity", best},
                                  {"combination_length", r.combination_length},
                                  {"eligible_windows", r.eligible_windows},
                                  {"matches", r.matches.size()},
                                  {"min_similarity", r.min_similarity}};
        broadcast_agent_research(
            state.events_tx, "pattern_candlestick_search", "Candlestick combination search",
            fmt::format("{}-candle search \u00b7 {} matches \u00b7 best sim {} \u00b7 {}", r.combination_length,
                        r.matches.size(), fixed_float(best, 3), underscores_as_blanks(r.directional_bias)),
            "active", std::move(metrics),
            fmt::format("Scale-free OHLC geometry search ({}); freeze candles + threshold before validation.",
                        r.source));
      });
}

HttpResponse pattern_sketch_handler_cli(const AppStateCli& state, const PatternSketchRequest& req) {
  return run_search(
      state, "Pattern sketch",
      [&](const LoadedDataset& ds) {
        // The search gets a null feature table only when both rows and columns are zero; a table
        // with rows but no columns, or the reverse, is still passed on.
        const bool rows = ds.features.rows() > 0 || ds.features.column_count() > 0;
        return search_pattern_sketch_in_data(ds.bars, rows ? &ds.features : nullptr, req);
      },
      [&](const PatternSketchResponse& r) {
        const double best = r.matches.empty() ? 0.0 : r.matches.front().similarity;
        // The channel names are gathered twice in one walk: as a list for the metrics and as one
        // string for the message.
        std::vector<std::string> names;
        std::string joined;
        for (const auto& [name, points] : r.query.channels) {
          // `names` is filled after this test, so it is empty just for the first channel and "+"
          // falls only between names: channels "a", "b", "c" give "a+b+c".
          if (!names.empty()) joined += "+";
          joined += name;
          names.push_back(name);
        }
        nlohmann::json metrics = {{"best_similarity", best},
                                  {"channels", names},
                                  {"matches", r.matches.size()},
                                  {"query_length", r.parameters.query_length}};
        broadcast_agent_research(
            state.events_tx, "pattern_sketch_search", "Multi-channel pattern sketch search",
            fmt::format("Sketch channels [{}] \u00b7 {} matches \u00b7 best sim {} \u00b7 {}", joined, r.matches.size(),
                        fixed_float(best, 3), underscores_as_blanks(r.directional_bias)),
            "active", std::move(metrics),
            "User/agent drawn Price/RSI/Volume sketch matched against history with reserved validation tail.");
      });
}

HttpResponse pattern_hypothesis_discovery_handler_cli(const AppStateCli& state,
                                                      const PatternHypothesisDiscoveryRequest& req,
                                                      const PatternCardCreator& create_card) {
  // `persist` and `unsaved` live outside the search because its lambda can return nothing but the
  // discovery result. Capturing them by reference is sound since `run_search` calls its lambdas
  // before it returns.
  const std::uint64_t persist = persisted_draft_count(req);
  std::optional<std::string> unsaved;
  HttpResponse answer = run_search(
      state, "Pattern discovery",
      [&](const LoadedDataset& ds) {
        // Drafts are saved in the search step, not in the event, so that
        // `persisted_hypothesis_ids` is settled before the event counts it and the envelope is
        // written. A failed discovery saves nothing and leaves `unsaved` empty, so its 400 goes
        // out unchanged.
        auto r = discover_pattern_hypotheses_in_bars(ds.bars, req);
        if (r) unsaved = persist_discovered_drafts(*r, persist, create_card);
        return r;
      },
      [&](const PatternHypothesisDiscoveryResponse& r) {
        nlohmann::json metrics = {{"anchors_evaluated", r.anchors_evaluated},
                                  {"candidates", r.candidates.size()},
                                  {"holdout_confirmed", r.anchors_confirmed_by_temporal_holdout},
                                  {"persisted", r.persisted_hypothesis_ids.size()}};
        // Stays empty when no candidate survived. That case is announced with status "failed", yet
        // the caller still gets a success envelope with an empty candidate list, because finding
        // nothing is not an error of the request.
        std::optional<std::string> first;
        if (!r.candidates.empty()) first = r.candidates.front().canvas_draft.summary;
        broadcast_agent_research(
            state.events_tx, "pattern_discovery", "Motif discovery complete",
            fmt::format("{} anchors evaluated \u00b7 {} candidates survived \u00b7 {} holdout-confirmed \u00b7 {} "
                        "canvas drafts saved",
                        r.anchors_evaluated, r.candidates.size(), r.anchors_confirmed_by_temporal_holdout,
                        r.persisted_hypothesis_ids.size()),
            r.candidates.empty() ? "failed" : "active", std::move(metrics), std::move(first));
      });
  // Cards the disk refused are the route's failure, as on the hypotheses route itself; the event above told what
  // was saved.
  if (unsaved) return error_envelope(500, *unsaved);
  return answer;
}

PatternCardCreator notebook_card_creator(const std::shared_ptr<AppStateCli>& state) {
  // The closure owns a share of the state, so the creator may outlive the call that made it and be
  // used later from a blocking job.
  return [state](const PatternCanvasDraft& draft) -> std::expected<std::optional<std::string>, std::string> {
    HypothesisCreate card;
    card.title = draft.title;
    card.summary = draft.summary;
    card.status = "active";
    card.family = draft.family;
    card.evidence = draft.evidence;
    card.next_experiment = draft.next_experiment;
    card.flags = draft.flags;
    card.allow_duplicate = true;
    // The create body reports its HTTP status through this out parameter; starting from 200 means
    // that only an explicit 500 is read as a failed save.
    int status = 200;
    ApiResponseCli<Hypothesis> answer = create_hypothesis_card(*state, std::move(card), mnema_bridge(), &status);
    if (status == 500) return std::unexpected(answer.message.value_or("the hypotheses store could not be saved"));
    // Three outcomes are kept apart: a 500 becomes an error and so ends as the route's failure,
    // any other answer without data is an empty optional, meaning no card but no failure either,
    // and a stored card gives its id.
    if (!answer.data) return std::optional<std::string>();
    return answer.data->id;
  };
}

void install_pattern_routes(ApiHandlerRegistry& handlers, PatternCardCreatorFactory card_creator) {
  using State = std::shared_ptr<AppStateCli>;
  if (!card_creator) card_creator = notebook_card_creator;
  // Each entry is a factory: given the state, it returns the handler that serves the requests. The
  // handler reads the body first and refuses a bad one at once, so only well-formed requests take
  // up a blocking thread.
  handlers
      .install("POST", "/patterns/candlesticks",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) -> Reply {
                   auto body = json_body<CandlestickPatternRequest>(req);
                   if (!body) return refuse(body.error());
                   // The job owns everything it uses, a share of the state and the moved body. It
                   // must not capture `req`, a reference that belongs to the handler's call and
                   // not to the job.
                   return Reply::blocking([s, r = std::move(*body)] { return candlestick_pattern_handler_cli(*s, r); });
                 };
               })
      .install("POST", "/patterns/sketch",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) -> Reply {
                   auto body = json_body<PatternSketchRequest>(req);
                   if (!body) return refuse(body.error());
                   return Reply::blocking([s, r = std::move(*body)] { return pattern_sketch_handler_cli(*s, r); });
                 };
               })
      .install("POST", "/patterns/discover",
               [card_creator](const State& s) -> Handler {
                 // The creator is made once, when the route is bound to a state, and copied into
                 // each request's job. A custom factory is therefore not asked again per request,
                 // and its creator may be called from several jobs at once.
                 PatternCardCreator create = card_creator ? card_creator(s) : PatternCardCreator{};
                 return [s, create](HttpRequest& req) -> Reply {
                   auto body = json_body<PatternHypothesisDiscoveryRequest>(req);
                   if (!body) return refuse(body.error());
                   return Reply::blocking([s, create, r = std::move(*body)] {
                     return pattern_hypothesis_discovery_handler_cli(*s, r, create);
                   });
                 };
               })
      .install("POST", "/patterns/analogues",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) -> Reply {
                   auto body = json_body<PatternAnalogueRequest>(req);
                   if (!body) return refuse(body.error());
                   return Reply::blocking([s, r = std::move(*body)] { return pattern_analogues_handler_cli(*s, r); });
                 };
               })
      .install(
          "POST", "/patterns/events",
          [](const State& s) -> Handler {
            return [s](HttpRequest& req) -> Reply {
              auto body = json_body<EventPatternAnalysisRequest>(req);
              if (!body) return refuse(body.error());
              return Reply::blocking([s, r = std::move(*body)] { return event_pattern_analysis_handler_cli(*s, r); });
            };
          })
      .install("GET", "/patterns/library",
               [](const State& s) -> Handler {
                 return [s](HttpRequest&) -> Reply {
                   // The library routes pass only the store, so they have no access to the dataset
                   // and work without one being loaded.
                   return Reply::blocking([s] { return pattern_library_list_handler_cli(s->store); });
                 };
               })
      .install("POST", "/patterns/library",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) -> Reply {
                   auto body = json_body<SavePatternSignalRequest>(req);
                   if (!body) return refuse(body.error());
                   return Reply::blocking(
                       [s, r = std::move(*body)] { return pattern_library_save_handler_cli(s->store, r); });
                 };
               })
      .install("POST", "/patterns/materialize",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) -> Reply {
                   auto body = json_body<PatternFeatureMaterializeRequest>(req);
                   if (!body) return refuse(body.error());
                   // The captured pointer is const inside the job, but `*s` still yields a mutable
                   // state, which the handlers that change it need.
                   return Reply::blocking(
                       [s, r = std::move(*body)] { return pattern_feature_materialize_handler_cli(*s, r); });
                 };
               })
      .install("POST", "/patterns/experiment",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) -> Reply {
                   auto body = json_body<PatternExperimentRequest>(req);
                   if (!body) return refuse(body.error());
                   return Reply::blocking(
                       [s, r = std::move(*body)] { return pattern_experiment_handler_cli(*s, r); });
                 };
               })
      .install("DELETE", "/patterns/library/:id", [](const State& s) -> Handler {
        return [s](HttpRequest& req) -> Reply {
          auto id = path_text(req, "id");
          if (!id) return refuse(id.error());
          // In the capture, the right-hand `id` is the outer checked result and the left-hand one
          // a new string owned by the job, so the text outlives the request.
          return Reply::blocking([s, id = std::move(*id)] { return pattern_library_delete_handler_cli(s->store, id); });
        };
      });
}

}  // namespace zeph
