// Terminal relay throughput (scripted runner -> control plane -> scripted client) beside a bare loopback
// WebSocket echo, the same with permessage-deflate on the client socket (rate and bytes on the wire), and the
// control plane's resident memory with 500 idle runner sockets beside none. Prints "@bench" lines.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "fixture.hpp"
#include "mavo/common/crypto.hpp"

#include <cmath>

#include <fmt/format.h>

using namespace mavo;
using namespace mavo::cptest;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunk = 65536;  // what the runner sends per terminal.data
constexpr int kFrames = 1024;          // 64 MiB of terminal bytes
constexpr int kWindow = 16;            // frames in flight before the sender waits

// One "@bench" line; a negative baseline prints null.
void benchLine(const char* figure, double ours, const char* unit, const char* baselineName, double baseline,
               const char* target, const std::string& note = {}) {
  // `ours` and `baseline` are rounded to two decimals: 12.345 becomes 1234.5, rounds to 1235, and
  // prints as 12.35. A null baselineName or target prints as JSON null.
  json j{{"figure", figure}, {"ours", std::round(ours * 100) / 100}, {"unit", unit},
         {"baselineName", baselineName ? json(baselineName) : json(nullptr)},
         {"baseline", baseline >= 0 ? json(std::round(baseline * 100) / 100) : json(nullptr)},
         {"target", target ? json(target) : json(nullptr)}};
  // The note field appears only when a note was passed.
  if (!note.empty()) j["note"] = note;
  std::printf("@bench %s\n", j.dump().c_str());
}

