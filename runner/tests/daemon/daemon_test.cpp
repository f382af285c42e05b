// The connection's event loop over an in-memory socket: hello, event forwarding and acknowledgements,
// batching, protocol checks, back-off and the clean close. The real socket is covered with the real
// control plane in control_plane_test.cpp.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/daemon.hpp"
#include "mavo/common/fs.hpp"
#include "store/store.hpp"
#include "supervisor/lifelock.hpp"
#include "testutil.hpp"

namespace mavo::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using mavo::testing::TempDir;

// Both directions of one in-memory socket.
struct Wire {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> toRunner;
  std::vector<std::pair<std::chrono::steady_clock::time_point, json>> fromRunner;
  bool closed = false;
  std::optional<std::pair<int, std::string>> closeFrame;

  void send(const json& j) {
    std::lock_guard lock(mu);
    toRunner.push_back(j.dump());
    cv.notify_all();
  }
  void hangUp() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  // Waits until `pred` holds over what the runner sent.
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(fromRunner); });
  }
  std::vector<json> sentOfType(const std::string& type) {
    std::lock_guard lock(mu);
    return ofType(fromRunner, type);
  }
  static std::vector<json> ofType(const auto& sent, const std::string& type) {
    std::vector<json> out;
    for (auto& [_, j] : sent)
      if (j["type"] == type) out.push_back(j);
    return out;
  }
};

class WireConn : public WsConn {
 public:
  explicit WireConn(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  Result<std::string> read() override {
    std::unique_lock lock(w_->mu);
    w_->cv.wait(lock, [&] { return w_->closed || !w_->toRunner.empty(); });
    if (!w_->toRunner.empty()) {
      auto s = std::move(w_->toRunner.front());
      w_->toRunner.pop_front();
      return s;
    }
    return fail("use of closed network connection");
  }
  Result<> write(std::string_view text, std::stop_token) override {
    std::lock_guard lock(w_->mu);
    if (w_->closed) return fail("use of closed network connection");
    w_->fromRunner.emplace_back(std::chrono::steady_clock::now(), json::parse(text));
    w_->cv.notify_all();
    return {};
  }
  void close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds) override {
    std::lock_guard lock(w_->mu);
    w_->closeFrame = {code, std::string(reason)};
    w_->closed = true;
    w_->cv.notify_all();
  }
  void abort() override { w_->hangUp(); }

 private:
  std::shared_ptr<Wire> w_;
};

// A daemon on a throwaway data directory whose every connection is a new Wire.
struct Harness {
  TempDir tmp;
  std::string dataDir = tmp / "data";
  std::unique_ptr<Daemon> d;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Wire>> wires;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::optional<Error>>> ends;
  std::stop_source stop;
  std::thread runner;

  Harness() { makeDirs(dataDir + "/sessions", 0700); }
  void start(std::chrono::milliseconds forward = 100ms) {
    d = std::make_unique<Daemon>(Config{"http://127.0.0.1:1", "runner1", "cred", dataDir});
    d->timers.forward = forward;
    d->timers.flush = 100ms;
    d->timers.firstDelay = 200ms;
    d->timers.jitterMs = 0;
    d->dial = [this](std::stop_token) -> std::expected<std::unique_ptr<WsConn>, DialError> {
      auto w = std::make_shared<Wire>();
      std::lock_guard lock(mu);
      wires.push_back(w);
      cv.notify_all();
      return std::unique_ptr<WsConn>(std::make_unique<WireConn>(w));
    };
    d->onConnectionEnd = [this](const std::optional<Error>& e) {
      std::lock_guard lock(mu);
      ends.emplace_back(std::chrono::steady_clock::now(), e);
      cv.notify_all();
    };
    runner = std::thread([this] { (void)d->Run(stop.get_token()); });
  }
  std::shared_ptr<Wire> wire(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return wires.size() > n; });
    return wires.size() > n ? wires[n] : nullptr;
  }
  ~Harness() {
    stop.request_stop();
    if (runner.joinable()) runner.join();
  }
  void writeEvents(const std::string& session, int from, int to) {
    std::string dir = dataDir + "/sessions/" + session;
    makeDirs(dir, 0700);
    auto w = store::NewEventWriter(dir + "/events.jsonl", session);
    ASSERT_TRUE(w);
    for (int i = from; i <= to; ++i) {
      model::AgentEvent ev;
      ev.type = "agent.output";
      ev.source = "adapter";
      ev.summary = "event " + std::to_string(i);
      ev.timestamp = "2025-01-01T00:00:00Z";
      ASSERT_TRUE((*w)->Append(ev));
    }
  }
  json stateFile() { return json::parse(mavo::testing::slurp(dataDir + "/state.json")); }
};

