// The server's secrets: how they are compared (the API key, the forward secret), and the secret by which the
// transport knows the server's own forwarded calls (an agent's tool call sent on to a route), which no outside client
// can know. Only such a call's answer may wait on its reader past the write time-out (see Session): our own caller
// holds it paused on purpose, and ends it by its own time-out.
#pragma once

#include <string>
#include <string_view>

namespace zeph {

// Whether two secrets are equal; the time taken depends on their lengths only, never on where they first differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// The request header that carries the forward secret. The transport takes it off every request, whatever its value,
// before anything else sees the request: no handler can echo it, nothing can print it.
inline constexpr std::string_view kOwnForwardHeader = "x-zeph-forward";

// 64 random hex digits, made once on first use (the server makes it when it binds). Empty when the system gave no
// random bytes: then no request counts as our own, and forwards keep the write time-out like anyone else's.
const std::string& own_forward_secret();

// Whether a header value is the forward secret; false for every value when there is none.
bool is_own_forward(std::string_view value);

}  // namespace zeph
