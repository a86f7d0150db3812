// A connection's answers: plain ones in one write, long bodies streamed in bounded pieces made on the compression
// pool, event streams, and the lingering close after an answer that ends the connection.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "server/compression.h"
#include "server/exception_answer.h"
#include "server/response_head.h"
#include "server/session.h"

namespace zeph::detail {

namespace {

// Answers at or above this size count as large for giving memory back afterwards.
constexpr std::size_t kLargeAnswerBytes = 1u << 20;

// Compression threads yield to the I/O threads whenever both want a core: a big download may take a little longer,
// but everyone else's small answers keep coming.
void lower_thread_priority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

}  // namespace

// Pieces of a streamed body: big enough that handing them between threads costs nothing, small enough that the
// two an answer holds at most (one written, one made) keep every connection well under 4 MiB.
constexpr std::size_t kBodyPiece = 256 * 1024;

// The making of one streamed body; only one job at a time touches it.
struct BodyProducer {
  std::shared_ptr<BodyStream> source;
  std::unique_ptr<StreamCompressor> zip;
  std::string raw;            // the source's latest piece, before encoding
  bool more = true;           // the source has more after `raw`
  bool first_pending = true;  // `raw` is the piece taken when the answer started, not yet encoded
};

void Session::respond(HttpResponse res) {
  if (closed_) return;
  if (res.stream && !res.events) return prime_body(std::move(res));
  if (!large_ && res.body.size() >= kLargeAnswerBytes) {
    large_ = true;
    ++server_.large_in_flight;
  }
  if (!res.events && server_.app->finish_is_heavy(req_, res)) {
    // Compressing megabytes takes tens of milliseconds: never on an I/O thread.
    HttpRequest head;
    head.method = req_.method;
    head.headers = req_.headers;
    hold_for([&] {
      net::post(server_.compression_pool->context(), [app = server_.app, head = std::move(head), res = std::move(res),
                                                      weak = weak_from_this(), live = server_.live]() mutable {
        lower_thread_priority();
        std::optional<HttpResponse> out;
        try {
          app->finish(head, res);
          out = std::move(res);
        } catch (const std::exception& e) {
          out = failure_answer(e);
        } catch (...) {
        }
        if (!out) return close_held(weak, live);
        hand_back(weak, live, [res = std::move(*out)](Session& s) mutable { s.write_response(std::move(res)); });
      });
    });
    return;
  }
  if (res.events) {
    // Taken before the check, so two streams arriving together cannot both pass it.
    if (server_.open_streams.fetch_add(1) >= server_.max_streams) {
      --server_.open_streams;
      close_after_ = true;
      return respond(text_response(503, "Too many open event streams; close one and try again"));
    }
    stream_counted_ = true;
  }
  server_.app->finish(req_, res);
  if (res.events) return start_stream(std::move(res));
  write_response(std::move(res));
}

void Session::write_response(HttpResponse res) {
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

void Session::write_some(std::shared_ptr<http::response<http::string_body>> out,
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

void Session::answer_written(beast::error_code ec, bool keep) {
  if (large_) {
    large_ = false;
    server_.large_answer_done();
  }
  if (ec || closed_) return close();
  if (!keep) return linger_close();
  wait_idle();
}

void Session::write_plain(bool keep) {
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

void Session::prime_body(HttpResponse res) {
  hold_for([&] {
    net::post(server_.compression_pool->context(),
              [res = std::move(res), weak = weak_from_this(), live = server_.live]() mutable {
                lower_thread_priority();
                std::shared_ptr<BodyProducer> producer;
                try {
                  producer = std::make_shared<BodyProducer>();
                  producer->more = res.stream->next(producer->raw, kBodyPiece);
                } catch (const std::exception& e) {
                  std::optional<HttpResponse> failed = failure_answer(e);
                  if (!failed) return close_held(weak, live);
                  res = std::move(*failed);
                } catch (...) {
                  return close_held(weak, live);
                }
                hand_back(weak, live, [res = std::move(res), producer = std::move(producer)](Session& s) mutable {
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
  });
}

void Session::start_body(HttpResponse res, std::shared_ptr<BodyProducer> producer) {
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

void Session::body_pump() {
  if (closed_ || !body_) return;
  if (!body_writing_ && body_ready_) {
    auto [data, last] = std::move(*body_ready_);
    body_ready_.reset();
    body_write(std::move(data), body_chunked_, last);
  }
  if (!body_producing_ && !body_ready_ && body_more_) body_produce();
}

void Session::body_produce() {
  body_producing_ = true;
  hold_for([&] {
    net::post(server_.compression_pool->context(),
              [p = body_, out = std::move(body_spare_), weak = weak_from_this(), live = server_.live]() mutable {
                lower_thread_priority();
                out.clear();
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
                } catch (...) {
                  return close_held(weak, live);  // the length or framing already promised cannot be kept
                }
                hand_back(weak, live, [out = std::move(out), more = p->more](Session& s) mutable {
                  s.body_producing_ = false;
                  s.body_more_ = more;
                  s.body_ready_.emplace(std::move(out), !more);
                  s.body_pump();
                });
              });
  });
}

void Session::body_write(std::string data, bool chunk, bool last) {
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
  net::async_write(socket_, out->bufs, [self = shared_from_this(), out, last](beast::error_code ec, std::size_t) {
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

void Session::linger_close() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  arm(server_.options.linger_timeout);  // the whole drain, not each read
  drain(std::make_shared<std::array<char, 16 * 1024>>(), 0);
}

void Session::drain(std::shared_ptr<std::array<char, 16 * 1024>> scratch, std::size_t drained) {
  auto room = net::buffer(scratch->data(), scratch->size());  // before the handler takes the buffer's owner
  socket_.async_read_some(room, [self = shared_from_this(), scratch = std::move(scratch), drained](
                                    beast::error_code ec, std::size_t n) mutable {
    if (self->closed_) return;
    drained += n;
    if (ec || drained >= self->server_.options.linger_bytes) return self->close();
    self->drain(std::move(scratch), drained);
  });
}

// ---- event streams: close-delimited, polled, no thread of their own ----

void Session::start_stream(HttpResponse res) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status,
                                 std::string_view(http::obsolete_reason(static_cast<http::status>(res.status))));
  for (const auto& [k, v] : res.headers.fields()) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (req_.method != "HEAD") source_ = std::move(res.events);
  waker_ = [weak = weak_from_this(), live = server_.live] { post_to(weak, live, [](Session& s) { s.on_wake(); }); };
  watch_peer();
  stream_write(std::move(head));
}

void Session::watch_peer() {
  // A client whose end of sending came with its request (a body cut short) is gone already: the head being written
  // is all it gets.
  if (peer_finished()) return net::post(socket_.get_executor(), [self = shared_from_this()] { self->peer_left(); });
  socket_.async_read_some(net::buffer(peer_buf_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (!ec) return self->watch_peer();
    self->peer_left();
  });
}

bool Session::peer_finished() {
  char c;
  const auto n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void Session::peer_left() {
  if (closed_) return;
  peer_gone_ = true;
  source_.reset();  // drops the subscription now, not at the next message
  timer_.cancel();
  keepalive_.cancel();
  if (!writing_) close();
}

void Session::stream_write(std::string text, bool keepalive) {
  writing_ = true;
  stream_send(std::make_shared<std::string>(std::move(text)), 0, keepalive);
}

void Session::stream_send(std::shared_ptr<std::string> text, std::size_t sent, bool keepalive) {
  arm(server_.options.write_timeout);
  auto rest = net::buffer(text->data() + sent, text->size() - sent);  // before the handler takes the text's owner
  socket_.async_write_some(rest, [self = shared_from_this(), text = std::move(text), sent, keepalive](
                                     beast::error_code ec, std::size_t n) mutable {
    self->disarm();
    if (!ec && !self->closed_ && sent + n < text->size())
      return self->stream_send(std::move(text), sent + n, keepalive);
    self->writing_ = false;
    if (ec || self->peer_gone_ || !self->source_ || self->stream_ended_) return self->close();
    self->arm_keepalive();
    if (!keepalive || self->pump_after_write_) {
      self->pump_after_write_ = false;
      self->pump();
    }
  });
}

void Session::arm_keepalive() {
  keepalive_.expires_after(server_.options.stream_keepalive);
  keepalive_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->closed_ || self->writing_ || !self->source_) return;
    self->stream_write(": keep-alive\n\n", true);
  });
}

void Session::request_pump() {
  if (writing_) {
    pump_after_write_ = true;
    return;
  }
  pump();
}

void Session::on_wake() {
  if (source_ && source_->abandoned()) return close();
  if (!waiting_) return;
  waiting_ = false;
  request_pump();
}

void Session::pump() {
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

}  // namespace zeph::detail
