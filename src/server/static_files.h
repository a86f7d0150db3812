// The static user interface: a request path names a file below the folder, a folder answers with its index.html,
// and nothing outside the folder is ever served.
#pragma once

#include <filesystem>
#include <string_view>

#include "server/http.h"

namespace zeph {

std::string_view mime_type_for(const std::filesystem::path& file);

// 405 with "Allow: GET, HEAD".
HttpResponse static_method_refusal();

// GET and HEAD only (405 otherwise); 404 for anything that is not a readable file inside `root`.
HttpResponse serve_static(const std::filesystem::path& root, const HttpRequest& req);

}  // namespace zeph
