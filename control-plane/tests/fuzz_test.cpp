// Ten thousand mutated requests and frames against the real control plane: HTTP routes, the client socket and
// the runner socket. Afterwards it must still answer on all three, with no 500 answers and flat memory.
#include <random>

#include "helpers.hpp"
#include "mavo/common/json_field.hpp"
#include "raw_ws.hpp"

namespace mavo::cptest {
namespace {

// Rounds run before the memory baseline is taken, so start-up allocations do not count as growth.
constexpr int kWarmup = 1000;
constexpr int kRounds = 10000;

// All randomness comes from one seeded mt19937, so a failing run repeats from the seed printed in
// the trace.
class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n-1; n must be at least one.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // pick(100) gives 0 to 99, so chance(5) holds for five of the hundred values.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  // Twelve cases of wrong-typed or extreme values, among them a 100 KiB string, the largest uint64
  // and deeply nested arrays.
  json oddValue() {
    switch (pick(12)) {
      case 0: return nullptr;
      case 1: return 5;
      case 2: return -1;
      case 3: return 1.5;
      case 4: return true;
      case 5: return json::array({1, "x"});
      case 6: return json::object({{"k", "v"}});
      case 7: return std::string(100 * 1024, 'x');
      case 8: return "";
      case 9: return 18446744073709551615ULL;
      case 10: return "session_" + std::string(200, 'a');
      default: {
        json deep = 1;
        // Wrapping 1 sixty times gives sixty-one levels of nesting.
        for (int i = 0; i < 60; ++i) deep = json::array({deep});
        return deep;
      }
    }
  }

  // Swaps, drops or adds fields of an object, now and then replacing it whole.
  json mutate(json doc) {
    // Five percent of documents are replaced whole; anything that is not an object is returned
    // untouched.
    if (chance(5)) return oddValue();
    if (!doc.is_object()) return doc;
    // Applies one to three edits.
    const int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits; ++e) {
      // Keys are collected again on every edit, since the previous edit may have removed or added
      // one.
      std::vector<std::string> keys;
      for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
      // An empty object, or 15 percent of edits, gets a field named extra0, extra1 or extra2
      // instead.
      if (keys.empty() || chance(15)) {
        doc["extra" + std::to_string(pick(3))] = oddValue();
        continue;
      }
      const std::string& key = keys[pick(keys.size())];
      // Thirty percent of edits remove the key; otherwise a nested object is mutated recursively
      // half the time, else replaced by an odd value.
      if (chance(30)) doc.erase(key);
      else if (doc[key].is_object() && chance(50)) doc[key] = mutate(doc[key]);
      else doc[key] = oddValue();
    }
    return doc;
  }

