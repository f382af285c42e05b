// The answers and JSON shapes of hosts, runners and sessions, the error envelope, and the launch spec rules.
#include "records/json_records.hpp"

#include "mavo/common/json_field.hpp"
#include "toolchain/launch.hpp"

namespace mavo::cp {

using nlohmann::json;

// Only status and body are set; the other response fields keep their defaults.
HttpResponse jsonResponse(int status, const json& body) {
  HttpResponse r;
  r.status = status;
  r.body = jsonf::dump(body);
  return r;
}

HttpResponse errorResponse(int status, const std::string& code, const std::string& message) {
  // The body is {"error":{"code":code,"message":message}}.
  return jsonResponse(status, json{{"error", {{"code", code}, {"message", message}}}});
}

json hostJson(const Host& h) {
  // user is written as null rather than left out when the host has none.
  json j{{"id", h.id},
         {"alias", h.alias},
         {"hostname", h.hostname},
         {"user", h.user ? json(*h.user) : json(nullptr)},
         {"port", h.port},
         {"metadata", h.metadata},
         {"createdAt", h.createdAt}};
  // thisComputer appears only when it is true.
  if (h.thisComputer) j["thisComputer"] = true;
  return j;
}

// status comes from the caller's connected flag, not from the stored record.
json runnerJson(const Runner& r, bool connected) {
  json j{{"id", r.id},
         {"hostId", r.hostId},
         {"name", r.name},
         {"status", connected ? "connected" : "disconnected"},
         {"version", r.version},
         {"os", r.os},
         {"architecture", r.architecture},
         {"createdAt", r.createdAt}};
  // Optional fields are left out, not written empty, when the runner has none.
  if (!r.lastSeenAt.empty()) j["lastSeenAt"] = r.lastSeenAt;
  if (r.listening) j["listening"] = *r.listening;
  return j;
}

json sessionJson(const Session& s) {
  json j{{"id", s.id},         {"hostId", s.hostId}, {"runnerId", s.runnerId},
         {"adapter", s.adapter}, {"name", s.name},     {"status", s.status},
         {"createdAt", s.createdAt}};
  // The same rule holds for sessions: empty times and a null launchSpec are omitted.
  if (!s.startedAt.empty()) j["startedAt"] = s.startedAt;
  if (!s.endedAt.empty()) j["endedAt"] = s.endedAt;
  if (!s.lastActivityAt.empty()) j["lastActivityAt"] = s.lastActivityAt;
  if (!s.launchSpec.is_null()) j["launchSpec"] = s.launchSpec;
  return j;
}

namespace {

// There are three outcomes: a present value that is not a text is an error, a missing value gives
// an empty string unless required, and required also rejects an empty text.
Result<std::string> text(const json& body, const char* key, bool required) {
  auto v = jsonf::optString(body, key);
  if (!v) return fail(std::string(key) + " must be a text");
  if (required && (!*v || (*v)->empty())) return fail(std::string(key) + " is required");
  return v->value_or(std::string());
}

}  // namespace

Result<json> buildLaunchSpec(const json& body) {
  // Fields are checked in this order and the first failure is returned, so a body missing both
  // runnerId and cwd reports runnerId.
  auto runnerId = text(body, "runnerId", true);
  if (!runnerId) return std::unexpected(runnerId.error());
  auto adapter = text(body, "adapter", true);
  if (!adapter) return std::unexpected(adapter.error());
  auto cwd = text(body, "cwd", true);
  if (!cwd) return std::unexpected(cwd.error());
  auto prompt = text(body, "prompt", false);
  if (!prompt) return std::unexpected(prompt.error());
  auto preset = text(body, "permissionPreset", false);
  if (!preset) return std::unexpected(preset.error());
  // tmux may be missing, in which case it becomes true in the spec, but it must be a boolean when
  // given.
  auto tmux = jsonf::optBool(body, "tmux");
  if (!tmux) return fail("tmux must be true or false");
  json args = nullptr, env = nullptr;
  std::string command;
  if (*adapter == "shell") {
    // The shell adapter runs exactly what the caller chose.
    auto c = text(body, "command", true);
    if (!c) return std::unexpected(c.error());
    command = *c;
    // args and env are optional; null counts as missing and leaves them null in the spec.
    if (auto a = body.find("args"); a != body.end() && !a->is_null()) {
      if (!a->is_array()) return fail("args must be a list of texts");
      for (const auto& x : *a)
        if (!x.is_string()) return fail("args must be a list of texts");
      args = *a;
    }
    if (auto e = body.find("env"); e != body.end() && !e->is_null()) {
      if (!e->is_object()) return fail("env must be an object of texts");
      // Keys must be non-empty and hold no '=', since an environment entry is written KEY=VALUE;
      // values must be texts.
      for (auto it = e->begin(); it != e->end(); ++it)
        if (!it.value().is_string() || it.key().empty() || it.key().find('=') != std::string::npos)
          return fail("env must be an object of texts");
      env = *e;
    }
  } else {
    auto model = text(body, "model", false);
    if (!model) return std::unexpected(model.error());
    // Other adapters take command and args from the built-in catalog by preset, prompt and model,
    // and their env stays null.
    auto launch = toolchain::toolLaunch(toolchain::builtinCatalog(), *adapter, *preset, *prompt, *model);
    if (!launch) return std::unexpected(launch.error());
    command = launch->command;
    args = launch->args;
  }
  // runnerId is checked but not stored in the spec, and restartPolicy is always never.
  return json{{"adapter", *adapter}, {"command", command},   {"args", args},
              {"cwd", *cwd},         {"prompt", *prompt},   {"env", env},
              {"permissionPreset", *preset}, {"restartPolicy", "never"}, {"tmux", tmux->value_or(true)}};
}

std::string tmuxNameOf(const std::string& sessionId) {
  // rfind at position 0 tests for the session_ prefix; after stripping it, the first eight
  // characters are kept, so session_ab12cd34ef gives ab12cd34 and a shorter rest is kept whole.
  std::string rest = sessionId.rfind("session_", 0) == 0 ? sessionId.substr(8) : sessionId;
  return rest.substr(0, 8);
}

}  // namespace mavo::cp
