// The files people bring, each read by the commands and by the running server alike (or refused by every one of
// them with the file and what to do), and fetch-data's target that is not a regular file, as users meet them:
// the zeph binary and `zeph run` spoken to with curl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <string>
#include <thread>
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

// What the commands and the routes made of one shape.
struct Answers {
  CommandResult info, convert;
  json load, route;
  fs::path file, cli_chunk, route_chunk;
};

TEST_F(BarShapesRun, CommandsAndRoutesReadEachShapeAlike) {
  start();
  const auto all = shapes();
  // Each shape in its own folder, the commands of several at once: a start under the sanitizers is most of the time.
  std::vector<Answers> answers(all.size());
  auto ask = [&](std::size_t i) {
    Answers& a = answers[i];
    const fs::path dir = work_ / std::to_string(i);
    fs::create_directory(dir);
    a.file = dir / "bars.csv";
    a.cli_chunk = dir / "cli.chunk";
    a.route_chunk = dir / "route.chunk";
    write_text(a.file, all[i].text);
    a.info = run_zeph({"info", "-d", a.file.string()});
    a.convert = run_zeph({"convert", "-i", a.file.string(), "-o", a.cli_chunk.string()});
  };
  for (std::size_t first = 0; first < all.size(); first += 6) {
    std::vector<std::thread> batch;
    for (std::size_t i = first; i < std::min(all.size(), first + 6); ++i) batch.emplace_back(ask, i);
    for (auto& t : batch) t.join();
  }
  // Loads run one at a time on the server: asked in turn.
  for (Answers& a : answers) {
    a.load = post("/api/load-data", {{"path", a.file.string()}});
    a.route = post("/api/convert", {{"input", a.file.string()}, {"output", a.route_chunk.string()}});
  }

  for (std::size_t i = 0; i < all.size(); ++i) {
    const Shape& shape = all[i];
    const Answers& a = answers[i];
    SCOPED_TRACE(shape.name);
    if (shape.refusal == nullptr) {
      ASSERT_EQ(a.info.status, 0) << a.info.err;
      EXPECT_NE(a.info.out.find("Total Bars: 3\n  First Timestamp: 1704153600\n  Last Timestamp: 1704326400\n"),
                std::string::npos)
          << a.info.out;
      ASSERT_EQ(a.convert.status, 0) << a.convert.err;
      ASSERT_EQ(a.load.value("status", ""), "success") << a.load.dump();
      EXPECT_EQ(a.load["data"].value("rows", 0), 3) << a.load.dump();
      ASSERT_EQ(a.route.value("status", ""), "success") << a.route.dump();
      const auto bars = chunk_bars(a.cli_chunk);
      ASSERT_EQ(bars.size(), 3u);
      EXPECT_EQ(bars[0].open, kOpen);
      EXPECT_EQ(bars[0].close, kClose);
      EXPECT_EQ(bars[0].volume, kVolume);
      EXPECT_EQ(slurp(a.route_chunk), slurp(a.cli_chunk));  // one reading, whoever reads
      continue;
    }
    EXPECT_EQ(a.info.status, 1);
    EXPECT_EQ(a.convert.status, 1);
    EXPECT_FALSE(fs::exists(a.cli_chunk));
    EXPECT_EQ(a.load.value("status", ""), "error") << a.load.dump();
    EXPECT_EQ(a.route.value("status", ""), "error") << a.route.dump();
    EXPECT_FALSE(fs::exists(a.route_chunk));
    if (std::string_view(shape.refusal) == "no") continue;
    for (const std::string& text :
         {a.info.err, a.convert.err, a.load.value("message", ""), a.route.value("message", "")}) {
      EXPECT_NE(text.find(a.file.string()), std::string::npos) << text;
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
