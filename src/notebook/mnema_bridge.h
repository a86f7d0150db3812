// The bridge to the optional local memory service: its settings, read once from the environment, and the
// availability probe. Everything here is best effort: a switched-off or absent service only means "not present".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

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
  static constexpr std::chrono::milliseconds kProbeTimeout{400};
  static constexpr std::int64_t kRetryAfterMs = 120'000;

  explicit MnemaBridge(MnemaConfig config) : config_(std::move(config)) {}

  const MnemaConfig& config() const { return config_; }
  bool present() const { return present_.load(); }

  // Whether the service may be used now. A service seen once is not asked again; an absent one at most once
  // every two minutes. Blocks for at most the probe's time-out: never call it on an I/O thread.
  bool ensure_probed();

  // A failed call elsewhere marks the service absent, so the next use waits for the retry interval.
  void mark_absent();

 private:
  MnemaConfig config_;
  std::atomic<bool> present_{false};
  std::atomic<std::int64_t> last_probe_ms_{0};  // 0: never probed
};

// The process-wide bridge, created from the environment on first use.
MnemaBridge& mnema_bridge();

}  // namespace zeph
