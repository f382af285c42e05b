// HTTP side of the application: the checks every request passes and the dispatch through the route table.
#include "app/app.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/core.h>

#include "records/json_records.hpp"
#include "api/routes.hpp"
#include "base/target.hpp"
#include "mavo/common/json_field.hpp"
#include "mavo/common/crypto.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/timefmt.hpp"
#include "toolchain/catalog.hpp"
#include "model/model.hpp"

namespace mavo::cp {

using nlohmann::json;

namespace {

// The desktop shell serves the interface from its own scheme; no web page can present this origin.
constexpr const char* kDesktopOrigin = "mavo://app";

// Passes each byte to tolower as unsigned char, as std::tolower requires for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::" || host == "[::]" || host.empty(); }

// IPv6 literals contain colons and need brackets before a port is appended, so "::1" becomes
// "[::1]". A host that is already bracketed is left alone.
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

// "scheme://authority" of a URL, lower-cased; empty when it has no scheme.
std::string originOf(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos) return {};
  auto end = url.find('/', p + 3);
  return lower(url.substr(0, end));
}

}  // namespace

// The token is kept only as its SHA-256 digest, which bearerAccepted compares against.
// setListeningPort runs before machines_ exists, so its setControl call is skipped there and made
// explicitly once the service is built.
App::App(Config config, std::unique_ptr<Store> store) : config_(std::move(config)), store_(std::move(store)) {
  tokenDigest_ = sha256Hex(config_.token);
  startedAt_ = nowTimestamp();
  publicUrlGiven_ = !config_.publicUrl.empty();
  setListeningPort(config_.port);
  config_.webDir = findWebDir(config_.webDir);
  toolchain_ = std::make_unique<toolchain::Service>(*store_, toolchain::builtinCatalog(),
                                                    ssh::Settings::fromEnvironment(), userHome());
  machines_ = std::make_unique<machines::Service>(*store_, toolchain::builtinCatalog(), ssh::Settings::fromEnvironment(),
                                                  config_.dataDir, userHome());
  machines_->setControl(config_.publicUrl, config_.port, config_.runnerArtifactDir);
  // The toolchain service asks the machines service for a configured route by alias; an alias
  // without one yields nullopt.
  toolchain_->setRouter([&m = *machines_](const std::string& alias) -> std::optional<toolchain::Service::Route> {
    auto route = m.configuredRoute(alias);
    if (!route) return std::nullopt;
    return toolchain::Service::Route{route->settings, route->target};
  });
  // Only these three literal names count as loopback for the GitHub service, so a wildcard bind
  // does not.
  const bool loopback = config_.host == "127.0.0.1" || config_.host == "localhost" || config_.host == "::1";
  github_ = std::make_unique<github::Service>(github::Settings::fromEnvironment(), config_.dataDir, loopback);
}

App::~App() = default;

void App::setListeningPort(std::uint16_t port) {
  config_.port = port;
  allowedHosts_.clear();
  allowedOrigins_.clear();
  if (!publicUrlGiven_)
    config_.publicUrl = fmt::format("http://{}:{}", bracketed(isWildcard(config_.host) ? "127.0.0.1" : config_.host),
                                    port);
  if (machines_) machines_->setControl(config_.publicUrl, port, config_.runnerArtifactDir);
  // A loopback service is reachable from any page through DNS rebinding unless it checks the Host it was asked for.
  checkHost_ = !isWildcard(config_.host);
  // Each name is allowed with the port. Port 80 also allows the bare name, since browsers omit the
  // default port from Host.
  std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]", bracketed(lower(config_.host))};
  for (const auto& n : names) {
    allowedHosts_.insert(fmt::format("{}:{}", n, port));
    if (port == 80) allowedHosts_.insert(n);
  }
  // The public URL's host and port are allowed too, so requests addressed by that URL pass.
  if (auto o = originOf(config_.publicUrl); !o.empty()) allowedHosts_.insert(o.substr(o.find("://") + 3));
  for (const auto& h : config_.allowedHosts) allowedHosts_.insert(lower(h));
  // Every allowed host becomes both an http and an https origin. Configured origins are added
  // lower-cased.
  for (const auto& h : allowedHosts_) {
    allowedOrigins_.insert("http://" + h);
    allowedOrigins_.insert("https://" + h);
  }
  allowedOrigins_.insert(kDesktopOrigin);
  for (const auto& o : config_.allowedOrigins) allowedOrigins_.insert(lower(o));
}

