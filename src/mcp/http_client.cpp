// libcurl behind the agent endpoint's outgoing calls. Unlike the data client, a long answer is cut, not refused:
// the agent gets the first 128 MiB of whatever the route said.
#include "mcp/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/thread_start.h"
#include "data/klines.h"
#include "server/client_watch.h"
#include "server/secrets.h"

namespace zeph {
namespace {

void curl_init_once() {
  [[maybe_unused]] static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
}


struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one exchange needs to stay alive while libcurl works on it.
struct Exchange {
  CappedBody body;
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  const std::function<Admission(std::size_t)>* admit = nullptr;
  std::size_t admitted = 0;  // bytes the answer was given room for
  bool refused = false;
  bool may_pause = false;  // driven by the multi client, which resumes a paused transfer
  bool paused = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (x->admit && *x->admit && x->body.bytes.size() + n > x->admitted) {
    const std::size_t want = (x->body.bytes.size() + n - x->admitted + kAdmitStep - 1) / kAdmitStep * kAdmitStep;
    switch ((*x->admit)(want)) {
      case Admission::Granted:
        break;
      case Admission::Wait:
        if (x->may_pause) {
          // libcurl keeps these bytes and hands them over again once the transfer resumes.
          x->paused = true;
          return CURL_WRITEFUNC_PAUSE;
        }
        break;
      case Admission::Refused:
        x->refused = true;
        return 0;
    }
    x->admitted += want;
  }
  // Stop reading once the cap is passed; what was kept is the answer.
  return x->body.append(std::string_view(data, n)) ? n : 0;
}

void prepare(CURL* c, const McpHttpCall& call, Exchange& x) {
  const auto whole_ms = static_cast<long>(call.timeout.count()) * 1000;
  const auto connect_ms = std::min(whole_ms, static_cast<long>(kConnectTimeout.count()) * 1000);
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, whole_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  x.admit = &call.admit;
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, x.error_text);
  if (call.own_route) {
    // The server's own port on this machine: no proxy variable (http_proxy, ALL_PROXY…) may send the call, its key
    // and its forward secret elsewhere. Calls to outside services honour those variables as curl does.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  if (call.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (call.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body->data());
  }
  auto add_header = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(x.headers.get(), line.c_str())) {
      (void)x.headers.release();
      x.headers.reset(next);
    }
  };
  if (call.body || call.content_type) add_header("Content-Type: application/json");
  if (call.api_key) add_header("x-api-key: " + *call.api_key);
  if (!call.caller.empty()) add_header(fmt::format("{}: {}", kCallerHeader, call.caller));
  if (call.own_route && !own_forward_secret().empty())
    add_header(fmt::format("{}: {}", kOwnForwardHeader, own_forward_secret()));
  add_header("Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, x.headers.get());
}

ToolOutcome finish(CURL* c, CURLcode rc, const McpHttpCall& call, Exchange& x) {
  if (rc == CURLE_OPERATION_TIMEDOUT && !call.service.empty()) {
    curl_off_t connected = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0)
      return ToolOutcome::error(fmt::format("{} could not be reached within {} s ({})", call.service,
                                            std::min(call.timeout, std::chrono::seconds(kConnectTimeout)).count(),
                                            call.url));
    return ToolOutcome::error(fmt::format("{} did not answer within {} s (the {} limit; {})", call.service,
                                          call.timeout.count(), call.timeout_setting, call.url));
  }
  if (x.refused) return ToolOutcome::error(fmt::format("{}: the answer does not fit the session's bound", call.url));
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.body.cut)) {
    const std::string detail = x.error_text[0] ? std::string(x.error_text) : std::string(curl_easy_strerror(rc));
    return ToolOutcome::error(fmt::format("{}: {}", call.url, detail));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  auto text = read_body_capped(x.body);
  if (!text) return ToolOutcome::error(std::move(text.error()));
  return ToolOutcome::answer(std::move(*text), status);
}

}  // namespace

namespace {
// Made at a thread's first call: a thread touched at its start holds none yet.
struct CurlHandle {
  std::unique_ptr<CURL, EasyDeleter> handle;
};
[[maybe_unused]] const bool touched_at_thread_start = on_thread_start([] { (void)thread_own<CurlHandle>(); });
}  // namespace

