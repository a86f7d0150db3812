// A stand-in for the local memory service: /ready, the knowledge search and /brain/learn, with scripted answers,
// stalls, refusals and garbage, and a record of every learning note it was sent.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_http_server.h"

namespace zeph::testing {

class FakeMnema {
 public:
  FakeMnema();

  std::string base_url() const { return server_.base_url(); }
  int hits(const std::string& target) const { return server_.hits(target); }

  // Status of /ready (200 unless told).
  void set_ready(int status);
  // Raw body and status of every search answer (an empty JSON array with 200 unless told).
  void set_search(std::string body, int status = 200);
  // Every answer waits this long first (a stalled service).
  void set_stall(std::chrono::milliseconds stall);
  // Status of /brain/learn (200 unless told).
  void set_learn_status(int status);

  std::vector<std::string> learned() const;   // bodies posted to /brain/learn, in arrival order
  std::vector<std::string> searches() const;  // targets of the search requests, in arrival order

 private:
  std::string answer(const FakeRequest& r);

  mutable std::mutex mu_;
  int ready_ = 200;
  int search_status_ = 200;
  std::string search_body_ = "[]";
  int learn_status_ = 200;
  std::chrono::milliseconds stall_{0};
  std::vector<std::string> learned_;
  std::vector<std::string> searches_;
  FakeHttpServer server_;  // last: it calls answer() from its own thread
};

}  // namespace zeph::testing
