// Writes the inputs of the whole-command timings: N synthetic bars as a .chunk, 20 feature columns plus the
// timestamp as a .fchunk with its headers file, the same rows as a CSV, and a simple-rules document that reads
// four of the columns.
// Usage: make_command_data <folder> <bars>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "data/bar_files.h"
#include "support/synthetic.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <bars>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::size_t n = std::strtoull(argv[2], nullptr, 10);
  std::filesystem::create_directories(dir);
  const std::string stem = "bars_" + std::to_string(n);

  std::vector<zeph::Bar> bars;
  bars.reserve(n);
  for (const auto& b : zeph::bench::make_bars(n)) bars.push_back({b.timestamp, b.open, b.high, b.low, b.close, b.volume});
  if (auto r = zeph::write_bar_chunk(dir / (stem + ".chunk"), bars); !r) {
    std::fprintf(stderr, "%s\n", r.error().describe().c_str());
    return 1;
  }

  constexpr std::size_t kColumns = 20;
  std::vector<std::string> names{"timestamp"};
  for (std::size_t c = 0; c < kColumns; ++c) names.push_back(std::string("f").append(std::to_string(c)));
  std::vector<double> values;
  values.reserve(n * names.size());
  double ema50 = bars.empty() ? 0.0 : bars[0].close, ema20 = ema50;
  std::uint64_t s = 99;
  for (std::size_t i = 0; i < n; ++i) {
    const double close = bars[i].close;
    ema50 += (close - ema50) * (2.0 / 51.0);
    ema20 += (close - ema20) * (2.0 / 21.0);
    const double x = static_cast<double>(i);
    values.push_back(static_cast<double>(bars[i].timestamp));
    values.push_back(50.0 + 45.0 * std::sin(x * 0.031));
    values.push_back(ema50);
    values.push_back(50.0 + 45.0 * std::sin(x * 0.023 + 1.0));
    values.push_back(ema20);
    for (std::size_t c = 4; c < kColumns; ++c) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      values.push_back(static_cast<double>(s >> 11) * 0x1.0p-53);
    }
  }
  if (auto r = zeph::write_features_chunk(dir / (stem + ".fchunk"), names, values); !r) {
    std::fprintf(stderr, "%s\n", r.error().describe().c_str());
    return 1;
  }

  // The same bars and columns as one CSV (the bar columns, then f0..f19), for runs from CSV and for convert.
  {
    std::string text = "timestamp,open,high,low,close,volume";
    for (std::size_t c = 0; c < kColumns; ++c) text += ",f" + std::to_string(c);
    text += '\n';
    char buf[64];
    for (std::size_t i = 0; i < n; ++i) {
      const zeph::Bar& b = bars[i];
      int len = std::snprintf(buf, sizeof buf, "%lld,%.4f,%.4f,%.4f,%.4f,%.0f", static_cast<long long>(b.timestamp),
                              b.open, b.high, b.low, b.close, b.volume);
      text.append(buf, static_cast<std::size_t>(len));
      for (std::size_t c = 0; c < kColumns; ++c) {
        len = std::snprintf(buf, sizeof buf, ",%.6f", values[i * names.size() + 1 + c]);
        text.append(buf, static_cast<std::size_t>(len));
      }
      text += '\n';
    }
    if (auto r = zeph::write_file_atomic(dir / (stem + ".csv"), text); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  }

  const char* rules = zeph::bench::kRulesDocument;
  std::FILE* f = std::fopen((dir / "rules.json").c_str(), "w");
  if (!f) return 1;
  std::fputs(rules, f);
  std::fclose(f);
  return 0;
}
