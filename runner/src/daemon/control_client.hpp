// The daemon's side of the supervisors' control sockets: one cached connection per session.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "mavo/common/error.hpp"
#include "model/session_id.hpp"

namespace mavo::daemon {

// Thread-safe: the cache is guarded by controlsMu; sockets are closed outside the lock.
class ControlClient {
 public:
  explicit ControlClient(std::string dataDir) : dataDir_(std::move(dataDir)) {}
  ~ControlClient() { closeControls(); }
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Writes one message (sorted keys, newline) to the session's supervisor; a stale cached connection is
  // replaced once by a fresh one.
  Result<> controlSession(const model::SessionId& sessionId, const nlohmann::json& message);
  void closeControl(const std::string& sessionId);
  void closeControls();

 private:
  struct Got {
    int fd;
    bool fresh;
  };
  Result<Got> controlConnection(const model::SessionId& sessionId);

  const std::string dataDir_;
  std::mutex controlsMu_;
  std::map<std::string, int> controls_;  // guarded by controlsMu_
};

// Connects to a supervisor's Unix socket within `timeoutMs`, refusing a socket file that is not a socket
// owned by this user (a name in the shared temporary directory could have been planted by another account).
Result<int> dialControlSocket(const std::string& path, int timeoutMs);

}  // namespace mavo::daemon
