// Route handlers for files on a machine. A path travels as JSON text in `path`; a path that is not UTF-8 cannot,
// so listings add `pathBase64` (the exact bytes, standard Base64) to such entries and every operation accepts
// `pathBase64` in place of `path`. Query values are percent-decoded to bytes, so `path` there is byte-exact too.
#include "api/files_routes.hpp"

#include "records/json_records.hpp"
#include "files/remote.hpp"
#include "machines/service.hpp"
#include "mavo/common/crypto.hpp"
#include "mavo/common/json_field.hpp"
#include "ssh/ssh.hpp"

namespace mavo::cp::files {

using nlohmann::json;

namespace {

Failure bad(const std::string& message) { return Failure{400, "invalid_request", message, ""}; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-decoded value of one query parameter; nullopt when absent, an error for a bad escape.
Outcome<std::optional<std::string>> queryValue(const std::string& query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view kv(query.data() + start, end - start);
    start = end + 1;
    auto eq = kv.find('=');
    if (kv.substr(0, eq) != name) continue;
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        out.push_back(raw[i]);
        continue;
      }
      int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
      int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected(bad(std::string(name) + " has a bad percent escape"));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    return std::optional<std::string>(std::move(out));
  }
  return std::optional<std::string>();
}

Outcome<std::string> checkedPath(std::optional<std::string> plain, std::optional<std::string> encoded) {
  if (plain && encoded) return std::unexpected(bad("send path or pathBase64, not both"));
  if (encoded) {
    auto bytes = base64Decode(*encoded);
    if (!bytes) return std::unexpected(bad("pathBase64 is not valid Base64"));
    plain = std::move(*bytes);
  }
  if (!plain) return std::unexpected(bad("path is required"));
  auto p = machinePath(*plain);
  if (!p) return std::unexpected(bad(p.error().text));
  return *p;
}

Outcome<std::string> pathFromQuery(const RouteRequest& req) {
  auto plain = queryValue(req.query, "path");
  if (!plain) return std::unexpected(plain.error());
  auto encoded = queryValue(req.query, "pathBase64");
  if (!encoded) return std::unexpected(encoded.error());
  return checkedPath(*plain, *encoded);
}

// How the script reaches the machine: ssh with the fixed script as the only remote command word.
ScriptRunner overSsh(machines::Service::Route where) {
  return [where = std::move(where)](const std::string& script, const std::string& input,
                                    std::chrono::milliseconds timeout, std::size_t outputCap) -> Outcome<RunResult> {
    ssh::Call call;
    // The login shell may not be a POSIX one; the script always runs under sh.
    call.remoteCommand = "sh -c " + ssh::shellQuote(script);
    call.input = input;
    call.timeout = timeout;
    call.outputCap = outputCap;
    auto r = ssh::run(where.settings, where.target, call);
    if (!r) return std::unexpected(Failure{500, "ssh_unavailable", r.error().text, ""});
    if (r->timedOut || r->exitCode == 255) return std::unexpected(machines::classifySshFailure(*r));
    return *r;
  };
}

Outcome<RunResult> runLocally(const std::string& script, const std::string& input, std::chrono::milliseconds timeout,
                              std::size_t outputCap) {
  RunOptions o;
  o.stdinData = input;
  o.timeout = timeout;
  o.outputCap = outputCap;
  auto r = runCommand({"/bin/sh", "-c", script}, o);
  if (!r) return std::unexpected(Failure{500, "shell_unavailable", r.error().text, ""});
  if (r->timedOut) return std::unexpected(Failure{504, "timeout", "The file operation did not finish in time", ""});
  return *r;
}

// Looks the machine up and runs `work` with a way to reach it, off the event loop.
template <typename Work>
HttpResponse deferOnMachine(App& app, const std::string& hostId, Work work) {
  HttpResponse res;
  res.deferred = [&store = app.store(), &machines = app.machines(), hostId, work = std::move(work)]() -> HttpResponse {
    auto h = store.host(hostId);
    if (!h) return errorResponse(500, "storage_error", h.error().text);
    if (!*h) return errorResponse(404, "host_not_found", "No such machine");
    // This computer: the same script under the local sh, no ssh hop.
    if (runsHere(**h)) return work(ScriptRunner(runLocally));
    auto where = machines.reach(**h);
    if (!where) return toolchain::failureResponse(where.error());
    return work(overSsh(std::move(*where)));
  };
  return res;
}

json entryJson(const Entry& e) {
  json j{{"name", e.name}, {"path", e.path}, {"kind", e.kind}};
  if (!validUtf8(e.path)) j["pathBase64"] = base64Encode(e.path);
  return j;
}

}  // namespace

HttpResponse list(App& app, const RouteRequest& req) {
  auto path = pathFromQuery(req);
  if (!path) return toolchain::failureResponse(path.error());
  return deferOnMachine(app, req.param("hostId"), [path = *path](const ScriptRunner& run) {
    auto l = listDirectory(run, path);
    if (!l) return toolchain::failureResponse(l.error());
    json entries = json::array();
    for (const auto& e : l->entries) entries.push_back(entryJson(e));
    return jsonResponse(200, json{{"entries", std::move(entries)}, {"truncated", l->truncated}});
  });
}

HttpResponse read(App& app, const RouteRequest& req) {
  auto path = pathFromQuery(req);
  if (!path) return toolchain::failureResponse(path.error());
  return deferOnMachine(app, req.param("hostId"), [path = *path](const ScriptRunner& run) {
    auto f = readFile(run, path);
    if (!f) return toolchain::failureResponse(f.error());
    return jsonResponse(200, json{{"content", std::move(f->content)}, {"sha256", f->sha256}});
  });
}

HttpResponse write(App& app, const RouteRequest& req) {
  auto plain = jsonf::optString(req.body, "path");
  auto encoded = jsonf::optString(req.body, "pathBase64");
  auto content = jsonf::string(req.body, "content");
  auto expected = jsonf::optString(req.body, "expectedSha256");
  if (!plain) return errorResponse(400, "invalid_request", plain.error().text);
  if (!encoded) return errorResponse(400, "invalid_request", encoded.error().text);
  if (!content) return errorResponse(400, "invalid_request", content.error().text);
  if (!expected) return errorResponse(400, "invalid_request", expected.error().text);
  auto path = checkedPath(*plain, *encoded);
  if (!path) return toolchain::failureResponse(path.error());
  // Refused here, before any connection is made.
  if (content->size() > kMaxFileBytes)
    return errorResponse(413, "file_too_large",
                         "The content is larger than the editor's limit of " +
                             std::to_string(kMaxFileBytes / (1024 * 1024)) + " MiB");
  return deferOnMachine(app, req.param("hostId"),
                        [path = *path, content = std::move(*content), expected = *expected](const ScriptRunner& run) {
                          auto w = writeFile(run, path, content, expected);
                          if (!w) return toolchain::failureResponse(w.error());
                          return jsonResponse(200, json{{"sha256", w->sha256}, {"size", w->size}});
                        });
}

}  // namespace mavo::cp::files
