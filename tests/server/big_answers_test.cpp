// Heavy answers of `zeph run` as users meet them: a million-bar run whose full curves many clients download (or
// request and never read) while others ask for health, a too-large upload from Python's http.client, and a large
// file of the web folder whole and in part.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/background_process.h"
#include "raw_client.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

EnvOverrides scratch_env(const TempDir& home) {
  return {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}, {"MERVO_MNEMA", "off"}};
}

// A random walk of minute bars.
void write_bars(const fs::path& file, std::size_t n) {
  std::ofstream out(file);
  out << "timestamp,open,high,low,close,volume\n";
  std::uint64_t s = 12345;
  double price = 100.0;
  char line[160];
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    const double step = (static_cast<double>(s >> 40) / static_cast<double>(1 << 24) - 0.5) * 0.4;
    const double open = price;
    price = std::max(1.0, price + step);
    const int len = std::snprintf(line, sizeof line, "%llu,%.4f,%.4f,%.4f,%.4f,1000\n",
                                  static_cast<unsigned long long>(1'600'000'000 + i * 60), open,
                                  std::max(open, price) + 0.05, std::min(open, price) - 0.05, price);
    out.write(line, len);
  }
}

std::uint64_t rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// Milliseconds for one health request on a new connection.
double health_ms(std::uint16_t port) {
  const auto t0 = std::chrono::steady_clock::now();
  RawClient c(port);
  HttpResult r = c.request("GET", "/api/health");
  EXPECT_EQ(r.status, 200);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST(BigAnswers, MillionBarCurvesNeitherStallHealthNorHoldMemory) {
  TempDir home, work;
  write_bars(work / "bars.csv", 1'000'000);
  ZephProcess zeph({"run", "--port", "0", "--api-only", "--data", (work / "bars.csv").string()}, scratch_env(home),
                   work.path());
  auto port = zeph.wait_for_port(std::chrono::seconds(300));
  ASSERT_TRUE(port) << zeph.out() << zeph.err();
  auto run = curl(*port, "/api/run-backtest",
                  {"--max-time", "300", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                   R"({"entry_long": "close > open", "exit_long": "close < open"})"});
  ASSERT_EQ(run.status, 200) << run.body.substr(0, 500);
  const std::uint64_t idle = rss_bytes(zeph.pid());

  // Health timed on new connections first on the idle server, then during 16 full downloads (gzip, as browsers ask),
  // which are stopped once it has been timed.
  std::vector<double> free_ms;
  for (int i = 0; i < 20; ++i) free_ms.push_back(health_ms(*port));
  std::sort(free_ms.begin(), free_ms.end());
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/api/equity-curve?full=1";
  std::vector<std::unique_ptr<BackgroundProcess>> downloads;
  for (int i = 0; i < 16; ++i)
    downloads.push_back(std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/curl", "-s", "--compressed", "-o", "/dev/null", url},
        work / ("download_" + std::to_string(i) + ".log")));
  ASSERT_TRUE(wait_for_sockets(zeph.pid(), 16));
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    ms.push_back(health_ms(*port));
    std::this_thread::sleep_for(50ms);
  }
  int still = 0;
  for (auto& d : downloads) still += d->running();
  downloads.clear();
  std::sort(ms.begin(), ms.end());
  std::printf(
      "health idle: median %.1f ms, worst %.1f ms; during 16 full downloads (%d still under way at the end): "
      "median %.1f ms, worst %.1f ms\n",
      free_ms[free_ms.size() / 2], free_ms.back(), still, ms[ms.size() / 2], ms.back());
  // Health waiting behind the downloads' compression would take seconds. The bounds are those of an idle machine,
  // stretched by this machine's own slowness as the idle health shows it (a loaded machine under the sanitizers);
  // the figures above are what to look at.
  EXPECT_LT(ms[ms.size() / 2], std::max(1000.0, 50 * free_ms[free_ms.size() / 2]));
  EXPECT_LT(ms.back(), std::max(5000.0, 50 * free_ms.back()));

  // 20 clients that ask for the whole curve and never read hold only what is in flight.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<Client>(*port, 4096));
    stalled.back()->send("GET /api/equity-curve?full=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  std::uint64_t peak = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rss_bytes(zeph.pid()));
  }
  std::printf("20 non-readers: %.1f MB above idle\n", (static_cast<double>(peak) - static_cast<double>(idle)) / 1e6);
  EXPECT_LE(peak, idle + 200'000'000);
  health_ms(*port);  // still answered
}

TEST(BigAnswers, RefusedUploadIsReadAndLargeFilesComeWholeAndInParts) {
  TempDir home, work;
  fs::create_directories(work / "dist");
  write_text(work / "dist/index.html", "<html></html>");
  std::string big(200u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 8) {
    const std::uint64_t v = i * 0x9E3779B97F4A7C15ULL;
    std::memcpy(big.data() + i, &v, 8);
  }
  write_text(work / "dist/data.bin", big);
  ZephProcess zeph({"run", "--port", "0"}, scratch_env(home), work.path());
  auto port = zeph.wait_for_port();
  ASSERT_TRUE(port) << zeph.out() << zeph.err();

  // Python's http.client sends the whole body before it reads the answer.
  const std::string script =
      "import http.client\n"
      "ok = 0\n"
      "for _ in range(60):\n"
      "    c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(*port) + ", timeout=20)\n"
      "    try:\n"
      "        c.request('POST', '/api/run-backtest', body=b'x' * 3000000, headers={'Content-Type': 'application/json'})\n"
      "        r = c.getresponse()\n"
      "        if r.status == 413 and r.read():\n"
      "            ok += 1\n"
      "    except Exception as e:\n"
      "        print(type(e).__name__)\n"
      "    c.close()\n"
      "print('read', ok)\n";
  write_text(work / "post.py", script);
  const std::string out = run_command("python3 " + (work / "post.py").string() + " 2>&1");
  EXPECT_NE(out.find("read 60"), std::string::npos) << out;

  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  const std::string got = run_command("curl -s --max-time 60 -H 'Accept-Encoding: gzip' -o " +
                                      (work / "got.bin").string() + " -w '%{http_code}' " + base + "/data.bin");
  EXPECT_EQ(got, "200");
  EXPECT_TRUE(slurp(work / "got.bin") == big);
  const std::string part = run_command("curl -s --max-time 10 -H 'Range: bytes=100-199' -w ' %{http_code}' " + base +
                                       "/data.bin");
  EXPECT_TRUE(part == big.substr(100, 100) + " 206");
}

}  // namespace
}  // namespace zeph::testing
