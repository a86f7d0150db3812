// The files people bring, each read by the commands and by the running server alike (or refused by every one of
// them with the file and what to do), and fetch-data's target that is not a regular file, as users meet them:
// the zeph binary and `zeph run` spoken to with curl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bar_shapes.h"
#include "engine/bar.h"
#include "fakes/fake_exchange.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace bar_shapes;

class BarShapesRun : public ::testing::Test {
 protected:
  void start(EnvOverrides extra = {}) {
    extra.emplace("HOME", home_.path().string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    zeph_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0", "--api-only"}, extra,
                                          work_.path());
    port_ = zeph_->wait_for_port().value_or(0);
    ASSERT_NE(port_, 0) << zeph_->out() << zeph_->err();
  }
  json post(const std::string& path, const json& body) const {
    auto r = curl(port_, path, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump()});
    json parsed = json::parse(r.body, nullptr, false);
    parsed["http_status"] = r.status;
    return parsed;
  }

  TempDir home_, work_;
  std::unique_ptr<ZephProcess> zeph_;
  std::uint16_t port_ = 0;
};

std::vector<Bar> chunk_bars(const fs::path& p) {
  const std::string bytes = slurp(p);
  std::vector<Bar> bars(bytes.size() / sizeof(Bar));
  std::memcpy(bars.data(), bytes.data(), bars.size() * sizeof(Bar));
  return bars;
}

TEST_F(BarShapesRun, CommandsAndRoutesReadEachShapeAlike) {
  start();
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const fs::path file = work_ / "bars.csv";
    write_text(file, shape.text);
    const fs::path cli_chunk = work_ / "cli.chunk", route_chunk = work_ / "route.chunk";
    fs::remove(cli_chunk);
    fs::remove(route_chunk);

    auto info = run_zeph({"info", "-d", file.string()});
    auto convert = run_zeph({"convert", "-i", file.string(), "-o", cli_chunk.string()});
    const json load = post("/api/load-data", {{"path", file.string()}});
    const json route = post("/api/convert", {{"input", file.string()}, {"output", route_chunk.string()}});

    if (shape.refusal == nullptr) {
      ASSERT_EQ(info.status, 0) << info.err;
      EXPECT_NE(info.out.find("Total Bars: 3\n  First Timestamp: 1704153600\n  Last Timestamp: 1704326400\n"),
                std::string::npos)
          << info.out;
      ASSERT_EQ(convert.status, 0) << convert.err;
      ASSERT_EQ(load.value("status", ""), "success") << load.dump();
      EXPECT_EQ(load["data"].value("rows", 0), 3) << load.dump();
      ASSERT_EQ(route.value("status", ""), "success") << route.dump();
      const auto bars = chunk_bars(cli_chunk);
      ASSERT_EQ(bars.size(), 3u);
      EXPECT_EQ(bars[0].open, kOpen);
      EXPECT_EQ(bars[0].close, kClose);
      EXPECT_EQ(bars[0].volume, kVolume);
      EXPECT_EQ(slurp(route_chunk), slurp(cli_chunk));  // one reading, whoever reads
      continue;
    }
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(convert.status, 1);
    EXPECT_FALSE(fs::exists(cli_chunk));
    EXPECT_EQ(load.value("status", ""), "error") << load.dump();
    EXPECT_EQ(route.value("status", ""), "error") << route.dump();
    EXPECT_FALSE(fs::exists(route_chunk));
    if (std::string_view(shape.refusal) == "no") continue;
    for (const std::string& text : {info.err, convert.err, load.value("message", ""), route.value("message", "")}) {
      EXPECT_NE(text.find(file.string()), std::string::npos) << text;
      EXPECT_NE(text.find(shape.refusal), std::string::npos) << text;
    }
  }
}

// The downloaded candles go to a fixed name in the datasets folder: what sits there already is never replaced
// unless it is a regular file, and a link there is written through.
TEST_F(BarShapesRun, FetchDataKeepsWhatIsNotARegularFile) {
  constexpr std::int64_t kStart = 1704067200000, kHour = 3600000;
  FakeExchange fx(kStart, kHour, 200);
  const std::string url = fx.serve();
  ASSERT_FALSE(url.empty());
  start({{"ZEPH_MARKET_DATA_URL", url}});
  const fs::path datasets = home_ / "data" / "mervo" / "datasets";
  fs::create_directories(datasets);
  const fs::path target = datasets / ("ETHUSDT_1h_" + std::to_string((kStart + 199 * kHour) / 1000) + ".csv");
  const json ask = {{"symbol", "ETHUSDT"}, {"bars", 50}};

  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  json fifo = post("/api/fetch-data", ask);
  EXPECT_EQ(fifo.value("status", ""), "error") << fifo.dump();
  EXPECT_EQ(fifo.value("message", ""), "Cannot write " + target.string() + ": not a regular file (a FIFO)");
  EXPECT_TRUE(fs::is_fifo(target));
  fs::remove(target);

  ASSERT_EQ(::mknod(target.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  json device = post("/api/fetch-data", ask);
  EXPECT_EQ(device.value("message", ""), "Cannot write " + target.string() + ": not a regular file (a character device)");
  EXPECT_TRUE(fs::is_character_file(target));
  fs::remove(target);

  const fs::path real = work_ / "kept.csv";
  write_text(real, "old");
  fs::create_symlink(real, target);
  json linked = post("/api/fetch-data", ask);
  ASSERT_EQ(linked.value("status", ""), "success") << linked.dump();
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_TRUE(slurp(real).starts_with("timestamp,open,high,low,close,volume\n"));
}

}  // namespace
}  // namespace zeph::testing
