// Dataset routes: load, describe, analyse, convert, download candles, add indicator columns.
#include "data_api/data_api.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/blocking_wait.h"
#include "base/json_writer.h"
#include "base/thread_start.h"
#include "data/csv_convert.h"
#include "data/dataset_reader.h"
#include "data/feature_stats.h"
#include "data/http_client.h"
#include "data/provenance.h"
#include "data_api/finer_bars.h"
#include "engine/config.h"
#include "engine/indicators.h"
#include "reports/reports_store.h"
#include "server/envelope.h"
#include "server/exception_answer.h"
#include "server/extract.h"
#include "strategy/graph_strategy.h"
#include "strategy/run_settings.h"

namespace zeph {
namespace {

constexpr std::string_view kNoDataset = "No dataset loaded";
constexpr std::string_view kFeaturesNote =
    "Indicators are merged into the in-memory feature set of the loaded dataset. Warmup bars are NaN (conditions on "
    "them evaluate to false). Recompute after loading a new dataset.";

// Everything a load reads, checks and derives before it touches the state.
std::expected<LoadedDataset, std::string> prepare_load(const LoadDataRequest& request) {
  if (auto e = overrides_bound_error(request.settings)) return std::unexpected(std::move(*e));
  const std::string path = expand_home_path(request.path);
  std::optional<std::string> features_path;
  if (request.features_path) features_path = expand_home_path(*request.features_path);
  auto file = load_dataset_file(path, features_path ? std::optional<std::string_view>(*features_path) : std::nullopt);
  if (!file) return std::unexpected(file.error());

  // A load starts every setting it takes from the table's default, whatever the previous dataset had.
  EngineConfig config;
  for (const SettingSpec& s : engine_settings())
    if (s.load)
      if (auto v = setting_default(s)) apply_setting(s, config, *v);
  config = resolve_engine_config(config, request.settings);

  auto provenance =
      dataset_provenance_with_digest(path, std::move(file->sha256), file->bars.size(), file->bars.front().timestamp,
                                     file->bars.back().timestamp, dataset_columns(file->features));
  if (!provenance) return std::unexpected(provenance.error());

  LoadedDataset next;
  if (request.intrabar_path) {
    const std::string intrabar_path = expand_home_path(*request.intrabar_path);
    auto intrabar = load_dataset_file(intrabar_path);
    if (!intrabar) return std::unexpected(intrabar.error());
    if (auto overlap = check_finer_bars(file->bars, intrabar->bars, path, intrabar_path); !overlap)
      return std::unexpected(std::move(overlap.error()));
    next.intrabar_bars = std::move(intrabar->bars);
  }
  next.bars = std::move(file->bars);
  next.features = std::move(file->features);
  next.engine_config = config;
  next.path = path;
  next.provenance = std::move(*provenance);
  next.load_request = nlohmann::json::parse(to_json(request));
  next.features_notice = std::move(file->features_notice);
  return next;
}

// Publishes a loaded dataset under the held load lock and drops the previous backtest.
std::shared_ptr<const LoadedDataset> publish_load(AppStateCli& state, const LoadLock& held, LoadedDataset next) {
  auto snapshot = state.publish_dataset(held, std::move(next), DatasetChange::NewData);
  std::lock_guard lock(state.current_result.mu);
  state.current_result.value = nullptr;
  return snapshot;
}

// After a load's publish, with the load lock let go (the reports' lock may be waited for long, and nothing that
// only changes the dataset waits behind that): re-stamps and persists the reports for the dataset loaded when the
// reports' lock is held, then announces `snapshot`. A load that landed meanwhile re-stamps after this one, under the
// same lock, so the reports end stamped for the dataset loaded last. The dataset stands even when the re-stamped
// reports could not be written; the list then goes back to the file's and `restamp_error`, when given, receives the
// store's error.
void restamp_and_announce(AppStateCli& state, const std::shared_ptr<const LoadedDataset>& snapshot,
                          std::string* restamp_error) {
  // Written even when empty; an unreadable store is set aside by the store, never overwritten.
  auto restamped = change_reports(
      state.reports, reports_file_path(state.store), ReportsCap::Leave,
      [&](std::vector<Report>& reports) -> std::expected<void, std::string> {
        const auto current = state.dataset();
        const auto& hash = current && current->provenance ? current->provenance->feature_spec_hash : std::nullopt;
        for (Report& r : reports) r.validity = restamped_validity(r, hash);
        return {};
      },
      [](const ReportsNotSaved& failure) { return failure.message; });
  if (!restamped && restamp_error) *restamp_error = std::move(restamped.error());
  std::string notice;
  JsonWriter w(notice);
  w.begin_object();
  w.field("columns", dataset_columns(snapshot->features));
  w.field("path", snapshot->path);
  w.key("provenance");
  if (snapshot->provenance)
    w.value(*snapshot->provenance);
  else
    w.null();
  w.field("rows", static_cast<std::uint64_t>(snapshot->bars.size()));
  w.field("type", "DATA_LOADED");
  w.end_object();
  state.events_tx.send(std::move(notice));
}

// The columns of `computed` merged into a copy of `current`, every length checked before any column goes in.
std::expected<MergedFeatures, std::string> merge_locked(AppStateCli& state, const LoadLock& held,
                                                        const std::shared_ptr<const LoadedDataset>& current,
                                                        std::vector<IndicatorColumn> computed) {
  const std::size_t rows = current->features.rows();
  for (const auto& c : computed)
    if (c.values.size() != rows)
      return std::unexpected(
          fmt::format("Indicator '{}' length {} does not match dataset rows {}", c.name, c.values.size(), rows));
  // Bars and the earlier columns are shared with the current snapshot; the computed columns are taken whole.
  LoadedDataset next = *current;
  MergedFeatures out;
  for (auto& c : computed) {
    next.features.adopt_column(c.name, std::move(c.values));
    out.added.push_back(std::move(c.name));
  }
  out.snapshot = state.publish_dataset(held, std::move(next), DatasetChange::SameRows);
  return out;
}

// Computes on `snapshot`; under the held lock, a dataset that changed meanwhile is computed again on the current
// one, so columns are never merged into rows other than the ones they were computed from.
std::expected<MergedFeatures, std::string> compute_and_merge_locked(
    AppStateCli& state, const LoadLock& held, const std::vector<std::string>& specs,
    std::optional<std::vector<IndicatorColumn>> computed, std::uint64_t computed_generation) {
  auto current = state.dataset();
  if (!current) return std::unexpected(std::string(kNoDataset));
  if (!computed || current->generation != computed_generation) {
    auto again = compute_indicators(current->bars, specs);
    if (!again) return std::unexpected(again.error());
    computed = std::move(*again);
  }
  return merge_locked(state, held, current, std::move(*computed));
}

HttpResponse no_dataset(int status) { return error_envelope(status, kNoDataset); }

std::string compute_features_json(const MergedFeatures& m) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("added", m.added);
  w.field("columns", dataset_columns(m.snapshot->features));
  w.field("note", kFeaturesNote);
  w.end_object();
  return out;
}

// ---- handlers ----

Reply load_data_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state) {
  if (auto r = json_body_precheck(req)) return refuse(*r);
  auto body = read_load_data_request(req.body, body_places(req), &req.unread_keys);
  if (!body) return refuse(body.error());
  return Reply::blocking([state, request = std::move(*body)] {
    std::string restamp_error;
    auto loaded = do_load_dataset(*state, request, &restamp_error);
    // A wait for the dataset that ran out of time is the server's, not the request's.
    if (!loaded) return error_envelope(loaded.error().starts_with(kLoadLockError) ? 500 : 400, loaded.error());
    if (!restamp_error.empty()) return error_envelope(500, reports_not_restamped(restamp_error));
    return success_envelope_raw(load_summary_json(**loaded));
  });
}

