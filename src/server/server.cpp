// Beast sessions over the transport-free pipeline of HttpApp. The only file of the server that includes Beast.
#include "server/server.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/client_watch.h"
#include "server/compression.h"
#include "server/cors.h"
#include "server/event_stream.h"
#include "server/response_head.h"

namespace zeph {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct HttpServer::Impl {
  explicit Impl(unsigned io_threads) : iocs(make_contexts(io_threads)) {}
  static std::vector<std::unique_ptr<net::io_context>> make_contexts(unsigned n) {
    std::vector<std::unique_ptr<net::io_context>> v;
    for (unsigned i = 0; i < std::max(1u, n); ++i) v.push_back(std::make_unique<net::io_context>(1));
    return v;
  }

  // Declared before the io_context: sessions still queued in it are destroyed with it and touch these on the way.
  std::atomic<std::size_t> open_connections{0};
  std::atomic<std::size_t> large_in_flight{0};
  // Completions may arrive from any thread at any time, also after the server is gone (a handler's own thread, a
  // broadcast channel that outlives the server). They post to the io threads only under this guard, and they
  // hold sessions weakly: a session awaiting an answer is kept alive here, so its last reference is always
  // dropped while the io_context still exists.
  struct Liveness {
    std::mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Liveness> live = std::make_shared<Liveness>();

  std::shared_ptr<HttpApp> app;
  ServerOptions options;
  std::size_t max_connections = 0;
  std::chrono::milliseconds shortest_phase{0};  // the shortest of the connection time-outs
  bool loopback_only = false;  // bound to a loopback address: only loopback Host names are answered
  // One context per I/O thread, each run by its thread alone: connections are spread over them at accept and never
  // share a scheduler, its lock or its wake-ups with another thread's connections.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::size_t next_ioc = 0;  // touched only by the acceptor's strand
  net::io_context& ioc() { return *iocs.front(); }
  tcp::acceptor acceptor{ioc()};
  std::unique_ptr<net::thread_pool> pool;
  // Compression of large answers: fewer threads than cores, so a burst of big downloads leaves the I/O threads
  // CPU to keep answering everyone else.
  std::unique_ptr<net::thread_pool> compression_pool;
  std::mutex trim_mu;
  net::steady_timer trim_timer{ioc()};
  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::uint16_t port = 0;
  std::mutex stop_mu;
  bool stopped = false;

  std::mutex waiting_mu;
  std::unordered_map<const void*, std::shared_ptr<void>> waiting;

  void hold(std::shared_ptr<void> session) {
    std::lock_guard lock(waiting_mu);
    waiting.emplace(session.get(), std::move(session));
  }
  void release(const void* session) {
    std::shared_ptr<void> last;  // destroyed outside the lock
    std::lock_guard lock(waiting_mu);
    if (auto it = waiting.find(session); it != waiting.end()) {
      last = std::move(it->second);
      waiting.erase(it);
    }
  }

  // The allocator keeps freed memory of large answers for ever; once a burst of them is over, hand it back.
  void large_answer_done();

  void do_accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
};

namespace {

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value());
  return ec.message();
}

// Answers at or above this size count as large for giving memory back afterwards.
constexpr std::size_t kLargeAnswerBytes = 1u << 20;
// The read buffer holds a request head, a chunk-size line with its extensions or the trailer: beyond the header
// limit plus this slack a request is refused rather than buffered.
constexpr std::size_t kReadSlack = 8 * 1024;

// Compression threads yield to the I/O threads whenever both want a core: a big download may take a little longer,
// but everyone else's small answers keep coming.
void lower_thread_priority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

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

// Pieces of a streamed body: big enough that handing them between threads costs nothing, small enough that the
// two an answer holds at most (one written, one made) keep every connection well under 4 MiB.
constexpr std::size_t kBodyPiece = 256 * 1024;

// The making of one streamed body; only one job at a time touches it.
struct BodyProducer {
  std::shared_ptr<BodyStream> source;
  std::unique_ptr<StreamCompressor> zip;
  std::string raw;      // the source's latest piece, before encoding
  bool more = true;     // the source has more after `raw`
  bool first_pending = true;  // `raw` is the piece taken when the answer started, not yet encoded
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server)
      : socket_(std::move(socket)),
        server_(server),
        buffer_(server.options.header_limit + kReadSlack),
        timer_(socket_.get_executor()),
        keepalive_(socket_.get_executor()),
        deadline_(socket_.get_executor()) {
    ++server_.open_connections;
  }
  ~Session() {
    if (large_) server_.large_answer_done();
    --server_.open_connections;
  }

