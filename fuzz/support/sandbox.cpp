// The scratch confinement of the handler-driving targets.
#include "support/sandbox.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace zeph::fuzz {

const std::filesystem::path& confine_to_scratch() {
  static const std::filesystem::path files = [] {
    const std::string closed(kClosedLoopbackUrl);
    for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::setenv(var, closed.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    ::setenv("MERVO_MNEMA", "off", 1);
    ::setenv("MERVO_MNEMA_URL", closed.c_str(), 1);
    ::setenv("ZEPH_MARKET_DATA_URL", closed.c_str(), 1);
    ::unsetenv("ZEPH_WEB_URL");
    ::unsetenv("ZEPH_TEST_FAULTS_FILE");
    const auto& dir = scratch_dir();
    const auto home = dir / "home";
    const auto files = dir / "files";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(files);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    return files;
  }();
  return files;
}

bool names_outside(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '.' && at + 1 < text.size() && text[at + 1] == '.') return true;
    if (c == '~' || c == '\\') return true;
    // An absolute path anywhere in the text: a value, an item of a list, a query parameter.
    if (c == '/' && (at == 0 || text[at - 1] == '"' || text[at - 1] == '=' || text[at - 1] == ',' ||
                     text[at - 1] == ':' || text[at - 1] == '\'' || text[at - 1] == '[' || text[at - 1] == '&'))
      return true;
  }
  return false;
}

std::string with_files_folder(std::string_view text) {
  const std::string folder = confine_to_scratch().native() + "/";
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t token = text.find("@/", at);
    out.append(text.substr(at, token - at));
    if (token == std::string_view::npos) return out;
    out.append(folder);
    at = token + 2;
  }
}

bool write_sample_dataset(const std::filesystem::path& file, std::size_t bars) {
  std::string csv = "timestamp,open,high,low,close,volume,sma_5,rsi_14,signal\n";
  double close = 100.0, sum = 0.0;
  std::vector<double> closes;
  for (std::size_t i = 0; i < bars; ++i) {
    const double x = static_cast<double>(i);
    const double open = close;
    close = 100.0 + 8.0 * std::sin(x / 7.0) + 3.0 * std::sin(x / 2.3) + x * 0.05;
    const double high = std::max(open, close) + 0.7 + 0.3 * std::cos(x);
    const double low = std::min(open, close) - 0.6 - 0.2 * std::sin(x * 1.7);
    closes.push_back(close);
    sum += close;
    if (closes.size() > 5) sum -= closes[closes.size() - 6];
    const std::string sma = closes.size() >= 5 ? std::to_string(sum / 5.0) : "NaN";
    const double rsi = 50.0 + 45.0 * std::sin(x / 4.0);
    const int signal = std::sin(x / 6.0) > 0.3 ? 1 : std::sin(x / 6.0) < -0.3 ? -1 : 0;
    csv += std::to_string(1'600'000'000 + 86'400 * static_cast<long long>(i)) + "," + std::to_string(open) + "," +
           std::to_string(high) + "," + std::to_string(low) + "," + std::to_string(close) + "," +
           std::to_string(1000 + (i * 37) % 500) + "," + sma + "," + std::to_string(rsi) + "," +
           std::to_string(signal) + "\n";
  }
  return write_scratch_file(file, csv);
}

}  // namespace zeph::fuzz