Reply dataset_info_handler_cli(HttpRequest&, const std::shared_ptr<AppStateCli>& state) {
  auto d = state->dataset();
  if (!d) return no_dataset(200);
  auto info = dataset_info_json(d->bars, d->features, d->provenance ? &*d->provenance : nullptr);
  if (!info) return no_dataset(200);
  return success_envelope_raw(*info);
}

Reply feature_predictiveness_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<FeaturePredictivenessRequest>(req);
  if (!body) return refuse(body.error());
  auto d = state->dataset();
  if (!d) return no_dataset(412);
  return Reply::blocking([d = std::move(d), request = std::move(*body)] {
    return success_envelope_raw(feature_predictiveness_json(feature_predictiveness(d->bars, d->features, request)));
  });
}

Reply feature_thresholds_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<FeatureThresholdsRequest>(req);
  if (!body) return refuse(body.error());
  if (!thresholds_request_valid(*body)) return error_envelope(400, kThresholdsRequestRefusal);
  auto d = state->dataset();
  if (!d) return no_dataset(412);
  return Reply::blocking([d = std::move(d), request = std::move(*body)] {
    return success_envelope_raw(feature_thresholds_json(request, feature_thresholds(d->features, request), d->path,
                                                        d->provenance ? &*d->provenance : nullptr));
  });
}

