// Memory-service settings and probe.
#include "notebook/mnema_bridge.h"

#include <cstdlib>

#include "base/files.h"
#include "base/ids.h"
#include "base/unicode.h"
#include "data/http_client.h"

namespace zeph {
namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

MnemaConfig mnema_config_from_env() {
  MnemaConfig c;
  const std::string sw = to_lower_unicode(trim_unicode_whitespace(env_text("MERVO_MNEMA")));
  c.disabled = sw == "0" || sw == "no" || sw == "off" || sw == "false";

  std::string url(trim_unicode_whitespace(env_text("MERVO_MNEMA_URL")));
  while (!url.empty() && url.back() == '/') url.pop_back();
  c.base_url = url.empty() ? std::string("http://127.0.0.1:3030") : url;

  const std::string project = env_text("MERVO_MNEMA_PROJECT");
  c.project_path = trim_unicode_whitespace(project).empty() ? store_dir().string() : project;
  return c;
}

bool MnemaBridge::ensure_probed() {
  if (config_.disabled) return false;
  const std::int64_t now = unix_millis_now();
  const std::int64_t last = last_probe_ms_.load();
  if (last != 0) {
    if (present_.load()) return true;
    if (now - last < kRetryAfterMs) return false;
  }
  last_probe_ms_.store(now);
  OutgoingRequest req;
  req.url = config_.base_url + "/ready";
  req.timeout = kProbeTimeout;
  req.max_body = 64 * 1024;
  auto answer = http_fetch(req);
  const bool ok = answer && answer->status > 0 && answer->status < 400;
  present_.store(ok);
  return ok;
}

void MnemaBridge::mark_absent() {
  present_.store(false);
  last_probe_ms_.store(unix_millis_now());
}

MnemaBridge& mnema_bridge() {
  static MnemaBridge bridge(mnema_config_from_env());
  return bridge;
}

}  // namespace zeph
