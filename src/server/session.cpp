// A connection's request side: deadlines, reading and checking the head and body, routing, watching the client
// while blocking work runs, and closing.
#include "server/session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "base/blocking_wait.h"
#include "base/test_gate.h"
#include "server/cors.h"
#include "server/envelope.h"
#include "server/exception_answer.h"
#include "server/secrets.h"

namespace zeph::detail {

namespace {

// The read buffer holds a request head or a chunk's metadata, each refused past the header limit, and this much
// room for the bytes that arrive behind them.
constexpr std::size_t kReadSlack = 8 * 1024;

bool is_chunked_last(std::string_view te, bool& other_codings, int& chunked_count) {
  bool last_chunked = false;
  while (!te.empty()) {
    std::size_t comma = te.find(',');
    std::string_view item = te.substr(0, comma);
    te = comma == std::string_view::npos ? std::string_view() : te.substr(comma + 1);
    std::size_t semi = item.find(';');
    item = item.substr(0, semi);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    last_chunked = iequals(item, "chunked");
    if (last_chunked)
      ++chunked_count;
    else
      other_codings = true;
  }
  return last_chunked;
}

enum class HeadScan { Incomplete, Complete, BareLf };

// From `from` on (the bytes before it were looked at already; it ends where the next look begins, or after the
// head once it is complete).
HeadScan scan_head(std::string_view bytes, std::size_t& from) {
  for (std::size_t i = from; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    if (i == 0 || bytes[i - 1] != '\r') return HeadScan::BareLf;
    if (i >= 3 && bytes[i - 2] == '\n' && bytes[i - 3] == '\r') {
      from = i + 1;
      return HeadScan::Complete;
    }
  }
  from = bytes.size();
  return HeadScan::Incomplete;
}

// Chunk metadata at the start of `bytes` (a size line, the line end after a chunk's data, a trailer) holding a
// line feed without its carriage return. Nothing of it has been consumed yet: the parser takes a line whole.
bool bare_lf(std::string_view bytes) {
  for (std::size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1))
    if (i == 0 || bytes[i - 1] != '\r') return true;
  return false;
}

}  // namespace

Session::Session(tcp::socket socket, HttpServer::Impl& server)
    : socket_(std::move(socket)),
      server_(server),
      // The acceptor makes every connection's socket on one of the server's I/O contexts.
      io_(static_cast<net::io_context&>(net::query(socket_.get_executor(), net::execution::context)).get_executor()),
      buffer_(server.options.header_limit + kReadSlack),
      timer_(socket_.get_executor()),
      keepalive_(socket_.get_executor()),
      deadline_(socket_.get_executor()) {
  ++server_.open_connections;
}

Session::~Session() {
  if (large_) server_.large_answer_done();
  if (stream_counted_) --server_.open_streams;
  --server_.open_connections;
}

void Session::start() { read_header(); }

// ---- deadlines: one per phase, on one timer; passing it closes the connection ----

void Session::arm(std::chrono::milliseconds d) {
  deadline_at_ = std::chrono::steady_clock::now() + d;
  if (!deadline_waiting_) wait_deadline();
}

void Session::disarm() { deadline_at_ = std::chrono::steady_clock::time_point::max(); }

void Session::wait_deadline() {
  deadline_waiting_ = true;
  deadline_.expires_at(std::min(deadline_at_, std::chrono::steady_clock::now() + server_.shortest_phase));
  deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->deadline_waiting_ = false;
    if (ec || self->closed_ || self->deadline_at_ == std::chrono::steady_clock::time_point::max()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < self->deadline_at_) return self->wait_deadline();
    // The server's own forward holds its answer paused while its agent's session has no room: it does not read
    // because it must not yet, and gives up by its own time-out (a forward that goes away ends the connection by
    // the socket's error). While the kernel holds bytes of the answer it has not taken, a write that makes no
    // progress, or the idle wait or linger after the last write, waits on.
    if (self->own_forward_ && self->unacked_bytes() > 0) {
      self->deadline_at_ = now + self->server_.shortest_phase;
      return self->wait_deadline();
    }
    self->close();
  });
}