  void start() { read_header(); }

 private:
  // Runs fn on the session's io thread, from any thread at any time: nothing is posted once the server is gone,
  // and the callables that other threads keep hold neither the session nor its executor, whose destruction after
  // the io_context would touch freed memory. The lock also keeps the server from tearing down the io_context
  // while a session reference taken here is dropped.
  template <class Fn>
  static void post_to(const std::weak_ptr<Session>& weak, const std::shared_ptr<HttpServer::Impl::Liveness>& live,
                      Fn&& fn) {
    std::lock_guard lock(live->mu);
    if (!live->alive) return;
    if (auto s = weak.lock()) {
      auto ex = s->socket_.get_executor();
      net::post(ex, [s, fn = std::forward<Fn>(fn)]() mutable { fn(*s); });
    }
  }

  // ---- deadlines: one per phase, on one timer; passing it closes the connection ----

  // Setting a deadline is a clock read: the one wait in flight never ends later than the shortest phase from when it
  // started, so no new deadline is ever earlier than it, and when it ends it waits on for what is left.
  void arm(std::chrono::milliseconds d) {
    deadline_at_ = std::chrono::steady_clock::now() + d;
    if (!deadline_waiting_) wait_deadline();
  }
  void disarm() { deadline_at_ = std::chrono::steady_clock::time_point::max(); }
  void wait_deadline() {
    deadline_waiting_ = true;
    deadline_.expires_at(std::min(deadline_at_, std::chrono::steady_clock::now() + server_.shortest_phase));
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->deadline_waiting_ = false;
      if (ec || self->closed_ || self->deadline_at_ == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() < self->deadline_at_) return self->wait_deadline();
      self->close();
    });
  }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
    parser_->body_limit(boost::none);  // the route's limit is applied once the route is known
    req_ = HttpRequest{};
    close_after_ = false;
    arm(server_.options.header_timeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  // Between kept-alive requests: a connection that only waits keeps no more than a small read buffer. A read rather
  // than a readiness wait plus a probe of the socket: the reactor tries the read at once only when the last one may
  // have left data behind, so waiting costs no system call of its own.
  void wait_idle() {
    if (buffer_.size() > 0) return read_header();  // the next request is here
    if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
    arm(server_.options.idle_timeout);
    const std::size_t room = std::min(std::max<std::size_t>(buffer_.capacity(), 512), buffer_.max_size());
    socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_header();
    });
  }

  // An answer decided by the transport itself, after which the connection closes.
  void reject(int status, std::string text) {
    close_after_ = true;
    req_.method = "GET";  // a HEAD request line would leave the body out
    write_response(text_response(status, std::move(text)));
  }

  void on_header(beast::error_code ec) {
    disarm();
    if (closed_) return;
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return reject(431, "Request Header Fields Too Large");
      if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message)
        return reject(400, "Bad Request");  // malformed request line or header
      return close();
    }
    auto& msg = parser_->get();
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    split_target(req_);
    std::size_t hosts = 0;
    std::string te;
    for (const auto& f : msg) {
      if (f.name() == http::field::host) ++hosts;
      if (f.name() == http::field::transfer_encoding) (te += te.empty() ? "" : ",") += std::string(f.value());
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
    if (server_.loopback_only && hosts == 1 && !is_loopback_host(req_.headers.get("Host"))) {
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
        self->read_body();
      });
      return;
    }
    read_body();
  }

  // Piece by piece, so the time-out measures progress rather than the whole body.
  void read_body() {
    arm(server_.options.body_timeout);
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    disarm();
    if (closed_) return;
    if (!ec && !parser_->is_done()) return read_body();
    if (ec == http::error::body_limit) {
      req_.body_state = BodyState::TooLarge;
      close_after_ = true;
    } else if (ec == http::error::buffer_overflow) {
      // A chunk-size line or trailer longer than the read buffer holds.
      return reject(400, "Failed to buffer the request body: chunk metadata too large");
    } else if (ec) {
      req_.body_state = BodyState::Broken;
      req_.body_error = ec.message();
      close_after_ = true;
    } else {
      req_.body = std::move(parser_->get().body());
    }
    dispatch();
  }

  void dispatch() {
    Reply reply = server_.app->handle(req_);
    if (auto* r = std::get_if<HttpResponse>(&reply.value)) return respond(std::move(*r));
    server_.hold(shared_from_this());
    auto deliver = [weak = weak_from_this(), live = server_.live](HttpResponse res) {
      post_to(weak, live, [res = std::move(res)](Session& s) mutable {
        s.server_.release(&s);
        s.respond(std::move(res));
      });
    };
    if (auto* w = std::get_if<BlockingWork>(&reply.value)) {
      auto watch = std::make_shared<ClientWatch>();
      net::post(*server_.pool, [work = std::move(*w), deliver, watch]() mutable {
        HttpResponse res;
        try {
          ClientWatchScope scope(watch);
          res = work();
        } catch (const std::exception& e) {
          res = text_response(500, e.what());
        }
        deliver(std::move(res));
      });
      watch_client(std::move(watch));
      return;
    }
    std::get<std::shared_ptr<PendingResponse>>(reply.value)->on_complete(deliver);
  }

  // While blocking work runs, nothing reads the socket: it turns readable when the client sends more (a pipelined
  // request, left for later) or goes away (end of stream or a reset), which stops work that asked to be told.
  void watch_client(std::shared_ptr<ClientWatch> watch) {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), watch = std::move(watch)](
                                                   beast::error_code ec) {
      if (ec == net::error::operation_aborted) return;
      if (!ec && !self->closed_) {
        char c;
        const auto n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
      }
      watch->mark_gone();
    });
  }

  void respond(HttpResponse res) {
    if (closed_) return;
    if (res.stream && !res.events) return prime_body(std::move(res));
    if (!large_ && res.body.size() >= kLargeAnswerBytes) {
      large_ = true;
      ++server_.large_in_flight;
    }
    if (!res.events && server_.app->finish_is_heavy(req_, res)) {
      // Compressing megabytes takes tens of milliseconds: never on an I/O thread.
      server_.hold(shared_from_this());
      HttpRequest head;
      head.method = req_.method;
      head.headers = req_.headers;
      net::post(*server_.compression_pool, [app = server_.app, head = std::move(head), res = std::move(res),
                                            weak = weak_from_this(), live = server_.live]() mutable {
        lower_thread_priority();
        try {
          app->finish(head, res);
        } catch (const std::exception& e) {
          res = text_response(500, e.what());
        }
        post_to(weak, live, [res = std::move(res)](Session& s) mutable {
          s.server_.release(&s);
          s.write_response(std::move(res));
        });
      });
      return;
    }
    server_.app->finish(req_, res);
    if (res.events) return start_stream(std::move(res));
    write_response(std::move(res));
  }

  void write_response(HttpResponse res) {
    if (closed_) return;
    bool keep = keep_alive_ && !close_after_;
    bool head = req_.method == "HEAD";
    const bool with_length = res.status >= 200 && res.status != 204 && res.status != 304;
    if (format_response_head(out_head_, res, keep, with_length)) {
      if (!head) out_body_ = std::move(res.body);
      out_sent_ = 0;
      return write_plain(keep);
    }
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(11);
    out->result(static_cast<unsigned>(res.status));
    for (const auto& [k, v] : res.headers.fields()) out->insert(k, v);
    std::size_t size = res.body.size();
    if (!head) out->body() = std::move(res.body);
    out->keep_alive(keep);
    // HEAD keeps the length the GET answer would have; the body is left out.
    if (res.status >= 200 && res.status != 204 && res.status != 304)
      out->set(http::field::content_length, std::to_string(size));
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*out);
    write_some(std::move(out), std::move(sr), keep);
  }

  // The write time-out measures progress: a slow reader may take long over a large answer, one that stopped
  // reading is dropped together with the answer it pins.
  void write_some(std::shared_ptr<http::response<http::string_body>> out,
                  std::shared_ptr<http::response_serializer<http::string_body>> sr, bool keep) {
    arm(server_.options.write_timeout);
    http::async_write_some(socket_, *sr,
                           [self = shared_from_this(), out, sr, keep](beast::error_code ec, std::size_t) mutable {
                             self->disarm();
                             if (!ec && !self->closed_ && !sr->is_done()) return self->write_some(out, sr, keep);
                             sr.reset();
                             out.reset();
                             self->answer_written(ec, keep);
                           });
  }

  // After the last byte of a plain answer (or a failed write): its memory is gone, then the connection goes on.
  void answer_written(beast::error_code ec, bool keep) {
    if (large_) {
      large_ = false;
      server_.large_answer_done();
    }
    if (ec || closed_) return close();
    if (!keep) return linger_close();
    wait_idle();
  }

  // The head and body in one write, without building a Beast message per answer; the write time-out measures
  // progress as in `write_some`.
  void write_plain(bool keep) {
    std::array<net::const_buffer, 2> bufs;
    const std::size_t h = out_head_.size();
    if (out_sent_ < h) {
      bufs[0] = net::buffer(out_head_.data() + out_sent_, h - out_sent_);
      bufs[1] = net::buffer(out_body_);
    } else {
      bufs[0] = net::buffer(out_body_.data() + (out_sent_ - h), out_body_.size() - (out_sent_ - h));
    }
    arm(server_.options.write_timeout);
    socket_.async_write_some(bufs, [self = shared_from_this(), keep](beast::error_code ec, std::size_t n) {
      self->disarm();
      self->out_sent_ += n;
      const bool done = self->out_sent_ >= self->out_head_.size() + self->out_body_.size();
      if (!ec && !self->closed_ && !done) return self->write_plain(keep);
      self->out_body_ = std::string();
      if (self->out_head_.capacity() > 16 * 1024) self->out_head_ = std::string();
      self->answer_written(ec, keep);
    });
  }

  // ---- streamed bodies: made piece by piece on the compression pool while earlier pieces are written ----

  // The first piece decides: a body that ends within it is sent like any other answer, with the same bytes and
  // headers as ever; a longer one goes out while it is made.
  void prime_body(HttpResponse res) {
    server_.hold(shared_from_this());
    net::post(*server_.compression_pool, [res = std::move(res), weak = weak_from_this(), live = server_.live]() mutable {
      lower_thread_priority();
      auto producer = std::make_shared<BodyProducer>();
      try {
        producer->more = res.stream->next(producer->raw, kBodyPiece);
      } catch (const std::exception& e) {
        res = text_response(500, e.what());
      }
      post_to(weak, live, [res = std::move(res), producer](Session& s) mutable {
        s.server_.release(&s);
        if (!res.stream) return s.respond(std::move(res));
        if (!producer->more) {
          res.stream.reset();
          res.stream_length.reset();
          res.body = std::move(producer->raw);
          return s.respond(std::move(res));
        }
        s.start_body(std::move(res), std::move(producer));
      });
    });
  }

  void start_body(HttpResponse res, std::shared_ptr<BodyProducer> producer) {
    if (closed_) return;
    auto [encoding, level] = server_.app->finish_stream(req_, res);
    const bool head = req_.method == "HEAD";
    const bool known = res.stream_length.has_value();
    body_chunked_ = !known && version_ >= 11;
    // A length that is neither known nor chunked (an HTTP/1.0 client) ends where the connection does.
    body_keep_ = keep_alive_ && !close_after_ && (known || body_chunked_);
    std::string text = fmt::format("HTTP/1.1 {} {}\r\n", res.status,
                                   std::string_view(http::obsolete_reason(static_cast<http::status>(res.status))));
    for (const auto& [k, v] : res.headers.fields()) text += k + ": " + v + "\r\n";
    if (known)
      text += fmt::format("Content-Length: {}\r\n", *res.stream_length);
    else if (body_chunked_)
      text += "Transfer-Encoding: chunked\r\n";
    if (!body_keep_) text += "Connection: close\r\n";
    text += "\r\n";
    if (head) return body_write(std::move(text), false, true);
    producer->source = std::move(res.stream);
    if (encoding != ContentEncoding::Identity) producer->zip = std::make_unique<StreamCompressor>(encoding, level);
    body_ = std::move(producer);
    body_more_ = true;  // the first piece is still to be encoded and sent
    body_write(std::move(text), false, false);
    body_pump();
  }

  void body_pump() {
    if (closed_ || !body_) return;
    if (!body_writing_ && body_ready_) {
      auto [data, last] = std::move(*body_ready_);
      body_ready_.reset();
      body_write(std::move(data), body_chunked_, last);
    }
    if (!body_producing_ && !body_ready_ && body_more_) body_produce();
  }

  void body_produce() {
    body_producing_ = true;
    server_.hold(shared_from_this());
    net::post(*server_.compression_pool, [p = body_, out = std::move(body_spare_), weak = weak_from_this(),
                                          live = server_.live]() mutable {
      lower_thread_priority();
      out.clear();
      bool failed = false;
      try {
        if (!p->first_pending) {
          p->raw.clear();
          p->more = p->source->next(p->raw, kBodyPiece);
        }
        p->first_pending = false;
        if (p->zip)
          p->zip->feed(p->raw, out, !p->more);
        else
          out.swap(p->raw);
      } catch (const std::exception&) {
        failed = true;  // the length or framing already promised cannot be kept: the connection closes
      }
      post_to(weak, live, [out = std::move(out), more = p->more, failed](Session& s) mutable {
        s.server_.release(&s);
        s.body_producing_ = false;
        if (failed) return s.close();
        s.body_more_ = more;
        s.body_ready_.emplace(std::move(out), !more);
        s.body_pump();
      });
    });
  }

  // `chunk`: framed as one chunk of the chunked coding (an empty piece is left out, it would end the body);
  // `last`: the body ends with this write.
  void body_write(std::string data, bool chunk, bool last) {
    body_writing_ = true;
    struct Out {
      std::string data;
      char size[24];
      std::array<net::const_buffer, 4> bufs{};  // the ones left empty write nothing
      std::size_t n = 0;
    };
    auto out = std::make_shared<Out>();
    out->data = std::move(data);
    static constexpr std::string_view kCrlf = "\r\n", kEnd = "0\r\n\r\n";
    if (chunk && !out->data.empty()) {
      auto r = fmt::format_to_n(out->size, sizeof out->size - 2, "{:x}\r\n", out->data.size());
      out->bufs[out->n++] = net::buffer(out->size, r.size);
      out->bufs[out->n++] = net::buffer(out->data);
      out->bufs[out->n++] = net::buffer(kCrlf.data(), kCrlf.size());
    } else if (!chunk) {
      out->bufs[out->n++] = net::buffer(out->data);
    }
    if (chunk && last) out->bufs[out->n++] = net::buffer(kEnd.data(), kEnd.size());
    arm(server_.options.write_timeout);
    net::async_write(socket_, out->bufs,
                     [self = shared_from_this(), out, last](beast::error_code ec, std::size_t) {
                       self->disarm();
                       self->body_writing_ = false;
                       if (ec || self->closed_) return self->close();
                       self->body_spare_ = std::move(out->data);  // the next piece reuses its memory
                       if (!last) return self->body_pump();
                       self->body_.reset();
                       self->body_spare_ = std::string();
                       if (!self->body_keep_) return self->linger_close();
                       self->wait_idle();
                     });
  }

  // Our side is done: the FIN tells the client so, and whatever it still sends is read and dropped until it closes
  // too or the bound is reached, so the kernel never answers unread data with a reset that destroys our answer.
  void linger_close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(server_.options.linger_timeout);  // the whole drain, not each read
    drain(std::make_shared<std::array<char, 16 * 1024>>(), 0);
  }
  void drain(std::shared_ptr<std::array<char, 16 * 1024>> scratch, std::size_t drained) {
    auto room = net::buffer(scratch->data(), scratch->size());  // before the handler takes the buffer's owner
    socket_.async_read_some(
        room,
        [self = shared_from_this(), scratch = std::move(scratch), drained](beast::error_code ec, std::size_t n) mutable {
          if (self->closed_) return;
          drained += n;
          if (ec || drained >= self->server_.options.linger_bytes) return self->close();
          self->drain(std::move(scratch), drained);
        });
  }

  // ---- event streams: close-delimited, polled, no thread of their own ----

  void start_stream(HttpResponse res) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status,
                                   std::string_view(http::obsolete_reason(static_cast<http::status>(res.status))));
    for (const auto& [k, v] : res.headers.fields()) head += k + ": " + v + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (req_.method != "HEAD") source_ = std::move(res.events);
    waker_ = [weak = weak_from_this(), live = server_.live] { post_to(weak, live, [](Session& s) { s.on_wake(); }); };
    watch_peer();
    stream_write(std::move(head));
  }

  // A stream has nothing to read; a completed read means the client went away (or sent junk we ignore).
  void watch_peer() {
    socket_.async_read_some(net::buffer(peer_buf_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) return self->watch_peer();
      self->peer_gone_ = true;
      self->source_.reset();  // drops the subscription now, not at the next message
      self->timer_.cancel();
      self->keepalive_.cancel();
      if (!self->writing_) self->close();
    });
  }

  // `keepalive`: a comment written while the source waits; afterwards the source is only polled again when it asked
  // for that meanwhile (a wake or its delay passed).
  void stream_write(std::string text, bool keepalive = false) {
    writing_ = true;
    auto buf = std::make_shared<std::string>(std::move(text));
    arm(server_.options.write_timeout);
    net::async_write(socket_, net::buffer(*buf),
                     [self = shared_from_this(), buf, keepalive](beast::error_code ec, std::size_t) {
                       self->disarm();
                       self->writing_ = false;
                       if (ec || self->peer_gone_ || !self->source_ || self->stream_ended_) return self->close();
                       self->arm_keepalive();
                       if (!keepalive || self->pump_after_write_) {
                         self->pump_after_write_ = false;
                         self->pump();
                       }
                     });
  }

  // Restarted after every write, so only silence sends the comment.
  void arm_keepalive() {
    keepalive_.expires_after(server_.options.stream_keepalive);
    keepalive_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_ || self->writing_ || !self->source_) return;
      self->stream_write(": keep-alive\n\n", true);
    });
  }

  void request_pump() {
    if (writing_) {
      pump_after_write_ = true;
      return;
    }
    pump();
  }

  void on_wake() {
    if (!waiting_) return;
    waiting_ = false;
    request_pump();
  }

  void pump() {
    if (peer_gone_ || !source_) return close();
    std::string out;
    EventPoll p = source_->poll(out, waker_);
    switch (p.kind) {
      case EventPoll::Kind::Ready:
        if (out.empty()) return net::post(socket_.get_executor(), [self = shared_from_this()] { self->pump(); });
        return stream_write(std::move(out));
      case EventPoll::Kind::Later:
        timer_.expires_after(p.delay);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (!ec) self->request_pump();
        });
        return;
      case EventPoll::Kind::Pending:
        waiting_ = true;
        return;
      case EventPoll::Kind::End:
        stream_ended_ = true;
        source_.reset();
        if (!out.empty()) return stream_write(std::move(out));
        return close();
    }
  }

  void close() {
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

  tcp::socket socket_;
  HttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest req_;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  bool close_after_ = false;

  std::string out_head_;  // the answer being written by `write_plain`; its memory serves the next answer too
  std::string out_body_;
  std::size_t out_sent_ = 0;

  std::shared_ptr<BodyProducer> body_;
  std::optional<std::pair<std::string, bool>> body_ready_;  // a made piece and whether it is the last
  std::string body_spare_;
  bool body_producing_ = false;
  bool body_writing_ = false;
  bool body_more_ = false;
  bool body_chunked_ = false;
  bool body_keep_ = false;
  bool closed_ = false;
  bool large_ = false;  // counted in large_in_flight until its answer is written or dropped

  std::shared_ptr<EventSource> source_;
  std::function<void()> waker_;
  net::steady_timer timer_;
  net::steady_timer keepalive_;
  net::steady_timer deadline_;
  std::chrono::steady_clock::time_point deadline_at_ = std::chrono::steady_clock::time_point::max();
  bool deadline_waiting_ = false;
  std::array<char, 512> peer_buf_{};
  bool writing_ = false;
  bool waiting_ = false;
  bool pump_after_write_ = false;  // a wake or a delay came while a keep-alive comment was being written
  bool peer_gone_ = false;
  bool stream_ended_ = false;
};

}  // namespace

