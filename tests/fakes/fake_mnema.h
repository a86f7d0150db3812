// A stand-in for the local memory service: /ready, the knowledge search and /brain/learn, with scripted answers,
// a stall held until the test lets go, refusals and garbage, and a record of every learning note it was sent.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_http_server.h"

namespace zeph::testing {

class FakeMnema {
 public:
  FakeMnema();
  ~FakeMnema();  // lets a held answer go, so the server's thread can end
  FakeMnema(const FakeMnema&) = delete;
  FakeMnema& operator=(const FakeMnema&) = delete;

  std::string base_url() const { return server_.base_url(); }
  int hits(const std::string& target) const { return server_.hits(target); }

  // Status of /ready (200 unless told).
  void set_ready(int status);
  // Raw body and status of every search answer (an empty JSON array with 200 unless told).
  void set_search(std::string body, int status = 200);
  // A stalled service: from hold() every answer waits until release(), however long a client waits for it (two
  // minutes at most, so a client that never gives up fails its test instead of hanging it).
  void hold();
  void release();
  // Status of /brain/learn (200 unless told).
  void set_learn_status(int status);

  std::vector<std::string> learned() const;   // bodies posted to /brain/learn, in arrival order
  std::vector<std::string> searches() const;  // targets of the search requests, in arrival order
  int answered() const;                        // answers given so far, of any kind

 private:
  std::string answer(const FakeRequest& r);

  mutable std::mutex mu_;
  int ready_ = 200;
  int search_status_ = 200;
  std::string search_body_ = "[]";
  int learn_status_ = 200;
  bool holding_ = false;
  std::condition_variable released_;
  int answered_ = 0;
  std::vector<std::string> learned_;
  std::vector<std::string> searches_;
  FakeHttpServer server_;  // last: it calls answer() from its own thread
};

}  // namespace zeph::testing
