// Launches waiting for their runner's answer, and runners leaving with their machine.
#include "app/app.hpp"
#include "sockets/socket_common.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/timefmt.hpp"

namespace mavo::cp {

using nlohmann::json;
using namespace sockets;

void App::startLaunch(const std::string& runnerId, const std::string& sessionId, json spec) {
  // The runner is told first; any earlier pending launch for the same session is replaced with a
  // fresh deadline of now plus launchAnswerLimit.
  sendToRunner(runnerId, "session.launch", sessionId, spec);
  launches_[sessionId] = PendingLaunch{runnerId, std::move(spec), Clock::now() + config_.launchAnswerLimit};
}

void App::failOverdueLaunches(Clock::time_point now) {
  for (auto it = launches_.begin(); it != launches_.end();) {
    if (now < it->second.deadline) {
      ++it;
      continue;
    }
    const std::string sessionId = it->first;
    // The entry is removed before the store is touched, so a failing store update is logged once
    // instead of on every call.
    it = launches_.erase(it);
    const std::string at = nowTimestamp();
    auto changed = store_->failStartingSession(sessionId, at);
    if (!changed) {
      logLine(changed.error().text);
      continue;
    }
    // false means the session was no longer starting, so no failure event is sent.
    if (!*changed) continue;
    // With a launchAnswerLimit of 30 seconds the summary reads "within 30 seconds"; the count is
    // in whole seconds, truncated.
    const std::string message = "The machine did not start the session within " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(config_.launchAnswerLimit).count()) +
                                " seconds — check that its runner is connected and try again.";
    broadcastEvent(json{{"id", newId()},
                        {"sessionId", sessionId},
                        {"sequence", 0},
                        {"timestamp", at},
                        {"type", "agent.failed"},
                        {"source", "control-plane"},
                        {"summary", message},
                        {"data", {{"status", "failed"}, {"error", message}}}});
  }
}

void App::forgetRunners(const std::vector<std::string>& runnerIds) {
  for (const auto& runnerId : runnerIds) {
    // Pending launches of this runner are dropped, so failOverdueLaunches never fails them later.
    for (auto it = launches_.begin(); it != launches_.end();)
      it = it->second.runnerId == runnerId ? launches_.erase(it) : std::next(it);
    // Every socket of the runner, the live one and any replaced one still open, stops being heard.
    std::vector<std::shared_ptr<Peer>> peers;
    for (auto it = runnerPeers_.begin(); it != runnerPeers_.end();) {
      if (it->second.runnerId != runnerId) {
        ++it;
        continue;
      }
      // Peers already destroyed are skipped; live ones are closed only after the maps no longer
      // name the runner.
      if (auto p = it->second.peer.lock()) peers.push_back(p);
      it = runnerPeers_.erase(it);
    }
    // The disconnect event goes out only for a runner that was registered.
    if (auto it = runners_.find(runnerId); it != runners_.end()) {
      const std::string hostId = it->second.hostId;
      runners_.erase(it);
      broadcastRunnerEvent("runner.status_changed", runnerId, hostId, json{{"status", "disconnected"}});
    }
    for (auto& p : peers) p->close(kClosePolicy, "machine removed");
    // Watchers of this runner's sessions are told through the terminal relay that the runner is
    // gone, so lagging viewers get it in order.
    for (const auto& [sessionId, watchers] : watchers_) {
      auto owner = runnerOfSession(sessionId);
      if (owner && *owner == runnerId && !watchers.empty())
        sendTerminalFrame(sessionId, json{{"type", "terminal.status"}, {"sessionId", sessionId}, {"code", "runner_disconnected"}});
    }
  }
}

}  // namespace mavo::cp
