// The bridge to the optional local memory service: its settings, read once from the environment, the availability
// probe, recall of remembered facts into the agent context pack, the similar-idea advisory and learning notes.
// Everything here is best effort: a switched-off, absent, slow or confused service only means "nothing to add".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "notebook/context_pack.h"
#include "notebook/notebook.h"
#include "reports/report.h"

namespace zeph {

struct MnemaConfig {
  std::string base_url;      // without a trailing "/"
  std::string project_path;  // the project the service files notes under
  bool disabled = false;
};

// MERVO_MNEMA ("0", "no", "off", "false" switch it off), MERVO_MNEMA_URL, MERVO_MNEMA_PROJECT.
MnemaConfig mnema_config_from_env();

class MnemaBridge {
 public:
  using WallClock = std::function<std::int64_t()>;  // Unix milliseconds
  using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::milliseconds kProbeTimeout{400};
  static constexpr std::chrono::milliseconds kSearchTimeout{900};
  static constexpr std::chrono::milliseconds kLearnTimeout{3000};
  static constexpr std::int64_t kRetryAfterMs = 120'000;
  static constexpr std::chrono::seconds kRecallCacheFor{60};
  static constexpr std::size_t kNoteQueueCapacity = 256;
  static constexpr std::size_t kMaxAnswerBytes = 1 << 20;

  // Clocks default to the system's; tests pass their own to walk through the time windows without waiting.
  explicit MnemaBridge(MnemaConfig config, WallClock wall = {}, MonoClock mono = {});
  ~MnemaBridge();  // stops the note worker (see stop_notes)
  MnemaBridge(const MnemaBridge&) = delete;
  MnemaBridge& operator=(const MnemaBridge&) = delete;

  const MnemaConfig& config() const { return config_; }
  bool present() const { return present_.load(); }

  // Whether the service may be used now. A service seen once is not asked again; an absent one at most once
  // every two minutes. Blocks for at most the probe's time-out: never call it on an I/O thread.
  bool ensure_probed();
  // The cached check that callers make before spending work: true when the bridge is off, or the service was
  // found absent less than two minutes ago. Never probes.
  bool skip_cached() const;
  // A failed call elsewhere marks the service absent, so the next use waits for the retry interval.
  void mark_absent();

  // Up to five facts for the first two queries, cached for a minute; blocking (probe plus two searches at most).
  std::optional<nlohmann::json> fetch_brain_section(const std::vector<std::string>& queries);
  // A warning about a similar idea already in memory; blocking (probe plus one search).
  std::optional<std::string> similar_idea_advisory(std::string_view idea);

  // Queues a learning note for the one worker, which sends the notes in order; returns at once. A note that finds
  // the queue full is dropped, as a failed send would be.
  void send_note(nlohmann::json note);
  // Stops the worker after the note it is sending; notes still queued are dropped. Later notes are dropped too.
  void stop_notes();
  // For tests: waits until every queued note has been handled (or `limit` passed); true when the queue is empty.
  bool wait_notes_idle(std::chrono::milliseconds limit);

 private:
  std::int64_t wall_ms() const;
  std::chrono::steady_clock::time_point mono_now() const;
  // GET of the search endpoint: nullopt on a transport failure, else the parsed hit list (empty when the answer
  // is an error status, too large or not a JSON array).
  std::optional<std::vector<nlohmann::json>> search(std::string_view query);
  void note_worker();

  MnemaConfig config_;
  WallClock wall_;
  MonoClock mono_;
  std::atomic<bool> present_{false};
  std::atomic<std::int64_t> last_probe_ms_{0};  // 0: never probed

  std::mutex cache_mu_;
  std::optional<std::chrono::steady_clock::time_point> cached_at_;
  std::optional<nlohmann::json> cached_section_;

  std::mutex notes_mu_;
  std::condition_variable notes_cv_;
  std::deque<nlohmann::json> notes_;
  bool notes_busy_ = false;
  bool notes_stopped_ = false;
  std::thread notes_thread_;
};

// The process-wide bridge, created from the environment on first use.
MnemaBridge& mnema_bridge();

// "%XX" for every byte but ASCII letters, digits and "-", ".", "_", "~" (a space is "%20").
std::string mnema_query_encode(std::string_view text);

// The recall queries of a pack: its first family-carrying active card, then its proposed direction (160 chars).
std::vector<std::string> brain_queries(const AgentContextPack& pack);
// Adds research_plan."brain" when the service recalls something. Blocking: run it on the blocking pool.
void attach_brain_section(AgentContextPack& pack, MnemaBridge& bridge = mnema_bridge());

// The learning notes' bodies, and the operations that queue them.
nlohmann::json hypothesis_outcome_note(const MnemaConfig& config, const Hypothesis& card,
                                       const std::optional<Report>& best, std::string_view previous_status);
nlohmann::json report_drift_note(const MnemaConfig& config, const Report& report, std::string_view verdict,
                                 const nlohmann::json& stamp);
void learn_hypothesis_outcome(MnemaBridge& bridge, const Hypothesis& card, const std::optional<Report>& best,
                              std::string_view previous_status);
void learn_report_drift(MnemaBridge& bridge, const Report& report, std::string_view verdict,
                        const nlohmann::json& stamp);

}  // namespace zeph
