// Toolchain operations: every action ends with a fresh scan, the tool's own answer rather than an assumption.
#include "toolchain/service.hpp"

#include <algorithm>
#include <thread>

#include <cstdio>

#include <fmt/core.h>

#include "mavo/common/fs.hpp"
#include "mavo/common/json_field.hpp"
#include "redact/redact.hpp"
#include "toolchain/scan.hpp"
#include "toolchain/setup.hpp"

namespace mavo::cp::toolchain {

using nlohmann::json;

namespace {

constexpr auto kLocalCacheAge = std::chrono::seconds(60);
constexpr auto kScanTimeout = std::chrono::seconds(75);
constexpr auto kInstallTimeout = std::chrono::minutes(10);
constexpr std::size_t kMaxBulkTools = 16;

Failure unreachable(const Error& e) {
  return {502, "ssh_failed", e.text, "Check that the machine is reachable with your SSH configuration."};
}

// The installer's last lines, secrets taken out: what a person needs to see why an install failed.
std::string lastLines(const std::string& text, std::size_t count) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) --end;
  std::size_t start = end;
  for (std::size_t seen = 0; start > 0 && seen < count; --start)
    if (text[start - 1] == '\n' && ++seen == count) break;
  std::string tail = text.substr(start, end - start);
  if (tail.size() > 4000) tail = tail.substr(tail.size() - 4000);
  return redact::String(tail);
}

std::string lastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  auto nl = text.rfind('\n');
  std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
  return line.substr(0, 300);
}

bool refreshAsked(const std::string& query) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string kv = query.substr(start, end - start);
    if (kv == "refresh=1" || kv == "refresh=true") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

HttpResponse failureResponse(const Failure& f) {
  // The interface appends the guidance after the message, so the message must end as a sentence.
  std::string message = f.message;
  if (!f.guidance.empty() && !message.empty() && std::string_view(".!?").find(message.back()) == std::string_view::npos)
    message += ".";
  json err{{"code", f.code}, {"message", message}};
  json details = f.details.is_object() ? f.details : json::object();
  if (!f.guidance.empty()) details["guidance"] = f.guidance;
  if (!details.empty()) err["details"] = details;
  HttpResponse r;
  r.status = f.status;
  r.body = jsonf::dump(json{{"error", err}});
  return r;
}

Service::Service(Store& store, const Catalog& catalog, ssh::Settings settings, std::string localHome)
    : store_(store), catalog_(catalog), settings_(std::move(settings)), localHome_(std::move(localHome)) {}

HttpResponse Service::handle(const std::string& method, const std::vector<std::string>& parts,
                             const std::string& query, const json& body) {
  try {
    return route(method, parts, query, body);
  } catch (const std::exception& e) {
    return failureResponse({500, "internal_error", std::string("toolchain: ") + e.what(), ""});
  }
}

HttpResponse Service::route(const std::string& method, const std::vector<std::string>& parts,
                            const std::string& query, const json& body) {
  auto answer = [](const Outcome<json>& o) {
    if (!o) return failureResponse(o.error());
    HttpResponse r;
    r.body = jsonf::dump(*o);
    return r;
  };
  const std::size_t n = parts.size();
  if (n == 0 && method == "GET") {
    auto s = localScan(refreshAsked(query));
    return s ? answer(json{{"scan", *s}}) : answer(s);
  }
  if (n == 1 && parts[0] == "local-credentials" && method == "GET") return answer(localCredentials());
  if (n == 1 && method == "GET") {
    auto s = remoteScan(parts[0], refreshAsked(query));
    return s ? answer(json{{"scan", *s}}) : answer(s);
  }
  if (n == 2 && parts[1] == "install" && method == "POST") return answer(installMany(parts[0], body));
  if (n == 4 && parts[1] == "tools" && parts[3] == "install" && method == "POST")
    return answer(install(parts[0], parts[2]));
  if (n == 4 && parts[1] == "tools" && parts[3] == "auth" && method == "POST")
    return answer(signIn(parts[0], parts[2], body));
  return failureResponse({404, "not_found", "No such operation", ""});
}

Outcome<const ToolDef*> Service::offeredTool(const std::string& id) const {
  if (const ToolDef* t = catalog_.offered(id)) return t;
  if (catalog_.any(id)) return std::unexpected(Failure{400, "tool_retired", id + " is no longer offered", ""});
  return std::unexpected(Failure{404, "tool_not_found", "No tool called " + id.substr(0, 64), ""});
}

