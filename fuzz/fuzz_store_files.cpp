// The readers of the stores that are not the notebook's or the reports': research runs, the feature registry, the
// pattern library and the completed jobs. Any text either reads or is refused with a message; what reads must
// write back (as the store writes its file) to text that reads again and writes the same, or the next start loses
// the store.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "feature_lab/registry.h"
#include "patterns/library.h"
#include "server/jobs.h"
#include "server/research_run.h"

namespace {

[[noreturn]] void fail(const char* store, const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "store file fuzz (%s): %s %s\n", store, what, detail.c_str());
  std::abort();
}

std::string message_of(const std::string& s) { return s; }
std::string message_of(const zeph::JsonError& e) { return e.text_with_path(); }

// `read` gives an expected value; `write` the store file's text of it.
template <class Read, class Write>
void check(const char* store, std::string_view text, Read read, Write write) {
  auto value = read(text);
  if (!value) {
    if (message_of(value.error()).empty()) fail(store, "refusal without a message");
    return;
  }
  const std::string once = write(*value);
  auto back = read(once);
  if (!back) fail(store, "written text does not read back:", message_of(back.error()));
  if (write(*back) != once) fail(store, "written text changes on a second round");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(
      "research runs", text, [](std::string_view t) { return zeph::read_research_runs(t); },
      [](const auto& runs) { return zeph::research_runs_text(runs); });
  check(
      "feature registry", text, [](std::string_view t) { return zeph::read_feature_registry_text(t); },
      [](const auto& reg) { return zeph::to_json(reg, zeph::JsonLayout::Pretty); });
  check(
      "pattern library", text, [](std::string_view t) { return zeph::read_pattern_library(t); },
      [](const auto& entries) { return zeph::to_json(entries, zeph::JsonLayout::Pretty); });
  check(
      "completed jobs", text,
      [](std::string_view t) -> std::expected<std::map<std::string, zeph::CompletedJob, std::less<>>, std::string> {
        auto jobs = zeph::read_completed_jobs(t);
        if (!jobs) return std::unexpected(std::move(jobs.error()));
        return std::map<std::string, zeph::CompletedJob, std::less<>>(jobs->begin(), jobs->end());
      },
      [](const auto& jobs) { return zeph::completed_jobs_text(jobs); });
  return 0;
}
