// HTTP side of the application: checks every request passes, the /v1 routes, the built interface.
#include "core/app.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/core.h>

#include "core/json_records.hpp"
#include "mavo/common/crypto.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/timefmt.hpp"
#include "toolchain/catalog.hpp"
#include "model/model.hpp"

namespace mavo::cp {

using nlohmann::json;

namespace {

// Reported as "version" by the diagnostics route.
constexpr const char* kVersion = "0.1.0";
// Registration tokens expire this long after minting; registerRunner passes the current time to
// the store when consuming one.
constexpr auto kRegistrationTokenLifetime = std::chrono::minutes(10);

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 in the range std::tolower accepts.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Decodes "%hh" escapes in either case; a '%' not followed by two hex digits is copied as it is,
// so "%zz" stays "%zz" while "a%20b" becomes "a b".
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits after the leading '/' and decodes each part after the split, so "/v1/hosts/a%2Fb" gives
// v1, hosts and "a/b", three parts; a trailing slash adds an empty last part.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(percentDecode(std::string_view(path).substr(start, end - start)));
    start = end + 1;
  }
  return parts;
}

bool isWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::" || host == "[::]" || host.empty(); }

std::string bracketed(const std::string& host) {
  // IPv6 literals get brackets so a port can follow: "::1" becomes "[::1]", while "[::1]" and
  // names stay unchanged; front() is reached only after a ':' proved the text non-empty.
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

// "scheme://authority" of a URL, lower-cased; empty when it has no scheme.
std::string originOf(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos) return {};
  auto end = url.find('/', p + 3);
  return lower(url.substr(0, end));
}

std::string wholeSecondsFromNow(std::chrono::seconds ahead) {
  // Both the expiry written when minting and the current time passed when consuming come from
  // here, so they share whole-second precision and one format.
  auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + ahead);
  return formatTimestamp(SystemTime(t));
}

}  // namespace

HttpResponse jsonResponse(int status, const json& body) {
  HttpResponse r;
  r.status = status;
  // The replace handler writes invalid UTF-8 in strings as U+FFFD instead of letting dump throw.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

HttpResponse errorResponse(int status, const std::string& code, const std::string& message) {
  // Every error body has the shape {"error":{"code":…,"message":…}}.
  return jsonResponse(status, json{{"error", {{"code", code}, {"message", message}}}});
}

App::App(Config config, std::unique_ptr<Store> store) : config_(std::move(config)), store_(std::move(store)) {
  // Only the token's digest is kept; bearerAccepted hashes each presented token the same way
  // before comparing.
  tokenDigest_ = sha256Hex(config_.token);
  startedAt_ = nowTimestamp();
  // Must be recorded before setListeningPort, which overwrites publicUrl whenever none was given.
  publicUrlGiven_ = !config_.publicUrl.empty();
  // Runs while machines_ is still null, so its setControl call is skipped; the explicit call after
  // the services are built supplies it.
  setListeningPort(config_.port);
  // webDir becomes the found directory, or empty when no candidate has index.html, which
  // diagnostics reports as "interface": false.
  config_.webDir = findWebDir(config_.webDir);
  toolchain_ = std::make_unique<toolchain::Service>(*store_, toolchain::builtinCatalog(),
                                                    ssh::Settings::fromEnvironment(), userHome());
  machines_ = std::make_unique<machines::Service>(*store_, toolchain::builtinCatalog(), ssh::Settings::fromEnvironment(),
                                                  config_.dataDir, userHome());
  machines_->setControl(config_.publicUrl, config_.port, config_.runnerArtifactDir);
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
  std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]", bracketed(lower(config_.host))};
  for (const auto& n : names) {
    allowedHosts_.insert(fmt::format("{}:{}", n, port));
    // Port 80 also admits the bare names, as a Host header for the default port carries none.
    if (port == 80) allowedHosts_.insert(n);
  }
  if (auto o = originOf(config_.publicUrl); !o.empty()) allowedHosts_.insert(o.substr(o.find("://") + 3));
  for (const auto& h : config_.allowedHosts) allowedHosts_.insert(lower(h));
  // Every accepted host yields both an http and an https origin; configured origins are added
  // after, lowered, as given.
  for (const auto& h : allowedHosts_) {
    allowedOrigins_.insert("http://" + h);
    allowedOrigins_.insert("https://" + h);
  }
  for (const auto& o : config_.allowedOrigins) allowedOrigins_.insert(lower(o));
}

