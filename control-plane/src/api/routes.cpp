// The route table. Every /v1 operation is one line here; see api/routes.hpp for how to add one.
#include "api/routes.hpp"

#include <array>

#include "api/handlers.hpp"
#include "api/files_routes.hpp"
#include "api/forwards_routes.hpp"
#include "api/machines_routes.hpp"

namespace mavo::cp {

namespace {

namespace h = handlers;

// Registration is the one operation reachable without the control token; its body is read and parsed before
// anything is checked, so it is kept small.
constexpr std::size_t kRegisterBody = 16 * 1024;

// Order matters only for the catch-all lines ("/*"): specific routes come first, the first match wins.
const Route kRoutes[] = {
    {"GET", "/v1/diagnostics", h::diagnostics, Auth::Token, kNoBody},

    {"GET", "/v1/hosts", h::listHosts, Auth::Token, kNoBody},
    {"POST", "/v1/hosts", h::createHost, Auth::Token, kSmallBody},
    {"PATCH", "/v1/hosts/:hostId", h::patchHost, Auth::Token, kSmallBody},
    {"DELETE", "/v1/hosts/:hostId", h::removeHost, Auth::Token, kNoBody},
    {"GET", "/v1/hosts/:hostId/forwards", h::listForwards, Auth::Token, kNoBody},
    {"POST", "/v1/hosts/:hostId/forwards", forwards::create, Auth::Token, kNoBody},
    {"DELETE", "/v1/hosts/:hostId/forwards/:port", forwards::remove, Auth::Token, kNoBody},
    {"GET", "/v1/hosts/:hostId/fs/list", files::list, Auth::Token, kNoBody},
    {"GET", "/v1/hosts/:hostId/fs/file", files::read, Auth::Token, kNoBody},
    {"PUT", "/v1/hosts/:hostId/fs/file", files::write, Auth::Token, files::kWriteBody},

    {"GET", "/v1/runners", h::listRunners, Auth::Token, kNoBody},
    {"POST", "/v1/runners/registration-tokens", h::createRegistrationToken, Auth::Token, kNoBody},
    {"POST", "/v1/runners/register", h::registerRunner, Auth::None, kRegisterBody},

    {"GET", "/v1/sessions", h::listSessions, Auth::Token, kNoBody},
    {"POST", "/v1/sessions", h::launch, Auth::Token, kLargeBody},
    {"POST", "/v1/sessions/:sessionId/control", h::control, Auth::Token, kNoBody},

    // Not offered by this build yet, or not by this deployment at all.
    {"*", "/v1/hosts/:hostId/forwards/*", h::notImplemented, Auth::Token, kSmallBody},
    {"*", "/v1/hosts/:hostId/fs/*", h::notImplemented, Auth::Token, kLargeBody},
    {"*", "/v1/toolchain/*", h::toolchain, Auth::Token, kSmallBody},
    {"GET", "/v1/ssh/hosts", machines::routes::configHosts, Auth::Token, kNoBody},
    {"GET", "/v1/ssh/keys", machines::routes::keys, Auth::Token, kNoBody},
    {"GET", "/v1/ssh/keys/search", machines::routes::searchKeys, Auth::Token, kNoBody},
    {"GET", "/v1/ssh/keys/:name/public", machines::routes::publicKey, Auth::Token, kNoBody},
    {"POST", "/v1/ssh/config/hosts", machines::routes::addConfigHost, Auth::Token, kSmallBody},
    {"POST", "/v1/ssh/manual/hostkey", machines::routes::hostKey, Auth::Token, kSmallBody},
    {"POST", "/v1/ssh/manual/trust", machines::routes::trust, Auth::Token, kSmallBody},
    {"POST", "/v1/ssh/manual/probe", machines::routes::probe, Auth::Token, kSmallBody},
    {"POST", "/v1/ssh/manual/keygen", machines::routes::keygen, Auth::Token, kSmallBody},
    {"POST", "/v1/ssh/test", machines::routes::test, Auth::Token, kSmallBody},
    {"POST", "/v1/ssh/ping", machines::routes::ping, Auth::Token, kSmallBody},
    {"POST", "/v1/ssh/bootstrap", machines::routes::bootstrap, Auth::Token, kSmallBody},
    {"*", "/v1/vms/*", h::noVms, Auth::Token, kSmallBody},
    {"*", "/v1/aws/*", h::noAws, Auth::Token, kSmallBody},
    {"*", "/v1/billing/*", h::noBilling, Auth::Token, kSmallBody},
    {"GET", "/v1/github", h::githubStatus, Auth::Token, kNoBody},
    {"DELETE", "/v1/github", h::githubDisconnect, Auth::Token, kNoBody},
    {"POST", "/v1/github/device", h::githubDevice, Auth::Token, kNoBody},
    {"POST", "/v1/github/token", h::githubDeposit, Auth::Token, kNoBody},
    {"GET", "/v1/github/repos", h::githubRepos, Auth::Token, kNoBody},
    {"*", "/v1/github/*", h::noGithub, Auth::Token, kSmallBody},
};

// Matches decoded segments against a pattern; fills named segments. "/*" at the end matches zero or more.
bool matches(std::string_view pattern, const std::vector<std::string>& segments,
             std::map<std::string, std::string, std::less<>>& params) {
  // i walks the path segments; pos starts at 1 to skip the pattern's leading slash. For
  // "/v1/hosts/:hostId" and ["v1","hosts","h1"], the parts "v1" and "hosts" match literally,
  // ":hostId" stores hostId=h1, and i ends at 3, equal to the segment count.
  std::size_t i = 0, pos = 1;
  while (pos <= pattern.size()) {
    auto end = pattern.find('/', pos);
    // The last part has no slash after it, so it runs to the end of the pattern.
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view part = pattern.substr(pos, end - pos);
    pos = end + 1;
    if (part == "*") return true;
    // The path ran out while the pattern still has parts.
    if (i >= segments.size()) return false;
    // Named segments may be stored before a later part fails, which is why the caller hands in a
    // fresh map for each route.
    if (!part.empty() && part.front() == ':') params.emplace(std::string(part.substr(1)), segments[i]);
    else if (part != segments[i]) return false;
    ++i;
  }
  // Rejects paths longer than the pattern: ["v1","hosts","h1","x"] against "/v1/hosts/:hostId"
  // ends with i at 3, not 4.
  return i == segments.size();
}

}  // namespace

// A view over the static table, valid for the whole program.
std::span<const Route> routeTable() { return kRoutes; }

// Routes are tried in table order; the first whose path and method both match wins, and a method
// of "*" accepts any method.
RouteMatch matchRoute(std::string_view method, const std::vector<std::string>& segments) {
  RouteMatch m;
  for (const auto& r : kRoutes) {
    // A new map per route keeps names filled during a failed attempt from reaching the match.
    std::map<std::string, std::string, std::less<>> params;
    if (!matches(r.pattern, segments, params)) continue;
    if (std::string_view(r.method) == "*" || r.method == method) {
      m.route = &r;
      m.params = std::move(params);
      return m;
    }
    m.pathKnown = true;
  }
  // Returned with no route: pathKnown set means some route has this path under another method
  // (405), otherwise no route has the path at all (404).
  return m;
}

}  // namespace mavo::cp
