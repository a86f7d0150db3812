// One client connection: reads and checks each request, hands it to the app, writes its answer (plain, streamed or
// an event stream) and closes, draining what the client still sends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "server/client_watch.h"
#include "server/event_stream.h"
#include "server/server_impl.h"

namespace zeph::detail {

struct BodyProducer;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server);
  ~Session();

  void start();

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
      net::post(ex, [s, fn = std::forward<Fn>(fn)]() mutable { s->step([&] { fn(*s); }); });
    }
  }

  // Hands work done on another thread back to the held connection: on its I/O thread the hold is released and `fn`
  // runs. Never fails: when the hand-back cannot be made (no memory for it), the connection is closed instead.
  template <class Fn>
  static void hand_back(const std::weak_ptr<Session>& weak, const std::shared_ptr<HttpServer::Impl::Liveness>& live,
                        Fn&& fn) noexcept {
    try {
      if (hand_back_fails_for_test()) throw std::bad_alloc();
      post_to(weak, live, [fn = std::forward<Fn>(fn)](Session& s) mutable {
        s.server_.release(&s);
        fn(s);
      });
    } catch (...) {
      close_held(weak, live);
    }
  }
  // The answer of work done on another thread, handed back to be written; none (memory ran out even for the
  // failure's answer) closes the connection.
  static void hand_back_answer(const std::weak_ptr<Session>& weak,
                               const std::shared_ptr<HttpServer::Impl::Liveness>& live,
                               std::optional<HttpResponse> res) noexcept;
  // Closes a held connection and releases its hold, from any thread, without memory: its client hears at once that
  // no answer comes, and a stopping server does not wait for it. The hand-over to the I/O thread lives in the
  // session, made when it was.
  static void close_held(const std::weak_ptr<Session>& weak,
                         const std::shared_ptr<HttpServer::Impl::Liveness>& live) noexcept;
  // Test-only: true while the test gate "hand-back-fails" is closed (see base/test_gate.h), when every hand-back
  // fails as one that finds no memory does.
  static bool hand_back_fails_for_test();

  // Holds the connection while `start` hands its work to another thread (a pool, a completion to come); the hold
  // goes again when handing the work over fails, since nothing would ever hand an answer back.
  template <class Fn>
  void hold_for(Fn&& start) {
    server_.hold(shared_from_this());
    try {
      start();
    } catch (...) {
      server_.release(this);
      throw;
    }
  }

  // Runs a step of the connection's work on its I/O thread. A step that fails past its own catches (memory ran out
  // while the answer was made or read) closes the connection at once: its client would otherwise wait for the
  // phase's time-out, and an agent's call behind it longer.
  template <class Fn>
  void step(Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "connection closed: %s\n", e.what());
      close();
    }
  }

  // ---- deadlines: one per phase, on one timer; passing it closes the connection ----

  // Setting a deadline is a clock read: the one wait in flight never ends later than the shortest phase from when it
  // started, so no new deadline is ever earlier than it, and when it ends it waits on for what is left.
  void arm(std::chrono::milliseconds d);
  void disarm();
  void wait_deadline();
  // Bytes of our answers that the kernel holds and the client has not yet taken (its window is closed).
  std::size_t unacked_bytes();
  // The client has ended its sending (or the connection broke), as the socket holds now. Once a read has met that
  // end the reactor no longer tries the next read at once but waits for a change, and the end is reported only once:
  // asked before a read that may follow one that met it.
  bool peer_finished();

  void read_header();
  // Gathers the request head before the parser sees it: the parser judges a head in one go only when the bytes are
  // there together; given the first part of one whose lines end in a bare LF, it waits for a CRLF CRLF that never
  // comes. A whole head, a bare LF (answered 400 as the parser answers it in one go) or a full buffer ends the wait.
  void gather_header();

  // Between kept-alive requests: a connection that only waits keeps no more than a small read buffer. A read rather
  // than a readiness wait plus a probe of the socket: the reactor tries the read at once only when the last one may
  // have left data behind, so waiting costs no system call of its own.
  void wait_idle();

  // An answer decided by the transport itself, after which the connection closes.
  void reject(int status, std::string text);

  void on_header(beast::error_code ec);

  // Piece by piece, so the time-out measures progress rather than the whole body.
  void read_body();

  // Parses what the buffer holds: done, an error, or need_more (buffer_overflow for chunk metadata over the
  // header limit).
  beast::error_code parse_buffered();

  void on_body(beast::error_code ec);

  // Behind the body's minimum pace (ServerOptions::body_min_rate after its grace).
  bool body_too_slow() const;

  void dispatch();

  // While blocking work runs, nothing reads the socket: it turns readable when the client sends more (a pipelined
  // request, left for later) or goes away (end of stream or a reset), which stops work that asked to be told.
  void watch_client(std::shared_ptr<ClientWatch> watch);

  void respond(HttpResponse res);

  void write_response(HttpResponse res);

  // The write time-out measures progress: a slow reader may take long over a large answer, one that stopped
  // reading is dropped together with the answer it pins (but for the server's own forward, see wait_deadline).
  void write_some(std::shared_ptr<http::response<http::string_body>> out,
                  std::shared_ptr<http::response_serializer<http::string_body>> sr, bool keep);

  // After the last byte of a plain answer (or a failed write): its memory is gone, then the connection goes on.
  void answer_written(beast::error_code ec, bool keep);

  // The head and body in one write, without building a Beast message per answer; the write time-out measures
  // progress as in `write_some`.
  void write_plain(bool keep);

  // ---- streamed bodies: made piece by piece on the compression pool while earlier pieces are written ----

  // The first piece decides: a body that ends within it is sent like any other answer, with the same bytes and
  // headers as ever; a longer one goes out while it is made.
  void prime_body(HttpResponse res);

  void start_body(HttpResponse res, std::shared_ptr<BodyProducer> producer);

  void body_pump();

  void body_produce();

  // `chunk`: framed as one chunk of the chunked coding (an empty piece is left out, it would end the body);
  // `last`: the body ends with this write.
  void body_write(std::string data, bool chunk, bool last);

  // Our side is done: the FIN tells the client so, and whatever it still sends is read and dropped until it closes
  // too or the bound is reached, so the kernel never answers unread data with a reset that destroys our answer.
  void linger_close();
  void drain(std::shared_ptr<std::array<char, 16 * 1024>> scratch, std::size_t drained);

  // ---- event streams: close-delimited, polled, no thread of their own ----

  void start_stream(HttpResponse res);

  // A stream has nothing to read; a completed read means the client went away (or sent junk we ignore).
  void watch_peer();
  void peer_left();

  // `keepalive`: a comment written while the source waits; afterwards the source is only polled again when it asked
  // for that meanwhile (a wake or its delay passed). The write time-out measures progress, as for other answers:
  // one event may be a reply of many megabytes that a slow reader takes minutes over.
  void stream_write(std::string text, bool keepalive = false);
  void stream_send(std::shared_ptr<std::string> text, std::size_t sent, bool keepalive);

  // Restarted after every write, so only silence sends the comment.
  void arm_keepalive();

  void request_pump();

  void on_wake();

  void pump();

  void close();

  // The memory of the one hand-over close_held makes, so that closing a held connection can never fail.
  struct alignas(std::max_align_t) CloseSlot {
    std::byte bytes[128];
  };
  template <class T>
  struct CloseSlotAllocator {
    using value_type = T;
    CloseSlot* slot;
    explicit CloseSlotAllocator(CloseSlot* s) noexcept : slot(s) {}
    template <class U>
    CloseSlotAllocator(const CloseSlotAllocator<U>& other) noexcept : slot(other.slot) {}
    T* allocate(std::size_t) noexcept {  // one operation, the hand-over itself
      static_assert(sizeof(T) <= sizeof(CloseSlot) && alignof(T) <= alignof(CloseSlot));
      return reinterpret_cast<T*>(slot->bytes);
    }
    void deallocate(T*, std::size_t) noexcept {}
    template <class U>
    bool operator==(const CloseSlotAllocator<U>& other) const noexcept {
      return slot == other.slot;
    }
  };

  tcp::socket socket_;
  HttpServer::Impl& server_;
  net::io_context::executor_type io_;  // the socket's own context, for a hand-over that allocates nothing
  CloseSlot close_slot_;
  std::atomic<bool> close_held_posted_{false};
  beast::flat_buffer buffer_;
  std::size_t head_scanned_ = 0;  // bytes of buffer_ that gather_header already looked through
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest req_;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  bool close_after_ = false;
  bool own_forward_ = false;  // the request carried the forward secret (see server/secrets.h)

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
  bool stream_counted_ = false;  // counted in open_streams until the connection ends
  std::chrono::steady_clock::time_point body_started_{};
  std::uint64_t body_received_ = 0;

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

}  // namespace zeph::detail
