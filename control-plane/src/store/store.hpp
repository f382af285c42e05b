// The control plane's durable registry: hosts, runners, sessions, events, registration tokens, forwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mavo/common/error.hpp"

namespace mavo::cp {

struct Host {
  std::string id;
  std::string alias;
  std::string hostname;
  std::optional<std::string> user;
  int port = 22;
  nlohmann::json metadata = nlohmann::json::object();
  std::string createdAt;
  // The control plane's own machine, as its own command line recorded it; never taken from a request.
  bool thisComputer = false;
};

// The one test of whether work for a machine runs here, as the control plane's own user, without ssh. A
// loopback name proves nothing: a container or VM behind a local port, or another account, is another login.
inline bool runsHere(const Host& h) { return h.thisComputer; }

// A runner's presence as a heartbeat reports it: when it was seen and which ports it listens on.
struct RunnerSeen {
  std::string id;
  std::optional<std::vector<int>> listening;
  std::string at;
};

struct Runner {
  std::string id;
  std::string hostId;
  std::string name;
  std::string version;
  std::string os;
  std::string architecture;
  std::string credentialHash;  // sha256 hex of the credential; the credential itself is never stored
  std::string createdAt;
  std::string lastSeenAt;
  std::optional<std::vector<int>> listening;
};

struct Session {
  std::string id;
  std::string hostId;
  std::string runnerId;
  std::string adapter;
  std::string name;
  std::string status;
  std::string startedAt;       // empty when unknown
  std::string endedAt;         // empty while not ended
  std::string lastActivityAt;  // empty when nothing happened yet
  nlohmann::json launchSpec;   // null when the session was not launched through this control plane
  std::string createdAt;
};

struct Forward {
  std::string hostId;
  int remotePort = 0;
  int localPort = 0;
};

// One event as a runner sent it; `record` is the whole AgentEvent object.
struct IncomingEvent {
  std::string runnerId;
  std::string sessionId;
  std::uint64_t sequence = 0;
  nlohmann::json record;
};

enum class EventOutcome { Stored, Duplicate, Refused };

// Owned by the event loop thread; SQLite calls are blocking and short (one fsync per committed batch).
class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::string& dataDir);
  virtual ~Store() = default;

  virtual Result<std::vector<Host>> hosts() = 0;
  virtual Result<std::optional<Host>> host(const std::string& id) = 0;
  // True when another host already has the alias or the hostname and port.
  virtual Result<bool> hostExists(const std::string& alias, const std::string& hostname, int port) = 0;
  virtual Result<> insertHost(const Host& h) = 0;
  // Records that the machine is the control plane's own; false for an unknown id.
  virtual Result<bool> markThisComputer(const std::string& id) = 0;
  // Merges the top-level keys of `patch` into the stored metadata and answers the updated host.
  virtual Result<std::optional<Host>> mergeHostMetadata(const std::string& id, const nlohmann::json& patch) = 0;
  // Removes the machine with its runners (their credentials stop working), tokens and forwards; its sessions
  // that had not ended are marked stopped. Answers the removed runner ids, or nullopt for an unknown machine.
  virtual Result<std::optional<std::vector<std::string>>> deleteHost(const std::string& id, const std::string& now) = 0;
  // Marks a session failed unless an event moved it on from "starting" already; true when it was changed.
  virtual Result<bool> failStartingSession(const std::string& id, const std::string& now) = 0;

  virtual Result<> insertRegistrationToken(const std::string& tokenHash, const std::string& hostId,
                                           const std::string& expiresAt) = 0;
  // Marks the token used and answers its host, in one step; nullopt for unknown, used or expired tokens.
  virtual Result<std::optional<std::string>> consumeRegistrationToken(const std::string& tokenHash,
                                                                      const std::string& now) = 0;

  virtual Result<> insertRunner(const Runner& r) = 0;
  virtual Result<std::optional<Runner>> runner(const std::string& id) = 0;
  virtual Result<std::vector<Runner>> runners() = 0;
  virtual Result<> updateRunnerHello(const std::string& id, const std::string& version, const std::string& os,
                                     const std::string& architecture, const std::string& now) = 0;
  // Presence of many runners in one transaction: heartbeats are gathered and written together.
  virtual Result<> updateRunnersSeen(const std::vector<RunnerSeen>& seen) = 0;

  virtual Result<std::vector<Session>> sessions() = 0;
  virtual Result<std::optional<Session>> session(const std::string& id) = 0;
  virtual Result<> insertSession(const Session& s) = 0;
  // Session ids of one runner, for the tmux-name clash check.
  virtual Result<std::vector<std::string>> sessionIdsOfRunner(const std::string& runnerId) = 0;
  // Highest stored sequence per session of a runner, only where the stored events run 1..max without gaps.
  virtual Result<std::vector<std::pair<std::string, std::uint64_t>>> contiguousSequences(
      const std::string& runnerId) = 0;

  // Stores the batch in one durable transaction; sessions follow their events' statuses.
  virtual Result<std::vector<EventOutcome>> storeEvents(const std::vector<IncomingEvent>& batch) = 0;
  virtual Result<std::vector<nlohmann::json>> events(const std::string& sessionId) = 0;

  virtual Result<std::vector<Forward>> forwards(const std::string& hostId) = 0;
  virtual Result<std::vector<Forward>> allForwards() = 0;
  // Replaces any forward of the same host and remote port.
  virtual Result<> putForward(const Forward& f) = 0;
  virtual Result<bool> deleteForward(const std::string& hostId, int remotePort) = 0;
};

// The status an event moves its session to, or nullopt; the interface applies the same mapping.
std::optional<std::string> statusFromEvent(const std::string& type, const nlohmann::json& data);
bool isAgentStatus(const std::string& s);
bool isEndedStatus(const std::string& s);

}  // namespace mavo::cp
