// The stored spec is read with the request's own reader, so what the experiment wrote always reads back.
#include "patterns/restore.h"

#include <fmt/format.h>

#include "base/json_writer.h"
#include "patterns/features.h"

namespace zeph {

std::expected<void, std::string> restore_pattern_report_feature(AppStateCli& state, const Report& report) {
  if (!report.research || !report.research->is_object()) return {};
  auto spec = report.research->find("pattern_spec");
  if (spec == report.research->end()) return std::unexpected("Pattern Report is missing research.pattern_spec");
  auto req = read_json<PatternFeatureMaterializeRequest>(to_json(*spec));
  if (!req) return std::unexpected(fmt::format("Invalid archived pattern definition: {}", req.error().text()));
  req->overwrite = true;
  auto done = materialize_pattern_feature(state, *req);
  if (!done)
    return std::unexpected(fmt::format("Pattern feature restore HTTP {}: {}", done.error().status,
                                       done.error().message.empty() ? "unknown restore error" : done.error().message));
  return {};
}

}  // namespace zeph