// Terminal output as people see it: log lines with times, levels, counters and paths, deterministic.
std::string terminalText(std::size_t n) {
  static const char* const kWords[] = {"INFO ", "DEBUG", "WARN ", "compiling", "linking", "request", "finished",
                                       "src/core/app.cpp", "worker", "cache hit", "GET /v1/items", "status=200"};
  std::string out;
  // A fixed seed for a 32-bit xorshift generator, so every run produces the same text.
  std::uint32_t x = 2463534242u;
  // The comma expression returns x after all three shifts, and that value is the next random
  // number.
  auto next = [&] { return x ^= x << 13, x ^= x >> 17, x ^= x << 5; };
  while (out.size() < n) {
    // `next() % 3` picks one of the first three words, the log levels; `3 + next() % 9` picks one
    // of the other nine.
    out += fmt::format("2026-01-01T12:{:02}:{:02}.{:03}Z {} {} {} id={} in {} ms\r\n", next() % 60, next() % 60,
                       next() % 1000, kWords[next() % 3], kWords[3 + next() % 9], kWords[3 + next() % 9],
                       next() % 100000, next() % 500);
  }
  // The last line is cut so the result is exactly n bytes; it usually ends partway through a line.
  out.resize(n);
  return out;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads the VmRSS line of /proc/<pid>/status, whose value is in kB. stol skips the leading spaces
// and stops at " kB". It returns -1 when the file or the line is missing.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Each terminal.data frame carries the byte offset of its chunk in the session's output stream,
// plus the chunk's Base64 text.
std::string frameFor(const std::string& runnerId, const std::string& sid, std::int64_t offset, const std::string& b64) {
  return json{{"protocolVersion", "1.0"}, {"id", newId()}, {"type", "terminal.data"}, {"timestamp", "2026-01-01T00:00:00Z"},
              {"runnerId", runnerId}, {"sessionId", sid}, {"payload", {{"offset", offset}, {"data", b64}}}}
      .dump();
}

// Sends kFrames through `send` and waits for each on `recv`, keeping kWindow in flight; answers MB/s.
template <typename Send>
double pump(Send send, WsClient& recv) {
  // The timed span includes filling the first window.
  auto begin = std::chrono::steady_clock::now();
  int sent = 0, received = 0;
  while (received < kFrames) {
    while (sent < kFrames && sent - received < kWindow) send(sent++);
    // Ten seconds with nothing received ends the run with a rate of 0, not a partial rate.
    if (!recv.receive(10s)) {
      std::fprintf(stderr, "stalled after %d frames\n", received);
      return 0;
    }
    ++received;
  }
  // The rate counts raw terminal bytes (kChunk per frame), not the larger Base64 JSON frames, in
  // decimal megabytes: 64 MiB in 2 s is 67108864 / 2 / 1e6 ≈ 33.6 MB/s.
  return static_cast<double>(kChunk) * kFrames / seconds(std::chrono::steady_clock::now() - begin) / 1e6;
}

struct Registered {
  std::string runnerId, credential;
};

Registered registerOne(const ControlPlane& cp, const std::string& alias) {
  auto h = cp.call("POST", "/v1/hosts", json{{"alias", alias}, {"hostname", alias}});
  std::string hostId = json::parse(h->body)["id"];
  auto t = cp.call("POST", "/v1/runners/registration-tokens", json{{"hostId", hostId}});
  std::string token = json::parse(t->body)["registrationToken"];
  auto r = httpRequest(cp.port(), "POST", "/v1/runners/register",
                       json{{"registrationToken", token}, {"name", alias}, {"protocolVersion", "1.0"}, {"version", "0.1.0"}}.dump());
  json b = json::parse(r->body);
  return {b["runnerId"], b["credential"]};
}

std::unique_ptr<WsClient> runnerSocket(const ControlPlane& cp, const Registered& r) {
  auto ws = WsClient::connect(cp.port(), "/v1/ws/runner", {{"Authorization", "Runner " + r.runnerId + ":" + r.credential}});
  // A failed connection returns nullptr. On success, hello is sent and the socket is returned
  // without waiting for any reply.
  if (!ws) return nullptr;
  (*ws)->send(json{{"protocolVersion", "1.0"}, {"id", newId()}, {"type", "runner.hello"}, {"timestamp", "2026-01-01T00:00:00Z"},
                   {"runnerId", r.runnerId}, {"payload", {{"version", "0.1.0"}, {"os", "linux"}, {"architecture", "amd64"}, {"acknowledged", json::object()}}}}
                  .dump());
  return std::move(*ws);
}


// The relay through one control plane: MB/s of terminal bytes and the client's bytes on the wire per byte of
// terminal output.
struct RelayFigures {
  double mbs = 0;
  double wirePerByte = 0;
};

RelayFigures relay(ControlPlane& cp, const std::string& b64, bool deflate) {
  auto runner = registerOne(cp, deflate ? "bench-deflate" : "bench");
  auto rws = runnerSocket(cp, runner);
  const std::string sid = "session_" + newId();
  // The first event of a new session is what makes the control plane create it. The loop below
  // reads frames until one contains "event.ack", or until 5 s pass with nothing received.
  rws->send(json{{"protocolVersion", "1.0"}, {"id", newId()}, {"type", "event"}, {"timestamp", "2026-01-01T00:00:00Z"},
                 {"runnerId", runner.runnerId}, {"sessionId", sid}, {"sequence", 1},
                 {"payload", {{"id", newId()}, {"sessionId", sid}, {"sequence", 1}, {"timestamp", "2026-01-01T00:00:00Z"},
                              {"type", "agent.started"}, {"source", "bench"}, {"summary", ""}, {"data", json::object()}}}}
                .dump());
  // The session exists once its first event is acknowledged.
  for (auto f = rws->receive(5s); f && f->find("event.ack") == std::string::npos; f = rws->receive(5s)) {
  }
  // The fourth argument asks for permessage-deflate on this client socket.
  auto client = WsClient::connect(cp.port(), "/v1/ws/client", {}, deflate);
  // If the client cannot connect, both figures are zero.
  if (!client) return {};
  (*client)->send(json{{"type", "authenticate"}, {"token", cp.token()}}.dump());
  (*client)->receive(3s);
  (*client)->send(json{{"type", "terminal.attach"}, {"sessionId", sid}}.dump());
  // Whatever the authentication and attach produce is drained until 100 ms pass with nothing
  // arriving. Otherwise those frames would be counted by pump as relayed ones and added to the
  // wire-byte difference.
  std::this_thread::sleep_for(300ms);
  while ((*client)->receive(100ms)) {
  }
  const auto wireBefore = (*client)->wireBytesReceived();
  RelayFigures f;
  // Frame i starts at offset i × kChunk, and every frame carries the same Base64 payload.
  f.mbs = pump([&](int i) { rws->send(frameFor(runner.runnerId, sid, static_cast<std::int64_t>(i) * kChunk, b64)); }, **client);
  // Wire bytes received during the pump, divided by the terminal bytes sent. For example,
  // 100663296 wire bytes for 67108864 terminal bytes gives 1.5.
  f.wirePerByte = static_cast<double>((*client)->wireBytesReceived() - wireBefore) / (static_cast<double>(kChunk) * kFrames);
  return f;
}

}  // namespace

