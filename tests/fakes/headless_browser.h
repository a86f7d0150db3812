// Headless Chromium for tests that need a real browser (EventSource, fetch, browser security).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "fakes/background_process.h"

namespace zeph::testing {

// Where Chromium is installed; empty when it is not.
std::filesystem::path chromium_executable();

// Opens `url` with a fresh profile under `scratch`; the browser's output goes to "<scratch>/chromium.log". The
// page runs until the process is stopped.
std::unique_ptr<BackgroundProcess> open_headless_page(const std::string& url, const std::filesystem::path& scratch);

}  // namespace zeph::testing