Reply convert_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<ConvertRequest>(req);
  if (!body) return refuse(body.error());
  return Reply::blocking([state, request = std::move(*body)] {
    auto out = convert_csv_file(expand_home_path(request.input), expand_home_path(request.output), request.features,
                                state->write_folders);
    if (!out) return error_envelope(200, out.error());
    return success_envelope_raw(*out);
  });
}

Reply compute_features_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state) {
  // A body that does not read counts as none, but a list past its cap is refused: computing the defaults instead
  // would answer a request nobody made.
  auto body = json_body<ComputeFeaturesRequest>(req);
  if (!body && body.error().enveloped) return error_envelope(200, body.error().text);
  std::optional<std::vector<std::string>> specs;
  if (body) specs = std::move(body->indicators);
  return Reply::blocking([state, specs = std::move(specs)] {
    auto merged = compute_and_merge_features(*state, specs);
    if (!merged) return error_envelope(200, merged.error());
    return success_envelope_raw(compute_features_json(*merged));
  });
}

// Downloads wait on the exchange for up to their deadline. They run on threads of their own, a few at a time, so a
// silent exchange never holds a thread of the shared blocking pool that every other route needs.
class DownloadRunner {
 public:
  explicit DownloadRunner(std::size_t slots) : slots_(slots) {}
  ~DownloadRunner() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  DownloadRunner(const DownloadRunner&) = delete;
  DownloadRunner& operator=(const DownloadRunner&) = delete;

  std::size_t slots() const { return slots_; }

  // Starts `task` at once on an idle thread; false when every slot is taken. A thread that cannot start throws (out
  // of memory) and leaves the slots as they were.
  bool try_run(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (stop_ || busy_ >= slots_) return false;
      tasks_.push_back(std::move(task));
      try {
        if (threads_.size() <= busy_) {
          threads_.reserve(threads_.size() + 1);  // so that a started thread is never left unowned
          threads_.push_back(start_thread("download", [this] { run(); }));
        }
      } catch (...) {
        tasks_.pop_back();
        throw;
      }
      ++busy_;
    }
    cv_.notify_one();
    return true;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      --busy_;
    }
  }

  const std::size_t slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

constexpr std::size_t kDownloadSlots = 8;

HttpResponse fetch_and_load(AppStateCli& state, const KlinesGet& get, const FetchDataRequest& request);

Reply fetch_data_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state, const KlinesGet& get,
                             DownloadRunner& runner) {
  auto body = json_body<FetchDataRequest>(req);
  if (!body) return refuse(body.error());
  // Refused before anything is downloaded: the costs would refuse the load of the candles anyway.
  if (auto e = overrides_bound_error(body->settings)) return error_envelope(400, *e);
  auto pending = std::make_shared<PendingResponse>();
  auto task = [pending, state, get, request = std::move(*body)] {
    std::optional<HttpResponse> res;
    try {
      WaitBudget budget;  // the request's waits for the dataset and the reports' lock, all together
      res = fetch_and_load(*state, get, request);
    } catch (const std::exception& e) {
      res = failure_answer(e);
    } catch (...) {
    }
    if (!res) return pending->abandon();
    pending->complete(std::move(*res));
  };
  if (!runner.try_run(std::move(task)))
    return error_envelope(503, fmt::format("{} market-data downloads are already running, the most at once; try "
                                           "again when one has finished.",
                                           runner.slots()));
  return Reply::pending(std::move(pending));
}