Outcome<Service::Resolved> Service::resolve(const std::string& alias) {
  auto hosts = store_.hosts();
  if (!hosts) return std::unexpected(Failure{500, "storage_error", hosts.error().text, ""});
  for (auto& h : *hosts) {
    if (h.alias != alias) continue;
    auto opened = [&h](std::function<std::unique_ptr<Machine>()> open) {
      Resolved r{h, open, open()};
      return r;
    };
    if (runsHere(h)) return opened([] { return localMachine(); });
    if (router_)
      if (auto route = router_(alias))
        return opened([route = *route] { return sshMachine(route.settings, route.target); });
    std::string jump;
    if (auto j = jsonf::optString(h.metadata, "proxyJump"); j && *j) jump = **j;
    auto target = ssh::Target::parse(h.hostname, h.user.value_or(""), h.port == 22 ? 0 : h.port, jump);
    if (!target) return std::unexpected(Failure{400, "invalid_host", target.error().text, ""});
    return opened([settings = settings_, target = *target] { return sshMachine(settings, target); });
  }
  return std::unexpected(Failure{404, "host_not_found", "No machine called " + alias.substr(0, 64), ""});
}

Outcome<json> Service::scan(Machine& m, std::chrono::milliseconds timeout) {
  auto r = m.shell("sh -s", builtinProbeScript(), timeout);
  if (!r) return std::unexpected(unreachable(r.error()));
  auto probe = parseProbeOutput(r->out);
  if (!probe.complete())
    return std::unexpected(Failure{502, "probe_incomplete",
                                   r->timedOut ? "The toolchain probe did not finish in time"
                                               : "The toolchain probe stopped early: " + lastLine(r->err),
                                   ""});
  return buildScan(catalog_, probe);
}

Outcome<json> Service::scanAndStore(Resolved& r) {
  auto s = scan(*r.machine, kScanTimeout);
  if (!s) return s;
  // The machine's stored scan follows every fresh one; a failed store still answers with the scan.
  (void)store_.mergeHostMetadata(r.host.id, json{{"toolchain", *s}});
  return s;
}

Outcome<json> Service::localScan(bool refresh) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!refresh && localCache_ && now - localCacheAt_ < kLocalCacheAge) return *localCache_;
  auto m = localMachine();
  auto s = scan(*m, kScanTimeout);
  if (!s) return s;  // a failed scan is not cached
  localCache_ = *s;
  localCacheAt_ = now;
  return s;
}

json Service::localCredentials() const {
  json tools = json::array();
  for (const ToolDef* t : catalog_.offeredTools())
    tools.push_back(json{{"toolId", t->id}, {"available", !localLoginFiles(*t, localHome_).empty()}});
  return json{{"tools", tools}};
}

Outcome<json> Service::remoteScan(const std::string& alias, bool refresh) {
  auto r = resolve(alias);
  if (!r) return std::unexpected(r.error());
  if (!refresh) {
    auto stored = r->host.metadata.find("toolchain");
    if (stored != r->host.metadata.end() && stored->is_object() && stored->contains("tools") &&
        (*stored)["tools"].is_array())
      return *stored;
  }
  return scanAndStore(*r);
}

Outcome<void> Service::runInstall(Machine& m, const std::string& alias, const ToolDef& tool) {
  auto r = m.shell("sh -s", installScript(catalog_, tool), kInstallTimeout);
  if (!r) return std::unexpected(unreachable(r.error()));
  if (auto dep = missingDependency(r->out))
    return std::unexpected(Failure{422, "missing_dependency",
                                   tool.displayName + " needs " + *dep + " on " + alias,
                                   "Install " + *dep + " on the machine, then try again."});
  if (r->timedOut)
    return std::unexpected(Failure{504, "install_timeout", "Installing " + tool.displayName + " did not finish in time", ""});
  if (r->exitCode != 0) {
    const std::string& said = r->err.empty() ? r->out : r->err;
    std::string why = redact::String(lastLine(said));
    Failure f{502, "install_failed",
              "Installing " + tool.displayName + " failed" + (why.empty() ? "" : ": " + why), tool.installGuidance};
    f.details = json{{"output", lastLines(said, 20)}, {"exitStatus", r->exitCode}};
    std::fprintf(stderr, "mavo-control-plane: installing %s on %s failed with exit status %d: %s\n", tool.id.c_str(),
                 alias.c_str(), r->exitCode, why.c_str());
    return std::unexpected(std::move(f));
  }
  return {};
}

Outcome<json> Service::install(const std::string& alias, const std::string& toolId) {
  auto tool = offeredTool(toolId);
  if (!tool) return std::unexpected(tool.error());
  auto r = resolve(alias);
  if (!r) return std::unexpected(r.error());
  auto before = scan(*r->machine, kScanTimeout);
  if (!before) return before;
  const json* report = toolReport(*before, toolId);
  if (report && report->value("readiness", "absent") != "absent") {
    (void)store_.mergeHostMetadata(r->host.id, json{{"toolchain", *before}});
    return json{{"scan", *before}};
  }
  if (auto done = runInstall(*r->machine, alias, **tool); !done) return std::unexpected(done.error());
  auto after = scanAndStore(*r);
  if (!after) return after;
  return json{{"scan", *after}};
}

