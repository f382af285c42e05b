// The control plane's behaviour: HTTP routes, the runner and client sockets and the terminal relay.
// Everything here runs on the single event loop thread; nothing in this class is locked.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/types.hpp"
#include "store/store.hpp"
#include "machines/service.hpp"
#include "toolchain/service.hpp"

namespace mavo::cp {

using Clock = std::chrono::steady_clock;

// Frame and body limits; a larger message closes the socket or answers 413.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxRunnerFrameBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxClientFrameBytes = 1024 * 1024;
// A client that lets this much relayed output pile up is closed; it re-attaches and replays when it returns.
inline constexpr std::size_t kMaxClientBacklogBytes = 16 * 1024 * 1024;

class App {
 public:
  App(Config config, std::unique_ptr<Store> store);
  ~App();

  // How deferred work (the event commit batch) gets back onto the event loop.
  void setPoster(std::function<void(std::function<void()>)> post) { post_ = std::move(post); }

  HttpResponse handleHttp(const HttpRequest& req);
  Upgrade checkUpgrade(const HttpRequest& req);
  void socketOpened(const std::shared_ptr<Peer>& peer, const Upgrade& up);
  void socketMessage(Peer* peer, std::string_view text);
  void socketClosed(Peer* peer);
  // Called about once a second: keep-alive pings, dead runners, unauthenticated clients.
  void tick(Clock::time_point now);
  // Closes every socket with "going away" at shutdown.
  void closeAll();
  // Lets go of every socket while the event loop that owns them still exists.
  void forgetSockets();

  const Config& config() const { return config_; }
  // The port actually bound (CONTROL_PLANE_PORT may be 0): the Host and Origin rules depend on it.
  void setListeningPort(std::uint16_t port);

 private:
  struct RunnerConn {
    std::shared_ptr<Peer> peer;
    std::string hostId;
    Clock::time_point lastMessage;
    Clock::time_point lastPing;
    std::optional<std::vector<int>> listening;
  };
  struct ClientConn {
    std::shared_ptr<Peer> peer;
    bool authenticated = false;
    Clock::time_point deadline;
    std::set<std::string> watching;
  };
  struct PendingEvent {
    std::weak_ptr<Peer> peer;  // weak: the socket may end before the batch commits
    IncomingEvent event;
  };
  struct RunnerPeer {
    std::string runnerId;
    std::weak_ptr<Peer> peer;
  };

  // HTTP
  HttpResponse route(const HttpRequest& req, const std::string& path, const std::string& query);
  HttpResponse diagnostics();
  HttpResponse listHosts();
  HttpResponse createHost(const nlohmann::json& body);
  HttpResponse patchHost(const std::string& id, const nlohmann::json& body);
  HttpResponse removeHost(const std::string& id);
  HttpResponse listForwards(const std::string& hostId);
  HttpResponse createRegistrationToken(const nlohmann::json& body);
  HttpResponse registerRunner(const nlohmann::json& body);
  HttpResponse listRunners();
  HttpResponse listSessions();
  HttpResponse launch(const nlohmann::json& body);
  HttpResponse control(const std::string& sessionId, const nlohmann::json& body);
  HttpResponse serveStatic(const HttpRequest& req, const std::string& path);
  bool bearerAccepted(const HttpRequest& req) const;
  bool hostAllowed(const HttpRequest& req) const;
  // nullopt: no Origin; true/false: whether it may call us.
  std::optional<bool> originAllowed(const HttpRequest& req) const;

  // Runner socket
  void runnerMessage(Peer* peer, const std::string& runnerId, std::string_view text);
  void runnerClosed(Peer* peer, const std::string& runnerId);
  void onHello(RunnerConn& conn, const std::string& runnerId, const nlohmann::json& payload);
  void onHeartbeat(RunnerConn& conn, const std::string& runnerId, const nlohmann::json& payload);
  void flushEvents();
  void sendToRunner(const std::string& runnerId, const std::string& type, const std::string& sessionId,
                    nlohmann::json payload);
  bool runnerConnected(const std::string& runnerId) const;

  // Client socket
  void clientMessage(Peer* peer, ClientConn& conn, std::string_view text);
  void attach(Peer* peer, ClientConn& conn, const std::string& sessionId);
  void detach(Peer* peer, ClientConn& conn, const std::string& sessionId);
  void clientClosed(Peer* peer);
  void sendToClient(Peer* peer, const nlohmann::json& frame);
  void sendTerminalFrame(const std::string& sessionId, const nlohmann::json& frame);
  void broadcastEvent(const nlohmann::json& record);
  void broadcastRunnerEvent(const std::string& type, const std::string& runnerId, const std::string& hostId,
                            nlohmann::json extra);
  std::optional<std::string> runnerOfSession(const std::string& sessionId);

  Config config_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<toolchain::Service> toolchain_;  // blocking machine work; see its header
  std::unique_ptr<machines::Service> machines_;    // adding machines over ssh; blocking like toolchain_
  std::function<void(std::function<void()>)> post_;
  std::string tokenDigest_;
  std::set<std::string> allowedHosts_;
  std::set<std::string> allowedOrigins_;
  bool checkHost_ = true;
  bool publicUrlGiven_ = false;
  std::string startedAt_;

  std::map<std::string, RunnerConn> runners_;       // by runner id: the one live socket of each runner
  std::map<Peer*, RunnerPeer> runnerPeers_;         // every open runner socket, including replaced ones
  std::map<Peer*, ClientConn> clients_;
  std::map<std::string, std::set<Peer*>> watchers_; // session id -> clients attached to its terminal
  std::map<std::string, std::string> sessionRunner_;  // cache: session id -> runner id
  std::vector<PendingEvent> pending_;
  bool flushScheduled_ = false;
};

}  // namespace mavo::cp