// The download, then the load of its file: one request's whole work, on a download thread.
HttpResponse fetch_and_load(AppStateCli& state, const KlinesGet& get, const FetchDataRequest& request) {
  const std::string base = market_data_base_url();
  auto file = download_candles(request, get, base, state.store / "datasets", state.write_folders);
  if (!file) return error_envelope(400, file.error());
  LoadDataRequest load;
  load.path = file->path;
  load.settings = request.settings;
  auto prepared = prepare_load(load);
  if (!prepared) return error_envelope(400, prepared.error());

  std::shared_ptr<const LoadedDataset> loaded;
  std::optional<std::expected<MergedFeatures, std::string>> merged;
  {
    // The load and the merge are one write: no other writer sees the candles without their indicators.
    auto held = state.lock_load();
    if (!held) return error_envelope(500, held.error());
    loaded = publish_load(state, *held, std::move(*prepared));
    if (request.indicators)
      merged = compute_and_merge_locked(state, *held, indicator_spec_list(request.indicators), std::nullopt, 0);
  }
  std::string restamp_error;
  restamp_and_announce(state, loaded, &restamp_error);
  auto result = nlohmann::json::parse(load_summary_json(*loaded));
  result["symbol"] = file->symbol;
  result["interval"] = file->interval;
  result["source"] = base;
  if (merged) {
    if (!*merged) return error_envelope(400, merged->error());
    result["features_added"] = (*merged)->added;
    if ((*merged)->snapshot->features.rows() > 0) result["columns"] = dataset_columns((*merged)->snapshot->features);
  }
  if (!restamp_error.empty()) return error_envelope(500, reports_not_restamped(restamp_error));
  return success_envelope(result);
}

}  // namespace

std::expected<LoadDataRequest, Refusal> read_load_data_request(std::string_view body, BodyPlaces places,
                                                               std::vector<std::string>* unread) {
  return read_request_text<LoadDataRequest>(body, places, unread);
}

void write_json(JsonWriter& w, const LoadDataRequest& r) {
  w.begin_object();
  w.field("path", r.path);
  w.field("features_path", r.features_path);
  w.field("intrabar_path", r.intrabar_path);
  for (const SettingSpec& s : engine_settings()) {
    if (!s.load) continue;
    const auto& v = r.settings.values[setting_index(s)];
    w.field(s.key, v ? setting_json(s, *v) : nlohmann::json(nullptr));
  }
  w.end_object();
}

std::string load_summary_json(const LoadedDataset& d) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("columns", dataset_columns(d.features));
  w.key("first_timestamp");
  if (d.bars.empty())
    w.null();
  else
    w.value(d.bars.front().timestamp);
  w.field("intrabar_rows", static_cast<std::uint64_t>(d.intrabar_bars ? d.intrabar_bars->size() : 0));
  w.key("last_timestamp");
  if (d.bars.empty())
    w.null();
  else
    w.value(d.bars.back().timestamp);
  w.field("path", d.path);
  w.key("provenance");
  if (d.provenance)
    w.value(*d.provenance);
  else
    w.null();
  w.field("rows", static_cast<std::uint64_t>(d.bars.size()));
  if (auto warnings = load_warnings(d); !warnings.empty()) w.field("warnings", warnings);
  w.end_object();
  return out;
}

std::vector<std::string> load_warnings(const LoadedDataset& d) {
  std::vector<std::string> warnings;
  if (d.features_notice) warnings.push_back(*d.features_notice);
  for (std::string& w : hidden_feature_column_warnings(dataset_columns(d.features))) warnings.push_back(std::move(w));
  if (auto notice = intrabar_coverage_notice(d)) warnings.push_back(std::move(*notice));
  return warnings;
}

std::optional<std::string> intrabar_coverage_notice(const LoadedDataset& d) {
  if (!d.intrabar_bars) return std::nullopt;
  // The file as the request named it, as a refusal of the same load would.
  std::string finer_name = "of the load";
  if (d.load_request && d.load_request->is_object())
    if (auto it = d.load_request->find("intrabar_path"); it != d.load_request->end() && it->is_string())
      finer_name = expand_home_path(it->get<std::string>());
  auto checked = check_finer_bars(d.bars, *d.intrabar_bars, d.path.value_or("(start-up data)"), finer_name);
  return checked ? std::move(*checked) : std::nullopt;
}

std::string reports_not_restamped(std::string_view error) {
  return fmt::format("Dataset loaded but its reports were not re-stamped: {}", error);
}

std::expected<std::shared_ptr<const LoadedDataset>, std::string> do_load_dataset(AppStateCli& state,
                                                                                 const LoadDataRequest& request,
                                                                                 std::string* restamp_error) {
  auto prepared = prepare_load(request);
  if (!prepared) return std::unexpected(prepared.error());
  std::shared_ptr<const LoadedDataset> loaded;
  {
    auto held = state.lock_load();
    if (!held) return std::unexpected(std::move(held.error()));
    loaded = publish_load(state, *held, std::move(*prepared));
  }
  restamp_and_announce(state, loaded, restamp_error);
  return loaded;
}