std::size_t Session::unacked_bytes() {
  int n = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

void Session::read_header() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
  parser_->body_limit(boost::none);  // the route's limit is applied once the route is known
  req_ = HttpRequest{};
  close_after_ = false;
  own_forward_ = false;
  body_started_ = {};
  body_received_ = 0;
  arm(server_.options.header_timeout);
  head_scanned_ = 0;
  gather_header();
}

void Session::gather_header() {
  const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const HeadScan scan = scan_head(bytes, head_scanned_);
  if (scan == HeadScan::BareLf) {
    disarm();
    return reject(400, "Bad Request");
  }
  // The parser counts its limit from after the request line; the head as a whole is what the limit bounds.
  if (scan == HeadScan::Complete && head_scanned_ > server_.options.header_limit) {
    disarm();
    return reject(431, "Request Header Fields Too Large");
  }
  const std::size_t room = buffer_.max_size() - buffer_.size();
  if (scan == HeadScan::Complete || room == 0) {
    // Whatever the head holds, the parser now judges it whole; a full buffer gets the parser's own refusal.
    http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->step([&] { self->on_header(ec); });
    });
    return;
  }
  const std::size_t want = std::min(room, std::max<std::size_t>(buffer_.capacity() - buffer_.size(), 512));
  socket_.async_read_some(buffer_.prepare(want), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (self->closed_) return;
    if (ec) return self->close();
    self->buffer_.commit(n);
    self->step([&] { self->gather_header(); });
  });
}

void Session::wait_idle() {
  if (buffer_.size() > 0) return read_header();  // the next request is here
  if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
  arm(server_.options.idle_timeout);
  const std::size_t room = std::min(std::max<std::size_t>(buffer_.capacity(), 512), buffer_.max_size());
  socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (self->closed_) return;
    if (ec) return self->close();
    self->buffer_.commit(n);
    self->step([&] { self->read_header(); });
  });
}

void Session::reject(int status, std::string text) {
  close_after_ = true;
  req_.method = "GET";  // a HEAD request line would leave the body out
  write_response(text_response(status, std::move(text)));
}

void Session::on_header(beast::error_code ec) {
  disarm();
  if (closed_) return;
  if (ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return reject(431, "Request Header Fields Too Large");
    if (ec.category() == beast::error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message)
      return reject(400, "Bad Request");  // malformed request line or header
    return close();
  }
  auto& msg = parser_->get();
  req_.method = std::string(msg.method_string());
  req_.target = std::string(msg.target());
  // The authority of an absolute-form target stands in for Host, so it must pass the same check.
  const std::optional<std::string> authority = take_absolute_form(req_.target);
  split_target(req_);
  std::size_t hosts = 0;
  std::string te;
  for (const auto& f : msg) {
    if (f.name() == http::field::host) ++hosts;
    if (f.name() == http::field::transfer_encoding) (te += te.empty() ? "" : ",") += std::string(f.value());
    if (iequals(f.name_string(), kOwnForwardHeader)) {
      own_forward_ = own_forward_ || is_own_forward(f.value());
      continue;
    }
    req_.headers.add(std::string(f.name_string()), std::string(f.value()));
  }
  keep_alive_ = msg.keep_alive();
  version_ = msg.version();
  bool body_pending = !parser_->is_done();

  // Framing the parser would otherwise guess at: a body that no length delimits would be read as the next
  // request (smuggling), so anything but a final "chunked" is refused and the connection closed.
  if (!te.empty()) {
    bool other = false;
    int chunked = 0;
    bool last = is_chunked_last(te, other, chunked);
    if (msg.version() < 11 || !last || chunked > 1) return reject(400, "Bad Request");
    if (other) return reject(501, "Not Implemented");
  }
  if ((msg.version() >= 11 && hosts != 1) || hosts > 1) return reject(400, "Bad Request");
  if (server_.loopback_only &&
      ((hosts == 1 && !is_loopback_host(req_.headers.get("Host"))) || (authority && !is_loopback_host(*authority)))) {
    close_after_ = body_pending;
    req_.method = "GET";
    return write_response(status_response(403));
  }

  if (auto early = server_.app->early(req_)) {
    close_after_ = body_pending;
    respond(std::move(*early));
    return;
  }
  std::size_t limit = server_.app->body_limit(req_);
  auto length = parser_->content_length();
  if (length && *length > limit) {
    // Never buffered: answered at once, and the connection closes since the body stays unread.
    req_.body_state = BodyState::TooLarge;
    close_after_ = true;
    dispatch();
    return;
  }
  if (!body_pending) {
    dispatch();
    return;
  }
  parser_->body_limit(limit);
  if (iequals(req_.headers.get("Expect"), "100-continue")) {
    // The client waits for our word before sending the body: when the head already decides the answer, give
    // that instead and never ask for the body.
    if (auto known = server_.app->head_answer(req_)) {
      close_after_ = true;
      respond(std::move(*known));
      return;
    }
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    arm(server_.options.write_timeout);
    net::async_write(socket_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->disarm();
      if (ec || self->closed_) return self->close();
      self->step([&] { self->read_body(); });
    });
    return;
  }
  read_body();
}