ToolOutcome mcp_http(const McpHttpCall& call) {
  curl_init_once();
  // One handle per thread, reset for every call: its connection cache keeps the loopback connection to our own
  // server open between calls, which saves a TCP handshake each. Each call is still one request with its own
  // options and time-out.
  std::unique_ptr<CURL, EasyDeleter>& handle = thread_own<CurlHandle>().handle;
  if (!handle) handle.reset(curl_easy_init());
  if (!handle) return ToolOutcome::error("could not create an HTTP client");
  CURL* c = handle.get();
  curl_easy_reset(c);
  Exchange x;
  prepare(c, call, x);
  const CURLcode rc = curl_easy_perform(c);
  return finish(c, rc, call, x);
}

// ---- the multi client ----

struct McpHttpClient::Transfer {
  McpHttpCall call;
  Done done;
  Exchange exchange;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

McpHttpClient::McpHttpClient() {
  curl_init_once();
  multi_ = curl_multi_init();
  // Without libcurl the server still runs; only the calls that need it fail, each with its own answer.
  if (!multi_) return;
  try {
    thread_ = start_thread("mcp-http", [this] { run(); });
  } catch (...) {
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
    throw;
  }
}

McpHttpClient::~McpHttpClient() {
  shutdown();
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void McpHttpClient::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (!multi_) return;
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (thread_.joinable()) thread_.join();
}

std::size_t McpHttpClient::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

void McpHttpClient::wake() {
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void McpHttpClient::send(McpHttpCall call, Done done) {
  auto t = std::make_unique<Transfer>();
  t->call = std::move(call);
  t->done = std::move(done);
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && multi_) {
      incoming_.push_back(std::move(t));
      ++in_flight_;
    }
  }
  if (t) {
    t->done(ToolOutcome::error(multi_ ? "the server is shutting down" : "could not create an HTTP client"));
    return;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void McpHttpClient::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  std::vector<std::unique_ptr<Transfer>> active;
  auto end = [&](Transfer* t, ToolOutcome outcome) {
    curl_multi_remove_handle(multi, t->easy.get());
    auto it = std::find_if(active.begin(), active.end(), [&](const auto& p) { return p.get() == t; });
    std::unique_ptr<Transfer> owned = std::move(*it);
    active.erase(it);
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    // A callback that throws must not take the client (and every other agent's call) down with it.
    try {
      owned->done(std::move(outcome));
    } catch (...) {
    }
  };
  while (true) {
    std::deque<std::unique_ptr<Transfer>> fresh;
    bool stopping;
    {
      std::lock_guard lock(mu_);
      fresh.swap(incoming_);
      stopping = stopping_;
    }
    for (auto& t : fresh) {
      t->easy.reset(curl_easy_init());
      if (!t->easy) {
        active.push_back(std::move(t));
        continue;
      }
      prepare(t->easy.get(), t->call, t->exchange);
      t->exchange.may_pause = true;
      curl_easy_setopt(t->easy.get(), CURLOPT_PRIVATE, t.get());
      curl_multi_add_handle(multi, t->easy.get());
      active.push_back(std::move(t));
    }
    // A transfer whose handle could not be made ends at once.
    for (std::size_t i = 0; i < active.size();) {
      if (active[i]->easy) {
        ++i;
        continue;
      }
      std::unique_ptr<Transfer> owned = std::move(active[i]);
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
      {
        std::lock_guard lock(mu_);
        --in_flight_;
      }
      owned->done(ToolOutcome::error("could not create an HTTP client"));
    }
    if (stopping) {
      while (!active.empty()) end(active.back().get(), ToolOutcome::error("the server is shutting down"));
      return;
    }
    for (std::size_t i = 0; i < active.size();) {
      const auto& flag = active[i]->call.cancelled;
      if (flag && flag->load()) {
        end(active[i].get(), ToolOutcome::error("the request was cancelled"));
        continue;
      }
      ++i;
    }
    // A paused answer asks for room again (it pauses anew when there is none): at every wake, and at least once a
    // second.
    for (auto& t : active)
      if (t->exchange.paused) {
        t->exchange.paused = false;
        curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
      }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      const CURLcode rc = msg->data.result;
      ToolOutcome outcome = finish(t->easy.get(), rc, t->call, t->exchange);
      end(t, std::move(outcome));
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace zeph
