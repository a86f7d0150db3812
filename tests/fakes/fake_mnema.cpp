// The fake memory service's scripted answers.
#include "fakes/fake_mnema.h"

#include <chrono>

namespace zeph::testing {

// Each request the server passes on goes to answer(), which waits out a hold, counts the request
// and picks the scripted reply by its target. The setters and the records share one mutex with it,
// so a test may change the script or read what arrived while the server's thread is at work.
FakeMnema::FakeMnema() : server_([this](const FakeRequest& r) { return answer(r); }) {}

FakeMnema::~FakeMnema() { release(); }

void FakeMnema::set_ready(int status) {
  std::lock_guard lock(mu_);
  ready_ = status;
}

void FakeMnema::set_search(std::string body, int status) {
  std::lock_guard lock(mu_);
  search_body_ = std::move(body);
  search_status_ = status;
}

void FakeMnema::hold() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void FakeMnema::release() {
  {
    std::lock_guard lock(mu_);
    holding_ = false;
  }
  released_.notify_all();
}

int FakeMnema::answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

void FakeMnema::set_learn_status(int status) {
  std::lock_guard lock(mu_);
  learn_status_ = status;
}

std::vector<std::string> FakeMnema::learned() const {
  std::lock_guard lock(mu_);
  return learned_;
}

std::vector<std::string> FakeMnema::searches() const {
  std::lock_guard lock(mu_);
  return searches_;
}

std::string FakeMnema::answer(const FakeRequest& r) {
  std::unique_lock lock(mu_);
  // The wait gives mu_ back while it lasts, so release() and the setters still get in. Its result
  // is ignored: after two minutes the answer goes out with holding_ still set.
  released_.wait_for(lock, std::chrono::minutes(2), [this] { return !holding_; });
  // Counted after the wait, so a held request is not yet in answered().
  ++answered_;
  if (r.target == "/ready") return http_answer(ready_, "{\"status\":\"ready\"}");
  if (r.target.starts_with("/brain/knowledge/search")) {
    searches_.push_back(r.target);
    return http_answer(search_status_, search_body_, "Content-Type: application/json\r\n");
  }
  if (r.target == "/brain/learn" && r.method == "POST") {
    learned_.push_back(r.body);
    return http_answer(learn_status_, "{\"ok\":true}");
  }
  return http_answer(404, "not found");
}

}  // namespace zeph::testing
