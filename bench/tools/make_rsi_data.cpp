// Writes the CSV of the start-up timings (bench/startup.sh): N bars of a seeded random walk with an "rsi" column,
// Wilder's RSI 14 of the closes (empty before it has 14 changes), and the rules document that trades on it.
// bench/startup.sh converts the CSV with zeph's own convert and convert-features.
// Usage: make_rsi_data <folder> <bars>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "engine/indicators.h"
#include "support/synthetic.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <bars>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::size_t n = std::strtoull(argv[2], nullptr, 10);
  std::filesystem::create_directories(dir);
  const auto bars = zeph::bench::make_bars(n);
  std::vector<double> closes;
  closes.reserve(n);
  for (const auto& b : bars) closes.push_back(b.close);
  const std::vector<double> rsi = zeph::rsi(closes, 14);

  std::string text = "timestamp,open,high,low,close,volume,rsi\n";
  char buf[160];
  for (std::size_t i = 0; i < n; ++i) {
    const auto& b = bars[i];
    int len = std::snprintf(buf, sizeof buf, "%lld,%.4f,%.4f,%.4f,%.4f,%.0f,", static_cast<long long>(b.timestamp),
                            b.open, b.high, b.low, b.close, b.volume);
    text.append(buf, static_cast<std::size_t>(len));
    if (rsi[i] == rsi[i]) {
      len = std::snprintf(buf, sizeof buf, "%.6f", rsi[i]);
      text.append(buf, static_cast<std::size_t>(len));
    }
    text += '\n';
  }
  const std::string stem = "rsi-" + std::to_string(n);
  if (auto r = zeph::write_file_atomic(dir / (stem + ".csv"), text); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  const std::string rules =
      R"({"entry_long": "rsi < 30", "exit_long": "rsi > 50", "entry_short": "rsi > 70", "exit_short": "rsi < 50", )"
      R"("take_profit_pct": 0.03, "stop_loss_pct": 0.02})"
      "\n";
  if (auto r = zeph::write_file_atomic(dir / "rsi.json", rules); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
