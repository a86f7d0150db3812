// Background zeph processes and curl requests for the end-to-end server tests.
#include "zeph_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

// Starts programs with a rebuilt environment, files for their output and a pid to wait on, then
// talks to the server over loopback. HTTP calls go through libcurl in this process when their
// options are understood, and through a spawned curl program otherwise. Tests that need control of
// the connection itself use a raw socket whose received bytes pile up in one buffer, and the event
// tap runs such a socket on a thread of its own, sharing text under a mutex. Waiting is done by
// polling against a steady-clock deadline, and failures come back as values: nullopt, false,
// status 0 or -1.
extern char** environ;

namespace zeph::testing {
namespace {

// The test's own environment, less the names in `dropped` and the overridden ones, so that
// settings of the machine don't leak into the child. An override without a value thus unsets its
// variable.
std::vector<std::string> child_env(const EnvOverrides& overrides) {
  static const std::set<std::string> dropped = {"MERVO_API_KEY",   "MERVO_BIND_HOST",     "MERVO_MNEMA",
                                                "MERVO_MNEMA_URL", "MERVO_MNEMA_PROJECT", "XDG_DATA_HOME"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string name = kv.substr(0, kv.find('='));
    if (dropped.count(name) || overrides.count(name)) continue;
    env.push_back(std::move(kv));
  }
  // Off unless the test mentions the variable at all: an override without a value leaves it unset
  // rather than off.
  if (!overrides.count("MERVO_MNEMA")) env.push_back("MERVO_MNEMA=off");
  for (const auto& [name, value] : overrides)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// Starts a program found through PATH and returns its pid, or -1 when it could not be started. The
// caller must reap it. File actions run in the order added, so relative `out` and `err` are opened
// before the change to `cwd`.
pid_t spawn(const std::vector<std::string>& argv_s, const std::vector<std::string>& env_s,
            const std::filesystem::path& out, const std::filesystem::path& err, const std::filesystem::path& cwd) {
  const SpawnList argv(argv_s);
  const SpawnList envp(env_s);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A child that reads its input gets end of file at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv.data()[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The digits after the first `key` in `text` (blanks before them skipped); nullopt when there are none.
std::optional<std::size_t> number_after(std::string_view text, std::string_view key) {
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  while (at < text.size() && text[at] == ' ') ++at;
  std::size_t n = 0;
  // from_chars takes no sign and stops at the first other character: "port 8080/x" after "port "
  // gives 8080. A number too large for size_t is an error, hence nullopt.
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data() + at) return std::nullopt;
  return n;
}

// One number for both ends, as shells give it: an exit keeps its status, and a death by SIGKILL
// (9) becomes 128 + 9 = 137.
int decode_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

// With a launcher, argv[0] is the launcher's and the binary with its arguments follows as the
// launcher's arguments; `pid_` is then the process that the launcher started as.
ZephProcess::ZephProcess(const std::vector<std::string>& args, const EnvOverrides& env,
                         const std::filesystem::path& cwd, const std::vector<std::string>& launcher) {
  std::vector<std::string> argv = launcher;
  argv.push_back(ZEPH_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(argv, child_env(env), capture_ / "out", capture_ / "err", cwd);
}

ZephProcess::~ZephProcess() {
  // Once `status_` is set the child has been reaped and its pid may belong to another process, so
  // it must not be signalled. Otherwise this blocks until the child has ended, leaving no zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// Rereads the child's output every 20 ms until the banner is complete. Gives nullopt when the
// limit passes or the process ends first.
std::optional<std::uint16_t> ZephProcess::wait_for_port(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = out();
    // The banner's lines are written one by one: a test reading them must not see only the first.
    const auto port = number_after(text, "listening on port ");
    if (port && text.find("/api/run-backtest\n") != std::string::npos) return static_cast<std::uint16_t>(*port);
    // A zero limit makes this one look without waiting; it also reaps a child that died at start,
    // so the test need not sit out the limit.
    if (status_ || wait_exit(std::chrono::seconds(0))) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Gives nullopt while the child still runs. The status is kept because waitpid yields it only
// once: a second call after the reaping would fail.
std::optional<int> ZephProcess::wait_exit(std::chrono::seconds limit) {
  if (status_) return status_;
  // The process never started. -1 can't be mistaken for a decoded status, which is 0 or more.
  if (pid_ <= 0) return status_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    // Comes before the deadline check, so even a limit of zero looks once.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) return status_ = decode_status(st);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A gate is closed for as long as a file of its name exists in `dir_`; opening it removes the
// file.
void TestGates::close(const std::string& gate) const { write_text(dir_ / gate, ""); }

void TestGates::open(const std::string& gate) const { std::filesystem::remove(dir_ / gate); }

// Counts the finished lines of the gate's ".reached" file. Neither close() nor open() touches that
// file, so wait_held()'s `arrivals` is a total, not a number since the last closing.
std::size_t TestGates::held(const std::string& gate) const {
  const std::string reached = slurp(dir_ / (gate + ".reached"));
  return static_cast<std::size_t>(std::count(reached.begin(), reached.end(), '\n'));
}

bool TestGates::wait_held(const std::string& gate, std::size_t arrivals, std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (held(gate) >= arrivals) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Counts the descriptors whose /proc link reads "socket:[...]", listening sockets included, so a
// caller's expected count must include those too. A process whose directory can't be opened counts
// as 0.
int open_sockets(pid_t pid) {
  int sockets = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may be closed between the listing and this read; the link is then an empty path
    // and adds nothing.
    std::error_code link_ec;
    sockets += std::filesystem::read_symlink(e.path(), link_ec).string().starts_with("socket:");
  }
  return sockets;
}

// `field` must include its colon: in "VmSize:   2048 kB" the rest after "VmSize:" goes to stoull,
// which skips the blanks and stops at the unit, giving 2048. 0 when the process or the field is
// not there.
std::uint64_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  return 0;
}

// The deadline is checked before the first look, so unlike wait_held() a zero limit gives false
// without counting.
bool wait_for_sockets(pid_t pid, int count, std::chrono::seconds limit) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (open_sockets(pid) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Read from the file at each call, so while the child runs this is only what it has written so
// far.
std::string ZephProcess::out() const { return slurp(capture_ / "out"); }
std::string ZephProcess::err() const { return slurp(capture_ / "err"); }

namespace {

// What `curl()` sends, read from the curl program's own options; nullopt for an option this reading does not know,
// which the program itself then handles.
struct CurlRequest {
  std::string method;  // empty: GET, or POST when there is data
  std::vector<std::string> headers;
  // Optional so that a body of no bytes still counts as data and makes the request a POST.
  std::optional<std::string> data;
  // The same 600 seconds that curl() gives the program as its --max-time.
  long timeout_ms = 600'000;
  bool compressed = false;
};

// One option that isn't understood gives up the whole reading, so a request is made entirely here
// or entirely by the program, never with an option dropped.
std::optional<CurlRequest> read_curl_options(const std::vector<std::string>& extra) {
  CurlRequest r;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const std::string& o = extra[i];
    if (o == "-s" || o == "--silent") continue;
    if (o == "--compressed") {
      r.compressed = true;
      continue;
    }
    // From here on each known option takes a value. An unknown flag at the end of the list stops
    // here as well.
    if (i + 1 >= extra.size()) return std::nullopt;
    const std::string& v = extra[++i];
    if (o == "-X" || o == "--request") {
      r.method = v;
    } else if (o == "-H" || o == "--header") {
      r.headers.push_back(v);
    } else if (o == "-m" || o == "--max-time") {
      char* end = nullptr;
      const double seconds = std::strtod(v.c_str(), &end);
      // "2.5" gives 2500 ms. Trailing text, zero, negatives and NaN (which fails every comparison)
      // are left to the program.
      if (end == v.c_str() || *end != '\0' || !(seconds > 0)) return std::nullopt;
      r.timeout_ms = static_cast<long>(seconds * 1000);
    } else if (o == "--data-binary" || o == "-d" || o == "--data") {
      std::string piece = v;
      if (v.starts_with("@")) {
        // Standard input is the program's to read; spawn() connects it to /dev/null.
        if (v == "@-") return std::nullopt;
        std::ifstream in(v.substr(1), std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        piece = std::move(text).str();
        // --data reads a file as the program does: without its carriage returns and newlines.
        if (o != "--data-binary") std::erase_if(piece, [](char c) { return c == '\r' || c == '\n'; });
      }
      // Repeated data options join as the program joins them: "a=1" and then "b=2" send "a=1&b=2".
      r.data = r.data ? *r.data + "&" + piece : piece;
    } else {
      return std::nullopt;
    }
  }
  return r;
}

// Receives both headers and body. libcurl aborts the transfer when the callback returns a count
// other than the one it was given.
std::size_t append_to(char* data, std::size_t size, std::size_t count, void* to) {
  static_cast<std::string*>(to)->append(data, size * count);
  return size * count;
}

// The request made by libcurl in this process, as the curl program makes it (the program is libcurl with these
// options): a program started per request cost the suite thousands of process starts.
HttpResult curl_in_process(const std::string& url, const CurlRequest& req) {
  HttpResult r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), &curl_easy_cleanup);
  if (!c) return r;
  curl_slist* headers = nullptr;
  for (const std::string& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  // libcurl keeps a pointer to the list and does not copy it, so the list must live until the
  // transfer is over.
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl's timeouts from using signals, which don't mix with a process that runs threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  if (!req.method.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.data) {
    // The explicit size lets the body contain zero bytes. POSTFIELDS also makes the request a POST
    // and points at `req.data` without copying it, so `req` must outlive the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.data->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.data->data());
  }
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (req.compressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &append_to);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_to);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  // The transfer's own result is not passed on: with no answer the status stays 0, and an answer
  // cut off after its head keeps its status with the part of the body that came.
  curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  r.status = static_cast<int>(code);
  return r;
}

}  // namespace

HttpResult curl(std::uint16_t port, const std::string& path, const std::vector<std::string>& extra) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  if (const auto req = read_curl_options(extra)) return curl_in_process(url, *req);
  TempDir capture;
  // The bound only keeps a hung server from hanging the test: heavy research under the sanitizers on two busy
  // cores can take minutes.
  std::vector<std::string> argv{
      "curl", "-s",          "--max-time", "600", "-D", (capture / "head").string(), "-o", (capture / "body").string(),
      "-w",   "%{http_code}"};
  // Placed after the defaults, so a --max-time of the caller's own replaces the 600 seconds.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  pid_t pid = spawn(argv, environment_with(), capture / "code", capture / "stderr", {});
  HttpResult r;
  if (pid <= 0) return r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  const std::string code = slurp(capture / "code");
  // The program writes "000" when it got no answer, which becomes 0, as in curl_in_process().
  r.status = code.empty() ? 0 : std::stoi(code);
  r.headers = slurp(capture / "head");
  r.body = slurp(capture / "body");
  return r;
}

// Puts 0 for each timestamp, so that answers differing only in time compare equal:
// {"timestamp":-1700,"a":1} becomes {"timestamp":0,"a":1}.
std::string mask_timestamps(const std::string& json) {
  static constexpr std::string_view key = "\"timestamp\":";
  std::string out;
  out.reserve(json.size());
  std::size_t from = 0;
  for (std::size_t at; (at = json.find(key, from)) != std::string::npos;) {
    std::size_t end = at + key.size();
    if (end < json.size() && json[end] == '-') ++end;
    const std::size_t digits = end;
    while (end < json.size() && json[end] >= '0' && json[end] <= '9') ++end;
    out.append(json, from, at + key.size() - from);
    // Without a digit straight after the colon (a string, null, a blank) the value is kept as it
    // was.
    out += end > digits ? std::string_view("0") : std::string_view(json).substr(at + key.size(), end - at - key.size());
    from = end;
  }
  out.append(json, from);
  return out;
}

}  // namespace zeph::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace zeph::testing {

RawClient::RawClient(std::uint16_t port) {
  // Close-on-exec keeps programs spawned by the test from inheriting the connection, which would
  // stay open in them after close() here.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection leaves `fd_` at -1: from then on send() gives false and reads give Quiet.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
// closed by the server into a false here, where SIGPIPE would end the test process.
bool RawClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

// Waits for one batch of bytes and adds it to `in_`. Quiet means nothing came by the deadline, or
// there is no connection; Closed means the stream is over.
RawClient::Read RawClient::read_once(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (fd_ < 0 || left.count() < 0) return Read::Quiet;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Read::Quiet;
  char buf[8192];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return Read::Closed;  // end of stream, or reset
  in_.append(buf, static_cast<std::size_t>(n));
  return Read::More;
}

// Searches everything gathered so far, so a needle that has already arrived succeeds without
// reading. The one deadline covers all the reads together.
bool RawClient::read_until(const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (in_.find(needle) == std::string::npos)
    if (read_once(deadline) != Read::More) return false;
  return true;
}

bool RawClient::read_some(std::chrono::milliseconds limit) {
  return read_once(std::chrono::steady_clock::now() + limit) == Read::More;
}

// Bytes that still arrive are kept in `in_` and don't end the wait. Running out of time gives
// false, as only a real end of the stream counts.
bool RawClient::wait_closed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const Read r = read_once(deadline);
    if (r != Read::More) return r == Read::Closed;
  }
}

// Wakes a thread waiting in read_once() on this socket. The descriptor stays open and `fd_`
// unchanged, so that thread never reads from a number reused for something else.
void RawClient::shut_down() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// The server sees the end of the request bytes, while its answer can still be read.
void RawClient::end_sending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Can be called repeatedly on one connection while the server keeps it open. `extra_headers` is
// spliced in as it is, so each of its lines must end in "\r\n". Status 0 means no complete head
// came.
HttpResult RawClient::request(const std::string& method, const std::string& path, const std::string& body,
                              const std::string& extra_headers) {
  // Otherwise the head of the previous answer would satisfy read_until() at once.
  in_.clear();
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
  if (!body.empty() || method == "POST")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  HttpResult r;
  if (!send(req) || !read_until("\r\n\r\n")) return r;
  const std::size_t head_end = in_.find("\r\n\r\n");
  r.headers = in_.substr(0, head_end);
  // In "HTTP/1.1 200 OK" the code starts at index 9.
  r.status = std::stoi(r.headers.substr(9, 3));
  std::size_t length = 0;
  // Header names may come in any case; only this copy is lowered, and the caller gets the headers
  // as sent.
  std::string lower = r.headers;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (const auto n = number_after(lower, "content-length:")) length = *n;
  // With the head's end found at 80 and a length of 20, reads until 80 + 4 + 20 = 104 bytes are
  // in. A quiet or closed connection stops it early with a shorter body, and without a
  // Content-Length the body is empty.
  while (in_.size() < head_end + 4 + length && read_some()) {
  }
  r.body = in_.substr(head_end + 4, length);
  return r;
}

}  // namespace zeph::testing

namespace zeph::testing {

// Owned jointly by the tap and its reader thread. `mu` guards `text` and `ended` once the thread
// runs.
struct EventTap::Shared {
  explicit Shared(std::uint16_t port) : client(port) {}
  RawClient client;  // read by the reader thread alone, once the head is in
  std::mutex mu;
  std::condition_variable arrived;
  std::string text;  // from the head's end
  bool ended = false;
};

EventTap::EventTap(std::uint16_t port) : shared_(std::make_shared<Shared>(port)) {
  // The server subscribes the stream before it sends the head, so once the head is here every later event reaches
  // this tap.
  RawClient& c = shared_->client;
  if (!c.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") || !c.read_until("\r\n\r\n")) {
    // No thread has started yet, so no lock is needed. until() then returns at once instead of
    // waiting out its limit.
    shared_->ended = true;
    return;
  }
  // Events that came in the same read as the head would be lost if the reader started from the
  // next bytes.
  shared_->text = c.received().substr(c.received().find("\r\n\r\n") + 4);
  reader_ = std::thread([shared = shared_] {
    RawClient& c = shared->client;
    for (;;) {
      const std::size_t before = c.received().size();
      // Waits as long as the stream is quiet: the object's end shuts the connection down, which ends the wait.
      const bool more = c.read_some(std::chrono::hours(1));
      // Taken only after the read, so until() can look at the text while the stream is quiet.
      std::lock_guard lock(shared->mu);
      shared->text += c.received().substr(before);
      shared->ended = !more;
      shared->arrived.notify_all();
      if (!more) return;
    }
  });
}

EventTap::~EventTap() {
  // Must come before the join, which would otherwise wait for the reader's hour-long read.
  shared_->client.shut_down();
  if (reader_.joinable()) reader_.join();
}

// Returns all the text so far, also when the limit passed or the stream ended, so the caller must
// check that the needle is there. Waiting for the blank line after it ensures that its event is
// complete.
std::string EventTap::until(const std::string& needle, std::chrono::seconds limit) {
  std::unique_lock lock(shared_->mu);
  shared_->arrived.wait_for(lock, limit, [&] {
    const std::size_t at = shared_->text.find(needle);
    return shared_->ended || (at != std::string::npos && shared_->text.find("\n\n", at) != std::string::npos);
  });
  return shared_->text;
}

// Posts an action and returns the text that names it in compact JSON, such as "action":"m1" for
// m1, ready to pass to EventTap::until(). A refused post fails the test but still returns.
std::string mark_events(std::uint16_t port, const std::string& name, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {
      "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", nlohmann::json{{"action", name}}.dump()};
  args.insert(args.end(), extra.begin(), extra.end());
  const HttpResult r = curl(port, "/api/ui-action", args);
  EXPECT_EQ(r.status, 200) << r.body;
  return "\"action\":" + nlohmann::json(name).dump();
}

// Gives the first data line of the first complete event: "data: {}\n\n" yields "{}". Empty when
// the stream ends or falls quiet before that.
std::string first_event(std::uint16_t port, const std::string& path) {
  RawClient c(port);
  if (!c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") || !c.read_until("\r\n\r\n")) return {};
  // Searching from the end of the head keeps header text from being taken for an event.
  const std::size_t body = c.received().find("\r\n\r\n") + 4;
  for (;;) {
    const std::size_t at = c.received().find("data: ", body);
    if (at != std::string::npos && c.received().find("\n\n", at) != std::string::npos)
      return c.received().substr(at + 6, c.received().find('\n', at) - at - 6);
    if (!c.read_some()) return {};
  }
}

// Asks every 100 ms and returns the whole first action that starts with `prefix`.
std::optional<std::string> wait_for_action(std::uint16_t port, const std::string& prefix, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto res = curl(port, "/api/ui_commands");
    // Parsing without exceptions: a body that is not JSON yields no string, so the next round
    // simply asks again.
    if (res.status == 200)
      for (const auto& action : nlohmann::json::parse(res.body, nullptr, false))
        if (action.is_string() && action.get<std::string>().starts_with(prefix)) return action.get<std::string>();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

}  // namespace zeph::testing