json envelope(const std::string& type, const std::string& session, json payload, std::string version = "1.0") {
  json j = {{"protocolVersion", version}, {"id", "m1"}, {"type", type}, {"timestamp", "2025-01-01T00:00:00Z"},
            {"runnerId", "runner1"}};
  if (!session.empty()) j["sessionId"] = session;
  if (!payload.is_null()) j["payload"] = payload;
  return j;
}

std::vector<std::uint64_t> sequences(const std::vector<json>& events) {
  std::vector<std::uint64_t> out;
  for (auto& e : events) out.push_back(e["sequence"].get<std::uint64_t>());
  return out;
}

TEST(DaemonLoop, HelloThenUnacknowledgedEventsThenAcksPersist) {
  Harness h;
  h.writeEvents("session_a", 1, 20);
  store::WriteJSONAtomic(h.dataDir + "/state.json", json{{"acknowledged", {{"session_a", 12}}}}, 0600);
  h.start();
  auto w = h.wire(0);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->waitFor([](auto& m) { return m.size() >= 9; }));
  {
    std::lock_guard lock(w->mu);
    auto& hello = w->fromRunner[0].second;
    EXPECT_EQ(hello["type"], "runner.hello");
    EXPECT_EQ(hello["runnerId"], "runner1");
    EXPECT_EQ(hello["payload"], (json{{"version", "0.1.0"}, {"os", "linux"}, {"architecture", "amd64"},
                                      {"acknowledged", {{"session_a", 12}}}}));
    EXPECT_FALSE(hello.contains("sessionId"));
  }
  auto events = w->sentOfType("event");
  EXPECT_EQ(sequences(events), (std::vector<std::uint64_t>{13, 14, 15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(events[0]["sessionId"], "session_a");
  EXPECT_EQ(events[0]["payload"]["summary"], "event 13");
  EXPECT_EQ(events[0]["payload"]["sessionId"], "session_a");

  w->send(envelope("event.ack", "session_a", {{"sequence", 7}}));
  w->send(envelope("event.ack", "session_a", {{"sequence", 18}}));
  w->send(envelope("event.ack", "session_a", {{"sequence", 5}}));
  w->send(envelope("ping", "", nullptr));
  ASSERT_TRUE(w->waitFor([](auto& m) { return m.back().second["type"] == "pong"; }));
  for (int i = 0; i < 100 && h.stateFile()["acknowledged"]["session_a"] != 18; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.stateFile()["acknowledged"]["session_a"], 18);

  // An acknowledgement ahead of the log skips events up to it.
  w->send(envelope("event.ack", "session_a", {{"sequence", 30}}));
  std::this_thread::sleep_for(300ms);
  h.writeEvents("session_a", 21, 31);
  ASSERT_TRUE(w->waitFor([&](auto& m) { return sequences(Wire::ofType(m, "event")).back() == 31; }));
  EXPECT_EQ(sequences(w->sentOfType("event")).size(), 9u) << "events 21 to 30 were sent";
}

TEST(DaemonLoop, BacklogLeavesAtMostHundredPerTick) {
  Harness h;
  h.writeEvents("session_b", 1, 250);
  // Ticks far apart compared with writing one batch, so arrival gaps show which tick sent what.
  h.start(1000ms);
  auto w = h.wire(0);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->waitFor([&](auto& m) { return Wire::ofType(m, "event").size() == 250; }));
  // Group the events by the tick that sent them: a tick writes its batch at once, ticks are 1 s apart.
  std::vector<std::size_t> batches;
  std::lock_guard lock(w->mu);
  std::optional<std::chrono::steady_clock::time_point> last;
  for (auto& [at, j] : w->fromRunner) {
    if (j["type"] != "event") continue;
    if (!last || at - *last > 400ms) batches.push_back(0);
    ++batches.back();
    last = at;
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{100, 100, 50}));
}

