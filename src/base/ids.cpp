// Wall-clock readings and the record ids built from them.
#include "base/ids.h"

#include <chrono>

namespace zeph {

std::int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string make_record_id(std::string_view prefix, std::atomic<std::uint64_t>& seq) {
  const std::uint64_t n = seq.fetch_add(1, std::memory_order_relaxed);
  std::string out(prefix);
  out += std::to_string(unix_millis_now());
  out += '_';
  out += std::to_string(n);
  return out;
}

}  // namespace zeph
