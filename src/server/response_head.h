// The head of a plain answer written without building a Beast message: the same bytes Beast's serializer writes.
#pragma once

#include <string>

#include "server/http.h"

namespace zeph {

// Writes into `out` the status line and header fields that Beast's serializer writes for an HTTP/1.1 response made
// of `res`'s status and fields (inserted in order, values trimmed of spaces and tabs), then "Connection: close"
// unless `keep`, then "Content-Length" with the body's size when `with_length`. Beast keeps repeated fields together
// and replaces a field named Connection or Content-Length by its own: for such answers, and a status outside
// 100-999, nothing is written and the answer is left to Beast (false).
bool format_response_head(std::string& out, const HttpResponse& res, bool keep, bool with_length);

}  // namespace zeph
