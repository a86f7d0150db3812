// A stand-in for the community knowledge-base service: records every request as it arrived (method, raw target,
// headers, body) and answers from a table of targets, so a test sees exactly what the agent endpoint sent.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_http_server.h"

namespace zeph::testing {

class FakeCommunity {
 public:
  FakeCommunity();
  std::string base_url() const { return server_.base_url(); }
  // The raw answer for a target (path and query as sent); unlisted targets get 200 {"ok":true}.
  void answer(const std::string& target, std::string raw_answer);
  std::vector<FakeRequest> requests() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::vector<FakeRequest> seen_;
  FakeHttpServer server_;
};

}  // namespace zeph::testing