void Session::read_body() {
  if (body_started_ == std::chrono::steady_clock::time_point{}) body_started_ = std::chrono::steady_clock::now();
  const beast::error_code parsed = parse_buffered();
  if (parsed != http::error::need_more) return on_body(parsed);
  arm(server_.options.body_timeout);
  const std::size_t room = std::min<std::size_t>(buffer_.max_size() - buffer_.size(), 64 * 1024);
  socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->disarm();
    if (self->closed_) return;
    if (ec == net::error::eof) {
      beast::error_code end;
      self->parser_->put_eof(end);  // a body cut short is a partial message
      return self->step([&] { self->on_body(end); });
    }
    if (ec) return self->step([&] { self->on_body(ec); });
    self->buffer_.commit(n);
    self->body_received_ += n;
    if (self->body_too_slow()) return self->reject(408, "Request Timeout");
    self->step([&] { self->read_body(); });
  });
}

bool Session::body_too_slow() const {
  const auto& o = server_.options;
  if (o.body_min_rate == 0) return false;
  const auto earned = std::chrono::milliseconds(body_received_ * 1000 / o.body_min_rate);
  return std::chrono::steady_clock::now() - body_started_ > o.body_grace + earned;
}

beast::error_code Session::parse_buffered() {
  // The parser is shown at most a header limit of bytes at once, so a chunk-size line or a last chunk with its
  // trailer that does not end within them is refused wherever its bytes fall, even all in the read that brought the
  // head. Shown more, it would take a trailer of any length, and throw for one field over 65,533 bytes.
  const std::size_t bound = server_.options.header_limit;
  for (;;) {
    if (parser_->is_done()) return {};
    if (buffer_.size() == 0) return http::error::need_more;
    beast::error_code ec;
    std::size_t used = 0;
    try {
      used = parser_->put(net::buffer(buffer_.data().data(), std::min(buffer_.size(), bound)), ec);
    } catch (const std::length_error&) {
      return http::error::buffer_overflow;  // a trailer field too long for the parser to store, under a larger bound
    }
    buffer_.consume(used);
    if (ec && ec != http::error::need_more) return ec;
    if (used == 0) {
      // The parser waits for a chunk-size line, the line end after a chunk's data or the trailer, all of which end
      // in CRLF; it passes over a bare LF and would wait for the CRLF until the body's time-out. Refused at once, as
      // a bare LF in the head is.
      if (parser_->chunked() &&
          bare_lf(std::string_view(static_cast<const char*>(buffer_.data().data()), std::min(buffer_.size(), bound))))
        return http::error::bad_line_ending;
      return buffer_.size() >= bound ? http::error::buffer_overflow : http::error::need_more;
    }
  }
}

