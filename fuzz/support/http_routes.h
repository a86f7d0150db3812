// Probe routes the HTTP target adds beside the server's own table, under /api/probe, so request shapes that no
// installed route has yet are driven too: path parameters, query records, JSON bodies of stored records and
// strategy documents, raw bodies, a small body limit, every kind of key check, blocking and pending answers.
#pragma once

#include <atomic>
#include <string_view>

#include "server/router.h"

namespace zeph::fuzz {

// The key the app is configured with; requests that carry it may write.
inline constexpr std::string_view kFuzzApiKey = "fuzz-key-0123456789";

void add_probe_routes(Router& router);

}  // namespace zeph::fuzz
