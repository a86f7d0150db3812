// Running `zeph` as a server in the background and talking to it with curl, as a user would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support.h"

namespace zeph::testing {

// Environment of a child: the test's own, minus the variables that change the server's behaviour, plus
// `overrides` (an empty optional removes the variable).
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

class ZephProcess {
 public:
  // Starts the binary with stdout and stderr going to files in a scratch folder; `launcher`, when given, is a command
  // that runs it in its place (`prlimit --as=N --`: limits that hold from its first instruction).
  ZephProcess(const std::vector<std::string>& args, const EnvOverrides& env, const std::filesystem::path& cwd = {},
              const std::vector<std::string>& launcher = {});
  ~ZephProcess();  // SIGTERM to this child only, then reaps it
  ZephProcess(const ZephProcess&) = delete;
  ZephProcess& operator=(const ZephProcess&) = delete;

  // The port from the banner's first line, once the whole banner is out; nullopt when the process ended or nothing
  // came within `limit`.
  std::optional<std::uint16_t> wait_for_port(std::chrono::seconds limit = std::chrono::seconds(300));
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
  // How many pieces of work have been held at the gate since the test started.
  std::size_t held(const std::string& gate) const;
  // True once `arrivals` pieces of work in all have been held at the gate since the test started.
  bool wait_held(const std::string& gate, std::size_t arrivals = 1,
                 std::chrono::seconds limit = std::chrono::seconds(300)) const;

 private:
  TempDir dir_;
};

// The sockets process `pid` has open (its clients' connections, accepted, and its listening ones): how a test knows
// its clients reached the server before it measures them.
int open_sockets(pid_t pid);
// A line of /proc/<pid>/status, in kB ("VmSize:", "VmPeak:"); 0 when the process or the line is not there.
std::uint64_t status_kib(pid_t pid, std::string_view field);
// True once open_sockets(pid) is at least `count`, polled until `limit`.
bool wait_for_sockets(pid_t pid, int count, std::chrono::seconds limit = std::chrono::seconds(300));

struct HttpResult {
  int status = 0;
  std::string headers;  // raw response head, lower-case names not guaranteed
  std::string body;
};

// One curl request (never following redirects; 600 s at most, a bound for a hung server only); `extra` are further
// curl arguments (a later --max-time takes the place of that bound) such as
// {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{}"}.
HttpResult curl(std::uint16_t port, const std::string& path, const std::vector<std::string>& extra = {});

// /api/events read on a thread of its own from when the object is made (the server has subscribed the stream by
// then), as a browser tab reads it, until the object goes.
class EventTap {
 public:
  explicit EventTap(std::uint16_t port);
  ~EventTap();
  EventTap(const EventTap&) = delete;
  EventTap& operator=(const EventTap&) = delete;

  // The stream's text (without its head) once an event holding `needle` has come whole; what came so far when it
  // has not come by `limit`, which only keeps a broken build from hanging the test.
  std::string until(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(600));

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread reader_;
};

// Has the server send an event of the test's own (the UI action `name`) and gives the text to wait for: the server
// sends events in order, so once a tap has it, the tap has every event the server sent before it. `extra`: further
// curl arguments (an API key).
std::string mark_events(std::uint16_t port, const std::string& name, const std::vector<std::string>& extra = {});

// The first event of an event stream, read as soon as it comes (null when none came within the safety bound).
std::string first_event(std::uint16_t port, const std::string& path);

// The first queued UI action (GET /api/ui_commands) that starts with `prefix`, polled until `limit`: how a test
// hears what a headless browser's page posted back.
std::optional<std::string> wait_for_action(std::uint16_t port, const std::string& prefix,
                                           std::chrono::seconds limit = std::chrono::seconds(300));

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
  bool read_until(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Waits for what comes next and keeps it; false when the peer closed or nothing came within `limit`.
  bool read_some(std::chrono::milliseconds limit = std::chrono::seconds(120));
  // True once the peer has closed the connection (whatever it sent first is kept in received()); false when it is
  // still open after `limit`.
  bool wait_closed(std::chrono::milliseconds limit);
  // Ends the connection both ways, waking a read under way on another thread.
  void shut_down();
  // Ends the sending side only: the server reads the end of the stream, and its answer can still be read.
  void end_sending();
  // One request on the connection and its whole answer (Content-Length bodies only).
  HttpResult request(const std::string& method, const std::string& path, const std::string& body = {},
                     const std::string& extra_headers = {});
  const std::string& received() const { return in_; }
  void close();

 private:
  enum class Read { More, Closed, Quiet };
  // One read, waiting until `deadline` at most: bytes came (kept), the peer closed, or nothing came.
  Read read_once(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string in_;
};

}  // namespace zeph::testing