TEST(DaemonLoop, ProtocolMismatchEndsConnectionAndBackOffDoubles) {
  Harness h;
  h.start();
  for (int i = 0; i < 3; ++i) {
    auto w = h.wire(static_cast<std::size_t>(i));
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->waitFor([](auto& m) { return !m.empty(); }));
    w->send(envelope("ping", "", nullptr, "1.1"));
  }
  ASSERT_TRUE(h.wire(3));
  std::lock_guard lock(h.mu);
  ASSERT_GE(h.ends.size(), 3u);
  EXPECT_EQ(h.ends[0].second->text, "protocol mismatch: 1.1");
  // Each mismatch is answered at once, so the gaps between endings are the waits: 200 ms, then 400 ms.
  auto gap = [&](std::size_t i) { return h.ends[i + 1].first - h.ends[i].first; };
  EXPECT_GE(gap(0), 200ms);
  EXPECT_GE(gap(1), 400ms);
  EXPECT_GT(gap(1), gap(0) + 100ms);
}

// A frame that does not decode is refused like a failed command: logged, and the connection goes on.
TEST(DaemonLoop, MalformedFramesAreRefusedAndStopClosesCleanly) {
  Harness h;
  h.start();
  auto w = h.wire(0);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->waitFor([](auto& m) { return !m.empty(); }));
  {
    std::lock_guard lock(w->mu);
    for (const char* frame : {R"({"protocolVersion":"1.0","type":"ping","sequence":"seven"})",
                              R"({"protocolVersion":"1.0","type":"terminal.attach","sessionId":5})", "not json"})
      w->toRunner.push_back(frame);
    w->cv.notify_all();
  }
  w->send(envelope("ping", "", nullptr));
  ASSERT_TRUE(w->waitFor([](auto& m) { return m.back().second["type"] == "pong"; }));
  auto log = mavo::testing::slurp(h.dataDir + "/runner.log");
  std::size_t refused = 0;
  for (std::size_t at = 0; (at = log.find("decode envelope", at)) != std::string::npos; ++at) ++refused;
  EXPECT_EQ(refused, 3u) << log;
  EXPECT_NE(log.find(R"("type":"terminal.attach")"), std::string::npos) << log;
  h.stop.request_stop();
  h.runner.join();
  {
    std::lock_guard lock(h.mu);
    ASSERT_EQ(h.ends.size(), 1u);
    EXPECT_FALSE(h.ends[0].second) << h.ends[0].second->text;
  }
  ASSERT_TRUE(w->closeFrame);
  EXPECT_EQ(w->closeFrame->first, 1000);
  EXPECT_EQ(w->closeFrame->second, "shutdown");
  EXPECT_EQ(h.d->connections.load(), 0);
}

// Inspection runs machine tools that may take seconds each: the loop answers meanwhile, and a stop ends the
// inspection with the tool it is running instead of waiting for the rest.
TEST(DaemonLoop, InspectionRunsBesideTheLoopAndAStopCutsItShort) {
  Harness h;
  std::string bin = h.tmp / "bin";
  makeDirs(bin, 0700);
  const std::string starts = h.tmp / "starts";
  for (const char* tool : {"git", "nvidia-smi", "ps", "lsof"}) {
    mavo::testing::spit(bin + "/" + tool, "#!/bin/sh\necho $$ >> " + starts + "\nexec sleep 100\n");
    ::chmod((bin + "/" + tool).c_str(), 0755);
  }
  const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{oldPath};
  makeDirs(h.dataDir + "/sessions/session_slow", 0700);
  h.start();
  auto w = h.wire(0);
  ASSERT_TRUE(w);
  w->send(envelope("session.inspect", "session_slow", nullptr));
  ASSERT_TRUE(mavo::testing::waitUntil([&] { return !mavo::testing::slurp(starts).empty(); }));
  w->send(envelope("ping", "", nullptr));
  ASSERT_TRUE(w->waitFor([](auto& m) { return m.back().second["type"] == "pong"; }, 20s));
  EXPECT_TRUE(w->sentOfType("command.result").empty()) << "the answer came before the tools ended";
  h.stop.request_stop();
  h.runner.join();
  // Four git runs and nvidia-smi, three seconds each when nothing ends them.
  std::string started = mavo::testing::slurp(starts);
  EXPECT_LT(std::count(started.begin(), started.end(), '\n'), 5) << "every tool ran although the daemon stopped";
  int last = std::atoi(started.substr(started.rfind('\n', started.size() - 2) + 1).c_str());
  ASSERT_GT(last, 0) << started;
  EXPECT_NE(::kill(last, 0), 0) << "the running tool outlived the stop";
}

