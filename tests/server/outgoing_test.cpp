// The outgoing HTTP client and the memory-service probe, against a fake service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "data/http_client.h"
#include "fakes/fake_http_server.h"
#include "notebook/mnema_bridge.h"

namespace zeph {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::http_answer;

// An answer the fake holds back until the test lets it go, right after the caller has given up: the caller's
// time-out comes first however slow the machine.
class HeldAnswer {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    open_cv_.wait_for(lock, std::chrono::minutes(5), [this] { return open_; });
  }
  void let_go() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    open_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable open_cv_;
  bool open_ = false;
};

// The time-out only keeps a broken build from hanging: a test that means one gives its own.
OutgoingRequest get(std::string url, std::size_t max_body = 1 << 20,
                    std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  OutgoingRequest r;
  r.url = std::move(url);
  r.max_body = max_body;
  r.timeout = timeout;
  return r;
}

TEST(OutgoingHttp, StatusBodyRedirectsCapsAndTimeouts) {
  auto late = std::make_shared<HeldAnswer>();
  FakeHttpServer fake([late](const FakeRequest& r) -> std::string {
    if (r.target == "/moved") return http_answer(302, "", "Location: /elsewhere\r\n");
    if (r.target == "/big") return http_answer(200, std::string(5000, 'x'));
    if (r.target == "/slow") {
      late->wait();
      return http_answer(200, "late");
    }
    if (r.target == "/echo") return http_answer(201, r.method + " " + r.body);
    return http_answer(404, "none");
  });

  OutgoingRequest post;
  post.method = "POST";
  post.url = fake.base_url() + "/echo";
  post.body = R"({"a":1})";
  post.headers = {{"Content-Type", "application/json"}};
  auto echoed = http_fetch(post);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->status, 201);
  EXPECT_EQ(echoed->body, R"(POST {"a":1})");

  // A redirect is handed back as it came, never followed.
  auto moved = http_fetch(get(fake.base_url() + "/moved"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(fake.hits("/elsewhere"), 0);

  auto big = http_fetch(get(fake.base_url() + "/big", 1000));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("larger than 1000 bytes"), std::string::npos) << big.error();
  // A caller that judges cut answers itself gets the answer, flagged, with no more than the cap kept.
  auto keep = get(fake.base_url() + "/big", 1000);
  keep.keep_cut_body = true;
  auto cut = http_fetch(keep);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->status, 200);
  EXPECT_TRUE(cut->cut);
  EXPECT_LE(cut->body.size(), 1000u);
  EXPECT_EQ(cut->body, std::string(cut->body.size(), 'x'));
  keep.max_body = 5000;
  auto whole = http_fetch(keep);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->cut);
  EXPECT_EQ(whole->body.size(), 5000u);

  auto slow = http_fetch(get(fake.base_url() + "/slow", 1 << 20, std::chrono::milliseconds(200)));
  EXPECT_FALSE(slow);
  late->let_go();

  EXPECT_FALSE(http_fetch(get("file:///etc/hostname")));  // only http and https
}

struct EnvGuard {
  explicit EnvGuard(std::vector<std::pair<const char*, const char*>> vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v)
        ::setenv(k, v, 1);
      else
        ::unsetenv(k);
    }
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved)
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST(MemoryBridge, ConfigurationFromTheEnvironment) {
  struct Case {
    const char* sw;
    const char* url;
    const char* project;
    bool disabled;
    const char* base;
    const char* project_out;  // nullptr: the store folder
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false, "http://127.0.0.1:3030", nullptr},
      {" OFF ", " http://h:1/// ", "  ", true, "http://h:1", nullptr},
      {"No", "", " p ", true, "http://127.0.0.1:3030", " p "},
      {"false", "/", nullptr, true, "http://127.0.0.1:3030", nullptr},
      {"0", nullptr, nullptr, true, "http://127.0.0.1:3030", nullptr},
      {"yes", "http://x", "proj", false, "http://x", "proj"},
  };
  for (const Case& c : cases) {
    EnvGuard env({{"MERVO_MNEMA", c.sw}, {"MERVO_MNEMA_URL", c.url}, {"MERVO_MNEMA_PROJECT", c.project}});
    MnemaConfig cfg = mnema_config_from_env();
    EXPECT_EQ(cfg.disabled, c.disabled) << (c.sw ? c.sw : "unset");
    EXPECT_EQ(cfg.base_url, c.base) << (c.url ? c.url : "unset");
    if (c.project_out)
      EXPECT_EQ(cfg.project_path, c.project_out);
    else
      EXPECT_TRUE(cfg.project_path.ends_with("mervo")) << cfg.project_path;
  }
}

TEST(MemoryBridge, ProbeAsksOnceWhenPresentAndBacksOffWhenAbsent) {
  FakeHttpServer fake([](const FakeRequest& r) { return http_answer(r.target == "/ready" ? 200 : 404, "ok"); });
  MnemaBridge present({.base_url = fake.base_url(), .project_path = "p", .disabled = false});
  EXPECT_TRUE(present.ensure_probed());
  EXPECT_TRUE(present.ensure_probed());
  EXPECT_EQ(fake.hits("/ready"), 1);

  MnemaBridge off({.base_url = fake.base_url(), .project_path = "p", .disabled = true});
  EXPECT_FALSE(off.ensure_probed());
  EXPECT_EQ(fake.hits("/ready"), 1);

  FakeHttpServer failing([](const FakeRequest&) { return http_answer(503, "not yet"); });
  MnemaBridge absent({.base_url = failing.base_url(), .project_path = "p", .disabled = false});
  EXPECT_FALSE(absent.ensure_probed());
  EXPECT_FALSE(absent.ensure_probed());  // within two minutes: no second request
  EXPECT_EQ(failing.hits("/ready"), 1);

  // A service that does not answer within the probe's time-out counts as absent.
  auto late = std::make_shared<HeldAnswer>();
  FakeHttpServer stalled([late](const FakeRequest&) {
    late->wait();
    return http_answer(200, "late");
  });
  MnemaBridge slow({.base_url = stalled.base_url(), .project_path = "p", .disabled = false});
  EXPECT_FALSE(slow.ensure_probed());
  late->let_go();
}

}  // namespace
}  // namespace zeph
