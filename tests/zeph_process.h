// Running `zeph` as a server in the background and talking to it with curl, as a user would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace zeph::testing {

// Environment of a child: the test's own, minus the variables that change the server's behaviour, plus
// `overrides` (an empty optional removes the variable).
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

class ZephProcess {
 public:
  // Starts the binary with stdout and stderr going to files in a scratch folder.
  ZephProcess(const std::vector<std::string>& args, const EnvOverrides& env, const std::filesystem::path& cwd = {});
  ~ZephProcess();  // SIGTERM to this child only, then reaps it
  ZephProcess(const ZephProcess&) = delete;
  ZephProcess& operator=(const ZephProcess&) = delete;

  // The port from the banner's first line, once the whole banner is out; nullopt when the process ended or nothing
  // came within `limit`.
  std::optional<std::uint16_t> wait_for_port(std::chrono::seconds limit = std::chrono::seconds(60));
  // The exit status once the process ends by itself; nullopt when it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(60));

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  TempDir capture_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Holding points in a server's long work (jobs, research runs), for a test that needs the work in progress
// whatever the machine's speed: start the server with env(), close() a gate before the work starts, wait_held() to
// know it is there, and open() it (or let the object go) to let the work go on. Held work still ends at its own
// cancel or time limit.
class TestGates {
 public:
  EnvOverrides::value_type env() const { return {"ZEPH_TEST_GATE_DIR", dir_.path().string()}; }
  void close(const std::string& gate) const;
  void open(const std::string& gate) const;
  // True once `arrivals` pieces of work in all have been held at the gate since the test started.
  bool wait_held(const std::string& gate, std::size_t arrivals = 1,
                 std::chrono::seconds limit = std::chrono::seconds(120)) const;

 private:
  TempDir dir_;
};

// The sockets process `pid` has open (its clients' connections, accepted, and its listening ones): how a test knows
// its clients reached the server before it measures them.
int open_sockets(pid_t pid);
// True once open_sockets(pid) is at least `count`, polled until `limit`.
bool wait_for_sockets(pid_t pid, int count, std::chrono::seconds limit = std::chrono::seconds(60));

struct HttpResult {
  int status = 0;
  std::string headers;  // raw response head, lower-case names not guaranteed
  std::string body;
};

// One curl request (never following redirects, 20 s at most); `extra` are further curl arguments such as
// {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{}"}.
HttpResult curl(std::uint16_t port, const std::string& path, const std::vector<std::string>& extra = {});

// What an event stream sends within `seconds`, read with `curl -N` as a user would.
std::string read_event_stream(std::uint16_t port, const std::string& path, int seconds);
// /api/events read in the background for `seconds`, from when the call returns: it waits until the server has
// subscribed the stream. get() gives the text received.
std::future<std::string> tap_events(std::uint16_t port, int seconds);

// The first queued UI action (GET /api/ui_commands) that starts with `prefix`, polled until `limit`: how a test
// hears what a headless browser's page posted back.
std::optional<std::string> wait_for_action(std::uint16_t port, const std::string& prefix,
                                           std::chrono::seconds limit = std::chrono::seconds(60));

// The JSON text of a body with every "timestamp": <number> set to 0.
std::string mask_timestamps(const std::string& json);

}  // namespace zeph::testing

namespace zeph::testing {

// A plain TCP connection to the server on loopback, for keep-alive loops and event streams.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(const std::string& bytes);
  // Reads until `needle` has arrived (true) or `limit` passed / the peer closed (false); everything read so far
  // stays in received().
  bool read_until(const std::string& needle, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // One request on the connection and its whole answer (Content-Length bodies only).
  HttpResult request(const std::string& method, const std::string& path, const std::string& body = {},
                     const std::string& extra_headers = {});
  const std::string& received() const { return in_; }
  void close();

 private:
  int fd_ = -1;
  std::string in_;
};

}  // namespace zeph::testing