Outcome<json> Service::installMany(const std::string& alias, const json& body) {
  auto list = jsonf::array(body, "tools");
  if (!list) return std::unexpected(Failure{400, "invalid_request", list.error().text, ""});
  std::vector<std::string> ids;
  for (const auto& v : **list) {
    if (!v.is_string()) return std::unexpected(Failure{400, "invalid_request", "tools must be a list of tool ids", ""});
    if (std::find(ids.begin(), ids.end(), v.get<std::string>()) == ids.end()) ids.push_back(v.get<std::string>());
  }
  if (ids.size() > kMaxBulkTools) return std::unexpected(Failure{400, "invalid_request", "too many tools", ""});
  auto r = resolve(alias);
  if (!r) return std::unexpected(r.error());
  auto before = scan(*r->machine, kScanTimeout);
  if (!before) return before;

  struct Slot {
    std::string id;
    const ToolDef* tool = nullptr;
    bool present = false;
    std::optional<Failure> failure;
  };
  std::vector<Slot> slots;
  for (const auto& id : ids) {
    Slot s;
    s.id = id;
    auto t = offeredTool(id);
    if (!t) s.failure = t.error();
    else {
      s.tool = *t;
      const json* rep = toolReport(*before, id);
      s.present = rep && rep->value("readiness", "absent") != "absent";
    }
    slots.push_back(std::move(s));
  }
  // One thread per tool: each owns its slot and its own ssh connection; nothing else is shared.
  std::vector<std::thread> workers;
  for (auto& s : slots) {
    if (!s.tool || s.present) continue;
    workers.emplace_back([this, &s, &alias, &r] {
      auto m = r->open();
      if (auto done = runInstall(*m, alias, *s.tool); !done) s.failure = done.error();
    });
  }
  for (auto& w : workers) w.join();
  json results = json::array();
  for (const auto& s : slots) {
    json e{{"tool", s.id}, {"ok", !s.failure.has_value()}};
    if (s.failure) e["error"] = {{"code", s.failure->code}, {"message", s.failure->message}};
    else e["result"] = {{"installed", !s.present}};
    results.push_back(e);
  }
  (void)scanAndStore(*r);
  return json{{"results", results}};
}

Outcome<json> Service::signIn(const std::string& alias, const std::string& toolId, const json& body) {
  auto tool = offeredTool(toolId);
  if (!tool) return std::unexpected(tool.error());
  auto method = jsonf::string(body, "method");
  if (!method || (*method != "sync_local" && *method != "api_key"))
    return std::unexpected(Failure{400, "invalid_request", "method must be \"sync_local\" or \"api_key\"", ""});
  auto r = resolve(alias);
  if (!r) return std::unexpected(r.error());
  Machine& m = *r->machine;
  std::vector<FileWrite> writes;
  if (*method == "sync_local") {
    writes = localLoginFiles(**tool, localHome_);
    if (writes.empty())
      return std::unexpected(Failure{404, "no_local_login", "No " + (*tool)->displayName + " login was found on this computer",
                                     (*tool)->authGuidance});
    // On this computer the login found is already where the tool reads it.
    if (runsHere(r->host)) writes.clear();
  } else {
    if ((*tool)->apiKeyStrategy == "unsupported")
      return std::unexpected(Failure{400, "api_key_unsupported", (*tool)->displayName + " does not take a pasted API key",
                                     (*tool)->authGuidance});
    auto key = jsonf::string(body, "apiKey");
    if (!key) return std::unexpected(Failure{400, "invalid_request", "apiKey must be a text", ""});
    std::string trimmed = *key;
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
    auto planned = apiKeyWrites(catalog_, **tool, trimmed, [&m](const std::string& p) { return m.readHomeFile(p); });
    if (!planned) return std::unexpected(Failure{400, "invalid_request", planned.error().text, ""});
    writes = std::move(*planned);
  }
  for (const auto& w : writes)
    if (auto done = m.writeHomeFile(w.path, w.content); !done)
      return std::unexpected(Failure{502, "sign_in_failed", done.error().text, ""});
  auto after = scanAndStore(*r);
  if (!after) return after;
  return json{{"scan", *after}};
}

Result<std::string> scanLocalReport(const Catalog& catalog) {
  // One home for the whole report: the tools are looked for where the logins are looked for.
  const std::string home = userHome();
  if (home.empty() || home.front() != '/') return fail("toolchain probe: this account has no home directory");
  auto m = localMachine();
  auto r = m->shell("sh -s", "HOME=" + ssh::shellQuote(home) + "; export HOME\n" + builtinProbeScript(), kScanTimeout);
  if (!r) return wrap("toolchain probe", r.error());
  auto probe = parseProbeOutput(r->out);
  if (!probe.complete()) return fail("toolchain probe: it stopped before it finished");
  json report{{"scan", buildScan(catalog, probe)}};
  json creds = json::array();
  for (const ToolDef* t : catalog.offeredTools())
    creds.push_back(json{{"toolId", t->id}, {"available", !localLoginFiles(*t, home).empty()}});
  report["localCredentials"] = creds;
  return jsonf::dump(report);
}

}  // namespace mavo::cp::toolchain