  // Text damage the JSON library would never produce: truncation, invalid UTF-8, raw garbage, deep nesting.
  std::string damage(std::string text) {
    // Ten cases; cases 5 to 9 return the text unchanged, so half the inputs survive undamaged.
    switch (pick(10)) {
      // Keeps a random prefix of length 0 to size, possibly empty or the whole text.
      case 0: return text.substr(0, pick(text.size() + 1));
      case 1: {
        auto q = text.find('"');
        // Puts the invalid bytes right after the first quote, inside a string, where a parser must
        // reject them.
        if (q != std::string::npos) text.insert(q + 1, "\xff\xfe\xc3");
        return text;
      }
      case 2: {
        // Up to 255 random bytes, NULs included.
        std::string g(pick(256), '\0');
        for (auto& c : g) c = static_cast<char>(pick(256));
        return g;
      }
      // Three thousand levels of nesting, far deeper than oddValue's.
      case 3: return std::string(3000, '[') + std::string(3000, ']');
      case 4: return std::string(3000, '{');
      default: return text;
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(FuzzTest, TenThousandMutatedRequestsAndFramesLeaveItAnsweringWithFlatMemory) {
  ControlPlane cp(kBinary);
  cp.start();
  // An agent.started event at sequence 1, acknowledged, makes the session exist before the fuzzing
  // starts; later runner events continue from sequence 2.
  auto id = registerRunner(cp, "fuzz");
  const std::string sid = "session_" + newId();
  {
    auto r = connectRunner(cp, id);
    ASSERT_TRUE(r);
    r->send(envelope(id.runnerId, "event", sid, 1, agentEvent(sid, 1, "agent.started")));
    ASSERT_FALSE(nextOfType(*r, "event.ack").is_null());
  }
  // SCOPED_TRACE attaches the random seed to every failure, so a run can be reproduced.
  const std::uint32_t seed = static_cast<std::uint32_t>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  Mutator m(seed);

  const std::string bearer = "Bearer " + cp.token();
  // A complete header line, CRLF included, handed to RawWs for the runner socket's handshake.
  const std::string runnerAuth = "Authorization: Runner " + id.runnerId + ":" + id.credential + "\r\n";
  struct HttpSeed {
    const char* method;
    std::string target;
    json body;
  };
  const std::vector<HttpSeed> httpSeeds = {
      {"POST", "/v1/hosts", {{"alias", "a"}, {"hostname", "h"}, {"user", "u"}, {"port", 22}, {"metadata", {{"k", 1}}}}},
      {"PATCH", "/v1/hosts/" + id.hostId, {{"metadata", {{"k", "v"}}}}},
      {"DELETE", "/v1/hosts/nothing", nullptr},
      {"GET", "/v1/hosts/" + id.hostId + "/forwards", nullptr},
      {"POST", "/v1/runners/registration-tokens", {{"hostId", id.hostId}}},
      {"POST", "/v1/runners/register", {{"registrationToken", "x"}, {"name", "n"}, {"protocolVersion", "1.0"}}},
      {"POST", "/v1/sessions", {{"runnerId", id.runnerId}, {"adapter", "shell"}, {"cwd", "/"}, {"command", "sh"},
                                {"args", {"-c", "true"}}, {"env", {{"A", "1"}}}, {"tmux", true}, {"name", "n"}}},
      {"POST", "/v1/sessions/" + sid + "/control", {{"action", "terminate"}}},
      {"GET", "/v1/runners", nullptr},
      {"GET", "/v1/diagnostics", nullptr},
      {"GET", "/v1/toolchain/probe", nullptr},
      {"GET", "/", nullptr},
  };
  // Percent-encoded slashes, NULs and dots, dot segments, a doubled slash, an extra segment and a
  // malformed escape.
  const std::vector<const char*> oddTargets = {"/v1/hosts/%2f", "/v1/hosts/%00", "//v1/hosts", "/v1/%2e%2e/hosts",
                                               "/v1/hosts/..", "/v1/sessions/x/control/extra", "/%ff%fe", "/v1?%zz"};
  const std::vector<json> clientSeeds = {
      {{"type", "terminal.attach"}, {"sessionId", sid}},
      {{"type", "terminal.detach"}, {"sessionId", sid}},
      {{"type", "terminal.input"}, {"sessionId", sid}, {"data", "bHM="}},
      {{"type", "terminal.resize"}, {"sessionId", sid}, {"cols", 80}, {"rows", 24}},
      {{"type", "terminal.refresh"}, {"sessionId", sid}},
      {{"type", "authenticate"}, {"token", cp.token()}},
  };
  // k modulo 5 picks one of five envelope types; seq feeds the sequence and offset fields and only
  // grows.
  auto runnerSeed = [&](std::size_t k, std::uint64_t seq) -> json {
    json env{{"protocolVersion", "1.0"}, {"id", newId()}, {"timestamp", "2026-01-01T00:00:00Z"}, {"runnerId", id.runnerId}};
    switch (k % 5) {
      case 0: env["type"] = "runner.hello"; env["payload"] = {{"version", "0.1.0"}, {"acknowledged", {{sid, 1}}}}; break;
      case 1: env["type"] = "runner.heartbeat"; env["payload"] = {{"listening", {22, 8080}}, {"sessions", 1}}; break;
      case 2: env["type"] = "event"; env["sessionId"] = sid; env["sequence"] = seq; env["payload"] = agentEvent(sid, seq, "agent.output"); break;
      case 3: env["type"] = "terminal.data"; env["sessionId"] = sid; env["payload"] = {{"offset", seq}, {"data", "aGk="}}; break;
      default: env["type"] = "terminal.live"; env["sessionId"] = sid; env["payload"] = {{"offset", seq}}; break;
    }
    return env;
  };

  std::unique_ptr<RawWs> client, runner;
  int errors500 = 0, httpSent = 0, clientSent = 0, runnerSent = 0, reconnects = 0;
  Memory warm;
  std::uint64_t seq = 2;
  for (int round = 0; round < kWarmup + kRounds; ++round) {
    // The baseline is taken exactly when the warm-up ends.
    if (round == kWarmup) warm = memoryOf(cp.pid());
    // Lane 0 sends an HTTP request, lane 1 a client frame, lane 2 a runner frame.
    const std::size_t lane = m.pick(3);
    if (lane == 0) {
      const auto& s = httpSeeds[m.pick(httpSeeds.size())];
      std::string target = m.chance(10) ? oddTargets[m.pick(oddTargets.size())] : s.target;
      // Seeds without a body send an empty one; the others are mutated, serialized and then
      // possibly damaged.
      std::string body = s.body.is_null() ? std::string() : m.damage(jsonf::dump(m.mutate(s.body)));
      Headers headers;
      // Ninety percent carry the token; the rest test unauthenticated handling.
      if (!m.chance(10)) headers.emplace_back("Authorization", bearer);
      if (m.chance(5)) headers.emplace_back("Origin", "http://evil.example");
      // Three percent switch the method to PUT, a method none of the seeds uses.
      auto r = httpRequest(cp.port(), m.chance(3) ? "PUT" : s.method, target, body, headers);
      ++httpSent;
      // Only a 500 counts; a transport failure or a 4xx answer is accepted.
      if (r && r->status == 500) {
        ++errors500;
        ADD_FAILURE() << s.method << " " << target << " " << body.substr(0, 200) << " -> " << r->body;
      }
    } else if (lane == 1) {
      // A closed client socket is reopened and authenticated before its next frame.
      if (!client || client->closed()) {
        client = std::make_unique<RawWs>(cp.port(), "/v1/ws/client");
        client->sendFrame(json{{"type", "authenticate"}, {"token", cp.token()}}.dump());
        ++reconnects;
      }
      std::string text = m.damage(jsonf::dump(m.mutate(clientSeeds[m.pick(clientSeeds.size())])));
      // Three percent of frames pass 2 instead of 1 as sendFrame's second argument.
      client->sendFrame(text, m.chance(3) ? 2 : 1);
      // Draining keeps replies from piling up unread on the socket.
      client->drain();
      ++clientSent;
    } else {
      if (!runner || runner->closed()) {
        runner = std::make_unique<RawWs>(cp.port(), "/v1/ws/runner", 0, runnerAuth);
        ++reconnects;
      }
      json env = runnerSeed(m.pick(5), seq++);
      // Seventy percent stay valid JSON, mostly with only the payload mutated (the comma
      // expression assigns it and yields env); the other thirty percent are damaged text of the
      // intact envelope.
      std::string text = m.chance(70) ? jsonf::dump(env.contains("payload") && m.chance(70)
                                                         ? (env["payload"] = m.mutate(env["payload"]), env)
                                                         : m.mutate(env))
                                      : m.damage(jsonf::dump(env));
      runner->sendFrame(text);
      runner->drain();
      ++runnerSent;
    }
  }
  // The process must still be running before its memory is measured.
  ASSERT_TRUE(alive(cp));
  const Memory end = memoryOf(cp.pid());
  std::printf("fuzz: %d requests, %d client frames, %d runner frames, %d reconnects; RSS after warm-up %ld KiB, "
              "at the end %ld KiB\n",
              httpSent, clientSent, runnerSent, reconnects, warm.rssKiB, end.rssKiB);
  EXPECT_EQ(errors500, 0);
  // AddressSanitizer keeps freed memory in its quarantine: resident size is only a figure there.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(end.rssKiB - warm.rssKiB, 16 * 1024) << "memory grew from " << warm.rssKiB << " KiB to " << end.rssKiB;
#endif

  // All three doors still open and answering.
  auto c = connectClient(cp);
  ASSERT_TRUE(c);
  auto r = connectRunner(cp, id);
  ASSERT_TRUE(r);
  // Sequence 1000000 is above any sequence sent during fuzzing; its ack and delivery to the client
  // show both sockets still work.
  r->send(envelope(id.runnerId, "event", sid, 1000000, agentEvent(sid, 1000000, "agent.completed")));
  EXPECT_FALSE(nextOfType(*r, "event.ack").is_null());
  EXPECT_FALSE(nextOfType(*c, "event").is_null());
}

}  // namespace
}  // namespace mavo::cptest
