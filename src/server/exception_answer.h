// What an exception caught at the edge of a request or a job tells its user: its own text, or for memory that could
// not be had, what happened and what to change (a bare "std::bad_alloc" says neither).
#pragma once

#include <exception>
#include <string>

#include "server/http.h"

namespace zeph {

std::string exception_text(const std::exception& e);

// The answer to a request whose work threw: 500 with the exception's text; memory that could not be had is said so
// in an error envelope.
HttpResponse exception_response(const std::exception& e);

}  // namespace zeph
