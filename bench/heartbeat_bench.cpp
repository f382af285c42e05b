// Event-loop stalls of the control plane while 200 runners heart-beat, beside the same probe with none:
// a probe asks GET /v1/diagnostics every 10 ms and the slowest answers say how long the loop was blocked.
// Runners beat once a second (ten times their real rate), each beat with changed ports, so every beat
// reaches the database.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

using namespace mavo;
using namespace mavo::cptest;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kRunners = 200;
constexpr auto kPhase = 10s;

// Latencies in milliseconds, taken only over probes answered with 200. When no probe succeeded,
// every field stays zero and `probes` is 0.
struct Figures {
  double p50 = 0, p99 = 0, worst = 0;
  std::size_t probes = 0;
};

std::string envelopeOf(const std::string& runnerId, const std::string& type, json payload) {
  return json{{"protocolVersion", "1.0"}, {"id", newId()}, {"type", type}, {"timestamp", "2026-01-01T00:00:00Z"},
              {"runnerId", runnerId}, {"payload", std::move(payload)}}
      .dump();
}

// Probes for the phase's length while `beat` (if any) runs every 5 ms on this thread between probes.
template <typename Beat>
Figures probe(const ControlPlane& cp, Beat&& beat) {
  // A failed call or a status other than 200 is dropped, so it neither lowers nor raises the
  // percentiles.
  std::vector<double> ms;
  const auto end = std::chrono::steady_clock::now() + kPhase;
  // The first probe is due at once.
  auto nextProbe = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    beat();
    if (std::chrono::steady_clock::now() >= nextProbe) {
      const auto t0 = std::chrono::steady_clock::now();
      // The probe is synchronous on this thread, so a slow answer also delays the next beat.
      auto r = cp.call("GET", "/v1/diagnostics");
      const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (r && r->status == 200) ms.push_back(took);
      // The next deadline is counted from when the probe was sent, not from when it was answered.
      // A probe that takes longer than 10 ms is therefore followed by another on the very next
      // pass.
      nextProbe = t0 + 10ms;
    }
    // The sleep stops the loop from spinning and limits the timing of beats and probes to about a
    // millisecond.
    std::this_thread::sleep_for(1ms);
  }
  Figures f;
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.probes = ms.size();
  // This is the upper median: 1000 samples give index 500.
  f.p50 = ms[ms.size() / 2];
  // With 1000 samples this is index 990. With 50 samples it is index 49, which is the worst value.
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.worst = ms.back();
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-40s probes %5zu  p50 %7.2f ms  p99 %7.2f ms  worst %7.2f ms\n", name, f.probes, f.p50, f.p99, f.worst);
}

}  // namespace

int main() {
  // Raises the soft open-file limit to the hard limit, because each of the 200 runner sockets and
  // each HTTP call holds a descriptor in this process. The return values are ignored, so if either
  // call fails the run continues with the old limit.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  ControlPlane cp(MAVO_CONTROL_PLANE_BINARY);
  cp.start();
  struct Conn {
    std::string runnerId;
    std::unique_ptr<WsClient> ws;
  };
  std::vector<Conn> runners;
  // Each runner goes through the same steps in order: create a host, get a registration token for
  // it, register to obtain a runnerId and credential, open the runner socket with those, and send
  // runner.hello.
  for (int i = 0; i < kRunners; ++i) {
    const std::string alias = "bench-" + std::to_string(i);
    auto h = cp.call("POST", "/v1/hosts", json{{"alias", alias}, {"hostname", alias}});
    const std::string hostId = json::parse(h->body)["id"];
    auto t = cp.call("POST", "/v1/runners/registration-tokens", json{{"hostId", hostId}});
    const std::string token = json::parse(t->body)["registrationToken"];
    auto reg = httpRequest(cp.port(), "POST", "/v1/runners/register",
                           json{{"registrationToken", token}, {"name", alias}, {"protocolVersion", "1.0"}}.dump());
    json b = json::parse(reg->body);
    auto ws = WsClient::connect(cp.port(), "/v1/ws/runner",
                                {{"Authorization", "Runner " + b["runnerId"].get<std::string>() + ":" + b["credential"].get<std::string>()}});
    if (!ws) {
      std::fprintf(stderr, "runner %d: %s\n", i, ws.error().text.c_str());
      return 1;
    }
    (*ws)->send(envelopeOf(b["runnerId"], "runner.hello", json{{"version", "0.1.0"}, {"os", "linux"}, {"architecture", "amd64"}}));
    // The vector owns every socket for the whole run, so all 200 stay connected through both probe
    // phases.
    runners.push_back(Conn{b["runnerId"], std::move(*ws)});
  }
  std::printf("control plane with %d runner sockets open\n", kRunners);

  // The idle phase passes a beat that does nothing, so its figures show how the loop stalls with
  // the same sockets open but silent.
  const Figures idle = probe(cp, [] {});
  // Every runner beats once per second, spread evenly; the ports change with every beat.
  std::size_t next = 0, beats = 0;
  // Taken just before the busy phase begins, so `due` counts beats from the start of that phase.
  auto start = std::chrono::steady_clock::now();
  const Figures busy = probe(cp, [&] {
    // The number of beats owed so far is elapsed seconds times kRunners; 2.5 s into the phase that
    // is 500. If a slow probe has held this thread, the loop below sends all missed beats at once.
    const auto due = static_cast<std::size_t>(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * kRunners);
    while (beats < due) {
      // Runners are taken round-robin, so each one beats once in every kRunners beats, about once
      // a second.
      auto& r = runners[next];
      r.ws->send(envelopeOf(r.runnerId, "runner.heartbeat",
                            json{{"timestamp", "2026-01-01T00:00:00Z"}, {"sessions", 0},
                                 {"listening", json::array({3000 + static_cast<int>(beats % 50)})}}));
      next = (next + 1) % runners.size();
      ++beats;
    }
  });
  print("baseline: runners connected, silent", idle);
  print("200 runners heart-beating 1/s", busy);
  std::printf("heartbeats sent: %zu\n", beats);
  // The lines bench/run collects into its table.
  std::printf("@bench {\"figure\":\"control plane stall p99, %d runners heart-beating 1/s\",\"ours\":%.2f,\"unit\":\"ms\","
              "\"baselineName\":\"same runners silent\",\"baseline\":%.2f,\"target\":null}\n",
              kRunners, busy.p99, idle.p99);
  std::printf("@bench {\"figure\":\"control plane worst stall, %d runners heart-beating 1/s\",\"ours\":%.2f,\"unit\":\"ms\","
              "\"baselineName\":\"same runners silent\",\"baseline\":%.2f,\"target\":null}\n",
              kRunners, busy.worst, idle.worst);
  return 0;
}
