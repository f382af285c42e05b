// Helpers shared by the tests that drive the real control plane: runners, clients, frames, raw requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>

#include "fixture.hpp"
#include "mavo/common/crypto.hpp"

namespace mavo::cptest {

using nlohmann::json;
using namespace std::chrono_literals;

// Taken from the MAVO_CONTROL_PLANE_BINARY macro, so the test build must define it as a string.
inline const std::string kBinary = MAVO_CONTROL_PLANE_BINARY;

// Yields a null json when the request itself failed, and a discarded value, which is neither
// object nor array, when the body is not valid JSON, since parsing is told not to throw.
inline json bodyOf(const Result<HttpReply>& r) {
  if (!r) return json();
  return json::parse(r->body, nullptr, false);
}

struct RunnerIdentity {
  std::string hostId;
  std::string runnerId;
  std::string credential;
};

// Asks the control plane for a registration token bound to hostId; an empty string comes back when
// the reply lacks one, after the expectation above has already failed the test.
inline std::string mintToken(const ControlPlane& cp, const std::string& hostId) {
  auto r = cp.call("POST", "/v1/runners/registration-tokens", json{{"hostId", hostId}});
  EXPECT_TRUE(r && r->status == 201) << (r ? r->body : r.error().text);
  return bodyOf(r).value("registrationToken", std::string());
}

// Creates a host record, mints a token for it and registers a runner under the alias, returning
// the ids and credential the runner socket needs; any field the replies lack is left empty.
inline RunnerIdentity registerRunner(const ControlPlane& cp, const std::string& alias) {
  RunnerIdentity id;
  auto h = cp.call("POST", "/v1/hosts", json{{"alias", alias}, {"hostname", alias + ".test"}, {"user", nullptr}, {"port", 22}});
  EXPECT_TRUE(h && h->status == 201) << (h ? h->body : h.error().text);
  id.hostId = bodyOf(h).value("id", std::string());
  // Registration goes through httpRequest rather than cp.call; the minted token travels in the
  // JSON body.
  auto reg = httpRequest(cp.port(), "POST", "/v1/runners/register",
                         json{{"name", alias}, {"protocolVersion", "1.0"}, {"registrationToken", mintToken(cp, id.hostId)},
                              {"version", "0.1.0"}}
                             .dump());
  EXPECT_TRUE(reg && reg->status == 201) << (reg ? reg->body : reg.error().text);
  json b = bodyOf(reg);
  id.runnerId = b.value("runnerId", std::string());
  id.credential = b.value("credential", std::string());
  // The control plane must echo the protocol version the runner asked for.
  EXPECT_EQ(b.value("protocolVersion", std::string()), "1.0");
  return id;
}

// Builds one runner frame as JSON text with a fresh id and a fixed timestamp. An empty sessionId,
// a sequence of 0 and a null payload are each left out of the frame, so a frame with sequence 0
// cannot be built here.
inline std::string envelope(const std::string& runnerId, const std::string& type, const std::string& sessionId = {},
                     std::uint64_t sequence = 0, json payload = nullptr, const std::string& protocol = "1.0") {
  json e{{"protocolVersion", protocol}, {"id", newId()}, {"type", type}, {"timestamp", "2026-01-01T00:00:00Z"},
         {"runnerId", runnerId}};
  if (!sessionId.empty()) e["sessionId"] = sessionId;
  if (sequence) e["sequence"] = sequence;
  if (!payload.is_null()) e["payload"] = payload;
  return e.dump();
}

// The timestamp's last second digit is seq % 10, so sequence 13 gives "2026-01-01T00:00:03Z";
// times repeat every ten events.
inline json agentEvent(const std::string& sessionId, std::uint64_t seq, const std::string& type, json data = json::object()) {
  return json{{"id", newId()}, {"sessionId", sessionId}, {"sequence", seq}, {"timestamp", "2026-01-01T00:00:0" + std::to_string(seq % 10) + "Z"},
              {"type", type}, {"source", "supervisor"}, {"summary", type}, {"data", data}};
}

inline std::unique_ptr<WsClient> connectRunner(const ControlPlane& cp, const RunnerIdentity& id, json acknowledged = json::object()) {
  auto ws = WsClient::connect(cp.port(), "/v1/ws/runner", {{"Authorization", "Runner " + id.runnerId + ":" + id.credential}});
  EXPECT_TRUE(ws) << ws.error().text;
  if (!ws) return nullptr;
  (*ws)->send(envelope(id.runnerId, "runner.hello", {}, 0,
                       json{{"version", "0.1.0"}, {"os", "linux"}, {"architecture", "amd64"}, {"acknowledged", acknowledged}}));
  return std::move(*ws);
}

// The next frame whose "type" matches, skipping others (pings, acks of other sessions); null on time-out.
inline json nextOfType(WsClient& ws, const std::string& type, std::chrono::milliseconds timeout = 3s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each wait gets only the time left before the shared deadline, so many skipped frames cannot
    // stretch the total past timeout.
    auto f = ws.receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    // A failed receive (time-out or closed socket) ends the search early with null.
    if (!f) break;
    json j = json::parse(*f, nullptr, false);
    if (j.is_object() && j.value("type", std::string()) == type) return j;
  }
  return nullptr;
}

// Connects a client socket, sends the control plane's token and waits up to the default 3 s for
// "authenticated"; null when the socket cannot be opened.
inline std::unique_ptr<WsClient> connectClient(const ControlPlane& cp) {
  auto ws = WsClient::connect(cp.port(), "/v1/ws/client");
  EXPECT_TRUE(ws) << ws.error().text;
  if (!ws) return nullptr;
  (*ws)->send(json{{"type", "authenticate"}, {"token", cp.token()}}.dump());
  EXPECT_FALSE(nextOfType(**ws, "authenticated").is_null());
  return std::move(*ws);
}

// Lists all sessions and picks the one whose id matches; null when none does.
inline json sessionById(const ControlPlane& cp, const std::string& id) {
  const json all = bodyOf(cp.call("GET", "/v1/sessions"));
  for (const auto& s : all["sessions"])
    if (s["id"] == id) return s;
  return nullptr;
}

// The desktop shell's readiness probe, byte for byte, reading until the server closes.
inline std::string rawProbe(std::uint16_t port, const std::string& token) {
  // Builds an HTTP/1.1 request by hand with Connection: close and reads until end of stream. An
  // empty string means the connection failed; a "read failed: " prefix means a read error, such as
  // the 2 s receive time-out set below, ended the read before the server closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET /v1/diagnostics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // n is 0 only when the server closed the stream; a negative n is an error or time-out.
  return n == 0 ? out : "read failed: " + out;
}

// Resident and peak memory of a process in KiB, from /proc.
struct Memory {
  long rssKiB = 0;
  long peakKiB = 0;
};
// Reads VmRSS and VmHWM from the process's status file; a missing file or field leaves 0.
inline Memory memoryOf(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skipping the 6 characters of the label leaves text like "  123 kB", and atol skips the
    // spaces and stops at the unit, giving 123.
    if (line.rfind("VmRSS:", 0) == 0) m.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.peakKiB = std::atol(line.c_str() + 6);
  }
  return m;
}

// Whether the control plane still answers an authenticated request.
inline bool alive(const ControlPlane& cp) {
  auto r = cp.call("GET", "/v1/diagnostics");
  return r && r->status == 200;
}

}  // namespace mavo::cptest