// Requires the exact, case-sensitive "Bearer " prefix followed by a non-empty token.
bool App::bearerAccepted(const HttpRequest& req) const {
  std::string auth = req.header("authorization");
  static constexpr std::string_view kPrefix = "Bearer ";
  if (auth.size() <= kPrefix.size() || auth.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  // Comparing digests keeps the comparison constant-time and independent of the token's length.
  return constantTimeEquals(sha256Hex(std::string_view(auth).substr(kPrefix.size())), tokenDigest_);
}

// With a wildcard bind every Host passes, and a request without a Host header passes too.
bool App::hostAllowed(const HttpRequest& req) const {
  if (!checkHost_) return true;
  std::string host = lower(req.header("host"));
  if (host.empty()) return true;
  return allowedHosts_.count(host) > 0;
}

// nullopt means the request has no Origin header, and false means the origin is not on the list.
std::optional<bool> App::originAllowed(const HttpRequest& req) const {
  std::string origin = lower(req.header("origin"));
  if (origin.empty()) return std::nullopt;
  // Only our own pages, the desktop shell's embedded pages and origins named in the setting (a development
  // server) may call us: any other page, on this computer or not, is another program's content.
  return allowedOrigins_.count(origin) > 0;
}

// Counts only clients marked authenticated.
std::size_t App::clientsConnected() const {
  std::size_t n = 0;
  for (const auto& [_, c] : clients_) n += c.authenticated ? 1 : 0;
  return n;
}

// Runs the checks in a fixed order, and the first failure decides: path, Host, Origin, preflight,
// route, token, then the method for static files. Routes with Auth::None skip only the Host check.
// The body limit is 0 for anything that is not a matched API route, so a non-empty body is refused
// with 413 there.
App::HeaderVerdict App::checkHeaders(const HttpRequest& req) {
  HeaderVerdict v;
  auto target = parseTarget(req.target);
  if (!target) {
    v.refusal = errorResponse(400, "invalid_path", "The request path is not valid");
    return v;
  }
  const auto& segs = target->segments;
  const bool api = !segs.empty() && segs[0] == "v1";
  RouteMatch match;
  if (api) match = matchRoute(req.method, segs);
  // Runners register through whatever name reaches this machine; their token is the check.
  const bool open = match.route && match.route->auth == Auth::None;
  auto origin = originAllowed(req);
  if (!open && !hostAllowed(req)) {
    v.refusal = errorResponse(421, "host_not_allowed", "Unknown Host for this server");
  } else if (origin && !*origin) {
    v.refusal = errorResponse(403, "origin_not_allowed", "Requests from this origin are not allowed");
  } else if (req.method == "OPTIONS" && origin) {
    HttpResponse res;
    res.status = 204;
    res.contentType.clear();
    res.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.headers.emplace_back("Access-Control-Allow-Headers", "authorization, content-type");
    res.headers.emplace_back("Access-Control-Max-Age", "600");
    v.refusal = std::move(res);
  } else if (api && !match.route) {
    // pathKnown separates a known path with the wrong method (405) from an unknown path (404).
    v.refusal = match.pathKnown ? errorResponse(405, "method_not_allowed", "Method not allowed")
                                : errorResponse(404, "not_found", "No such operation");
  } else if (api && match.route->auth == Auth::Token && !bearerAccepted(req)) {
    v.refusal = errorResponse(401, "unauthorized", "Missing or invalid token");
  } else if (!api && req.method != "GET" && req.method != "HEAD") {
    v.refusal = errorResponse(405, "method_not_allowed", "Method not allowed");
  }
  v.bodyLimit = api && match.route ? match.route->bodyLimit : 0;
  // Refusals for allowed origins still carry CORS headers, so the calling page can read the error.
  if (v.refusal && origin && *origin) {
    v.refusal->headers.emplace_back("Access-Control-Allow-Origin", req.header("origin"));
    v.refusal->headers.emplace_back("Vary", "Origin");
  }
  return v;
}

HttpResponse App::handleHttp(const HttpRequest& req) {
  auto verdict = checkHeaders(req);
  if (verdict.refusal) return std::move(*verdict.refusal);
  // A body over the route's limit gets 413 before any JSON parsing.
  if (req.body.size() > verdict.bodyLimit)
    return errorResponse(413, "too_large", "The request body is too large");
  HttpResponse res = dispatch(req);
  if (!req.header("origin").empty()) {
    res.headers.emplace_back("Access-Control-Allow-Origin", req.header("origin"));
    res.headers.emplace_back("Vary", "Origin");
  }
  return res;
}

// Parses the target again, and sends paths not under v1 to static files. An empty body becomes an
// empty object, and a body that is not an object is refused before the handler runs.
HttpResponse App::dispatch(const HttpRequest& req) {
  auto target = parseTarget(req.target);
  if (!target) return errorResponse(400, "invalid_path", "The request path is not valid");
  if (target->segments.empty() || target->segments[0] != "v1") return serveStatic(req, target->segments);
  auto match = matchRoute(req.method, target->segments);
  if (!match.route) return errorResponse(404, "not_found", "No such operation");
  nlohmann::json body = nlohmann::json::object();
  if (!req.body.empty()) {
    auto parsed = jsonf::parse(req.body);
    if (!parsed) return errorResponse(400, "invalid_json", "The request body is not valid JSON: " + parsed.error().text);
    if (!parsed->is_object()) return errorResponse(400, "invalid_request", "The request body must be a JSON object");
    body = std::move(*parsed);
  }
  RouteRequest rr{req, std::move(match.params), target->query, body};
  return match.route->handler(*this, rr);
}

}  // namespace mavo::cp