void restore_loaded_dataset(AppStateCli& state, const std::shared_ptr<const LoadedDataset>& before,
                            std::string_view who) {
  if (!before) return;
  if (before->load_request) {
    auto request = read_json<LoadDataRequest>(before->load_request->dump());
    if (request) {
      if (auto r = do_load_dataset(state, *request); !r)
        std::cerr << fmt::format("⚠️ {} could not load the dataset back: {}", who, r.error()) << std::endl;
      return;
    }
  }
  auto held = state.lock_load();
  if (!held) {
    std::cerr << fmt::format("⚠️ {} could not load the dataset back: {}", who, held.error()) << std::endl;
    return;
  }
  state.publish_dataset(*held, *before, DatasetChange::NewData);
}

std::vector<std::string> indicator_spec_list(const std::optional<std::vector<std::string>>& specs) {
  auto is_default = [](std::string_view s) {
    constexpr std::string_view word = "default";
    return s.size() == word.size() && std::equal(s.begin(), s.end(), word.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  };
  if (!specs || specs->empty() || (specs->size() == 1 && is_default(specs->front())))
    return {"RSI_14", "SMA_20",       "SMA_50",     "EMA_12", "EMA_26",       "BB_20_2",
            "ATR_14", "MACD_12_26_9", "STOCH_14_3", "ROC_10", "VOLUME_SMA_20"};
  return *specs;
}

std::expected<MergedFeatures, std::string> compute_and_merge_features(
    AppStateCli& state, const std::optional<std::vector<std::string>>& specs) {
  auto snapshot = state.dataset();
  if (!snapshot) return std::unexpected(std::string(kNoDataset));
  const auto list = indicator_spec_list(specs);
  // The slow part runs without the lock; the merge re-checks which rows it lands on.
  auto computed = compute_indicators(snapshot->bars, list);
  if (!computed) return std::unexpected(computed.error());
  auto held = state.lock_load();
  if (!held) return std::unexpected(std::move(held.error()));
  return compute_and_merge_locked(state, *held, list, std::move(*computed), snapshot->generation);
}

std::string restamped_validity(const Report& report, const std::optional<std::string>& feature_spec_hash) {
  std::string stamp = "historical";
  if (report.provenance && report.provenance->feature_spec_hash && feature_spec_hash)
    stamp = *report.provenance->feature_spec_hash == *feature_spec_hash ? "valid_current_pipeline"
                                                                        : "invalidated_feature_drift";
  if (report.validity == "rejected") return report.validity;
  if (report.validity == "promoted" && stamp == "valid_current_pipeline") return report.validity;
  return stamp;
}

KlinesGet market_data_get(std::size_t body_cap) {
  return [body_cap](const std::string& url,
                    std::chrono::milliseconds timeout) -> std::expected<HttpReply, std::string> {
    OutgoingRequest request;
    request.url = url;
    request.timeout = timeout;
    request.max_body = body_cap;
    request.keep_cut_body = true;
    auto r = http_fetch(request);
    if (!r) return std::unexpected(r.error());
    HttpReply reply;
    reply.status = r->status;
    reply.body.cap = body_cap;
    // The client kept no more than the cap: the body moves over rather than standing twice in memory.
    if (r->body.size() <= body_cap)
      reply.body.bytes = std::move(r->body);
    else
      reply.body.append(r->body);
    if (r->cut) reply.body.cut = true;
    return reply;
  };
}

void install_data_routes(ApiHandlerRegistry& handlers, KlinesGet get) {
  using S = std::shared_ptr<AppStateCli>;
  auto with_state = [](Reply (*fn)(HttpRequest&, const S&)) {
    return [fn](const S& state) -> Handler { return [fn, state](HttpRequest& req) { return fn(req, state); }; };
  };
  handlers.install("POST", "/load-data", with_state(&load_data_handler_cli));
  handlers.install("POST", "/fetch-data", [get = std::move(get)](const S& state) -> Handler {
    auto runner = std::make_shared<DownloadRunner>(kDownloadSlots);
    return [get, state, runner](HttpRequest& req) { return fetch_data_handler_cli(req, state, get, *runner); };
  });
  handlers.install("POST", "/compute-features", with_state(&compute_features_handler_cli));
  handlers.install("GET", "/dataset-info", with_state(&dataset_info_handler_cli));
  handlers.install("POST", "/feature-predictiveness", with_state(&feature_predictiveness_handler_cli));
  handlers.install("POST", "/feature-thresholds", with_state(&feature_thresholds_handler_cli));
  handlers.install("POST", "/convert", with_state(&convert_handler_cli));
}

}  // namespace zeph