int main() {
  rlimit rl{};
  // Raises the soft open-file limit to the hard limit for the 500 runner sockets opened later.
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  // A 65536-byte chunk becomes 4 × ((65536 + 2) / 3) = 87384 Base64 characters.
  const std::string b64 = base64Encode(terminalText(kChunk));

  // Baseline: the same frames through a bare loopback WebSocket echo server.
  EchoServer echo;
  auto echoClient = WsClient::connect(echo.port(), "/");
  // The comma expression prints the error and then returns 1 from main.
  if (!echoClient) return std::fprintf(stderr, "echo: %s\n", echoClient.error().text.c_str()), 1;
  // The echo baseline sends one string built once. The relay's sender builds a new frame, with a
  // new id, for every send.
  const std::string sampleFrame = frameFor(newId(), "session_bench", 0, b64);
  double echoMBs = pump([&](int) { (*echoClient)->send(sampleFrame); }, **echoClient);

  ControlPlane cp(MAVO_CONTROL_PLANE_BINARY);
  cp.start();
  // Measured before any runner is registered.
  auto idleRss = rssKiB(cp.pid());
  const RelayFigures plain = relay(cp, b64, false);
  // A second control plane with client deflate turned on through its environment. It is stopped
  // after its run, so the memory figures below come only from `cp`.
  ControlPlane cpDeflate(MAVO_CONTROL_PLANE_BINARY, {}, {"CONTROL_PLANE_CLIENT_DEFLATE=on"});
  cpDeflate.start();
  const RelayFigures deflated = relay(cpDeflate, b64, true);
  cpDeflate.stop();

  std::printf("terminal throughput, %d frames of %zu bytes of log text (base64 in JSON), %d in flight:\n", kFrames, kChunk, kWindow);
  std::printf("  direct loopback WebSocket echo    %8.1f MB/s\n", echoMBs);
  std::printf("  runner -> control plane -> client %8.1f MB/s  (ratio %.2f), %.2f bytes on the wire per byte\n",
              plain.mbs, echoMBs > 0 ? plain.mbs / echoMBs : 0, plain.wirePerByte);
  std::printf("  the same with permessage-deflate  %8.1f MB/s, %.2f bytes on the wire per byte\n", deflated.mbs,
              deflated.wirePerByte);
  benchLine("control plane relay, runner to client", plain.mbs, "MB/s", "bare loopback WebSocket", echoMBs, ">= 0.6x baseline");
  benchLine("control plane relay with permessage-deflate", deflated.mbs, "MB/s", "relay without deflate", plain.mbs, nullptr);
  benchLine("client socket bytes on the wire per terminal byte, deflate", deflated.wirePerByte, "B/B", "without deflate",
            plain.wirePerByte, nullptr, "log-like text; base64 in JSON costs 1.33 before framing");

  // Memory: 500 registered runners holding idle sockets.
  constexpr int kRunners = 500;
  std::vector<Registered> regs;
  for (int i = 0; i < kRunners; ++i) regs.push_back(registerOne(cp, "idle-" + std::to_string(i)));
  // Taken after the registrations but before any socket opens, so the later difference is due to
  // the sockets.
  auto beforeRss = rssKiB(cp.pid());
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (const auto& r : regs) {
    auto ws = runnerSocket(cp, r);
    if (!ws) return std::fprintf(stderr, "runner socket %zu failed\n", sockets.size()), 1;
    sockets.push_back(std::move(ws));
  }
  // The pause lets the control plane process the hellos before the connected count and memory are
  // read.
  std::this_thread::sleep_for(2s);
  auto connected = json::parse(cp.call("GET", "/v1/diagnostics")->body)["runnersConnected"].get<int>();
  auto withRss = rssKiB(cp.pid());
  std::printf("resident memory of the control plane:\n");
  std::printf("  idle after start                 %8ld KiB\n", idleRss);
  std::printf("  %d runners registered, 1 socket %8ld KiB\n", kRunners, beforeRss);
  std::printf("  %d idle runner sockets         %8ld KiB  (+%.1f KiB per socket)\n", connected, withRss,
              static_cast<double>(withRss - beforeRss) / kRunners);
  // KiB divided by 1024 gives MiB.
  benchLine("control plane memory, 500 idle runner sockets", static_cast<double>(withRss) / 1024, "MiB",
            "no runner sockets", static_cast<double>(beforeRss) / 1024, nullptr);
  return 0;
}