void HttpServer::Impl::large_answer_done() {
  if (--large_in_flight != 0) return;
  std::lock_guard lock(live->mu);
  if (!live->alive) return;
  std::lock_guard trim_lock(trim_mu);
  // Restarting the delay coalesces a burst into one trim after its last answer.
  trim_timer.expires_after(std::chrono::milliseconds(200));
  trim_timer.async_wait([this](beast::error_code ec) {
    if (ec || large_in_flight != 0) return;
#if defined(__GLIBC__)
    net::post(*pool, [] { ::malloc_trim(0); });
#endif
  });
}

void HttpServer::Impl::do_accept() {
  net::io_context& target = *iocs[next_ioc++ % iocs.size()];
  acceptor.async_accept(target,
                        [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void HttpServer::Impl::on_accept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec && ec != net::error::connection_aborted) {
    // Out of file descriptors or memory: the pending connection stays queued and the next accept would fail at
    // once, so wait a moment instead of spinning.
    auto backoff = std::make_shared<net::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
    backoff->async_wait([this, backoff](beast::error_code wait_ec) {
      if (!wait_ec) do_accept();
    });
    return;
  }
  if (!ec) {
    if (open_connections.load() >= max_connections) {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(socket), *this)->start();
    }
  }
  do_accept();
}

