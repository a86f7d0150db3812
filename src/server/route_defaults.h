// What a route of the API table does when a request says nothing else, for code that calls the routes from outside
// the table (the agent tools) and must hold to the same rule.
#pragma once

#include <string_view>

namespace zeph {

// The route's default action that cannot be undone ("deletes the report"; see ApiRoute::destroys), by its method and
// its path as the table writes it under the API prefix ("/api/reports/:id"); empty for every other route.
std::string_view api_route_destroys(std::string_view method, std::string_view path);

}  // namespace zeph
