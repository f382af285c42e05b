// The control plane's behaviour: HTTP routes, the runner and client sockets and the terminal relay.
// Everything here runs on the single event loop thread; nothing in this class is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "base/types.hpp"
#include "forwards/forwards.hpp"
#include "github/service.hpp"
#include "model/model.hpp"
#include "store/store.hpp"
#include "machines/service.hpp"
#include "toolchain/service.hpp"

namespace mavo::cp {

using Clock = std::chrono::steady_clock;

// Frame limits; a larger message closes the socket. Body limits are per route (api/routes.hpp).
inline constexpr std::size_t kMaxRunnerFrameBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxClientFrameBytes = 1024 * 1024;
// Before it has authenticated a client has nothing to say but its token.
inline constexpr std::size_t kMaxUnauthenticatedFrameBytes = 4 * 1024;
// One terminal's output queued for one client beyond this is dropped and the client resumes from recent output.
inline constexpr std::size_t kMaxTerminalBacklogBytes = 4 * 1024 * 1024;
// What a client may have queued in all (events, notices, terminals) before the socket is closed as dead.
inline constexpr std::size_t kMaxClientBacklogBytes = 64 * 1024 * 1024;
// Newest output kept per watched terminal for such a resume.
inline constexpr std::size_t kRecentOutputBytes = 384 * 1024;
// How often a connected runner's "last seen" time is written; a change of its ports is written at once.
inline constexpr auto kSeenWriteEvery = std::chrono::seconds(30);

// Owned by main(); every member runs on the single event loop thread, so nothing here is locked.
class App {
 public:
  App(Config config, std::unique_ptr<Store> store);
  ~App();

  // How deferred work (the event commit batch) gets back onto the event loop.
  void setPoster(std::function<void(std::function<void()>)> post) { post_ = std::move(post); }

  // Checks that need only the request line and headers: Host, Origin, route, token, body limit. A refusal
  // is answered without reading the body; otherwise `bodyLimit` says how much body may follow.
  struct HeaderVerdict {
    std::optional<HttpResponse> refusal;
    std::size_t bodyLimit = 0;
  };
  HeaderVerdict checkHeaders(const HttpRequest& req);
  HttpResponse handleHttp(const HttpRequest& req);
  Upgrade checkUpgrade(const HttpRequest& req);
  void socketOpened(const std::shared_ptr<Peer>& peer, const Upgrade& up);
  void socketMessage(Peer* peer, std::string_view text);
  void socketClosed(Peer* peer);
  // Called about once a second: keep-alive pings, dead runners, unauthenticated clients, overdue launches.
  void tick(Clock::time_point now);
  // Closes every socket with "going away" at shutdown.
  void closeAll();
  // Lets go of every socket while the event loop that owns them still exists.
  void forgetSockets();

  const Config& config() const { return config_; }
  // The port actually bound (CONTROL_PLANE_PORT may be 0): the Host and Origin rules depend on it.
  void setListeningPort(std::uint16_t port);

