// The stores' files as the server finds them: any bytes in one store file, there at start or put there by another
// program while the server runs, then one change written to that store through its route (or its writer, for the
// two stores no route writes without a dataset). The user's bytes are never lost: after the write they are still
// the file, or a "<name>.corrupt-<unix_ms>" file holds them byte for byte, or they were a store the server read,
// whose records the new file still holds.
//
// Input: one byte choosing the store file (and, by its bit 3, a file that appears while serving), then its bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "autopilot/run_store.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "cli/serve_commands.h"
#include "server/app.h"
#include "server/jobs.h"
#include "server/route_table.h"
#include "server/state.h"
#include "support/http_routes.h"
#include "support/sandbox.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "store set-aside fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct StoreCase {
  std::string_view file;
  std::string_view path;  // empty: written by its writer
  std::string_view body;
};

constexpr StoreCase kCases[] = {
    {"reports.json", "/api/reports", R"({"strategy_config":{"entry_long":"close > open"}})"},
    {"hypotheses.json", "/api/hypotheses", R"({"title":"t","summary":"s"})"},
    {"canvas_notes.json", "/api/canvas-notes", R"({"title":"n","body":"b"})"},
    {"canvas_settings.json", "/api/canvas-settings", R"({"exclude_rl":true})"},
    {"feature_registry.json", "/api/feature-lab/promote", R"({"feature":"f1"})"},
    {"pattern_library.json", "/api/patterns/library",
     R"({"name":"Hammer","candles":[[100,101,91,100.8]],"available_from_timestamp":5,"similarity_threshold":0.8,)"
     R"("direction":"long"})"},
    {"research_runs.json", "", ""},
    {"completed_jobs.json", "", ""},
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The ids a store file's records carry: "id" of each element of an array, or each key of an object of records
// (the completed jobs).
std::set<std::string> record_ids(const nlohmann::json& v, bool by_key) {
  std::set<std::string> ids;
  if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_object())
        if (auto id = e.find("id"); id != e.end() && id->is_string()) ids.insert(id->get<std::string>());
  } else if (by_key && v.is_object()) {
    for (const auto& [key, value] : v.items())
      if (value.is_object()) ids.insert(key);
  }
  return ids;
}

void write_change(const StoreCase& c, const std::shared_ptr<zeph::AppStateCli>& state) {
  if (c.file == "research_runs.json") {
    std::lock_guard lock(state->research_runs.mu);
    (void)zeph::persist_research_runs_logged(*state, state->research_runs.value);
    return;
  }
  if (c.file == "completed_jobs.json") {
    if (auto job = state->jobs->register_job("fuzz", std::nullopt)) job->store_result("completed", {{"ok", true}});
    return;
  }
  zeph::HttpApp app(zeph::create_api_router_cli(state, zeph::cli::installed_api_handlers(64)), {});
  zeph::HttpRequest req;
  req.method = "POST";
  req.target = std::string(c.path);
  zeph::split_target(req);
  req.headers.add("Content-Type", "application/json");
  req.body = std::string(c.body);
  (void)zeph::resolve_reply(app.handle(req));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path store = [] {
    zeph::fuzz::confine_to_scratch();
    if (!std::freopen("/dev/null", "w", stdout)) fail("stdout");
    return zeph::store_dir();
  }();
  if (size == 0) return 0;
  const StoreCase& c = kCases[data[0] % std::size(kCases)];
  const bool while_serving = (data[0] & 8) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::error_code ec;
  fs::remove_all(store, ec);
  fs::create_directories(store);
  const fs::path file = store / c.file;
  std::shared_ptr<zeph::AppStateCli> state;
  if (while_serving) state = zeph::AppStateCli::new_with_api_key(std::nullopt, store);
  if (!zeph::fuzz::write_scratch_file(file, bytes)) return 0;
  if (!state) state = zeph::AppStateCli::new_with_api_key(std::nullopt, store);
  write_change(c, state);

  bool kept = read_all(file) == bytes;
  const std::string prefix = std::string(c.file) + ".corrupt-";
  for (const auto& entry : fs::directory_iterator(store)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (read_all(entry.path()) != bytes) fail("a set-aside file does not hold the original bytes:", name);
    kept = true;
  }
  if (kept) return 0;
  // Replaced without being set aside: only a store the server read whole may be, and its records stay.
  auto before = zeph::parse_generic(bytes);
  if (!before) fail("an unreadable file was replaced without being set aside:", c.file);
  auto after = zeph::parse_generic(read_all(file));
  if (!after) fail("the new file does not read:", c.file);
  const bool by_key = c.file == "completed_jobs.json";
  const auto old_ids = record_ids(*before, by_key);
  if (old_ids.size() > 20) return 0;  // the stores' caps may drop the oldest
  const auto new_ids = record_ids(*after, by_key);
  for (const auto& id : old_ids)
    if (!new_ids.contains(id)) fail("a record of the file was lost:", id);
  return 0;
}
