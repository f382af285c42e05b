// Handlers for machines, their forwards, registration tokens, runners and diagnostics.
#include <chrono>
#include <filesystem>

#include "api/handlers.hpp"
#include "records/json_records.hpp"
#include "mavo/common/crypto.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/json_field.hpp"
#include "mavo/common/timefmt.hpp"
#include "ssh/ssh.hpp"

namespace mavo::cp::handlers {

using nlohmann::json;

namespace {

// The version that diagnostics reports.
constexpr const char* kVersion = "0.1.0";
// Tokens from mintRegistrationToken expire this long after they are minted.
constexpr auto kRegistrationTokenLifetime = std::chrono::minutes(10);
// This bounds alias and hostname in name(), and it cuts a registering runner's name.
constexpr std::size_t kMaxNameLength = 255;

HttpResponse invalid(const std::string& message) { return errorResponse(400, "invalid_request", message); }
HttpResponse storageError(const Error& e) { return errorResponse(500, "storage_error", e.text); }

// Flooring to whole seconds gives timestamps with no fraction. registerRunner passes now in this
// form (zero ahead), and expiresAt is minted the same way, so both are written alike.
std::string wholeSecondsFromNow(std::chrono::seconds ahead) {
  auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + ahead);
  return formatTimestamp(SystemTime(t));
}

// A required, non-empty text of bounded length.
Result<std::string> name(const json& body, const char* key) {
  // An absent, non-text, empty or overlong value gets the one message naming the key. size()
  // counts bytes.
  auto v = jsonf::string(body, key);
  if (!v || v->empty() || v->size() > kMaxNameLength)
    return fail(std::string(key) + " must be a non-empty text of at most 255 characters");
  return v;
}

// The jump host a machine's metadata names for ssh; empty when none.
Result<std::string> proxyJumpOf(const json& metadata) {
  // A missing proxyJump is returned as empty, meaning no jump host. Only a present value that is
  // not text fails.
  auto j = jsonf::optString(metadata, "proxyJump");
  if (!j) return fail("metadata.proxyJump must be a text");
  return j->value_or("");
}

}  // namespace

HttpResponse diagnostics(App& app, const RouteRequest&) {
  json database{{"status", "ok"}, {"engine", "sqlite"}};
  std::error_code ec;
  // The size is added only when file_size succeeds. The error_code overload sets ec instead of
  // throwing, and the answer stays 200 either way. interface reports whether a web directory is
  // configured.
  auto size = std::filesystem::file_size(std::filesystem::path(app.config().dataDir) / "control-plane.db", ec);
  if (!ec) database["sizeBytes"] = size;
  return jsonResponse(200, json{{"status", "ok"},
                                {"uptimeSeconds", app.uptimeSeconds()},
                                {"database", database},
                                {"version", kVersion},
                                {"protocolVersion", model::ProtocolVersion},
                                {"startedAt", app.startedAt()},
                                {"publicUrl", app.config().publicUrl},
                                {"runnersConnected", app.runnersConnected()},
                                {"clientsConnected", app.clientsConnected()},
                                {"interface", !app.config().webDir.empty()}});
}

HttpResponse listHosts(App& app, const RouteRequest&) {
  auto hosts = app.store().hosts();
  if (!hosts) return storageError(hosts.error());
  json list = json::array();
  for (const auto& h : *hosts) list.push_back(hostJson(h));
  return jsonResponse(200, json{{"hosts", list}});
}

HttpResponse createHost(App& app, const RouteRequest& req) {
  const json& body = req.body;
  auto alias = name(body, "alias");
  if (!alias) return invalid(alias.error().text);
  auto hostname = name(body, "hostname");
  if (!hostname) return invalid(hostname.error().text);
  auto user = jsonf::optString(body, "user");
  if (!user) return invalid("user must be a text or null");
  auto port = jsonf::optInt(body, "port");
  // optInt yields nullopt for an absent port, and only a present port is range-checked.
  // ssh::checkMachine below sees an absent port as 22.
  if (!port || (*port && (**port < 1 || **port > 65535))) return invalid("port must be a number from 1 to 65535");
  auto metadata = jsonf::optObject(body, "metadata");
  if (!metadata) return invalid("metadata must be an object");
  // Without metadata, an empty object is checked, so the jump host is empty.
  auto jump = proxyJumpOf(*metadata ? **metadata : json::object());
  if (!jump) return invalid(jump.error().text);
  // Every ssh call refuses what could read as an option or split a line; a record it would refuse is refused here.
  if (auto ok = ssh::checkMachine(*alias, *hostname, user->value_or(""), static_cast<int>(port->value_or(22)), *jump); !ok)
    return invalid(ok.error().text);
  Host h;
  h.id = newId();
  h.alias = *alias;
  h.hostname = *hostname;
  // An empty user is treated like an absent one and is not stored. The port is set only when the
  // body gave one.
  if (*user && !(*user)->empty()) h.user = **user;
  if (*port) h.port = static_cast<int>(**port);
  if (*metadata) h.metadata = **metadata;
  h.createdAt = nowTimestamp();
  // Duplicates are judged on alias, hostname and port. The check runs before the insert, so a
  // known machine answers 409 without writing.
  auto exists = app.store().hostExists(h.alias, h.hostname, h.port);
  if (!exists) return storageError(exists.error());
  if (*exists) return errorResponse(409, "host_exists", "This machine is already known");
  if (auto r = app.store().insertHost(h); !r) return storageError(r.error());
  return jsonResponse(201, hostJson(h));
}

