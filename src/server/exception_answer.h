// What an exception caught at the edge of a request or a job tells its user: its own text, or for memory that could
// not be had, what happened and what to change (a bare "std::bad_alloc" says neither).
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "server/http.h"

namespace zeph {

std::string exception_text(const std::exception& e);

// The answer to a request whose work threw: 500 with the exception's text; memory that could not be had (or a thread
// that could not start) is said so in an error envelope.
HttpResponse exception_response(const std::exception& e);

// The same, or none when not even that answer can be made (memory ran out making it): the connection waiting for
// it is then closed at once, as one whose answer cannot be handed back is.
std::optional<HttpResponse> failure_answer(const std::exception& e) noexcept;

}  // namespace zeph
