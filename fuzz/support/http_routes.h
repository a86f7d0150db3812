// The route table the HTTP target sends requests to, until the server's own table exists to take its place:
// routes of the same shapes (path parameters, query records, JSON bodies of stored records and strategy
// documents, raw bodies, small body limits, key checks of every kind, blocking and pending answers).
#pragma once

#include <atomic>
#include <string_view>

#include "server/router.h"

namespace zeph::fuzz {

// The key the app is configured with; requests that carry it may write.
inline constexpr std::string_view kFuzzApiKey = "fuzz-key-0123456789";

// Set by every handler that changes or starts something, so the target can check that no refused request got
// through to one.
inline thread_local bool g_write_handler_ran = false;

Router sample_route_table();

}  // namespace zeph::fuzz
