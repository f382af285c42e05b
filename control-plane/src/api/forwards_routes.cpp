// The forward routes and their upkeep: create, delete, resume after a restart, report ones that died.
#include <cstdio>
#include <set>

#include <fmt/core.h>

#include "api/forwards_routes.hpp"

#include "records/json_records.hpp"
#include "machines/service.hpp"
#include "mavo/common/process.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/timefmt.hpp"

namespace mavo::cp {

using nlohmann::json;

namespace {

// Each message goes to standard error with a fixed program prefix. Resume and reap use it because
// they have no request to answer.
void logLine(const std::string& text) { std::fprintf(stderr, "mavo-control-plane: %s\n", text.c_str()); }

// The machine's way in for ssh: the same one its file and toolchain calls take.
Result<forwards::Route> routeOf(App& app, const Host& h) {
  // If reach fails, only its message is carried on. Its status and code are dropped, because the
  // callers below either log the error or classify its text again.
  auto route = app.machines().reach(h);
  if (!route) return std::unexpected(Error{route.error().message});
  return forwards::Route{route->settings, route->target};
}

// Opens the ssh tunnel to remotePort on the machine. The Opened it returns carries the remote and
// local ports that the stored Forward records.
Result<forwards::Opened> openOverSsh(App& app, const Host& h, int remotePort) {
  auto route = routeOf(app, h);
  if (!route) return std::unexpected(route.error());
  return app.tunnels().open(h.id, *route, remotePort);
}

// ssh's refusal of the machine's host key is the same error here as on every other call to the machine.
HttpResponse openFailure(const Error& e) {
  // Classification reads a finished run, so the error text is wrapped as a run that exited 255,
  // ssh's own failure status. That lets the usual checks see it. Every other outcome becomes 502
  // forward_failed.
  RunResult said;
  said.exitCode = 255;
  said.err = e.text;
  auto f = machines::classifySshFailure(said);
  if (f.code == "host_key_unverified") return toolchain::failureResponse(f);
  return errorResponse(502, "forward_failed", e.text);
}

json forwardJson(const Forward& f) { return json{{"remotePort", f.remotePort}, {"localPort", f.localPort}}; }

}  // namespace

namespace forwards {

// Opening waits on the machine (up to the ready limit) and closing on ssh's exit: both run off the event loop,
// and only telling the clients comes back to it.
HttpResponse create(App& app, const RouteRequest& req) {
  const std::string hostId = req.param("hostId");
  const json& body = req.body;
  // Checking is_number_integer first keeps a float or a string from being converted. validPort
  // then bounds the value, so the narrowing get<int> below receives only a port in range.
  auto port = body.find("port");
  if (port == body.end() || !port->is_number_integer() || !forwards::validPort(port->get<long long>()))
    return errorResponse(400, "invalid_request", "port must be a number from 1 to 65535");
  const int remotePort = port->get<int>();
  // The machine is looked up before deferring, so an unknown hostId answers 404 at once. A copy of
  // the record goes into the deferred work.
  auto h = app.store().host(hostId);
  if (!h) return errorResponse(500, "storage_error", h.error().text);
  if (!*h) return errorResponse(404, "host_not_found", "No such machine");
  HttpResponse res;
  res.workKind = "forwards";
  res.workMachine = hostId;
  res.deferred = [&app, host = **h, hostId, remotePort]() -> HttpResponse {
    auto& tunnels_ = app.tunnels();
    // This computer's own ports are already on its loopback: the forward is the port itself, no ssh.
    auto opened = runsHere(host) ? tunnels_.openDirect(hostId, remotePort) : openOverSsh(app, host, remotePort);
    if (!opened) return openFailure(opened.error());
    Forward f{hostId, opened->remotePort, opened->localPort};
    // If the record cannot be stored, the tunnel is closed again. Otherwise a forward would stay
    // open that the listing does not show and resumeForwards would never restore.
    if (auto r = app.store().putForward(f); !r) {
      tunnels_.close(hostId, remotePort);
      return errorResponse(500, "storage_error", r.error().text);
    }
    HttpResponse made = jsonResponse(201, forwardJson(f));
    // then is the part that comes back to the event loop. It broadcasts the machine's new list of
    // forwards once the 201 exists.
    made.then = [&app, hostId] { app.broadcastForwards(hostId); };
    return made;
  };
  return res;
}

HttpResponse remove(App& app, const RouteRequest& req) {
  const std::string hostId = req.param("hostId");
  const std::string portText = req.param("port");
  // The text must be one to five digits before stoll sees it, so no sign, space or too-long number
  // reaches stoll. For example, "080" passes as 80, while "65536" fails validPort.
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
      !forwards::validPort(std::stoll(portText)))
    return errorResponse(400, "invalid_request", "port must be a number from 1 to 65535");
  const int remotePort = std::stoi(portText);
  auto h = app.store().host(hostId);
  if (!h) return errorResponse(500, "storage_error", h.error().text);
  if (!*h) return errorResponse(404, "host_not_found", "No such machine");
  HttpResponse res;
  res.workKind = "forwards";
  res.workMachine = hostId;
  res.deferred = [&app, hostId, remotePort]() -> HttpResponse {
    // The tunnel is closed before the record is deleted, whether or not a record exists. A port
    // with no stored forward still answers 404 after the close.
    app.tunnels().close(hostId, remotePort);
    auto gone = app.store().deleteForward(hostId, remotePort);
    if (!gone) return errorResponse(500, "storage_error", gone.error().text);
    if (!*gone) return errorResponse(404, "forward_not_found", "No such forward");
    HttpResponse r;
    r.status = 204;
    // A 204 carries no body, so the content type is cleared as well.
    r.contentType.clear();
    r.then = [&app, hostId] { app.broadcastForwards(hostId); };
    return r;
  };
  return res;
}

}  // namespace forwards