  // ---- for route handlers (api/) ----
  Store& store() { return *store_; }
  const std::string& startedAt() const { return startedAt_; }
  std::int64_t uptimeSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedSteady_).count();
  }
  std::size_t runnersConnected() const { return runners_.size(); }
  std::size_t clientsConnected() const;
  bool runnerConnected(const std::string& runnerId) const;
  void sendToRunner(const std::string& runnerId, const std::string& type, const std::string& sessionId,
                    nlohmann::json payload);
  // Sends a launch and keeps it until the runner answers with an event of the session; resent after the
  // runner's next hello, failed after the configured limit without an answer.
  void startLaunch(const std::string& runnerId, const std::string& sessionId, nlohmann::json spec);
  // A machine was removed: its runners' sockets close and their launches stop waiting.
  void forgetRunners(const std::vector<std::string>& runnerIds);
  // The ssh processes behind the stored port forwards.
  forwards::Tunnels& tunnels() { return tunnels_; }
  // Toolchain scans, installs and sign-in on machines.
  toolchain::Service& toolchain() { return *toolchain_; }
  // Adding machines over ssh: host keys, probes, keys, managed entries, the runner install.
  machines::Service& machines() { return *machines_; }
  // The GitHub repository grant; available only on a loopback control plane with GitHub configured.
  github::Service& github() { return *github_; }
  // Tells every client the machine's whole forward list ("host.forwards_changed").
  void broadcastForwards(const std::string& hostId);

 private:
  struct RunnerConn {
    std::shared_ptr<Peer> peer;
    std::string hostId;
    Clock::time_point lastMessage;
    Clock::time_point lastPing;
    Clock::time_point lastSeenWrite;  // presence reaches the database at most every kSeenWriteEvery
    std::optional<std::vector<int>> listening;
  };
  // This client's stream of one terminal is dropped while paused; it resumes once the client has read all
  // that was queued for it when the pause began (writtenBytes reaches resumeAt), so a stalled client never
  // gets a resume it cannot read either.
  struct TerminalLag {
    bool paused = false;
    std::uint64_t resumeAt = 0;
  };
  struct TerminalSize {
    std::int64_t cols = 0, rows = 0;
    bool operator==(const TerminalSize&) const = default;
  };
  struct ClientConn {
    std::shared_ptr<Peer> peer;
    bool authenticated = false;
    Clock::time_point deadline;
    std::set<std::string> watching;
    std::map<std::string, TerminalLag> lag;  // by session id
    std::map<std::string, TerminalSize> sizes;  // by session id: the grid this client last asked for
  };
  struct PendingEvent {
    std::weak_ptr<Peer> peer;  // weak: the socket may end before the batch commits
    IncomingEvent event;
  };
  struct RunnerPeer {
    std::string runnerId;
    std::weak_ptr<Peer> peer;
  };
  // Forwards kept from before a restart are started again; those that cannot be are reported closed.
  void resumeForwards();
  // Forwards whose ssh ended are dropped and reported.
  void reapForwards();
  // Hands the machines service the hosts that have a connected runner (it waits on them from worker threads).
  void noteOnlineHosts();

  struct PendingLaunch {
    std::string runnerId;
    nlohmann::json spec;
    Clock::time_point deadline;
  };
  // The newest relayed output of a watched terminal, to resume a client whose backlog was dropped.
  struct RecentOutput {
    std::deque<std::string> frames;  // serialised "terminal.data" frames, oldest first
    std::size_t bytes = 0;
    std::optional<std::int64_t> liveOffset;  // set once the runner said the replay is over
    std::int64_t endOffset = 0;
  };

  // HTTP
  bool bearerAccepted(const HttpRequest& req) const;
  bool hostAllowed(const HttpRequest& req) const;
  // nullopt: no Origin; true/false: whether it may call us.
  std::optional<bool> originAllowed(const HttpRequest& req) const;
  HttpResponse dispatch(const HttpRequest& req);
  HttpResponse serveStatic(const HttpRequest& req, const std::vector<std::string>& segments);

  // Runner socket
  void runnerMessage(Peer* peer, const std::string& runnerId, std::string_view text);
  void runnerClosed(Peer* peer, const std::string& runnerId);
  void onHello(RunnerConn& conn, const std::string& runnerId, const nlohmann::json& payload);
  void onHeartbeat(RunnerConn& conn, const std::string& runnerId, const nlohmann::json& payload);
  void onEvent(Peer* peer, const std::string& runnerId, const model::Envelope& env);
  void flushEvents();
  void writeSeen();
  void failOverdueLaunches(Clock::time_point now);

  // Client socket
  void clientMessage(Peer* peer, ClientConn& conn, std::string_view text);
  void attach(Peer* peer, ClientConn& conn, const std::string& sessionId);
  void detach(Peer* peer, ClientConn& conn, const std::string& sessionId);
  // Sends a session's runner a grid size unless it is the one sent last.
  void applyTerminalSize(const std::string& runnerId, const std::string& sessionId, const TerminalSize& size);
  void clientClosed(Peer* peer);
  void sendToClient(Peer* peer, const nlohmann::json& frame);
  // A notice about a terminal (no output) to everyone watching it.
  void sendTerminalFrame(const std::string& sessionId, const nlohmann::json& frame);
  // Terminal output or the end of its replay, already serialised for clients, to everyone watching it; kept
  // in the recent output for resumes. `dataSize` is the length of the base64 text "data" carries.
  enum class TerminalText { Data, Live, Notice };
  void relayTerminalText(const std::string& sessionId, TerminalText kind, std::optional<std::int64_t> offset,
                         std::size_t dataSize, std::string text);
  void resumeLaggingTerminals();
  void resumeTerminal(Peer* peer, ClientConn& conn, const std::string& sessionId);
  void broadcastEvent(const nlohmann::json& record);
  void broadcastRunnerEvent(const std::string& type, const std::string& runnerId, const std::string& hostId,
                            nlohmann::json extra);
  std::optional<std::string> runnerOfSession(const std::string& sessionId);

  Config config_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<toolchain::Service> toolchain_;  // blocking machine work; see its header
  std::unique_ptr<machines::Service> machines_;    // adding machines over ssh; blocking like toolchain_
  std::unique_ptr<github::Service> github_;        // called from worker threads; locks itself
  std::function<void(std::function<void()>)> post_;
  std::string tokenDigest_;
  std::set<std::string> allowedHosts_;
  std::set<std::string> allowedOrigins_;
  bool checkHost_ = true;
  bool publicUrlGiven_ = false;
  std::string startedAt_;
  std::chrono::steady_clock::time_point startedSteady_ = std::chrono::steady_clock::now();

  std::map<std::string, RunnerConn> runners_;       // by runner id: the one live socket of each runner
  std::map<Peer*, RunnerPeer> runnerPeers_;         // every open runner socket, including replaced ones
  std::map<Peer*, ClientConn> clients_;
  std::map<std::string, std::set<Peer*>> watchers_; // session id -> clients attached to its terminal
  std::map<std::string, RecentOutput> recent_;      // session id -> newest output, while watched
  // session id -> the size last sent to its runner. One pseudo-terminal serves every window watching it: the
  // window typing into it, or the one left when the sizing window goes, has its size applied again.
  std::map<std::string, TerminalSize> appliedSize_;
  std::map<std::string, std::string> sessionRunner_;  // cache: session id -> runner id
  std::map<std::string, PendingLaunch> launches_;   // session id -> launch not yet answered
  std::vector<PendingEvent> pending_;
  // Presence from heartbeats, written in one transaction by the next tick (a write per heartbeat cost a
  // tenth of a core at 10,000 runners); a change of ports is written at once.
  std::vector<RunnerSeen> seenPending_;
  bool flushScheduled_ = false;
  forwards::Tunnels tunnels_;
  bool forwardsResumed_ = false;
};

}  // namespace mavo::cp