HttpResponse patchHost(App& app, const RouteRequest& req) {
  auto metadata = jsonf::optObject(req.body, "metadata");
  if (!metadata) return invalid("metadata must be an object");
  // proxyJump is validated only when the patch names it. An empty value passes. A non-empty value
  // must be accepted by ssh::Target::parse as the jump of a fixed host.
  if (*metadata && (*metadata)->contains("proxyJump")) {
    auto jump = proxyJumpOf(**metadata);
    if (!jump) return invalid(jump.error().text);
    if (!jump->empty())
      if (auto t = ssh::Target::parse("host", "", 0, *jump); !t) return invalid(t.error().text);
  }
  // A patch without metadata merges an empty object, so it still returns the stored record, or 404
  // for an unknown id.
  auto h = app.store().mergeHostMetadata(req.param("hostId"), *metadata ? **metadata : json::object());
  if (!h) return storageError(h.error());
  if (!*h) return errorResponse(404, "host_not_found", "No such machine");
  return jsonResponse(200, hostJson(**h));
}

// A machine whose runner is connected and still has sessions that have not ended is not removed: its runner
// would be refused from then on and could never be told to stop them. The person stops them first; the refusal
// names them. A runner that is not connected cannot be reached either way, and its machine may be gone for good.
HttpResponse removeHost(App& app, const RouteRequest& req) {
  const std::string hostId = req.param("hostId");
  auto host = app.store().host(hostId);
  if (!host) return storageError(host.error());
  if (!*host) return errorResponse(404, "host_not_found", "No such machine");
  // Every session in the store is scanned. Only this machine's sessions that have not ended and
  // whose runner is connected block removal.
  auto sessions = app.store().sessions();
  if (!sessions) return storageError(sessions.error());
  json live = json::array();
  std::string names;
  for (const auto& s : *sessions) {
    if (s.hostId != hostId || isEndedStatus(s.status) || !app.runnerConnected(s.runnerId)) continue;
    live.push_back(json{{"id", s.id}, {"name", s.name}, {"status", s.status}});
    // Each blocking session is named by its name, or by its id when the name is empty, joined with
    // commas. For example, "build, 3f2a" for one named and one unnamed session.
    names += (names.empty() ? "" : ", ") + (s.name.empty() ? s.id : s.name);
  }
  if (!live.empty()) {
    return jsonResponse(409, json{{"error", {{"code", "host_has_sessions"},
                                             {"message", "Stop the sessions still running on " + (*host)->alias +
                                                             " before removing it: " + names},
                                             {"sessions", live}}}});
  }
  // An empty result means the record vanished between the lookup above and this delete, which
  // answers 404.
  auto removed = app.store().deleteHost(hostId, nowTimestamp());
  if (!removed) return storageError(removed.error());
  if (!*removed) return errorResponse(404, "host_not_found", "No such machine");
  // Its runners lost their credentials with the record; their open sockets go too, and so do its forwards and
  // its reverse tunnel.
  app.forgetRunners(**removed);
  app.tunnels().closeHost(hostId);
  // The alias comes from the record read before the delete, because the record is gone by now.
  app.machines().forgetMachine((*host)->alias);
  HttpResponse r;
  r.status = 204;
  r.contentType.clear();
  return r;
}

HttpResponse listForwards(App& app, const RouteRequest& req) {
  const std::string hostId = req.param("hostId");
  auto h = app.store().host(hostId);
  if (!h) return storageError(h.error());
  if (!*h) return errorResponse(404, "host_not_found", "No such machine");
  auto fw = app.store().forwards(hostId);
  if (!fw) return storageError(fw.error());
  json list = json::array();
  // Each entry has the same two fields as the forwards broadcast.
  for (const auto& f : *fw) list.push_back(json{{"remotePort", f.remotePort}, {"localPort", f.localPort}});
  return jsonResponse(200, json{{"forwards", list}});
}

