// What the control plane is told at start: its environment variables, checked once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "mavo/common/error.hpp"

namespace mavo::cp {

struct Config {
  std::string dataDir;            // CONTROL_PLANE_DATA_DIR
  std::string host = "127.0.0.1"; // CONTROL_PLANE_HOST
  std::uint16_t port = 8678;      // CONTROL_PLANE_PORT (0 picks a free port)
  std::string token;              // CONTROL_PLANE_TOKEN, required
  std::string publicUrl;          // CONTROL_PLANE_PUBLIC_URL; defaults to http://host:port
  std::string runnerArtifactDir;  // RUNNER_ARTIFACT_DIR
  std::string webDir;             // CONTROL_PLANE_WEB_DIR; the built interface, found beside the program if unset
  std::vector<std::string> allowedHosts;    // CONTROL_PLANE_ALLOWED_HOSTS, comma separated host[:port]
  std::vector<std::string> allowedOrigins;  // CONTROL_PLANE_ALLOWED_ORIGINS, comma separated scheme://host[:port]
  // CONTROL_PLANE_LAUNCH_TIMEOUT (seconds): a launch without an answer from the runner this long is failed.
  std::chrono::seconds launchAnswerLimit{60};
  // CONTROL_PLANE_CLIENT_DEFLATE ("on"/"off"): whether the client socket accepts permessage-deflate. It costs
  // more time than it saves on loopback; it pays on a slow link.
  bool clientDeflate = false;
  // CONTROL_PLANE_MAX_CONNECTIONS and CONTROL_PLANE_MAX_CONNECTIONS_PER_ADDRESS: open connections in all and from
  // one address. At a limit, the oldest connection still waiting for a request header makes room; with none,
  // the new one is closed. 0: from the descriptor limit (see maxConnectionsFor).
  std::size_t maxConnections = 0;
  std::size_t maxConnectionsPerAddress = 0;
};

// The connection limits in effect: the configured ones, else what the descriptor limit leaves room for beside
// the database, ssh children and their pipes.
struct ConnectionLimits {
  std::size_t total = 0, perAddress = 0;
};
ConnectionLimits connectionLimitsFor(const Config& c, std::size_t descriptorLimit);

// Reads the variables; the data directory defaults to ~/.mavo-control-plane.
Result<Config> configFromEnvironment();

// The directory holding the built interface: the configured one, else the first candidate that has index.html.
std::string findWebDir(const std::string& configured);

}  // namespace mavo::cp
