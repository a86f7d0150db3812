// Keeps targets that drive the server's handlers inside their scratch folder and off the network: outside services
// point at a closed loopback port, "~" and the default store folder are the scratch folder's, never the user's.
// The working folder stays where the fuzzer was started, since its corpus and artifact paths are relative to it:
// inputs reach the scratch folder through a token instead.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace zeph::fuzz {

// A loopback port nothing listens on: every call to it is refused at once.
inline constexpr std::string_view kClosedLoopbackUrl = "http://127.0.0.1:9";

// Once per process, before any handler runs: proxies, service URLs, HOME and XDG_DATA_HOME. Returns the folder
// for the inputs' files (inside the scratch folder).
const std::filesystem::path& confine_to_scratch();

// Whether a request text names something outside the scratch folder: an absolute path, a home-relative path or a
// step up (".."). Such inputs are skipped, since a handler would read or write whatever they name.
bool names_outside(std::string_view text);

// Inputs name files of the scratch folder as "@/name": the text with each "@/" turned into that folder's path.
std::string with_files_folder(std::string_view text);

// A small daily bar file with feature columns and a signal column, deterministic, for targets that need a dataset.
bool write_sample_dataset(const std::filesystem::path& file, std::size_t bars);

}  // namespace zeph::fuzz
