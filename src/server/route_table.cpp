// Row look-up, per-row key handling and the router built from the installed rows.
#include "server/route_table.h"

#include <stdexcept>
#include <string>

#include "server/route_defaults.h"
#include "server/state.h"

namespace zeph {

// The match is exact and case-sensitive, with ":id" compared as plain text: this finds a row by
// its pattern, not by a request's path. The index also serves as the row's slot in
// ApiHandlerRegistry.
std::optional<std::size_t> api_route_index(std::string_view method, std::string_view path) {
  for (std::size_t i = 0; i < kApiRoutes.size(); ++i)
    if (kApiRoutes[i].method == method && kApiRoutes[i].path == path) return i;
  return std::nullopt;
}

std::string_view api_route_destroys(std::string_view method, std::string_view path) {
  // Table paths are kept without the prefix, so it is cut off before the look-up and a path
  // lacking it matches no row.
  if (!path.starts_with(kApiPrefix)) return {};
  const auto row = api_route_index(method, path.substr(kApiPrefix.size()));
  return row ? kApiRoutes[*row].destroys : std::string_view();
}

RouteOptions api_route_options(std::size_t row) {
  // at() throws for an index outside the table.
  const ApiRoute& r = kApiRoutes.at(row);
  RouteOptions o;
  o.body_limit = r.body_limit;
  o.key_check = r.key_check;
  // For any other kind of refusal, key_refusal stays as RouteOptions sets it.
  if (r.key_refusal == KeyRefusal::Bare) o.key_refusal = [] { return status_response(401); };
  o.json_body = r.body == BodyKind::Json;
  o.reads_no_body = r.body == BodyKind::None;
  o.destroys = r.destroys;
  o.bare_answer = r.bare;
  return o;
}

// An unknown route or a second install throws before the slot is touched, so the handler installed
// first stays in place.
ApiHandlerRegistry& ApiHandlerRegistry::install(std::string_view method, std::string_view path, HandlerFactory make) {
  auto row = api_route_index(method, path);
  if (!row) throw std::logic_error("no API route " + std::string(method) + " " + std::string(path));
  if (rows_[*row])
    throw std::logic_error("API route installed twice: " + std::string(method) + " " + std::string(path));
  rows_[*row] = std::move(make);
  return *this;
}

std::size_t ApiHandlerRegistry::installed() const {
  std::size_t n = 0;
  for (const auto& f : rows_) n += f ? 1 : 0;
  return n;
}

namespace {

// The handler's name counts too, so a row that keeps its method and path but names another handler
// is a different route.
bool same_route(const ApiRoute& a, const ApiRoute& b) {
  return a.method == b.method && a.path == b.path && a.handler == b.handler;
}

std::string route_line(const ApiRoute& r, std::string_view what) {
  return std::string(r.method) + " " + std::string(r.path) + " (" + std::string(r.handler) + "): " + std::string(what);
}

}  // namespace

// Compares in both directions, because `table` may differ from kApiRoutes, whose indexes the
// registry uses. A row whose handler name alone was changed therefore gives two lines: one for the
// row without a handler, one for the installed handler without a row.
std::vector<std::string> route_table_mismatches(std::span<const ApiRoute> table, const ApiHandlerRegistry& handlers) {
  std::vector<std::string> out;
  auto installed_under = [&](const ApiRoute& row) {
    for (std::size_t i = 0; i < kApiRoutes.size(); ++i)
      if (handlers.find(i) && same_route(kApiRoutes[i], row)) return true;
    return false;
  };
  for (const ApiRoute& row : table)
    if (!installed_under(row)) out.push_back(route_line(row, "no handler installed"));
  for (std::size_t i = 0; i < kApiRoutes.size(); ++i) {
    if (!handlers.find(i)) continue;
    bool has_row = false;
    for (const ApiRoute& row : table) has_row = has_row || same_route(kApiRoutes[i], row);
    if (!has_row) out.push_back(route_line(kApiRoutes[i], "installed without a row"));
  }
  return out;
}

// Builds the entries by place, counting up from 1, so rows with place 0 are left out. Rows sharing
// a place become one entry: a GET row followed by a DELETE row gives the methods "GET/DELETE",
// with the path, description and parameters of the first.
std::vector<CatalogueEntry> api_catalogue(std::span<const ApiRoute> table) {
  std::vector<CatalogueEntry> out;
  for (unsigned place = 1;; ++place) {
    CatalogueEntry entry;
    for (const ApiRoute& r : table) {
      if (r.listing.place != place) continue;
      if (entry.methods.empty()) {
        entry.path = r.path;
        entry.description = r.listing.description;
        entry.query_params = r.listing.query_params;
      } else {
        entry.methods += '/';
      }
      entry.methods += r.method;
    }
    // No row has this place, which ends the catalogue: with places 1, 2 and 4 in the table, the
    // entry at 4 is not reached.
    if (entry.methods.empty()) return out;
    out.push_back(std::move(entry));
  }
}

namespace {

// The facts of one row that cannot hold together; empty when none.
std::string_view row_conflict(const ApiRoute& r) {
  const bool has_body = r.method != "GET";
  if (!has_body && (r.body != BodyKind::Any || r.body_limit != kDefaultBodyLimit)) return "a body rule on a GET";
  // KeyCheck::Writes checks the key only on methods other than GET, so a special refusal on a GET
  // row with that setting could never be sent.
  const bool checks_key = r.key_check == KeyCheck::Always || (r.key_check == KeyCheck::Writes && has_body);
  if (r.key_refusal != KeyRefusal::Envelope && !checks_key) return "a key refusal on a route that never checks the key";
  return {};
}

// How a listed row fails to show in the catalogue as written; empty when it shows.
std::string listing_conflict(std::span<const ApiRoute> table, const ApiRoute& r, std::size_t shown) {
  const unsigned place = r.listing.place;
  const std::string at = "catalogue place " + std::to_string(place);
  // Places are shown without gaps from 1, so the number of entries is also the last place shown:
  // with places 1, 2 and 4, `shown` is 2 and the row at 4 is reported.
  if (place > shown) return at + " comes after a gap, so it is never shown";
  const ApiRoute* first = nullptr;
  for (const ApiRoute& row : table)
    if (row.listing.place == place && !first) first = &row;
  // Rows are told apart by address, so `r` must be an element of `table` and not a copy. It then
  // matches its own place in the loop above, which is why `first` cannot be null here.
  if (first == &r) return r.listing.description.empty() ? at + " without a description" : std::string();
  if (first->path != r.path) return at + " shared with " + std::string(first->path);
  if (!r.listing.description.empty() || !r.listing.query_params[0].empty())
    return at + ": only the entry's first row describes it";
  return {};
}

}  // namespace

// A row can give two lines, one for its own facts and one for its listing; a row with place 0 is
// not listed and skips the second check.
std::vector<std::string> route_table_inconsistencies(std::span<const ApiRoute> table) {
  std::vector<std::string> out;
  const std::size_t shown = api_catalogue(table).size();
  for (const ApiRoute& r : table) {
    if (auto what = row_conflict(r); !what.empty()) out.push_back(route_line(r, what));
    if (r.listing.place == 0) continue;
    if (auto what = listing_conflict(table, r, shown); !what.empty()) out.push_back(route_line(r, what));
  }
  return out;
}

// Routes are added in table order, and each factory is called once, here, with the shared state. A
// row without an installed handler is passed over rather than refused; route_table_mismatches is
// what reports such rows.
Router create_api_router_cli(const std::shared_ptr<AppStateCli>& state, const ApiHandlerRegistry& handlers,
                             std::string_view prefix) {
  Router router;
  for (std::size_t i = 0; i < kApiRoutes.size(); ++i) {
    const HandlerFactory* make = handlers.find(i);
    if (!make) continue;
    const ApiRoute& r = kApiRoutes[i];
    router.add(r.method, std::string(prefix) + std::string(r.path), (*make)(state), api_route_options(i));
  }
  return router;
}

}  // namespace zeph
