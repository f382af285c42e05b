// Handlers for sessions: the list, launches and signals.
#include <set>

#include "api/handlers.hpp"
#include "records/json_records.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/json_field.hpp"
#include "mavo/common/timefmt.hpp"

namespace mavo::cp::handlers {

using nlohmann::json;

// Reads every stored session at once; a store failure answers 500 with the store's own text, and
// an empty store gives {"sessions": []}.
HttpResponse listSessions(App& app, const RouteRequest&) {
  auto sessions = app.store().sessions();
  if (!sessions) return errorResponse(500, "storage_error", sessions.error().text);
  json list = json::array();
  for (const auto& s : *sessions) list.push_back(sessionJson(s));
  return jsonResponse(200, json{{"sessions", list}});
}

// Every check runs before an id is drawn or anything is written, so a refused launch leaves no
// session behind: spec, name, hostId, runner lookup, host match, then connection.
HttpResponse launch(App& app, const RouteRequest& req) {
  const json& body = req.body;
  auto spec = buildLaunchSpec(body);
  if (!spec) return errorResponse(400, "invalid_request", spec.error().text);
  auto sessionName = jsonf::optString(body, "name");
  // A failed result means the field is present but neither text nor null; an absent or null name
  // leaves the inner optional empty.
  if (!sessionName) return errorResponse(400, "invalid_request", "name must be a text or null");
  auto hostId = jsonf::optString(body, "hostId");
  if (!hostId) return errorResponse(400, "invalid_request", "hostId must be a text or null");
  // A missing or non-text runnerId becomes the empty string and is looked up like any other id.
  const std::string runnerId = jsonf::string(body, "runnerId").value_or(std::string());
  auto runner = app.store().runner(runnerId);
  if (!runner) return errorResponse(500, "storage_error", runner.error().text);
  if (!*runner) return errorResponse(404, "runner_not_found", "No such runner");
  // An absent, null or empty hostId skips the check; only a non-empty one must equal the runner's
  // stored host.
  if (*hostId && !(*hostId)->empty() && **hostId != (*runner)->hostId)
    return errorResponse(400, "invalid_request", "The runner does not belong to that machine");
  if (!app.runnerConnected(runnerId))
    return errorResponse(409, "runner_not_connected", "The machine's runner is not connected");

  // The check is on the names tmuxNameOf gives, not on the ids, so a new session never shares a
  // name with one already on this runner; ids are drawn until one is free.
  auto existing = app.store().sessionIdsOfRunner(runnerId);
  if (!existing) return errorResponse(500, "storage_error", existing.error().text);
  std::set<std::string> taken;
  for (const auto& id : *existing) taken.insert(tmuxNameOf(id));
  std::string sessionId;
  do sessionId = "session_" + newId();
  while (taken.count(tmuxNameOf(sessionId)));

  (*spec)["sessionId"] = sessionId;
  // The host comes from the runner record, not the request body.
  Session s;
  s.id = sessionId;
  s.hostId = (*runner)->hostId;
  s.runnerId = runnerId;
  s.adapter = (*spec)["adapter"].get<std::string>();
  // An absent, null or empty name falls back to the adapter, so a launch of adapter "shell" with
  // no name is named "shell".
  s.name = *sessionName && !(*sessionName)->empty() ? **sessionName : s.adapter;
  s.status = "starting";
  s.launchSpec = *spec;
  s.createdAt = nowTimestamp();
  s.lastActivityAt = s.createdAt;
  // The record is stored before the launch is sent, so a failed insert sends nothing to the
  // runner.
  if (auto r = app.store().insertSession(s); !r) return errorResponse(500, "storage_error", r.error().text);
  app.startLaunch(runnerId, sessionId, *spec);
  // Answers 201 with status still "starting"; the outcome comes later from the runner.
  return jsonResponse(201, sessionJson(s));
}

// The action is checked before the lookup, so an unknown action on an unknown session answers 400,
// not 404.
HttpResponse control(App& app, const RouteRequest& req) {
  auto action = jsonf::string(req.body, "action");
  if (!action || (*action != "terminate" && *action != "kill"))
    return errorResponse(400, "invalid_request", "action must be \"terminate\" or \"kill\"");
  const std::string sessionId = req.param("sessionId");
  auto s = app.store().session(sessionId);
  if (!s) return errorResponse(500, "storage_error", s.error().text);
  if (!*s) return errorResponse(404, "session_not_found", "No such session");
  if (!app.runnerConnected((*s)->runnerId))
    return errorResponse(409, "runner_not_connected", "The machine's runner is not connected");
  // "accepted" only means the signal was sent to a connected runner; nothing is queued if it is
  // not.
  app.sendToRunner((*s)->runnerId, "session.signal", sessionId, json{{"action", *action}});
  return jsonResponse(200, json{{"accepted", true}});
}

}  // namespace mavo::cp::handlers
