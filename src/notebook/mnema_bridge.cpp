// Memory-service bridge: probe, recall, advisory and the one learning-note worker.
#include "notebook/mnema_bridge.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_reader.h"
#include "base/number_text.h"
#include "base/thread_start.h"
#include "base/unicode.h"
#include "data/http_client.h"

namespace zeph {
namespace {

using json = nlohmann::json;

std::string env_text(const char* name) {
  // An unset variable comes back as an empty string, so the callers treat unset and empty alike.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The first n characters (code points) of UTF-8 text, and whether anything was cut.
std::pair<std::string_view, bool> first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 0x6, so "é" moves on two
    // bytes and counts once. A stray continuation byte counts as one character of one byte, so the
    // loop always advances.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // The clamp keeps a sequence broken off at the end of the text from pushing i past the view.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return {s.substr(0, i), i < s.size()};
}

// Tags travel as one comma-separated string, so a comma inside a name would split it into two
// tags: "Mean,Rev" becomes "mean rev".
std::string lower_tag(std::string_view s) {
  std::string out = to_lower_unicode(s);
  for (char& c : out)
    if (c == ',') c = ' ';
  return out;
}

json learning_note(const MnemaConfig& config, double reward, std::string tags, std::string text) {
  return json{{"action_id", 0},
              {"category", "idea-map"},
              {"create_project_if_missing", true},
              {"project_path", config.project_path},
              {"reward", reward},
              {"scope", "trading"},
              {"tags", std::move(tags)},
              {"text", std::move(text)}};
}

bool is_number(const json& v) { return v.is_number(); }

}  // namespace

MnemaConfig mnema_config_from_env() {
  MnemaConfig c;
  const std::string sw = to_lower_unicode(trim_unicode_whitespace(env_text("MERVO_MNEMA")));
  // Any other value, the empty one included, leaves the bridge on.
  c.disabled = sw == "0" || sw == "no" || sw == "off" || sw == "false";

  std::string url(trim_unicode_whitespace(env_text("MERVO_MNEMA_URL")));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Request paths are appended with their own leading "/", hence the stripping above. A value made
  // only of slashes ends up empty and takes the default too.
  c.base_url = url.empty() ? std::string("http://127.0.0.1:3030") : url;

  const std::string project = env_text("MERVO_MNEMA_PROJECT");
  // Trimming only decides whether the value is blank; a project path that is not blank is kept
  // exactly as given, outer spaces included.
  c.project_path = trim_unicode_whitespace(project).empty() ? store_dir().string() : project;
  return c;
}

MnemaBridge::MnemaBridge(MnemaConfig config, WallClock wall, MonoClock mono)
    : config_(std::move(config)), wall_(std::move(wall)), mono_(std::move(mono)) {}

// The worker's lambda holds `this`, so it has to be joined before any member goes away.
MnemaBridge::~MnemaBridge() { stop_notes(); }

std::int64_t MnemaBridge::wall_ms() const { return wall_ ? wall_() : unix_millis_now(); }
std::chrono::steady_clock::time_point MnemaBridge::mono_now() const {
  return mono_ ? mono_() : std::chrono::steady_clock::now();
}

bool MnemaBridge::ensure_probed() {
  if (config_.disabled) return false;
  const std::int64_t now = wall_ms();
  const std::int64_t last = last_probe_ms_.load();
  // With a failed probe stamped at 1,000,000 ms, calls up to 1,119,999 return false without a
  // request, and the call at 1,120,000 probes again. Once present_ is true the age of the stamp no
  // longer matters; only mark_absent ends that state.
  if (last != 0) {
    if (present_.load()) return true;
    if (now - last < kRetryAfterMs) return false;
  }
  // Stamped before the request goes out, so a caller that sees the new stamp while the probe is in
  // flight gets false at once instead of sending another.
  last_probe_ms_.store(now);
  OutgoingRequest req;
  req.url = config_.base_url + "/ready";
  req.timeout = kProbeTimeout;
  req.max_body = 64 * 1024;
  auto answer = http_fetch(req);
  // Redirects count as ready as well; a missing answer or a status from 400 up counts as absent.
  const bool ok = answer && answer->status > 0 && answer->status < 400;
  present_.store(ok);
  return ok;
}

bool MnemaBridge::skip_cached() const {
  if (config_.disabled) return true;
  if (present_.load()) return false;
  const std::int64_t last = last_probe_ms_.load();
  // A service never probed gives false here, which lets the caller go on to the call that does the
  // probing.
  return last != 0 && wall_ms() - last < kRetryAfterMs;
}

void MnemaBridge::mark_absent() {
  present_.store(false);
  // The fresh stamp starts a full retry interval. Without it, a service first seen hours ago would
  // be probed again on the very next call.
  last_probe_ms_.store(wall_ms());
}

std::optional<std::vector<json>> MnemaBridge::search(std::string_view query) {
  OutgoingRequest req;
  req.url = fmt::format("{}/brain/knowledge/search?query={}&limit=3&scope=trading", config_.base_url,
                        mnema_query_encode(query));
  req.timeout = kSearchTimeout;
  req.max_body = kMaxAnswerBytes;
  // An answer over the cap did arrive: it counts as no hits, not as a service that is gone. The client says so by
  // its flag, so the text of its errors decides nothing here.
  req.keep_cut_body = true;
  auto answer = http_fetch(req);
  // Callers rely on the difference between nullopt and an empty list: fetch_brain_section marks
  // the service absent only for nullopt.
  if (!answer) return std::nullopt;
  if (answer->cut || answer->status >= 400) return std::vector<json>{};
  auto parsed = parse_generic(answer->body);
  if (!parsed || !parsed->is_array()) return std::vector<json>{};
  return std::vector<json>(parsed->begin(), parsed->end());
}

std::optional<json> MnemaBridge::fetch_brain_section(const std::vector<std::string>& queries) {
  if (!ensure_probed() || queries.empty()) return std::nullopt;
  {
    // Held only for the lookup, so other callers are not blocked during the searches. Two callers
    // that both miss the cache may therefore both search.
    std::lock_guard lock(cache_mu_);
    // The cache is not keyed by query: within the window, different queries get the same section.
    // The cast drops fractions, so an age of 59.9 s still counts as 59 and hits, while 60 s
    // misses.
    if (cached_section_ && cached_at_ &&
        std::chrono::duration_cast<std::chrono::seconds>(mono_now() - *cached_at_) < kRecallCacheFor)
      return cached_section_;
  }
  json facts = json::array();
  std::vector<std::uint64_t> seen;
  for (std::size_t qi = 0; qi < queries.size() && qi < 2 && facts.size() < 5; ++qi) {
    auto hits = search(queries[qi]);
    // A transport failure gives up the facts gathered so far and falls back to the last cached
    // section, however old, or to nullopt if there never was one.
    if (!hits) {
      mark_absent();
      std::lock_guard lock(cache_mu_);
      return cached_section_;
    }
    for (const json& hit : *hits) {
      if (!hit.is_object()) continue;
      auto cat = hit.find("category");
      // Only this category is left out; a hit whose category is missing or not a string stays in.
      if (cat != hit.end() && cat->is_string() && *cat == "api_tool") continue;
      auto id = hit.find("id");
      if (id != hit.end() && id->is_number_integer() && !id->is_number_float()) {
        // Unsigned ids are tested as unsigned, because one above the signed 64-bit maximum would
        // look negative otherwise. Hits with a missing, zero, negative or non-integer id skip the
        // duplicate check and are kept.
        const bool positive = id->is_number_unsigned() ? id->get<std::uint64_t>() > 0 : id->get<std::int64_t>() > 0;
        if (positive) {
          const std::uint64_t v = id->get<std::uint64_t>();
          // `seen` spans both queries, so a fact that answers each of them takes up one of the
          // five places.
          if (std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
          seen.push_back(v);
        }
      }
      std::string gist;
      if (auto content = hit.find("content"); content != hit.end() && content->is_string()) {
        const auto& text = content->get_ref<const std::string&>();
        // Text of up to 360 characters is kept whole; longer text becomes 357 characters plus the
        // ellipsis, 358 in all. Counting code points keeps the cut from landing inside a character
        // of valid UTF-8.
        auto [head, cut] = first_chars(text, 360);
        if (!cut) {
          gist = text;
        } else {
          gist = std::string(first_chars(text, 357).first) + "…";
        }
      }
      // A missing key is written as null, so every fact has the same set of keys.
      auto copy = [&](const char* key) {
        auto it = hit.find(key);
        return it == hit.end() ? json() : *it;
      };
      auto flag = [&](const char* key) {
        auto it = hit.find(key);
        return it != hit.end() && it->is_boolean() && it->get<bool>();
      };
      facts.push_back(json{{"contested", flag("contested")},
                           {"fact_id", copy("id")},
                           {"gist", std::move(gist)},
                           {"pitfall", flag("pitfall")},
                           {"reward", copy("reward")},
                           {"staleness_days", copy("staleness_days")},
                           {"trust", copy("trust")}});
      if (facts.size() >= 5) break;
    }
  }
  // An empty result is not cached, so the next call searches again, and an earlier section stays
  // available for the failure path above.
  if (facts.empty()) return std::nullopt;
  json section{{"facts", std::move(facts)},
               {"source", "mnema"},
               {"usage",
                "Cross-market/cross-session memory from the local MNEMA brain. pitfall=a recorded failure, don't "
                "repeat it; contested=memory disagrees across markets, verify before trusting; reward reflects "
                "measured outcome quality."}};
  std::lock_guard lock(cache_mu_);
  cached_section_ = section;
  cached_at_ = mono_now();
  return section;
}

std::optional<std::string> MnemaBridge::similar_idea_advisory(std::string_view idea) {
  if (!ensure_probed()) return std::nullopt;
  auto hits = search(idea);
  if (!hits) return std::nullopt;
  for (const json& hit : *hits) {
    if (!hit.is_object()) continue;
    auto cat = hit.find("category");
    // This is the category learning_note files under, so the advisory looks at hits filed the way
    // this bridge's own notes are.
    if (cat == hit.end() || !cat->is_string() || *cat != "idea-map") continue;
    auto sim = hit.find("semantic_similarity");
    // The threshold is inclusive: 0.78 passes and 0.77 does not. The first hit to pass, in the
    // order the service returned them, is the one reported, even if a later one is more similar.
    if (sim == hit.end() || !is_number(*sim) || !(sim->get<double>() >= 0.78)) continue;
    std::string rejected;
    // Matches the status tag that hypothesis_outcome_note writes, so the two spellings must change
    // together.
    if (auto tags = hit.find("tags"); tags != hit.end() && tags->is_string() &&
                                      tags->get_ref<const std::string&>().find("status:rejected") != std::string::npos)
      rejected = " and was REJECTED — check it before spending a backtest";
    double reward = 0.0;
    if (auto r = hit.find("reward"); r != hit.end() && is_number(*r)) reward = r->get<double>();
    std::string content;
    if (auto c = hit.find("content"); c != hit.end() && c->is_string())
      content = std::string(first_chars(c->get_ref<const std::string&>(), 220).first);
    return fmt::format("MNEMA: a semantically similar idea is already in memory{} (measured reward {}): {}", rejected,
                       fixed_float(reward, 2), content);
  }
  return std::nullopt;
}

void MnemaBridge::send_note(json note) {
  std::lock_guard lock(notes_mu_);
  // When the queue is full the new note is the one lost; those already waiting keep their places.
  if (notes_stopped_ || notes_.size() >= kNoteQueueCapacity) return;
  notes_.push_back(std::move(note));
  try {
    // The worker starts with the first note and is reused afterwards. The stopped check above
    // keeps a late note from starting a new thread after stop_notes has taken the old one.
    if (!notes_thread_.joinable()) notes_thread_ = start_thread("notes", [this] { note_worker(); });
  } catch (const std::exception&) {
    // Best effort: without a thread (or memory for its state) the note waits for the next one's try at a thread.
    return;
  }
  notes_cv_.notify_one();
}

void MnemaBridge::note_worker() {
  std::unique_lock lock(notes_mu_);
  for (;;) {
    notes_cv_.wait(lock, [&] { return notes_stopped_ || !notes_.empty(); });
    // Tested before the queue is read, so a stop wins over notes still waiting.
    if (notes_stopped_) break;
    json note = std::move(notes_.front());
    notes_.pop_front();
    // Set before the lock is released; otherwise wait_notes_idle could see an empty queue while
    // this note is still being sent.
    notes_busy_ = true;
    // The network calls run unlocked, so send_note never waits for them.
    lock.unlock();
    try {
      // The note has already left the queue, so with the service absent it is dropped, not
      // retried.
      if (ensure_probed()) {
        OutgoingRequest req;
        req.method = "POST";
        req.url = config_.base_url + "/brain/learn";
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = to_json(note);
        req.timeout = kLearnTimeout;
        req.max_body = 64 * 1024;
        (void)http_fetch(req);  // accepted, refused or lost: nothing to do either way
      }
    } catch (...) {
      // A note is best effort; the worker must outlive any one of them.
    }
    lock.lock();
    notes_busy_ = false;
    // wait_notes_idle shares this condition variable with the worker, so it needs a wake-up after
    // each note.
    notes_cv_.notify_all();
  }
  notes_.clear();
  notes_busy_ = false;
  notes_cv_.notify_all();
}

void MnemaBridge::stop_notes() {
  std::thread worker;
  {
    std::lock_guard lock(notes_mu_);
    notes_stopped_ = true;
    notes_cv_.notify_all();
    // Moved out under the lock and joined outside it: the worker must retake notes_mu_ to finish,
    // so joining while holding it would deadlock. A second call finds nothing to join.
    worker = std::move(notes_thread_);
  }
  if (worker.joinable()) worker.join();
}

bool MnemaBridge::wait_notes_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(notes_mu_);
  return notes_cv_.wait_for(lock, limit, [&] { return notes_.empty() && !notes_busy_; });
}

MnemaBridge& mnema_bridge() {
  // The environment is read once, at the first call; later changes to it have no effect on this
  // bridge.
  static MnemaBridge bridge(mnema_config_from_env());
  return bridge;
}

std::string mnema_query_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Bytes are taken as unsigned because a negative char would index kHex out of range. "é" is
  // encoded byte by byte, as "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::vector<std::string> brain_queries(const AgentContextPack& pack) {
  std::vector<std::string> out;
  for (const Hypothesis* h : pack.active_hypotheses) {
    if (h->family.empty()) continue;
    out.push_back(fmt::format("trading strategy family {} backtest walk-forward outcome", h->family));
    // One family query is enough: fetch_brain_section uses only the first two entries, and the
    // second place is for the proposed direction.
    break;
  }
  if (pack.research_plan.is_object()) {
    auto it = pack.research_plan.find("proposed_direction");
    if (it != pack.research_plan.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      out.emplace_back(first_chars(it->get_ref<const std::string&>(), 160).first);
  }
  return out;
}

void attach_brain_section(AgentContextPack& pack, MnemaBridge& bridge) {
  if (bridge.skip_cached()) return;
  const auto queries = brain_queries(pack);
  if (queries.empty()) return;
  std::optional<json> section;
  try {
    section = bridge.fetch_brain_section(queries);
  } catch (...) {
    return;  // memory is an extra: a failed recall leaves the pack as it is
  }
  // The check also keeps the pack's shape: indexing a null plan by key would turn it into an
  // object, and indexing an array that way would throw outside the try block.
  if (section && pack.research_plan.is_object()) pack.research_plan["brain"] = std::move(*section);
}

json hypothesis_outcome_note(const MnemaConfig& config, const Hypothesis& h, const std::optional<Report>& r,
                             std::string_view previous) {
  const bool has_dataset = r && r->dataset_name;
  const std::string dataset = has_dataset ? *r->dataset_name : std::string("unknown dataset");
  std::string evidence;
  if (!r) {
    evidence = "no linked backtest report (status change without measured evidence)";
  } else {
    evidence = fmt::format("best linked report: WFE {}, Sharpe {}, return {}%, {} trades, max DD {}%",
                           r->wfe ? fixed_float(*r->wfe, 2) : std::string("n/a"), fixed_float(r->sharpe, 2),
                           fixed_float(r->return_pct, 2), r->trades, fixed_float(r->max_dd, 2));
  }
  std::string mutation = h.mutation ? fmt::format(" Mutation vs parent: {}.", *h.mutation) : std::string();
  std::string lessons;
  if (!h.lessons.empty()) lessons = fmt::format(" Lessons: {}.", fmt::join(h.lessons, "; "));
  const std::string family = h.family.empty() ? std::string("unclassified") : h.family;
  std::string text = fmt::format("Idea Map: trading hypothesis '{}' (family {}, {}) moved {} -> {}. {}. {}{}{}",
                                 h.title, family, dataset, previous, h.status, h.summary, evidence, mutation, lessons);
  // The family is cleaned of commas, but the status goes in as it stands, so a status must not
  // contain one.
  std::string tags = fmt::format("mervo,idea-map,hypothesis,family:{},status:{}", lower_tag(family), h.status);
  if (has_dataset) tags += ",dataset:" + lower_tag(*r->dataset_name);
  const bool rejected = h.status == "rejected";
  if (rejected) tags += ",pitfall";
  // Rejection outweighs the figures: a rejected card with WFE 0.8 gets 0.15. Otherwise WFE 0.5
  // gives 0.9 and 0.49 gives 0.6, and Sharpe counts only when there is no WFE, with exactly 0.5
  // giving 0.45.
  double reward;
  if (r) {
    if (rejected)
      reward = 0.15;
    else if (r->wfe)
      reward = *r->wfe >= 0.5 ? 0.9 : 0.6;
    else
      reward = r->sharpe > 0.5 ? 0.55 : 0.45;
  } else {
    reward = rejected ? 0.1 : 0.4;
  }
  return learning_note(config, reward, std::move(tags), std::move(text));
}

json report_drift_note(const MnemaConfig& config, const Report& r, std::string_view verdict, const json& stamp) {
  auto num = [&](const char* key) {
    auto it = stamp.find(key);
    return it != stamp.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  std::string detail;
  // The presence of return_pct is what separates a finished re-run from a failed one; figures
  // missing beside it, or not numeric, are reported as 0.
  if (stamp.is_object() && stamp.contains("return_pct")) {
    std::uint64_t trades = 0;
    if (auto t = stamp.find("trades"); t != stamp.end() && t->is_number_integer() && !t->is_number_float())
      trades = t->is_number_unsigned() || t->get<std::int64_t>() >= 0 ? t->get<std::uint64_t>() : 0;
    detail = fmt::format("re-run gives {}% return, sharpe {}, {} trades", fixed_float(num("return_pct"), 2),
                         fixed_float(num("sharpe"), 3), trades);
  } else {
    std::string reason = "unknown";
    if (stamp.is_object())
      if (auto it = stamp.find("reason"); it != stamp.end() && it->is_string()) reason = it->get<std::string>();
    detail = "re-run failed: " + reason;
  }
  std::string text = fmt::format(
      "DRIFT SENTINEL ({}): archived MERVO report '{}' ({}) is no longer reproducible — stored {}% return, sharpe {}, "
      "{} trades; {}. Do not trust the archived numbers for this strategy family until it is re-baselined.",
      verdict, r.name, r.id, fixed_float(r.return_pct, 2), fixed_float(r.sharpe, 3), r.trades, detail);
  std::string tags = verdict == "broken" ? "idea-map,drift,report,pitfall" : "idea-map,drift,report";
  return learning_note(config, 0.85, std::move(tags), std::move(text));
}

void learn_hypothesis_outcome(MnemaBridge& bridge, const Hypothesis& card, const std::optional<Report>& best,
                              std::string_view previous_status) {
  // The note is built here, on the calling thread, and owns its text, so the card and report need
  // not outlive this call.
  bridge.send_note(hypothesis_outcome_note(bridge.config(), card, best, previous_status));
}

void learn_report_drift(MnemaBridge& bridge, const Report& report, std::string_view verdict, const json& stamp) {
  bridge.send_note(report_drift_note(bridge.config(), report, verdict, stamp));
}

}  // namespace zeph
