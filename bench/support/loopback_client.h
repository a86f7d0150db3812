// A keep-alive HTTP client over loopback for the server benchmarks: sends one fixed request again and again and
// reads each Content-Length answer whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zeph::bench {

// Returns how many answers were read before `count` or the first failure.
std::size_t client_loop(std::uint16_t port, std::string_view request, std::size_t count);

}  // namespace zeph::bench
