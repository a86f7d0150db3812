// Record ids: "<prefix><unix_ms>_<seq>", the sequence taken by one atomic fetch-and-add.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeph {

std::int64_t unix_millis_now();
std::int64_t unix_seconds_now();

// prefix is written as given ("rpt_"), then the milliseconds, "_", and the counter's value before the increment.
std::string make_record_id(std::string_view prefix, std::atomic<std::uint64_t>& seq);

}  // namespace zeph