bool App::bearerAccepted(const HttpRequest& req) const {
  std::string auth = req.header("authorization");
  static constexpr std::string_view kPrefix = "Bearer ";
  // The prefix is case-sensitive and at least one character must follow it; "Bearer " alone is
  // refused.
  if (auth.size() <= kPrefix.size() || auth.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  // Comparing digests keeps the comparison constant-time and independent of the token's length.
  return constantTimeEquals(sha256Hex(std::string_view(auth).substr(kPrefix.size())), tokenDigest_);
}

bool App::hostAllowed(const HttpRequest& req) const {
  if (!checkHost_) return true;
  std::string host = lower(req.header("host"));
  // A request without a Host header is let through.
  if (host.empty()) return true;
  // Matching is exact on the lowered text, port included, so "localhost" does not match
  // "localhost:8678".
  return allowedHosts_.count(host) > 0;
}

// Three answers: nullopt when no Origin header was sent, true for an accepted origin, false for a
// refused one; handleHttp refuses only on false.
std::optional<bool> App::originAllowed(const HttpRequest& req) const {
  std::string origin = lower(req.header("origin"));
  if (origin.empty()) return std::nullopt;
  if (origin.rfind("http://", 0) == 0 || origin.rfind("https://", 0) == 0) {
    if (!checkHost_ || allowedOrigins_.count(origin) > 0) return true;
    // Pages served from this computer's loopback (the interface's development server) are local programs
    // already able to reach us directly; what must be kept out are pages from elsewhere.
    std::string host = origin.substr(origin.find("://") + 3);
    // "[::1]" matches with or without a port, but "[::1]x" does not.
    if (host.rfind("[::1]", 0) == 0) return host.size() == 5 || host[5] == ':';
    host = host.substr(0, host.find(':'));
    return host == "127.0.0.1" || host == "localhost";
  }
  // An application's own scheme (the desktop shell's embedded pages) cannot be presented by a web page;
  // "null" (sandboxed frames, files) can, so it is refused.
  if (origin == "null") return allowedOrigins_.count(origin) > 0;
  // Any other text containing "://" counts as an application scheme and is accepted; text without
  // it, "null" aside, is refused.
  return origin.find("://") != std::string::npos;
}

HttpResponse App::handleHttp(const HttpRequest& req) {
  const std::string target = req.target;
  const auto q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
  // Runners register with a registration token in the body, not the bearer token, so this route
  // skips the Host check and the bearer check below; the Origin check still applies.
  const bool runnerRoute = path == "/v1/runners/register";

  if (!runnerRoute && !hostAllowed(req)) return errorResponse(421, "host_not_allowed", "Unknown Host for this server");
  auto origin = originAllowed(req);
  if (origin && !*origin) return errorResponse(403, "origin_not_allowed", "Requests from this origin are not allowed");

  HttpResponse res;
  const std::string originHeader = req.header("origin");
  // A preflight is answered only when an Origin was accepted; it is never routed, so it needs no
  // token.
  if (req.method == "OPTIONS" && origin) {
    res.status = 204;
    res.contentType.clear();
    res.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.headers.emplace_back("Access-Control-Allow-Headers", "authorization, content-type");
    res.headers.emplace_back("Access-Control-Max-Age", "600");
  } else if (path == "/v1" || path.rfind("/v1/", 0) == 0) {
    if (runnerRoute) {
      res = route(req, path, query);
    } else if (!bearerAccepted(req)) {
      res = errorResponse(401, "unauthorized", "Missing or invalid token");
    } else {
      res = route(req, path, query);
    }
  } else {
    // Everything outside /v1 is served from the interface files, without a token.
    res = serveStatic(req, path);
  }
  if (origin) {
    // The original Origin header is echoed, not its lowered form; origin can only be engaged and
    // true here, since false returned above.
    res.headers.emplace_back("Access-Control-Allow-Origin", originHeader);
    res.headers.emplace_back("Vary", "Origin");
  }
  return res;
}

HttpResponse App::route(const HttpRequest& req, const std::string& path, const std::string& query) {
  const auto parts = splitPath(path);  // parts[0] == "v1"
  const std::string& m = req.method;
  // An empty body reads as an empty object, so routes that need an object accept a request without
  // a body.
  json body = json::object();
  if (!req.body.empty()) {
    // Parsing without exceptions yields a discarded value on bad JSON, answered with 400.
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return errorResponse(400, "invalid_json", "The request body is not valid JSON");
  }
  const bool bodyIsObject = body.is_object();
  auto needObject = [&]() { return errorResponse(400, "invalid_request", "The request body must be a JSON object"); };
  // n counts "v1" too: "/v1/hosts/abc" gives n == 3 and parts[2] == "abc".
  const std::size_t n = parts.size();
  const std::string p1 = n > 1 ? parts[1] : "";

  if (n == 2 && p1 == "diagnostics" && m == "GET") return diagnostics();
  if (p1 == "hosts") {
    if (n == 2 && m == "GET") return listHosts();
    if (n == 2 && m == "POST") return bodyIsObject ? createHost(body) : needObject();
    if (n == 3 && m == "PATCH") return bodyIsObject ? patchHost(parts[2], body) : needObject();
    if (n == 3 && m == "DELETE") return removeHost(parts[2]);
    if (n == 4 && parts[3] == "forwards" && m == "GET") return listForwards(parts[2]);
    // Other methods or deeper paths under forwards or fs answer 501; the GET list above is matched
    // first.
    if (n >= 4 && (parts[3] == "forwards" || parts[3] == "fs"))
      return errorResponse(501, "not_implemented", "This control plane does not offer this yet");
  }
  if (p1 == "runners") {
    if (n == 2 && m == "GET") return listRunners();
    if (n == 3 && parts[2] == "registration-tokens" && m == "POST")
      return bodyIsObject ? createRegistrationToken(body) : needObject();
    if (n == 3 && parts[2] == "register" && m == "POST") return bodyIsObject ? registerRunner(body) : needObject();
  }
  if (p1 == "sessions") {
    if (n == 2 && m == "GET") return listSessions();
    if (n == 2 && m == "POST") return bodyIsObject ? launch(body) : needObject();
    if (n == 4 && parts[3] == "control" && m == "POST") return bodyIsObject ? control(parts[2], body) : needObject();
  }
  // The ssh and toolchain services get the parts after their prefix (none for "/v1/ssh") and the
  // parsed body whatever its type.
  if (p1 == "ssh") return machines_->handle(m, {parts.begin() + 2, parts.end()}, body);
  if (p1 == "toolchain") return toolchain_->handle(m, {parts.begin() + 2, parts.end()}, query, body);
  static const struct {
    const char* prefix;
    const char* code;
    const char* message;
  } absent[] = {
      {"vms", "vms_unavailable", "This control plane has no virtual machine provider"},
      {"aws", "aws_unavailable", "This control plane has no cloud account support"},
      {"billing", "billing_unavailable", "This control plane has no billing"},
      {"github", "github_unavailable", "This control plane has no GitHub connection"},
  };
  // Known families this control plane lacks answer 501 with their own code; anything else falls to
  // 404.
  for (const auto& a : absent)
    if (p1 == a.prefix) return errorResponse(501, a.code, a.message);
  return errorResponse(404, "not_found", "No such operation");
}

HttpResponse App::diagnostics() {
  std::size_t authed = 0;
  // Only clients that have authenticated are counted, while runnersConnected counts every entry in
  // runners_.
  for (const auto& [_, c] : clients_) authed += c.authenticated ? 1 : 0;
  return jsonResponse(200, json{{"status", "ok"},
                                {"version", kVersion},
                                {"protocolVersion", model::ProtocolVersion},
                                {"startedAt", startedAt_},
                                {"publicUrl", config_.publicUrl},
                                {"runnersConnected", runners_.size()},
                                {"clientsConnected", authed},
                                {"interface", !config_.webDir.empty()}});
}

HttpResponse App::listHosts() {
  auto hosts = store_->hosts();
  if (!hosts) return errorResponse(500, "storage_error", hosts.error().text);
  json list = json::array();
  for (const auto& h : *hosts) list.push_back(hostJson(h));
  return jsonResponse(200, json{{"hosts", list}});
}

HttpResponse App::createHost(const json& body) {
  auto alias = body.find("alias"), hostname = body.find("hostname");
  // alias and hostname must each be text of 1 to 255 characters.
  if (alias == body.end() || !alias->is_string() || alias->get<std::string>().empty() || alias->get<std::string>().size() > 255)
    return errorResponse(400, "invalid_request", "alias must be a non-empty text");
  if (hostname == body.end() || !hostname->is_string() || hostname->get<std::string>().empty() ||
      hostname->get<std::string>().size() > 255)
    return errorResponse(400, "invalid_request", "hostname must be a non-empty text");
  Host h;
  h.id = newId();
  h.alias = alias->get<std::string>();
  h.hostname = hostname->get<std::string>();
  if (auto u = body.find("user"); u != body.end() && !u->is_null()) {
    if (!u->is_string()) return errorResponse(400, "invalid_request", "user must be a text or null");
    // An absent, null or empty user leaves h.user unset.
    if (!u->get<std::string>().empty()) h.user = u->get<std::string>();
  }
  if (auto p = body.find("port"); p != body.end() && !p->is_null()) {
    // The integer check comes first so the range check never reads a non-number.
    if (!p->is_number_integer() || p->get<long long>() < 1 || p->get<long long>() > 65535)
      return errorResponse(400, "invalid_request", "port must be a number from 1 to 65535");
    h.port = p->get<int>();
  }
  if (auto md = body.find("metadata"); md != body.end() && !md->is_null()) {
    if (!md->is_object()) return errorResponse(400, "invalid_request", "metadata must be an object");
    h.metadata = *md;
  }
  h.createdAt = nowTimestamp();
  // A machine with the same alias, hostname and port is refused with 409 before anything is
  // inserted.
  auto exists = store_->hostExists(h.alias, h.hostname, h.port);
  if (!exists) return errorResponse(500, "storage_error", exists.error().text);
  if (*exists) return errorResponse(409, "host_exists", "This machine is already known");
  if (auto r = store_->insertHost(h); !r) return errorResponse(500, "storage_error", r.error().text);
  return jsonResponse(201, hostJson(h));
}

HttpResponse App::patchHost(const std::string& id, const json& body) {
  // Absent or null metadata sends an empty patch; the store's answer still decides between the
  // host and 404.
  auto md = body.find("metadata");
  json patch = json::object();
  if (md != body.end() && !md->is_null()) {
    if (!md->is_object()) return errorResponse(400, "invalid_request", "metadata must be an object");
    patch = *md;
  }
  auto h = store_->mergeHostMetadata(id, patch);
  if (!h) return errorResponse(500, "storage_error", h.error().text);
  if (!*h) return errorResponse(404, "host_not_found", "No such machine");
  return jsonResponse(200, hostJson(**h));
}

HttpResponse App::removeHost(const std::string& id) {
  auto gone = store_->deleteHost(id);
  if (!gone) return errorResponse(500, "storage_error", gone.error().text);
  if (!*gone) return errorResponse(404, "host_not_found", "No such machine");
  HttpResponse r;
  r.status = 204;
  r.contentType.clear();
  return r;
}

HttpResponse App::listForwards(const std::string& hostId) {
  // The host is looked up first so an unknown host answers 404 rather than an empty list.
  auto h = store_->host(hostId);
  if (!h) return errorResponse(500, "storage_error", h.error().text);
  if (!*h) return errorResponse(404, "host_not_found", "No such machine");
  auto fw = store_->forwards(hostId);
  if (!fw) return errorResponse(500, "storage_error", fw.error().text);
  json list = json::array();
  for (const auto& f : *fw) list.push_back(json{{"remotePort", f.remotePort}, {"localPort", f.localPort}});
  return jsonResponse(200, json{{"forwards", list}});
}

HttpResponse App::createRegistrationToken(const json& body) {
  auto hostId = body.find("hostId");
  // hostId must be text; an unknown one answers 404 through mintRegistrationToken's empty answer.
  if (hostId == body.end() || !hostId->is_string()) return errorResponse(400, "invalid_request", "hostId is required");
  auto minted = mintRegistrationToken(*store_, hostId->get<std::string>());
  if (!minted) return errorResponse(500, "storage_error", minted.error().text);
  if (!*minted) return errorResponse(404, "host_not_found", "No such machine");
  return jsonResponse(201, json{{"registrationToken", (*minted)->token},
                                {"expiresAt", (*minted)->expiresAt},
                                {"hostId", hostId->get<std::string>()}});
}

// Answers nullopt for an unknown host, else a fresh token; only its SHA-256 digest is stored, so
// the plain token leaves the server once, in the caller's answer.
Result<std::optional<MintedToken>> mintRegistrationToken(Store& store, const std::string& hostId) {
  auto h = store.host(hostId);
  if (!h) return std::unexpected(h.error());
  if (!*h) return std::optional<MintedToken>();
  unsigned char raw[32];
  // 32 random bytes make a 64-character hex token.
  secureRandom(raw, sizeof raw);
  MintedToken t{hexEncode(raw, sizeof raw), wholeSecondsFromNow(kRegistrationTokenLifetime)};
  if (auto r = store.insertRegistrationToken(sha256Hex(t.token), hostId, t.expiresAt); !r)
    return std::unexpected(r.error());
  return std::optional<MintedToken>(t);
}

HttpResponse App::registerRunner(const json& body) {
  auto token = body.find("registrationToken");
  if (token == body.end() || !token->is_string() || token->get<std::string>().empty())
    return errorResponse(400, "invalid_request", "registrationToken is required");
  // protocolVersion may be left out; when present it must be text equal to model::ProtocolVersion.
  if (auto pv = body.find("protocolVersion"); pv != body.end() && (!pv->is_string() || *pv != model::ProtocolVersion))
    return errorResponse(400, "protocol_mismatch", "This control plane speaks protocol 1.0");
  // The token is hashed as at minting and handed over with the current time; an empty answer
  // covers unknown, used and expired tokens alike.
  auto hostId = store_->consumeRegistrationToken(sha256Hex(token->get<std::string>()),
                                                 wholeSecondsFromNow(std::chrono::seconds(0)));
  if (!hostId) return errorResponse(500, "storage_error", hostId.error().text);
  if (!*hostId) return errorResponse(401, "invalid_registration_token", "The registration token is unknown, used or expired");
  unsigned char raw[32];
  secureRandom(raw, sizeof raw);
  // Like registration tokens, the credential is returned only here; the store keeps its digest.
  const std::string credential = hexEncode(raw, sizeof raw);
  Runner r;
  r.id = newId();
  r.hostId = **hostId;
  r.name = body.value("name", std::string());
  // Name and version are cut to 255 and 64 bytes rather than refused.
  if (r.name.size() > 255) r.name.resize(255);
  r.version = body.value("version", std::string());
  if (r.version.size() > 64) r.version.resize(64);
  r.credentialHash = sha256Hex(credential);
  r.createdAt = nowTimestamp();
  if (auto ins = store_->insertRunner(r); !ins) return errorResponse(500, "storage_error", ins.error().text);
  return jsonResponse(201, json{{"runnerId", r.id},
                                {"credential", credential},
                                {"protocolVersion", model::ProtocolVersion},
                                {"hostId", r.hostId}});
}

HttpResponse App::listRunners() {
  auto runners = store_->runners();
  if (!runners) return errorResponse(500, "storage_error", runners.error().text);
  json list = json::array();
  // Connection state comes from the live sockets, not from the store.
  for (const auto& r : *runners) list.push_back(runnerJson(r, runnerConnected(r.id)));
  return jsonResponse(200, json{{"runners", list}});
}

HttpResponse App::listSessions() {
  auto sessions = store_->sessions();
  if (!sessions) return errorResponse(500, "storage_error", sessions.error().text);
  json list = json::array();
  for (const auto& s : *sessions) list.push_back(sessionJson(s));
  return jsonResponse(200, json{{"sessions", list}});
}

HttpResponse App::launch(const json& body) {
  // buildLaunchSpec's error text is passed through as the 400 message.
  auto spec = buildLaunchSpec(body);
  if (!spec) return errorResponse(400, "invalid_request", spec.error().text);
  // An absent runnerId reads as empty and is looked up like any other id.
  const std::string runnerId = body.value("runnerId", std::string());
  auto runner = store_->runner(runnerId);
  if (!runner) return errorResponse(500, "storage_error", runner.error().text);
  if (!*runner) return errorResponse(404, "runner_not_found", "No such runner");
  // hostId is optional; when given as non-empty text it must be the runner's own machine.
  if (auto hostId = body.find("hostId"); hostId != body.end() && hostId->is_string() && !hostId->get<std::string>().empty() &&
                                         *hostId != (*runner)->hostId)
    return errorResponse(400, "invalid_request", "The runner does not belong to that machine");
  if (!runnerConnected(runnerId))
    return errorResponse(409, "runner_not_connected", "The machine's runner is not connected");

  // New ids are drawn until their tmuxNameOf differs from that of every session already on this
  // runner, so distinct ids that would share a derived name are skipped.
  auto existing = store_->sessionIdsOfRunner(runnerId);
  if (!existing) return errorResponse(500, "storage_error", existing.error().text);
  std::set<std::string> taken;
  for (const auto& id : *existing) taken.insert(tmuxNameOf(id));
  std::string sessionId;
  do sessionId = "session_" + newId();
  while (taken.count(tmuxNameOf(sessionId)));

  (*spec)["sessionId"] = sessionId;
  // The spec received the session id above, so the stored launchSpec and the one sent both carry
  // it.
  Session s;
  s.id = sessionId;
  s.hostId = (*runner)->hostId;
  s.runnerId = runnerId;
  s.adapter = (*spec)["adapter"].get<std::string>();
  s.name = body.value("name", std::string());
  // A name that is absent or not text falls back to the adapter's name.
  if (!body.contains("name") || !body["name"].is_string()) s.name = s.adapter;
  s.status = "starting";
  s.launchSpec = *spec;
  s.createdAt = nowTimestamp();
  s.lastActivityAt = s.createdAt;
  // The session is stored before the runner is told; if storing fails nothing is sent and no
  // mapping is kept.
  if (auto r = store_->insertSession(s); !r) return errorResponse(500, "storage_error", r.error().text);
  sessionRunner_[sessionId] = runnerId;
  // The answer does not wait for the runner; the stored status is still "starting".
  sendToRunner(runnerId, "session.launch", sessionId, *spec);
  return jsonResponse(201, sessionJson(s));
}

HttpResponse App::control(const std::string& sessionId, const json& body) {
  auto action = body.find("action");
  // Only "terminate" and "kill" pass.
  if (action == body.end() || !action->is_string() || (*action != "terminate" && *action != "kill"))
    return errorResponse(400, "invalid_request", "action must be \"terminate\" or \"kill\"");
  auto s = store_->session(sessionId);
  if (!s) return errorResponse(500, "storage_error", s.error().text);
  if (!*s) return errorResponse(404, "session_not_found", "No such session");
  if (!runnerConnected((*s)->runnerId))
    return errorResponse(409, "runner_not_connected", "The machine's runner is not connected");
  // The answer does not wait for the runner; accepted only means the signal was handed to
  // sendToRunner.
  sendToRunner((*s)->runnerId, "session.signal", sessionId, json{{"action", *action}});
  return jsonResponse(200, json{{"accepted", true}});
}

}  // namespace mavo::cp
