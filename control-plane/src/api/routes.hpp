// The HTTP routes of the control plane as one table: method, pattern, handler, token rule and body limit.
//
// Adding a route: write a handler `HttpResponse myHandler(App& app, const RouteRequest& req)` in any file
// (declare it in that feature's header), then add one line to the table in api/routes.cpp, for example
//   {"GET", "/v1/hosts/:hostId/forwards", forwards::list, Auth::Token, kSmallBody},
// Named segments (":hostId") reach the handler percent-decoded through req.param("hostId"). The dispatcher has
// already checked Host, Origin, the bearer token when the route asks for it, the body limit, and that a
// non-empty body is a JSON object within the nesting bound (req.body; an empty object when none was sent).
// Read fields with mavo::jsonf (typed, never throwing) and answer with jsonResponse / errorResponse.
// A handler that throws anyway answers 500 "internal_error"; the server goes on.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/types.hpp"

namespace mavo::cp {

class App;

// Body limits: small for anything reachable before authentication, larger for authenticated writes.
inline constexpr std::size_t kNoBody = 4 * 1024;
inline constexpr std::size_t kSmallBody = 64 * 1024;
inline constexpr std::size_t kLargeBody = 1024 * 1024;

enum class Auth { Token, None };

struct RouteRequest {
  const HttpRequest& http;
  std::map<std::string, std::string, std::less<>> params;
  std::string query;        // still encoded
  const nlohmann::json& body;  // always an object
  std::string param(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

using RouteHandler = HttpResponse (*)(App&, const RouteRequest&);

struct Route {
  const char* method;
  const char* pattern;  // "/v1/hosts/:hostId"; a trailing "/*" matches any rest
  RouteHandler handler;
  Auth auth;
  std::size_t bodyLimit;
};

std::span<const Route> routeTable();

struct RouteMatch {
  const Route* route = nullptr;   // null: nothing matched the method and path
  bool pathKnown = false;         // some route has this path with another method (405)
  std::map<std::string, std::string, std::less<>> params;
};

RouteMatch matchRoute(std::string_view method, const std::vector<std::string>& segments);

}  // namespace mavo::cp