HttpResponse createRegistrationToken(App& app, const RouteRequest& req) {
  // Only a text hostId is required here. mintRegistrationToken decides whether the machine exists.
  auto hostId = jsonf::string(req.body, "hostId");
  if (!hostId) return invalid("hostId is required");
  auto minted = mintRegistrationToken(app.store(), *hostId);
  if (!minted) return storageError(minted.error());
  if (!*minted) return errorResponse(404, "host_not_found", "No such machine");
  return jsonResponse(201, json{{"registrationToken", (*minted)->token}, {"expiresAt", (*minted)->expiresAt},
                                {"hostId", *hostId}});
}

HttpResponse registerRunner(App& app, const RouteRequest& req) {
  const json& body = req.body;
  auto token = jsonf::string(body, "registrationToken");
  // A missing or empty token is refused before the store is touched.
  if (!token || token->empty()) return invalid("registrationToken is required");
  auto protocol = jsonf::optString(body, "protocolVersion");
  // An absent protocolVersion is accepted. A present one must equal ProtocolVersion exactly.
  if (!protocol || (*protocol && **protocol != model::ProtocolVersion))
    return errorResponse(400, "protocol_mismatch", "This control plane speaks protocol 1.0");
  auto runnerName = jsonf::optString(body, "name");
  if (!runnerName) return invalid("name must be a text");
  auto version = jsonf::optString(body, "version");
  if (!version) return invalid("version must be a text");
  // The store is given only the token's SHA-256 and the current whole-second time. An empty result
  // answers 401.
  auto hostId = app.store().consumeRegistrationToken(sha256Hex(*token), wholeSecondsFromNow(std::chrono::seconds(0)));
  if (!hostId) return storageError(hostId.error());
  if (!*hostId)
    return errorResponse(401, "invalid_registration_token", "The registration token is unknown, used or expired");
  // The credential is 32 random bytes written as 64 hex digits. Only its SHA-256 is stored, and
  // the plain value leaves in this response only.
  unsigned char raw[32];
  secureRandom(raw, sizeof raw);
  const std::string credential = hexEncode(raw, sizeof raw);
  Runner r;
  r.id = newId();
  r.hostId = **hostId;
  // The name and version are cut to 255 and 64 bytes rather than refused. An absent one becomes
  // empty.
  r.name = runnerName->value_or("").substr(0, kMaxNameLength);
  r.version = version->value_or("").substr(0, 64);
  r.credentialHash = sha256Hex(credential);
  r.createdAt = nowTimestamp();
  if (auto ins = app.store().insertRunner(r); !ins) return storageError(ins.error());
  return jsonResponse(201, json{{"runnerId", r.id}, {"credential", credential},
                                {"protocolVersion", model::ProtocolVersion}, {"hostId", r.hostId}});
}

HttpResponse listRunners(App& app, const RouteRequest&) {
  auto runners = app.store().runners();
  if (!runners) return storageError(runners.error());
  json list = json::array();
  for (const auto& r : *runners) list.push_back(runnerJson(r, app.runnerConnected(r.id)));
  return jsonResponse(200, json{{"runners", list}});
}

// Each of these handlers ignores its arguments and answers 501 with a code of its own.
HttpResponse noVms(App&, const RouteRequest&) {
  return errorResponse(501, "vms_unavailable", "This control plane has no virtual machine provider");
}
HttpResponse noAws(App&, const RouteRequest&) {
  return errorResponse(501, "aws_unavailable", "This control plane has no cloud account support");
}
HttpResponse noBilling(App&, const RouteRequest&) {
  return errorResponse(501, "billing_unavailable", "This control plane has no billing");
}
HttpResponse noGithub(App&, const RouteRequest&) {
  return errorResponse(501, "github_unavailable", "This control plane has no GitHub connection");
}
HttpResponse notImplemented(App&, const RouteRequest&) {
  return errorResponse(501, "not_implemented", "This control plane does not offer this yet");
}

}  // namespace mavo::cp::handlers

namespace mavo::cp {

// A missing machine yields an empty optional rather than an error, so the route can answer 404
// apart from storage failures.
Result<std::optional<MintedToken>> mintRegistrationToken(Store& store, const std::string& hostId) {
  auto h = store.host(hostId);
  if (!h) return std::unexpected(h.error());
  if (!*h) return std::optional<MintedToken>();
  unsigned char raw[32];
  secureRandom(raw, sizeof raw);
  // The token is 32 random bytes in hex, and only its SHA-256 goes into the store. expiresAt is
  // ten minutes ahead in whole seconds, in the same form registerRunner compares against.
  MintedToken t{hexEncode(raw, sizeof raw), handlers::wholeSecondsFromNow(handlers::kRegistrationTokenLifetime)};
  if (auto r = store.insertRegistrationToken(sha256Hex(t.token), hostId, t.expiresAt); !r)
    return std::unexpected(r.error());
  return std::optional<MintedToken>(t);
}

}  // namespace mavo::cp
