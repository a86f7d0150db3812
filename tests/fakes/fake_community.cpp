// The recording community fake.
#include "fakes/fake_community.h"

namespace zeph::testing {

// Requests are recorded and answered on the server's thread, so mu_ guards both tables against the
// test's own calls. server_ is the last member, so its destructor joins that thread before the
// tables and the lock go.
FakeCommunity::FakeCommunity()
    : server_([this](const FakeRequest& req) {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
        auto it = answers_.find(req.target);
        if (it != answers_.end()) return it->second;
        return http_answer(200, R"({"ok":true})", "Content-Type: application/json\r\n");
      }) {}

void FakeCommunity::answer(const std::string& target, std::string raw_answer) {
  std::lock_guard lock(mu_);
  answers_[target] = std::move(raw_answer);
}

std::vector<FakeRequest> FakeCommunity::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeCommunity::clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

}  // namespace zeph::testing