// A listening Unix socket at a session's control socket path that records the lines it receives.
struct FakeSupervisorSocket {
  int fd;
  std::string path;
  explicit FakeSupervisorSocket(const std::string& sessionDir) : path(store::ControlSocketPath(sessionDir)) {
    makeDirs(sessionDir, 0700);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ::unlink(path.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
  }
  ~FakeSupervisorSocket() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  // Accepts one connection and reads `n` lines from it.
  std::vector<json> lines(std::size_t n) {
    int c = ::accept(fd, nullptr, nullptr);
    std::string buf;
    char chunk[4096];
    while (static_cast<std::size_t>(std::count(buf.begin(), buf.end(), '\n')) < n) {
      ssize_t r = ::read(c, chunk, sizeof chunk);
      if (r <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(r));
    }
    ::close(c);
    std::vector<json> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(json::parse(buf.substr(start, nl - start)));
    return out;
  }
};

TEST(DaemonLoop, CommandsReachTheSupervisorSocket) {
  Harness h;
  h.start();
  FakeSupervisorSocket sup(h.dataDir + "/sessions/session_c");
  auto w = h.wire(0);
  ASSERT_TRUE(w);
  w->send(envelope("session.input", "session_c", {{"text", "ls"}}));
  w->send(envelope("terminal.input", "session_c", {{"data", "aGk="}}));
  w->send(envelope("terminal.resize", "session_c", {{"cols", 80}, {"rows", 0}}));
  w->send(envelope("terminal.resize", "session_c", {{"cols", 70000}, {"rows", 1}}));  // fails to decode
  w->send(envelope("session.signal", "session_c", {{"action", "terminate"}}));
  w->send(envelope("terminal.refresh", "session_c", nullptr));
  auto got = sup.lines(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (json{{"action", "input"}, {"text", "ls"}}));
  EXPECT_EQ(got[1], (json{{"action", "write"}, {"data", "aGk="}}));
  EXPECT_EQ(got[2], (json{{"action", "resize"}, {"cols", 80}, {"rows", 0}}));
  EXPECT_EQ(got[3], (json{{"action", "terminate"}}));
  EXPECT_EQ(got[4], (json{{"action", "refresh"}}));
}

TEST(ControlClient, RefusesSocketOwnedByAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to plant a socket owned by someone else";
  TempDir tmp;
  FakeSupervisorSocket sup(tmp / "sessions/session_x");
  ASSERT_EQ(::chown(sup.path.c_str(), 65534, 65534), 0);
  ControlClient client(tmp.str());
  auto r = client.controlSession(*model::SessionId::parse("session_x"), {{"action", "refresh"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("belongs to another user"), std::string::npos) << r.error().text;
  EXPECT_EQ(model::SessionId::parse("abc").error().text, "invalid session ID");
}

TEST(DaemonLoop, LaunchRefusals) {
  Harness h;
  h.d = std::make_unique<Daemon>(Config{"http://x", "runner1", "cred", h.dataDir});
  Daemon& d = *h.d;
  std::string cwd = h.tmp.str();
  const struct {
    const char* name;
    json spec;
    std::string wantError;
    bool wantFailureRecord;
  } cases[] = {
      {"bad id", {{"sessionId", "abc"}, {"command", "sh"}, {"cwd", cwd}}, "invalid session ID", false},
      {"escaping id", {{"sessionId", "session_x/../../../escaped"}, {"command", "sh"}, {"cwd", cwd}},
       "invalid session ID", false},
      {"wrong-typed field", {{"sessionId", "session_w"}, {"command", "sh"}, {"cwd", cwd}, {"args", "-c true"}},
       "decode launch spec: field \"args\" must be an array", false},
      {"wrong-typed env value", {{"sessionId", "session_v"}, {"command", "sh"}, {"cwd", cwd}, {"env", {{"A", 1}}}},
       "decode launch spec: field \"env\" must hold only strings", false},
      {"empty cwd", {{"sessionId", "session_e"}, {"command", "sh"}, {"cwd", ""}},
       "launch command and working directory are required", true},
      {"second launch after a failure", {{"sessionId", "session_e"}, {"command", "sh"}, {"cwd", cwd}},
       "session has already been launched", true},
      {"missing cwd", {{"sessionId", "session_m"}, {"command", "sh"}, {"cwd", cwd + "/gone"}},
       "working directory is unavailable: stat " + cwd + "/gone: no such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = d.launchSupervisor(c.spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.wantError);
    std::string dir = h.dataDir + "/sessions/" + c.spec["sessionId"].get<std::string>();
    if (!c.wantFailureRecord) {
      EXPECT_FALSE(std::filesystem::exists(dir));
      EXPECT_FALSE(std::filesystem::exists(h.tmp / "escaped"));
      EXPECT_FALSE(std::filesystem::exists(h.dataDir + "/sessions/session_x"));
      continue;
    }
    auto status = json::parse(mavo::testing::slurp(dir + "/status.json"));
    EXPECT_EQ(status["state"], "failed");
    EXPECT_FALSE(status["error"].get<std::string>().empty());
    auto events = store::ReadEventsFrom(dir + "/events.jsonl", 0, 0, 0).events;
    ASSERT_EQ(events.size(), 1u) << "a refused second launch must not add a record";
    EXPECT_EQ(events[0].type, "agent.failed");
    EXPECT_EQ(events[0].source, "runner");
    EXPECT_EQ(events[0].summary, "Agent could not start");
    EXPECT_EQ(events[0].data["error"], status["error"]);
  }
  // A supervisor that holds the session before writing any status: a launch must not start a second one.
  std::string early = h.dataDir + "/sessions/session_early";
  makeDirs(early, 0700);
  supervisor::SessionLock held(early, supervisor::SessionLock::Create::Yes);
  auto again = d.launchSupervisor({{"sessionId", "session_early"}, {"command", "sh"}, {"cwd", cwd}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "session has already been launched");
  EXPECT_FALSE(std::filesystem::exists(early + "/spec.json"));

  // Secrets in a failure text never reach the session's files.
  const std::string key = "sk-ant-api03-" + std::string(24, 'Q');
  auto redacted = d.launchSupervisor({{"sessionId", "session_k"}, {"command", "sh"}, {"cwd", cwd + "/" + key}});
  ASSERT_FALSE(redacted);
  for (const char* file : {"/status.json", "/events.jsonl"}) {
    std::string text = mavo::testing::slurp(h.dataDir + "/sessions/session_k" + file);
    EXPECT_EQ(text.find(key), std::string::npos) << file << ": " << text;
    EXPECT_NE(text.find("working directory is unavailable: stat "), std::string::npos) << file;
  }

  auto status = json::parse(mavo::testing::slurp(h.dataDir + "/sessions/session_e/status.json"));
  EXPECT_EQ(status["error"], "launch command and working directory are required");
  EXPECT_EQ(status["sessionId"], "session_e");
  EXPECT_EQ(status["command"], "sh");
}

// Ids from the wire that would leave sessions/ are refused at dispatch: nothing is launched or streamed.
TEST(DaemonLoop, EscapingSessionIdsReachNothing) {
  Harness h;
  std::string outside = h.dataDir + "/outside";
  makeDirs(outside, 0700);
  mavo::testing::spit(outside + "/raw.log", "not yours");
  h.start();
  auto w = h.wire(0);
  ASSERT_TRUE(w);
  const std::string escaping = "session_x/../../outside";
  w->send(envelope("terminal.attach", escaping, nullptr));
  w->send(envelope("session.launch", escaping,
                   {{"sessionId", escaping}, {"command", "sh"}, {"cwd", h.tmp.str()}}));
  w->send(envelope("session.launch", "session_typed",
                   {{"sessionId", "session_typed"}, {"command", "sh"}, {"cwd", h.tmp.str()}, {"tmux", "yes"}}));
  w->send(envelope("event.ack", "session_a", {{"sequence", -3}}));
  w->send(envelope("event.ack", "session_b", {{"sequence", 2.5}}));
  ASSERT_TRUE(mavo::testing::waitUntil([&] {
    auto log = mavo::testing::slurp(h.dataDir + "/runner.log");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("runner command failed", at)) != std::string::npos; ++at) ++n;
    return n >= 5;
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(w->sentOfType("terminal.output").empty());
  EXPECT_FALSE(std::filesystem::exists(outside + "/spec.json"));
  EXPECT_FALSE(std::filesystem::exists(h.dataDir + "/sessions/session_x"));
  EXPECT_FALSE(std::filesystem::exists(h.dataDir + "/sessions/session_typed")) << "a payload that does not decode writes nothing";
  auto log = mavo::testing::slurp(h.dataDir + "/runner.log");
  EXPECT_NE(log.find("invalid session ID"), std::string::npos) << log;
  EXPECT_NE(log.find("field \\\"tmux\\\" must be a boolean"), std::string::npos) << log;
  h.stop.request_stop();
  h.runner.join();
  auto state = mavo::testing::slurp(h.dataDir + "/state.json");
  EXPECT_EQ(state.find("session_a"), std::string::npos) << state;
  EXPECT_EQ(state.find("session_b"), std::string::npos) << state;
}

}  // namespace
}  // namespace mavo::daemon
