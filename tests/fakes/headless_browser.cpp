// Starting headless Chromium on one page.
#include "fakes/headless_browser.h"

#include <vector>

namespace zeph::testing {

// Starts headless Chromium on one URL as a background process, with its profile and its log under
// the caller's scratch directory.
std::filesystem::path chromium_executable() {
  std::error_code ec;
  const std::filesystem::path p = "/usr/bin/chromium";
  // A failed lookup sets `ec` instead of throwing and reads as not installed.
  return std::filesystem::exists(p, ec) ? p : std::filesystem::path();
}

std::unique_ptr<BackgroundProcess> open_headless_page(const std::string& url, const std::filesystem::path& scratch) {
  // Makes `scratch` too, where the log goes.
  std::filesystem::create_directories(scratch / "profile");
  // Needs an installed Chromium: otherwise the program name is an empty string.
  return std::make_unique<BackgroundProcess>(
      std::vector<std::string>{chromium_executable().string(), "--headless", "--no-sandbox", "--disable-gpu",
                               "--disable-quic", "--no-first-run", "--disable-background-networking",
                               "--disable-component-update", "--disable-sync",
                               "--user-data-dir=" + (scratch / "profile").string(), url},
      scratch / "chromium.log");
}

}  // namespace zeph::testing
