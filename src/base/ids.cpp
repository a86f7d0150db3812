// Wall-clock readings and the record ids built from them.
#include "base/ids.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

namespace zeph {

namespace {

// This process's part of every id it makes: a random multiple of 2^32 (never 0), to which the counter (below 2^32
// for any real lifetime) is added. Two processes meet only when they draw the same of 4,294,967,294 values.
std::uint64_t process_id_base() {
  static const std::uint64_t base = [] {
    std::uint32_t r = 0;
    ssize_t got;
    do got = ::getrandom(&r, sizeof r, 0);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof r)) {
      // No kernel randomness: the pid and the clock still set apart the processes running side by side.
      std::seed_seq seq{static_cast<std::uint32_t>(::getpid()),
                        static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
                        static_cast<std::uint32_t>(std::random_device{}())};
      std::uint32_t out[1];
      seq.generate(out, out + 1);
      r = out[0];
    }
    if (r == 0 || r == UINT32_MAX) r = 1;
    return static_cast<std::uint64_t>(r) << 32;
  }();
  return base;
}

}  // namespace

std::int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string record_id_from(std::string_view prefix, std::uint64_t counter) {
  std::string out(prefix);
  out += std::to_string(unix_millis_now());
  out += '_';
  out += std::to_string(process_id_base() + (counter & 0xffff'ffffu));
  return out;
}

std::string make_record_id(std::string_view prefix, std::atomic<std::uint64_t>& seq) {
  return record_id_from(prefix, seq.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace zeph