void App::resumeForwards() {
  // The flag is set first, so it is set even when reading the forwards fails.
  forwardsResumed_ = true;
  auto all = store_->allForwards();
  if (!all) {
    logLine(all.error().text);
    return;
  }
  std::set<std::string> changed;
  for (const auto& f : *all) {
    auto h = store_->host(f.hostId);
    bool kept = false;
    // A forward whose machine is gone, or whose lookup fails, leaves kept false and has its record
    // deleted.
    if (h && *h) {
      if (runsHere(**h)) {
        kept = static_cast<bool>(tunnels_.openDirect(f.hostId, f.remotePort));
      } else {
        auto route = routeOf(*this, **h);
        // A failed route is turned into a failed resume so both share one log line. resume is
        // handed the stored localPort along with the remote port.
        auto r = route ? tunnels_.resume(f.hostId, *route, f.remotePort, f.localPort) : Result<>(std::unexpected(route.error()));
        kept = static_cast<bool>(r);
        if (!r) logLine(fmt::format("forward of port {} not resumed: {}", f.remotePort, r.error().text));
      }
    }
    if (!kept) {
      (void)store_->deleteForward(f.hostId, f.remotePort);
      changed.insert(f.hostId);
    }
  }
  // Collecting host ids in a set sends one event per machine rather than one per dropped forward.
  // For example, three dead forwards on one machine give a single broadcast.
  for (const auto& hostId : changed) broadcastForwards(hostId);
}

void App::reapForwards() {
  std::set<std::string> changed;
  // Each forward that reap returns is logged, deleted from the store, and its machine broadcast
  // once after the loop.
  for (const auto& [hostId, remotePort] : tunnels_.reap()) {
    logLine(fmt::format("forward of port {} closed: its ssh connection ended", remotePort));
    (void)store_->deleteForward(hostId, remotePort);
    changed.insert(hostId);
  }
  for (const auto& hostId : changed) broadcastForwards(hostId);
}

void App::broadcastForwards(const std::string& hostId) {
  json list = json::array();
  // If the forwards cannot be read, the event still goes out, with an empty list.
  if (auto fw = store_->forwards(hostId))
    for (const auto& f : *fw) list.push_back(forwardJson(f));
  // The event takes the shape of a session record, with an empty sessionId and sequence 0, because
  // it belongs to no session.
  json record{{"id", newId()},
              {"sessionId", ""},
              {"sequence", 0},
              {"timestamp", nowTimestamp()},
              {"type", "host.forwards_changed"},
              {"source", "control-plane"},
              {"summary", "Port forwards changed"},
              {"data", {{"hostId", hostId}, {"forwards", list}}}};
  broadcastEvent(record);
}

}  // namespace mavo::cp
