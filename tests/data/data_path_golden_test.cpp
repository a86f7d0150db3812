// The data path gives the same bytes whatever the readers do inside: a deterministic data set run through the
// command line (CSV and binary files) and loaded the way the server loads it, each result compared with the digest
// of what the readers produced before they were made faster.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "data/bar_files.h"
#include "data/dataset_reader.h"
#include "data/provenance.h"
#include "test_support.h"

namespace zeph {
namespace {

using testing::TempDir;
using testing::run_zeph;
using testing::slurp;
using testing::write_text;

namespace fs = std::filesystem;

constexpr std::size_t kBars = 40000;
constexpr std::int64_t kFirstTs = 1600000000;

// A small fixed generator: the data must not depend on the standard library's distributions.
struct Lcg {
  std::uint64_t s;
  std::uint64_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 11;
  }
  double unit() { return static_cast<double>(next()) / static_cast<double>(std::uint64_t{1} << 53); }
};

// Bars with moving averages, an oscillator, a column of odd number forms and a later sma_20 that the rules read
// (the file once repeated that name; a repeated name is now refused). `dirty` puts cells that are not numbers into
// the feature columns (every reader holds them as absent).
std::string golden_csv(bool dirty) {
  Lcg rng{42};
  std::string out = "timestamp,open,high,low,close,volume,sma_20_first,sma_50,rsi_14,odd,sma_20\n";
  std::vector<double> closes;
  double price = 1500;
  const char* odd_forms[] = {"1.5e-7", "-0", "0.1", "1e16", "-2.25", "123456789012", "NaN", "7"};
  for (std::size_t i = 0; i < kBars; ++i) {
    const double open = price;
    price = std::max(1.0, price * (1 + (rng.unit() - 0.5) * 0.02));
    const double close = price;
    const double high = std::max(open, close) * (1 + rng.unit() * 0.005);
    const double low = std::min(open, close) * (1 - rng.unit() * 0.005);
    const auto volume = static_cast<long long>(rng.unit() * 1e6);
    closes.push_back(close);
    auto sma = [&](std::size_t n) -> std::string {
      if (closes.size() < n) return "NaN";
      double s = 0;
      for (std::size_t k = closes.size() - n; k < closes.size(); ++k) s += closes[k];
      return fmt::format("{:.6f}", s / static_cast<double>(n));
    };
    std::string rsi = fmt::format("{:.3f}", rng.unit() * 100);
    if (i % 97 == 5) rsi = "nan";
    std::string odd = odd_forms[i % 8];
    std::string later = fmt::format("{:.4f}", close * (1 + (rng.unit() - 0.5) * 0.01));
    if (dirty) {
      if (i % 13 == 3) rsi = "";
      if (i % 17 == 4) odd = "n/a";
      if (i % 11 == 2) later = "x";
    }
    out += fmt::format("{},{:.4f},{:.4f},{:.4f},{:.4f},{},{},{},{},{},{}\n", kFirstTs + std::int64_t(i) * 60, open,
                       high, low, close, volume, sma(20), sma(50), rsi, odd, later);
  }
  return out;
}

void write_fchunk(const fs::path& path, const std::vector<std::string>& names, const std::vector<double>& values) {
  ASSERT_TRUE(write_features_chunk(path, names, values).has_value());
}

// Everything a load produced: bars, digest, and every column with each cell's presence and bits.
std::string dump(const DatasetFile& f) {
  std::string out = f.sha256 + "\n";
  out.append(reinterpret_cast<const char*>(f.bars.data()), f.bars.size() * sizeof(Bar));
  const FeatureTable& t = f.features;
  out += fmt::format("\nrows {}\n", t.rows());
  for (std::size_t c = 0; c < t.column_count(); ++c) {
    out += t.names()[c] + "\n";
    for (std::size_t r = 0; r < t.rows(); ++r) {
      const bool here = t.present(c, r);
      out += here ? '1' : '0';
      if (!here) continue;
      const double v = t.value(c, r);
      out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  return out;
}

std::string without_timing(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + at, end - at);
    if (line.find("completed in") == std::string_view::npos) out.append(line);
    at = end;
  }
  return out;
}

struct Golden {
  std::string what;
  std::string digest;
};

class DataPathGolden : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    write_text(*dir_ / "golden.csv", golden_csv(false));
    write_text(*dir_ / "dirty.csv", golden_csv(true));
    write_text(*dir_ / "simple.json", slurp(testing::source_dir() / "examples" / "rules_simple.json"));
    write_text(*dir_ / "graph.json", slurp(testing::source_dir() / "examples" / "rules_graph.json"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path at(const std::string& name) { return *dir_ / name; }
  static TempDir* dir_;
};

TempDir* DataPathGolden::dir_ = nullptr;

TEST_F(DataPathGolden, CommandLineRunsAndConversions) {
  const std::string csv = at("golden.csv").string();
  ASSERT_EQ(run_zeph({"convert", "-i", csv, "-o", at("golden.chunk").string()}).status, 0);
  ASSERT_EQ(run_zeph({"convert-features", "-i", csv, "-o", at("golden.fchunk").string()}).status, 0);
  std::vector<Golden> got = {
      {"chunk", sha256_hex(slurp(at("golden.chunk")))},
      {"fchunk", sha256_hex(slurp(at("golden.fchunk")) + slurp(at("golden.fchunk.headers")))},
  };
  // The bar CSV beside a .chunk supplies the features when no .fchunk is named.
  fs::copy_file(at("golden.chunk"), at("sibling.chunk"));
  fs::copy_file(at("golden.csv"), at("sibling.csv"));
  struct Run {
    std::string what;
    std::vector<std::string> data;
  };
  const std::vector<Run> runs = {
      {"csv", {"--data", csv}},
      {"chunk", {"--data", at("golden.chunk").string(), "--features-chunk", at("golden.fchunk").string()}},
      {"sibling", {"--data", at("sibling.chunk").string()}},
  };
  for (const Run& run : runs) {
    for (const std::string form : {"simple", "graph"}) {
      const fs::path result = at(run.what + "_" + form + ".json");
      std::vector<std::string> args = {"rules-backtest"};
      args.insert(args.end(), run.data.begin(), run.data.end());
      args.insert(args.end(), {"--rules", at(form + ".json").string(), "--output", result.string()});
      auto r = run_zeph(args);
      ASSERT_EQ(r.status, 0) << run.what << " " << form << ": " << r.err;
      // The console names the output path, which differs from run to run.
      std::string console = without_timing(r.out);
      const std::size_t p = console.find(result.string());
      if (p != std::string::npos) console.replace(p, result.string().size(), "<out>");
      const std::string text = slurp(result);
      EXPECT_NE(text.find("\"exit_reason\""), std::string::npos) << run.what << " " << form << " should trade";
      got.push_back({run.what + " " + form, sha256_hex(console + r.err + text)});
    }
  }
  const std::vector<Golden> want = {
      {"chunk", "ff888bfbe0f7e213f1cf5db66b2ab713adbf0edf484424a240c2b1818dd555ce"},
      // Its header names sma_20_first where the file once repeated sma_20: the same values.
      {"fchunk", "151a841c3c44c838de6dbf7e32d39febe0152256f4d8e0980535cd9259146e68"},
      // The simple document's exit (sma_20 < sma_50 || rsi_14 > 80) no longer fires on the bars whose rsi_14 is
      // NaN: such a cell holds no value on every path, as the server has always read it.
      {"csv simple", "ea4ed92f7512b9f4f4cf7c32adc4d30f8fa584f4e4e786ae1e6eaa53851e0704"},
      {"csv graph", "57bdd80eccc52a991ee5f9f5e62c14e1d672eca6e27eedd480b17b1ed1f90320"},
      {"chunk simple", "ea4ed92f7512b9f4f4cf7c32adc4d30f8fa584f4e4e786ae1e6eaa53851e0704"},
      {"chunk graph", "57bdd80eccc52a991ee5f9f5e62c14e1d672eca6e27eedd480b17b1ed1f90320"},
      {"sibling simple", "ea4ed92f7512b9f4f4cf7c32adc4d30f8fa584f4e4e786ae1e6eaa53851e0704"},
      {"sibling graph", "57bdd80eccc52a991ee5f9f5e62c14e1d672eca6e27eedd480b17b1ed1f90320"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].what, want[i].what);
    EXPECT_EQ(got[i].digest, want[i].digest) << got[i].what;
  }
}

TEST_F(DataPathGolden, ServerLoads) {
  // Feature files for the .chunk: rows in bar order, rows in another order with repeated and missing timestamps,
  // and rows whose key is column 0 because no column is named "timestamp".
  ASSERT_EQ(run_zeph({"convert", "-i", at("golden.csv").string(), "-o", at("bars.chunk").string()}).status, 0);
  const std::vector<std::string> names = {"a", "timestamp", "b", "a"};
  std::vector<double> in_order, shuffled, keyed_by_first;
  Lcg rng{7};
  for (std::size_t i = 0; i < kBars; ++i) {
    const double ts = static_cast<double>(kFirstTs + std::int64_t(i) * 60);
    in_order.insert(in_order.end(), {rng.unit(), ts, i % 5 == 0 ? std::nan("") : rng.unit(), rng.unit()});
  }
  for (std::size_t i = kBars + 50; i-- > 0;) {
    if (i % 7 == 1) continue;  // these bars get no row
    const double ts = static_cast<double>(kFirstTs + std::int64_t(i) * 60) + (i % 3 == 0 ? 0.75 : 0.0);
    shuffled.insert(shuffled.end(), {rng.unit(), ts, rng.unit(), rng.unit()});
    if (i % 11 == 0) shuffled.insert(shuffled.end(), {rng.unit(), ts, rng.unit(), rng.unit()});  // a later row wins
  }
  for (std::size_t i = 0; i < kBars; i += 2)
    keyed_by_first.insert(keyed_by_first.end(), {static_cast<double>(kFirstTs + std::int64_t(i) * 60), rng.unit()});
  write_fchunk(at("in_order.fchunk"), names, in_order);
  write_fchunk(at("shuffled.fchunk"), names, shuffled);
  write_fchunk(at("first.fchunk"), {"t0", "v"}, keyed_by_first);

  struct Load {
    std::string what;
    std::string path;
    std::optional<std::string> features;
  };
  const std::vector<Load> loads = {
      {"csv", at("golden.csv").string(), std::nullopt},
      {"dirty csv", at("dirty.csv").string(), std::nullopt},
      {"chunk alone", at("bars.chunk").string(), std::nullopt},
      {"in order", at("bars.chunk").string(), at("in_order.fchunk").string()},
      {"shuffled", at("bars.chunk").string(), at("shuffled.fchunk").string()},
      {"key in column 0", at("bars.chunk").string(), at("first.fchunk").string()},
  };
  std::vector<Golden> got;
  for (const Load& load : loads) {
    auto f = load_dataset_file(load.path, load.features ? std::optional<std::string_view>(*load.features)
                                                        : std::nullopt);
    ASSERT_TRUE(f.has_value()) << load.what << ": " << f.error();
    got.push_back({load.what, sha256_hex(dump(*f))});
  }
  const std::vector<Golden> want = {
      // sma_20_first is a column of its own where the file once repeated sma_20 (the bars are the same).
      {"csv", "3285d92707d76723e27744ddce7789677ba00c1ff0b2a5d5d5a2595b7f2e3b73"},
      {"dirty csv", "f7af9c6b52c1c78b08817b684f2e8ca778c6184275df83ef1337309ea213da00"},
      {"chunk alone", "7e4fa201cf2cdf6e53ba1b556ef9570ce9e5529647aadd20b9b847fb1f8314ac"},
      // Its NaN cells (every fifth row of b) are absent, as a CSV's are.
      {"in order", "a687aaffe50dd6dcbbde053078219f2f2da09d45d07d3fe668e5f039c2eb9314"},
      {"shuffled", "9105397e1cde1e748c51c2b365131a83c36e9acd0177e117ebb575f3a4c56b9e"},
      {"key in column 0", "3d76f7a0cd4ed0dd8b6c06c10edede4b617a77a2070542a1ceef37dbf38df8c8"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].what, want[i].what);
    EXPECT_EQ(got[i].digest, want[i].digest) << got[i].what;
  }
}

}  // namespace
}  // namespace zeph