namespace {

std::size_t default_max_connections() {
  rlimit rl{};
  std::size_t cap = 4096;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // Leave descriptors for data files, stores and outgoing calls.
    std::size_t fds = static_cast<std::size_t>(rl.rlim_cur);
    cap = std::min(cap, fds > 512 ? fds - 256 : fds / 2);
  }
  return std::max<std::size_t>(cap, 1);
}

}  // namespace

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(std::shared_ptr<HttpApp> app,
                                                                         const ServerOptions& options) {
#if defined(__GLIBC__)
  // glibc raises its mmap threshold to the largest block freed so far (up to 32 MiB), after which multi-megabyte
  // answers come from per-thread arenas whose free tops are never handed back, not even by malloc_trim: a daemon
  // that served a burst of large answers would keep that memory for good. A fixed threshold gives every block of
  // a megabyte or more its own mapping, returned when it is freed.
  static std::once_flag allocator_policy;
  std::call_once(allocator_policy, [] { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
#endif
  unsigned io_threads = options.io_threads ? options.io_threads : std::max(2u, std::thread::hardware_concurrency());
  auto impl = std::make_unique<Impl>(io_threads);
  impl->app = std::move(app);
  impl->options = options;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string host = options.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port_text = std::to_string(options.port);
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) {
    // A system failure of the lookup is reported as the system error itself, like a failed bind.
    if (rc == EAI_SYSTEM) {
      int err = errno;
      return std::unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
    }
    return std::unexpected(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
  }
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* a = found; a; a = a->ai_next) {
    tcp::endpoint ep;
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    endpoints.push_back(ep);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return std::unexpected(std::string("could not resolve to any address"));

  std::string last_error;
  for (const auto& ep : endpoints) {
    beast::error_code ec;
    // A strand: several accepts are kept outstanding, and their completions re-arm them one at a time.
    tcp::acceptor acc(net::make_strand(impl->ioc()));
    if (!acc.open(ep.protocol(), ec) && !acc.set_option(net::socket_base::reuse_address(true), ec) &&
        !acc.bind(ep, ec) && !acc.listen(net::socket_base::max_listen_connections, ec)) {
      impl->acceptor = std::move(acc);
      impl->port = impl->acceptor.local_endpoint().port();
      impl->loopback_only = impl->acceptor.local_endpoint().address().is_loopback();
      break;
    }
    last_error = os_error_text(ec);
  }
  if (!impl->acceptor.is_open()) return std::unexpected(last_error);

  impl->app->cors().set_server(options.host, impl->port);
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  unsigned blocking = options.blocking_threads ? options.blocking_threads : std::max(8u, 4 * hw);
  impl->pool = std::make_unique<net::thread_pool>(blocking);
  unsigned compression = options.compression_threads ? options.compression_threads : std::max(1u, hw / 2);
  impl->compression_pool = std::make_unique<net::thread_pool>(compression);
  impl->shortest_phase = std::min({options.header_timeout, options.body_timeout, options.idle_timeout,
                                   options.write_timeout, options.linger_timeout});
  impl->max_connections = options.max_connections ? options.max_connections : default_max_connections();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  stop();
  impl_->compression_pool->join();
  impl_->pool->join();
  {
    std::lock_guard lock(impl_->live->mu);
    impl_->live->alive = false;
  }
  std::unordered_map<const void*, std::shared_ptr<void>> waiting;
  {
    std::lock_guard lock(impl_->waiting_mu);
    waiting.swap(impl_->waiting);
  }
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::size_t HttpServer::connection_count() const { return impl_->open_connections.load(); }

void HttpServer::start() {
  const auto n = static_cast<unsigned>(impl_->iocs.size());
  for (auto& c : impl_->iocs) impl_->guards.push_back(net::make_work_guard(*c));
  // Several accepts outstanding, so a crowd of new connections is not taken in one at a time.
  for (unsigned i = 0; i < std::min(n, 8u); ++i) impl_->do_accept();
  for (unsigned i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this, i] {
      while (true) {
        try {
          impl_->iocs[i]->run();
          return;
        } catch (const std::exception& e) {
          // A handler escaped its own catch; keep serving the other connections.
          std::fprintf(stderr, "server thread: %s\n", e.what());
        }
      }
    });
  }
}

void HttpServer::wait() {
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

void HttpServer::stop() {
  {
    std::lock_guard lock(impl_->stop_mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->guards.clear();
  for (auto& c : impl_->iocs) c->stop();
  wait();
}

void HttpServer::post_blocking(std::function<void()> work) { net::post(*impl_->pool, std::move(work)); }

}  // namespace zeph
