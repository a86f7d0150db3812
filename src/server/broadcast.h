// A multi-producer, multi-consumer broadcast channel that keeps the newest `capacity` messages. Every receiver sees
// every message sent after it subscribed; one that falls further behind loses the oldest and is told how many.
// Sending never blocks. Receivers can register a waker instead of a thread, so a waiting stream costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zeph {

template <class T>
class BroadcastChannel {
  struct Inner {
    std::mutex mu;
    std::size_t capacity;
    std::deque<T> ring;      // ring[0] has sequence number head - ring.size()
    std::uint64_t head = 0;  // sequence number of the next message
    std::uint64_t next_id = 0;
    std::size_t receivers = 0;
    std::map<std::uint64_t, std::function<void()>> wakers;  // receiver id -> one-shot waker
  };

 public:
  struct Received {
    enum class Kind : std::uint8_t { Value, Lagged, Empty, Closed } kind = Kind::Empty;
    std::optional<T> value;
    std::uint64_t missed = 0;  // Lagged: messages lost; the next receive gives the oldest retained one
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : inner_(std::move(o.inner_)), next_(o.next_), id_(o.id_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        inner_ = std::move(o.inner_);
        next_ = o.next_;
        id_ = o.id_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    Received try_recv() {
      Received r;
      if (!inner_) {
        r.kind = Received::Kind::Closed;
        return r;
      }
      std::lock_guard lock(inner_->mu);
      const std::uint64_t oldest = inner_->head - inner_->ring.size();
      if (next_ < oldest) {
        r.kind = Received::Kind::Lagged;
        r.missed = oldest - next_;
        next_ = oldest;
      } else if (next_ < inner_->head) {
        r.kind = Received::Kind::Value;
        r.value = inner_->ring[next_ - oldest];
        ++next_;
      }
      return r;
    }

    // Registers a one-shot waker that the next send calls (on the sender's thread), unless a message is already
    // waiting: then it returns true and registers nothing.
    bool ready_or_wake(std::function<void()> waker) {
      if (!inner_) return true;
      std::lock_guard lock(inner_->mu);
      if (next_ < inner_->head) return true;
      inner_->wakers[id_] = std::move(waker);
      return false;
    }

   private:
    friend class BroadcastChannel;
    Receiver(std::shared_ptr<Inner> inner, std::uint64_t next, std::uint64_t id)
        : inner_(std::move(inner)), next_(next), id_(id) {}
    void release() {
      if (!inner_) return;
      std::function<void()> dropped;  // destroyed outside the lock
      {
        std::lock_guard lock(inner_->mu);
        --inner_->receivers;
        if (auto it = inner_->wakers.find(id_); it != inner_->wakers.end()) {
          dropped = std::move(it->second);
          inner_->wakers.erase(it);
        }
      }
      inner_.reset();
    }

    std::shared_ptr<Inner> inner_;
    std::uint64_t next_ = 0;
    std::uint64_t id_ = 0;
  };

  explicit BroadcastChannel(std::size_t capacity = 100) : inner_(std::make_shared<Inner>()) {
    inner_->capacity = capacity == 0 ? 1 : capacity;
  }

  Receiver subscribe() const {
    std::lock_guard lock(inner_->mu);
    ++inner_->receivers;
    return Receiver(inner_, inner_->head, inner_->next_id++);
  }

  // Returns how many receivers the message reached; with none it is dropped.
  std::size_t send(T value) const {
    std::vector<std::function<void()>> wake;
    std::size_t count;
    {
      std::lock_guard lock(inner_->mu);
      count = inner_->receivers;
      if (count == 0) return 0;
      inner_->ring.push_back(std::move(value));
      if (inner_->ring.size() > inner_->capacity) inner_->ring.pop_front();
      ++inner_->head;
      wake.reserve(inner_->wakers.size());
      for (auto& [id, w] : inner_->wakers) wake.push_back(std::move(w));
      inner_->wakers.clear();
    }
    for (auto& w : wake) w();
    return count;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(inner_->mu);
    return inner_->receivers;
  }
  std::size_t capacity() const { return inner_->capacity; }

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace zeph