void Session::on_body(beast::error_code ec) {
  disarm();
  if (closed_) return;
  if (ec == http::error::body_limit) {
    req_.body_state = BodyState::TooLarge;
    close_after_ = true;
  } else if (ec == http::error::buffer_overflow) {
    // A chunk-size line or trailer longer than the header limit.
    return reject(400, "Failed to buffer the request body: chunk metadata too large");
  } else if (ec == http::error::bad_line_ending || ec == http::error::bad_chunk) {
    return reject(400, "Bad Request");  // chunk framing without its CRLF, as a head with a bare LF
  } else if (ec) {
    req_.body_state = BodyState::Broken;
    req_.body_error = ec.message();
    close_after_ = true;
  } else {
    req_.body = std::move(parser_->get().body());
  }
  dispatch();
}

void Session::dispatch() {
  if (server_.stopping.load()) {
    close_after_ = true;
    return respond(error_envelope(503, "The server is stopping; send the request again once it runs"));
  }
  // A request that names its caller carries the name to the jobs it registers, whether the handler registers them
  // here or in its blocking work.
  std::shared_ptr<ClientWatch> watch;
  if (const std::string* caller = req_.headers.find(kCallerHeader)) watch = std::make_shared<ClientWatch>(*caller);
  Reply reply = [&] {
    ClientWatchScope scope(watch);
    return server_.app->handle(req_);
  }();
  if (auto* r = std::get_if<HttpResponse>(&reply.value)) return respond(std::move(*r));
  if (auto* w = std::get_if<BlockingWork>(&reply.value)) {
    if (!watch) watch = std::make_shared<ClientWatch>();
    hold_for([&] {
      net::post(server_.pool->context(),
                [work = std::move(*w), weak = weak_from_this(), live = server_.live, watch]() mutable {
                  std::optional<HttpResponse> res;
                  try {
                    ClientWatchScope scope(watch);
                    WaitBudget budget;  // the request's waits for store locks, all together
                    res = work();
                  } catch (const std::exception& e) {
                    res = failure_answer(e);
                  } catch (...) {
                  }
                  hand_back_answer(weak, live, std::move(res));
                });
    });
    watch_client(std::move(watch));
    return;
  }
  hold_for([&] {
    std::get<std::shared_ptr<PendingResponse>>(reply.value)
        ->on_complete([weak = weak_from_this(), live = server_.live](std::optional<HttpResponse> res) {
          hand_back_answer(weak, live, std::move(res));
        });
  });
}

void Session::hand_back_answer(const std::weak_ptr<Session>& weak,
                               const std::shared_ptr<HttpServer::Impl::Liveness>& live,
                               std::optional<HttpResponse> res) noexcept {
  if (!res) return close_held(weak, live);
  hand_back(weak, live, [res = std::move(*res)](Session& s) mutable { s.respond(std::move(res)); });
}

void Session::close_held(const std::weak_ptr<Session>& weak,
                         const std::shared_ptr<HttpServer::Impl::Liveness>& live) noexcept {
  std::lock_guard lock(live->mu);
  if (!live->alive) return;
  std::shared_ptr<Session> s = weak.lock();
  // A connection is held for one piece of work at a time, and closed once: one hand-over is all it ever needs.
  if (!s || s->close_held_posted_.exchange(true)) return;
  CloseSlotAllocator<void> slot(&s->close_slot_);
  net::post(s->io_, net::bind_allocator(slot, [s] {
              s->server_.release(s.get());
              s->close();
            }));
}

bool Session::hand_back_fails_for_test() { return test_gate_closed("hand-back-fails"); }

void Session::watch_client(std::shared_ptr<ClientWatch> watch) {
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this(), watch = std::move(watch)](beast::error_code ec) {
                       if (ec == net::error::operation_aborted) return;
                       if (!ec && !self->closed_) {
                         char c;
                         const auto n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
                         if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
                       }
                       watch->mark_gone();
                     });
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  source_.reset();
  beast::error_code ignored;
  timer_.cancel();
  keepalive_.cancel();
  disarm();
  deadline_.cancel();  // its wait would keep the closed connection counted until it ends
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace zeph::detail
