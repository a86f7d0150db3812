// Record ids: "<prefix><unix_ms>_<n>", where n is this process's own number plus a counter taken by one atomic
// fetch-and-add.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeph {

std::int64_t unix_millis_now();
std::int64_t unix_seconds_now();

// prefix is written as given ("rpt_"), then the milliseconds, "_", and the number of the counter's value before the
// increment (record_id_from). Several processes share one data folder: two servers started together make their
// first ids in the same millisecond, and their counters both start at 0. The number therefore carries a part drawn
// at random once per process, so that ids made anywhere on the folder stay distinct; the text keeps its form
// (digits after the last "_"), so ids made before read as they always did.
std::string make_record_id(std::string_view prefix, std::atomic<std::uint64_t>& seq);
// The same id for a counter value the caller took itself.
std::string record_id_from(std::string_view prefix, std::uint64_t counter);

}  // namespace zeph
