// The files of the research stores in the store folder, named once: every store takes its file name from here, and
// the write guard refuses them (with everything a store keeps beside its file) as the output of a request.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zeph {

enum class StoreFile : std::uint8_t {
  Reports,  // reports, RL models (a reinforcement-learning report carries its model) and their curves
  Hypotheses,
  CanvasNotes,
  CanvasSettings,
  FeatureRegistry,
  PatternLibrary,
  ResearchRuns,
  CompletedJobs,
};

struct StoreFileRow {
  StoreFile file;
  std::string_view name;
};

inline constexpr auto kStoreFiles = std::to_array<StoreFileRow>({
    {StoreFile::Reports, "reports.json"},
    {StoreFile::Hypotheses, "hypotheses.json"},
    {StoreFile::CanvasNotes, "canvas_notes.json"},
    {StoreFile::CanvasSettings, "canvas_settings.json"},
    {StoreFile::FeatureRegistry, "feature_registry.json"},
    {StoreFile::PatternLibrary, "pattern_library.json"},
    {StoreFile::ResearchRuns, "research_runs.json"},
    {StoreFile::CompletedJobs, "completed_jobs.json"},
});

constexpr std::string_view store_file_name(StoreFile f) {
  for (const StoreFileRow& row : kStoreFiles)
    if (row.file == f) return row.name;
  return {};
}

inline std::filesystem::path store_file_path(StoreFile f, const std::filesystem::path& store) {
  return store / store_file_name(f);
}

// The store file an entry of the store folder belongs to: the file itself, or a name that continues it after a dot
// (its lock "<name>.lock", temporaries "<name>.tmp-…" of earlier versions, set-aside copies "<name>.corrupt-…", the
// folder of live-run locks "<name>.live"). Empty for any other name; the writers' temporary files of today are named
// for no file (see is_temporary_name).
constexpr std::string_view store_entry_owner(std::string_view entry) {
  for (const StoreFileRow& row : kStoreFiles)
    if (entry.starts_with(row.name) && (entry.size() == row.name.size() || entry[row.name.size()] == '.'))
      return row.name;
  return {};
}

}  // namespace zeph
