// The real mavo-control-plane process driven over HTTP and WebSocket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>

#include "helpers.hpp"
#include "mavo/common/crypto.hpp"

namespace mavo::cptest {
namespace {

// Each test gets its own control-plane process and a small web directory holding an index page and
// one hashed asset. The process is pointed at that directory through CONTROL_PLANE_WEB_DIR. The
// first 12 characters of a fresh id keep the directories of concurrent runs apart.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webDir_ = std::filesystem::temp_directory_path() / ("mavo-web-" + newId().substr(0, 12));
    std::filesystem::create_directories(webDir_ / "assets");
    std::ofstream(webDir_ / "index.html") << "<!doctype html><title>Mavo</title>";
    std::ofstream(webDir_ / "assets" / "app-1234.js") << "console.log(1)";
    cp_ = std::make_unique<ControlPlane>(kBinary, "", std::vector<std::string>{"CONTROL_PLANE_WEB_DIR=" + webDir_.string()});
    cp_->start();
  }
  void TearDown() override {
    // Resetting stops the process before the directory it serves is removed.
    cp_.reset();
    std::error_code ec;
    // The error_code overload keeps teardown from throwing if removal fails.
    std::filesystem::remove_all(webDir_, ec);
  }
  std::filesystem::path webDir_;
  std::unique_ptr<ControlPlane> cp_;
};

TEST_F(ServerTest, DiagnosticsAnswersOnlyTheToken) {
  // Only the exact bearer token passes. A longer string that starts with it, or the right token
  // under another scheme, is refused like a missing header.
  const struct {
    const char* name;
    std::string authorization;
    int status;
  } cases[] = {
      {"right token", "Bearer " + cp_->token(), 200},
      {"no header", "", 401},
      {"wrong token", "Bearer nope", 401},
      {"token as prefix", "Bearer " + cp_->token() + "x", 401},
      {"other scheme", "Basic " + cp_->token(), 401},
  };
  for (const auto& c : cases) {
    Headers h;
    // An empty authorization means the header is left out altogether, not sent empty.
    if (!c.authorization.empty()) h.emplace_back("Authorization", c.authorization);
    auto r = httpRequest(cp_->port(), "GET", "/v1/diagnostics", {}, h);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(bodyOf(r)["error"]["code"], "unauthorized") << c.name;
    }
  }
  // The same check through rawProbe, whose reply is judged by the start of its status line.
  std::string probe = rawProbe(cp_->port(), cp_->token());
  EXPECT_EQ(probe.rfind("HTTP/1.1 200", 0), 0u) << probe;
  EXPECT_EQ(rawProbe(cp_->port(), "wrong").rfind("HTTP/1.1 401", 0), 0u);
}

TEST_F(ServerTest, RefusesForeignHostsAndOrigins) {
  const std::string own = "127.0.0.1:" + std::to_string(cp_->port());
  const struct {
    const char* name;
    Headers headers;
    int status;
    bool corsAllowed;
  } cases[] = {
      {"own host", {{"Host", own}}, 200, false},
      {"localhost", {{"Host", "localhost:" + std::to_string(cp_->port())}}, 200, false},
      {"rebound name", {{"Host", "evil.example:" + std::to_string(cp_->port())}}, 421, false},
      {"same origin", {{"Origin", "http://" + own}}, 200, true},
      {"development server not in the setting", {{"Origin", "http://127.0.0.1:5173"}}, 403, false},
      {"another loopback page", {{"Origin", "http://localhost:3000"}}, 403, false},
      {"another scheme", {{"Origin", "chrome-extension://abcdef"}}, 403, false},
      {"lookalike of the desktop scheme", {{"Origin", "mavo://app.evil"}}, 403, false},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403, false},
      {"loopback lookalike", {{"Origin", "http://127.0.0.1.evil.example"}}, 403, false},
      {"null origin", {{"Origin", "null"}}, 403, false},
      {"embedding app scheme", {{"Origin", "mavo://app"}}, 200, true},
  };
  for (const auto& c : cases) {
    auto r = cp_->call("GET", "/v1/hosts", nullptr, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_EQ(r->headers.count("access-control-allow-origin") > 0, c.corsAllowed) << c.name;
  }
  // A preflight from the allowed app scheme is answered 204 and echoes that origin back.
  auto pre = httpRequest(cp_->port(), "OPTIONS", "/v1/hosts", {}, {{"Origin", "mavo://app"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->headers["access-control-allow-origin"], "mavo://app");
  // The WebSocket upgrade applies the same Origin rule and fails before the handshake with 403.
  auto ws = WsClient::connect(cp_->port(), "/v1/ws/client", {{"Origin", "http://evil.example"}});
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().text, "status 403");
}

TEST_F(ServerTest, HostsCrudMergesMetadata) {
  auto created = cp_->call("POST", "/v1/hosts",
                           json{{"alias", "box"}, {"hostname", "10.0.0.5"}, {"user", "dev"}, {"port", 2222},
                                {"metadata", {{"proxyJump", "jump"}, {"os", "linux"}}}});
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  json host = bodyOf(created);
  const std::string id = host["id"];
  EXPECT_EQ(host["user"], "dev");
  EXPECT_EQ(host["port"], 2222);

  // Duplicates conflict on either alias or hostname plus port. The other cases reject any alias,
  // hostname, user or jump host that ssh would read as an option or as a further config line.
  const struct {
    const char* name;
    json body;
    int status;
    const char* code;
  } bad[] = {
      {"same alias", {{"alias", "box"}, {"hostname", "other"}}, 409, "host_exists"},
      {"same address", {{"alias", "box2"}, {"hostname", "10.0.0.5"}, {"port", 2222}}, 409, "host_exists"},
      {"no alias", {{"hostname", "x"}}, 400, "invalid_request"},
      {"port out of range", {{"alias", "p"}, {"hostname", "p"}, {"port", 70000}}, 400, "invalid_request"},
      {"metadata not an object", {{"alias", "m"}, {"hostname", "m"}, {"metadata", json::array()}}, 400, "invalid_request"},
      // What every ssh call would refuse is refused when the machine is recorded.
      {"alias as an option", {{"alias", "-oProxyCommand=id"}, {"hostname", "h"}}, 400, "invalid_request"},
      {"alias with a newline", {{"alias", "a\nHost *"}, {"hostname", "h"}}, 400, "invalid_request"},
      {"alias with a space", {{"alias", "my box"}, {"hostname", "h"}}, 400, "invalid_request"},
      {"hostname as an option", {{"alias", "h1"}, {"hostname", "-oProxyCommand=touch /tmp/x"}}, 400, "invalid_request"},
      {"hostname with a newline", {{"alias", "h2"}, {"hostname", "h\nProxyCommand id"}}, 400, "invalid_request"},
      {"hostname with a NUL", {{"alias", "h3"}, {"hostname", std::string("h\0x", 3)}}, 400, "invalid_request"},
      {"user as an option", {{"alias", "h4"}, {"hostname", "h"}, {"user", "-oProxyCommand=id"}}, 400, "invalid_request"},
      {"user with a command", {{"alias", "h5"}, {"hostname", "h"}, {"user", "a;id"}}, 400, "invalid_request"},
      {"user with an escape", {{"alias", "h6"}, {"hostname", "h"}, {"user", "a\x1b"}}, 400, "invalid_request"},
      {"port zero", {{"alias", "h7"}, {"hostname", "h"}, {"port", 0}}, 400, "invalid_request"},
      {"jump host as an option", {{"alias", "h8"}, {"hostname", "h"}, {"metadata", {{"proxyJump", "-oProxyCommand=id"}}}},
       400, "invalid_request"},
  };
  for (const auto& c : bad) {
    auto r = cp_->call("POST", "/v1/hosts", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(bodyOf(r)["error"]["code"], c.code) << c.name;
  }
  // PATCH checks metadata with the same rules as POST, so a bad jump host cannot be added after
  // creation.
  auto smuggled = cp_->call("PATCH", "/v1/hosts/" + id, json{{"metadata", {{"proxyJump", "-oProxyCommand=id"}}}});
  ASSERT_TRUE(smuggled);
  EXPECT_EQ(smuggled->status, 400) << smuggled->body;
  // PATCH merges metadata key by key: proxyJump from creation is kept, os is replaced and
  // editorRoots is added.
  auto patched = cp_->call("PATCH", "/v1/hosts/" + id, json{{"metadata", {{"os", "debian"}, {"editorRoots", {"/srv"}}}}});
  ASSERT_TRUE(patched);
  ASSERT_EQ(patched->status, 200) << patched->body;
  EXPECT_EQ(bodyOf(patched)["metadata"],
            (json{{"proxyJump", "jump"}, {"os", "debian"}, {"editorRoots", {"/srv"}}}));
  auto listed = bodyOf(cp_->call("GET", "/v1/hosts"));
  ASSERT_EQ(listed["hosts"].size(), 1u);
  EXPECT_EQ(listed["hosts"][0]["metadata"]["proxyJump"], "jump");
  // A host with no forwards answers with an empty array rather than a missing field.
  EXPECT_EQ(bodyOf(cp_->call("GET", "/v1/hosts/" + id + "/forwards"))["forwards"], json::array());

  // After deletion, both PATCH and the forwards listing answer 404 for the id.
  EXPECT_EQ(cp_->call("DELETE", "/v1/hosts/" + id)->status, 204);
  EXPECT_EQ(cp_->call("PATCH", "/v1/hosts/" + id, json{{"metadata", json::object()}})->status, 404);
  EXPECT_EQ(cp_->call("GET", "/v1/hosts/" + id + "/forwards")->status, 404);
}

TEST_F(ServerTest, RegistrationTokenIsSingleUse) {
  auto id = registerRunner(*cp_, "alpha");
  EXPECT_EQ(id.runnerId.size(), 32u);
  EXPECT_FALSE(id.credential.empty());
  // mintToken issues a fresh token for the host that registerRunner already created.
  const std::string token = mintToken(*cp_, id.hostId);
  auto body = [&](const std::string& t) {
    return json{{"name", "n"}, {"protocolVersion", "1.0"}, {"registrationToken", t}, {"version", "0.1.0"}}.dump();
  };
  // Registration carries no Authorization header; the token in the body is the only credential.
  auto first = httpRequest(cp_->port(), "POST", "/v1/runners/register", body(token));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 201);
  // The same token a second time is refused with its own error code, as is a token that was never
  // issued.
  auto again = httpRequest(cp_->port(), "POST", "/v1/runners/register", body(token));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(bodyOf(again)["error"]["code"], "invalid_registration_token");
  EXPECT_EQ(httpRequest(cp_->port(), "POST", "/v1/runners/register", body("made-up"))->status, 401);
  EXPECT_EQ(cp_->call("POST", "/v1/runners/registration-tokens", json{{"hostId", "missing"}})->status, 404);
  // Minting needs the control token; registering needs only the registration token.
  EXPECT_EQ(httpRequest(cp_->port(), "POST", "/v1/runners/registration-tokens", json{{"hostId", id.hostId}}.dump())->status, 401);

  // Runner sockets expect "Runner <id>:<credential>". Each entry breaks one part of that format,
  // or uses the control token in its place.
  const struct {
    const char* name;
    std::string authorization;
  } refused[] = {
      {"wrong credential", "Runner " + id.runnerId + ":wrong"},
      {"unknown runner", "Runner 0123456789abcdef0123456789abcdef:" + id.credential},
      {"bearer token", "Bearer " + cp_->token()},
      {"no colon", "Runner " + id.runnerId},
  };
  for (const auto& c : refused) {
    auto ws = WsClient::connect(cp_->port(), "/v1/ws/runner", {{"Authorization", c.authorization}});
    ASSERT_FALSE(ws) << c.name;
    EXPECT_EQ(ws.error().text, "status 401") << c.name;
  }
}

TEST_F(ServerTest, EventsAreStoredOnceAndAcknowledged) {
  auto id = registerRunner(*cp_, "beta");
  auto client = connectClient(*cp_);
  auto runner = connectRunner(*cp_, id);
  ASSERT_TRUE(runner && client);
  // The client's first event is the runner's own status change to connected.
  auto status = nextOfType(*client, "event");
  ASSERT_FALSE(status.is_null());
  EXPECT_EQ(status["event"]["type"], "runner.status_changed");
  EXPECT_EQ(status["event"]["data"]["status"], "connected");
  auto runners = bodyOf(cp_->call("GET", "/v1/runners"))["runners"];
  ASSERT_EQ(runners.size(), 1u);
  EXPECT_EQ(runners[0]["status"], "connected");
  EXPECT_EQ(runners[0]["hostId"], id.hostId);

  const std::string sid = "session_" + newId();
  const std::vector<std::pair<std::string, json>> events = {
      {"agent.started", json::object()},
      {"agent.status_changed", {{"status", "thinking"}}},
      {"agent.output", {{"text", "hi"}}},
      {"agent.status_changed", {{"status", "waiting_input"}}},
  };
  // Sequences run from 1 to 4 and appear both in the envelope and in the event itself.
  auto sendAll = [&](WsClient& ws) {
    for (std::size_t i = 0; i < events.size(); ++i)
      ws.send(envelope(id.runnerId, "event", sid, i + 1, agentEvent(sid, i + 1, events[i].first, events[i].second)));
  };
  // The loop stops early on a null result, so a missing ack shows up as a shorter vector instead
  // of a hang.
  auto acks = [&](WsClient& ws, std::size_t count) {
    std::vector<std::uint64_t> seen;
    for (std::size_t i = 0; i < count; ++i) {
      auto ack = nextOfType(ws, "event.ack");
      if (ack.is_null()) break;
      EXPECT_EQ(ack["sessionId"], sid);
      seen.push_back(ack["payload"]["sequence"].get<std::uint64_t>());
    }
    return seen;
  };
  sendAll(*runner);
  EXPECT_EQ(acks(*runner, events.size()), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // 300 ms of silence after the four acks shows no event is acknowledged twice.
  EXPECT_TRUE(nextOfType(*runner, "event.ack", 300ms).is_null()) << "each event is acknowledged once";
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto pushed = nextOfType(*client, "event");
    ASSERT_FALSE(pushed.is_null()) << i;
    EXPECT_EQ(pushed["event"]["sequence"], i + 1);
    EXPECT_EQ(pushed["event"]["type"], events[i].first);
  }
  json session = sessionById(*cp_, sid);
  ASSERT_FALSE(session.is_null());
  EXPECT_EQ(session["status"], "waiting_input");
  EXPECT_EQ(session["hostId"], id.hostId);

  // A reconnect that lost its bookkeeping resends everything: acknowledged again, stored and pushed once.
  runner->close();
  EXPECT_EQ(nextOfType(*client, "event")["event"]["data"]["status"], "disconnected");
  // json::object() is passed in place of the default hello data, which per the comment above
  // stands for a runner that lost its bookkeeping. The server answers with an ack of sequence 4,
  // the highest event it has stored.
  runner = connectRunner(*cp_, id, json::object());
  auto early = nextOfType(*runner, "event.ack");
  ASSERT_FALSE(early.is_null()) << "hello is answered with what is already stored";
  EXPECT_EQ(early["payload"]["sequence"], events.size());
  sendAll(*runner);
  EXPECT_EQ(acks(*runner, events.size()), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // The reconnect's status change is the only event the client sees; the resent events are stored
  // and pushed only the first time.
  EXPECT_EQ(nextOfType(*client, "event")["event"]["type"], "runner.status_changed");
  EXPECT_TRUE(nextOfType(*client, "event", 300ms).is_null()) << "duplicates are not pushed again";
  EXPECT_EQ(sessionById(*cp_, sid)["status"], "waiting_input");

  // Events of a protocol other than 1.0 end the connection.
  runner->send(envelope(id.runnerId, "runner.heartbeat", {}, 0, json::object(), "1.1"));
  // A heartbeat whose protocol version is "1.1" ends the runner connection.
  EXPECT_TRUE(runner->waitClosed(3s));
}

TEST_F(ServerTest, HeartbeatPortsReachRunnersAndClients) {
  auto id = registerRunner(*cp_, "ports");
  auto client = connectClient(*cp_);
  auto runner = connectRunner(*cp_, id);
  runner->send(envelope(id.runnerId, "runner.heartbeat", {}, 0,
                        json{{"timestamp", "2026-01-01T00:00:00Z"}, {"sessions", 0}, {"listening", {8080, 3000}}}));
  // Other events, such as the connected status change, are skipped until ports_changed arrives. A
  // null result on timeout ends the loop.
  auto ev = nextOfType(*client, "event");
  while (!ev.is_null() && ev["event"]["type"] != "runner.ports_changed") ev = nextOfType(*client, "event");
  ASSERT_FALSE(ev.is_null());
  auto runners = bodyOf(cp_->call("GET", "/v1/runners"))["runners"];
  // The ports were sent as 8080, 3000 and are listed in ascending order.
  EXPECT_EQ(runners[0]["listening"], (json{3000, 8080}));
}

TEST_F(ServerTest, ClientSocketNeedsTheToken) {
  auto wrong = WsClient::connect(cp_->port(), "/v1/ws/client");
  ASSERT_TRUE(wrong);
  (*wrong)->send(json{{"type", "authenticate"}, {"token", "nope"}}.dump());
  // A wrong token in the authenticate message closes the socket, and no message arrives
  // afterwards.
  EXPECT_TRUE((*wrong)->waitClosed(3s));
  EXPECT_FALSE((*wrong)->receive(10ms).has_value());

  auto silent = WsClient::connect(cp_->port(), "/v1/ws/client");
  ASSERT_TRUE(silent);
  // A client that connects but never authenticates is closed by the server within eight seconds.
  EXPECT_TRUE((*silent)->waitClosed(8s)) << "a client that never authenticates is closed";
}

TEST_F(ServerTest, TerminalFramesAreRelayedBothWays) {
  auto id = registerRunner(*cp_, "term");
  auto runner = connectRunner(*cp_, id);
  const std::string sid = "session_" + newId();
  runner->send(envelope(id.runnerId, "event", sid, 1, agentEvent(sid, 1, "agent.started")));
  // The session exists only once its first event is stored; the ack confirms that before any
  // client attaches.
  ASSERT_FALSE(nextOfType(*runner, "event.ack").is_null());

  auto client = connectClient(*cp_);
  auto other = connectClient(*cp_);
  // The attach is passed on to the runner with protocolVersion 1.0 added.
  client->send(json{{"type", "terminal.attach"}, {"sessionId", sid}}.dump());
  auto attach = nextOfType(*runner, "terminal.attach");
  ASSERT_FALSE(attach.is_null());
  EXPECT_EQ(attach["sessionId"], sid);
  EXPECT_EQ(attach["protocolVersion"], "1.0");

  // "hello" is 5 bytes starting at offset 4096, so the live mark that follows is 4096 + 5 = 4101.
  runner->send(envelope(id.runnerId, "terminal.data", sid, 0, json{{"offset", 4096}, {"data", base64Encode("hello")}}));
  runner->send(envelope(id.runnerId, "terminal.live", sid, 0, json{{"offset", 4101}}));
  auto data = nextOfType(*client, "terminal.data");
  ASSERT_FALSE(data.is_null());
  // The frame the client gets carries offset and data at the top level, with no envelope fields.
  EXPECT_EQ(data, (json{{"type", "terminal.data"}, {"sessionId", sid}, {"offset", 4096}, {"data", base64Encode("hello")}}));
  EXPECT_EQ(nextOfType(*client, "terminal.live")["offset"], 4101);
  // A connected client that never attached receives no terminal output.
  EXPECT_TRUE(nextOfType(*other, "terminal.data", 300ms).is_null()) << "only attached clients get terminal output";

  const struct {
    json frame;
    const char* type;
    json payload;
  } toRunner[] = {
      {{{"type", "terminal.input"}, {"sessionId", sid}, {"data", base64Encode("ls\r")}}, "terminal.input", {{"data", base64Encode("ls\r")}}},
      {{{"type", "terminal.resize"}, {"sessionId", sid}, {"cols", 120}, {"rows", 0}}, "terminal.resize", {{"cols", 120}, {"rows", 0}}},
      {{{"type", "terminal.refresh"}, {"sessionId", sid}}, "terminal.refresh", json::object()},
  };
  // Client frames go to the runner with everything but type and sessionId moved into payload. rows
  // 0 is passed on as sent.
  for (const auto& c : toRunner) {
    client->send(c.frame.dump());
    auto got = nextOfType(*runner, c.type);
    ASSERT_FALSE(got.is_null()) << c.type;
    EXPECT_EQ(got["sessionId"], sid) << c.type;
    EXPECT_EQ(got["payload"], c.payload) << c.type;
  }

  // The runner goes away and comes back: the client is told, and the stream is asked for again.
  runner->close();
  // When the runner leaves, each attached client is told with terminal.status runner_disconnected.
  EXPECT_EQ(nextOfType(*client, "terminal.status"),
            (json{{"type", "terminal.status"}, {"sessionId", sid}, {"code", "runner_disconnected"}}));
  runner = connectRunner(*cp_, id);
  // On reconnect, the server sends a new attach for the session that still has a viewer.
  EXPECT_EQ(nextOfType(*runner, "terminal.attach")["sessionId"], sid);

  client->send(json{{"type", "terminal.detach"}, {"sessionId", sid}}.dump());
  // Detach is passed on to the runner the same way as attach.
  EXPECT_EQ(nextOfType(*runner, "terminal.detach")["sessionId"], sid);

  // Attaching to a session whose runner is away answers at once.
  runner->close();
  // This client never attached. With the runner gone, its attach is answered at once rather than
  // forwarded.
  other->send(json{{"type", "terminal.attach"}, {"sessionId", sid}}.dump());
  EXPECT_EQ(nextOfType(*other, "terminal.status")["code"], "runner_disconnected");
}

TEST_F(ServerTest, ASecondViewerJoinsTheRunningStream) {
  auto id = registerRunner(*cp_, "join");
  auto runner = connectRunner(*cp_, id);
  const std::string sid = "session_" + newId();
  runner->send(envelope(id.runnerId, "event", sid, 1, agentEvent(sid, 1, "agent.started")));
  ASSERT_FALSE(nextOfType(*runner, "event.ack").is_null());
  auto first = connectClient(*cp_);
  first->send(json{{"type", "terminal.attach"}, {"sessionId", sid}}.dump());
  ASSERT_FALSE(nextOfType(*runner, "terminal.attach").is_null());
  // Sends one terminal.data frame at the given offset.
  auto data = [&](std::int64_t offset, const std::string& text) {
    runner->send(envelope(id.runnerId, "terminal.data", sid, 0, json{{"offset", offset}, {"data", base64Encode(text)}}));
  };
  data(100, "one");
  // "one" is 3 bytes starting at 100, so the live mark is 103.
  runner->send(envelope(id.runnerId, "terminal.live", sid, 0, json{{"offset", 103}}));
  ASSERT_EQ(nextOfType(*first, "terminal.live")["offset"], 103);

  // The runner's stream goes on for the first viewer; the second gets the recent output, then what follows.
  auto second = connectClient(*cp_);
  second->send(json{{"type", "terminal.attach"}, {"sessionId", sid}}.dump());
  // The second viewer makes the server send the runner terminal.refresh instead of a new attach.
  EXPECT_FALSE(nextOfType(*runner, "terminal.refresh").is_null()) << "no repaint was asked for";
  std::vector<json> seen;
  // Replayed frames are collected until 300 ms pass with none. The last one must be the recent
  // output at offset 100.
  for (json f = nextOfType(*second, "terminal.data"); !f.is_null(); f = nextOfType(*second, "terminal.data", 300ms))
    seen.push_back(f);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["offset"], 100);
  EXPECT_EQ(seen.back()["data"], base64Encode("one"));
  data(103, "two");
  // Output after the join reaches both viewers at its own offset, 103.
  EXPECT_EQ(nextOfType(*second, "terminal.data")["offset"], 103);
  auto next = nextOfType(*first, "terminal.data");
  EXPECT_EQ(next["offset"], 103) << "the first viewer's stream was restarted";
  // No second attach reaches the runner; joining a stream does not restart it.
  EXPECT_TRUE(nextOfType(*runner, "terminal.attach", 300ms).is_null()) << "the runner was asked to restart its stream";
}

TEST_F(ServerTest, LaunchAndControlReachTheRunner) {
  auto id = registerRunner(*cp_, "launch");
  json input{{"runnerId", id.runnerId}, {"hostId", id.hostId}, {"adapter", "shell"}, {"cwd", "/tmp"},
             {"name", "Terminal on launch"}, {"permissionPreset", "development"}, {"tmux", true},
             {"command", "sh"}, {"args", {"-c", "exec \"${SHELL:-/bin/bash}\" -il"}}, {"env", {{"TERM", "xterm-256color"}}}};
  // Launching while the runner is offline is refused with 409 and nothing is stored.
  auto offline = cp_->call("POST", "/v1/sessions", input);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->status, 409);
  EXPECT_EQ(bodyOf(offline)["error"]["code"], "runner_not_connected");

  auto runner = connectRunner(*cp_, id);
  // Waiting for a type that never comes serves as a 200 ms pause.
  nextOfType(*runner, "nothing", 200ms);  // let the hello land
  auto launched = cp_->call("POST", "/v1/sessions", input);
  ASSERT_TRUE(launched);
  ASSERT_EQ(launched->status, 201) << launched->body;
  json session = bodyOf(launched);
  const std::string sid = session["id"];
  EXPECT_EQ(sid.rfind("session_", 0), 0u);
  // The session is recorded as starting before the runner reports anything.
  EXPECT_EQ(session["status"], "starting");
  EXPECT_EQ(session["launchSpec"]["cwd"], "/tmp");
  EXPECT_EQ(session["launchSpec"]["tmux"], true);

  // The launch message repeats the session id in the envelope and the payload, and passes command,
  // args and env through unchanged.
  auto msg = nextOfType(*runner, "session.launch");
  ASSERT_FALSE(msg.is_null());
  EXPECT_EQ(msg["sessionId"], sid);
  EXPECT_EQ(msg["payload"]["sessionId"], sid);
  EXPECT_EQ(msg["payload"]["command"], "sh");
  EXPECT_EQ(msg["payload"]["args"], input["args"]);
  EXPECT_EQ(msg["payload"]["env"], input["env"]);
  EXPECT_EQ(sessionById(*cp_, sid)["name"], "Terminal on launch");

  // A valid action is accepted and reaches the runner as session.signal carrying only the action.
  auto ctl = cp_->call("POST", "/v1/sessions/" + sid + "/control", json{{"action", "terminate"}});
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->status, 200);
  EXPECT_EQ(bodyOf(ctl)["accepted"], true);
  auto signal = nextOfType(*runner, "session.signal");
  EXPECT_EQ(signal["sessionId"], sid);
  EXPECT_EQ(signal["payload"], (json{{"action", "terminate"}}));

  // Each entry breaks one rule: an action not in the list, a session id that does not exist, a
  // missing cwd, a runner id that does not exist, or a hostId that does not match the runner's.
  const struct {
    const char* name;
    std::string target;
    json body;
    int status;
  } refused[] = {
      {"unknown action", "/v1/sessions/" + sid + "/control", {{"action", "explode"}}, 400},
      {"unknown session", "/v1/sessions/session_nope/control", {{"action", "kill"}}, 404},
      {"no cwd", "/v1/sessions", {{"runnerId", id.runnerId}, {"adapter", "shell"}, {"command", "sh"}}, 400},
      {"unknown runner", "/v1/sessions", {{"runnerId", "r"}, {"adapter", "shell"}, {"command", "sh"}, {"cwd", "/"}}, 404},
      {"runner of another machine", "/v1/sessions", {{"runnerId", id.runnerId}, {"hostId", "other"}, {"adapter", "shell"}, {"command", "sh"}, {"cwd", "/"}}, 400},
  };
  for (const auto& c : refused) {
    auto r = cp_->call("POST", c.target, c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_TRUE(bodyOf(r)["error"].contains("code")) << c.name;
  }
}

// Routes of features that are absent answer 501 with a code naming the feature; a path no route
// knows answers 404.
TEST_F(ServerTest, AbsentFeaturesAnswer501) {
  const struct {
    const char* method;
    const char* target;
    const char* code;
  } cases[] = {
      {"GET", "/v1/vms", "vms_unavailable"},
      {"POST", "/v1/vms", "vms_unavailable"},
      {"GET", "/v1/aws", "aws_unavailable"},
      {"GET", "/v1/billing", "billing_unavailable"},
      {"GET", "/v1/github", "github_unavailable"},
      {"GET", "/v1/github/repos", "github_unavailable"},
  };
  for (const auto& c : cases) {
    auto r = cp_->call(c.method, c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 501) << c.target;
    EXPECT_EQ(bodyOf(r)["error"]["code"], c.code) << c.target;
  }
  EXPECT_EQ(cp_->call("GET", "/v1/nothing-here")->status, 404);
}

// No token is needed for these paths. An unknown path outside assets, such as /machines/abc, gets
// index.html, while a missing asset gets a JSON 404. Going above the web directory is refused with
// 400, including the percent-encoded "..".
TEST_F(ServerTest, ServesTheInterfaceWithoutToken) {
  const struct {
    const char* target;
    int status;
    const char* contentType;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/machines/abc", 200, "text/html; charset=utf-8"},
      {"/assets/app-1234.js", 200, "text/javascript; charset=utf-8"},
      {"/assets/missing.js", 404, "application/json"},
      {"/../index.html", 400, "application/json"},
      {"/%2e%2e/etc/passwd", 400, "application/json"},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(cp_->port(), "GET", c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->headers["content-type"], c.contentType) << c.target;
    if (c.status == 200 && std::string(c.contentType).find("html") != std::string::npos) {
      EXPECT_EQ(r->body, "<!doctype html><title>Mavo</title>") << c.target;
    }
  }
}

TEST_F(ServerTest, DataSurvivesRestartAndSigtermIsPrompt) {
  auto id = registerRunner(*cp_, "keep");
  {
    auto runner = connectRunner(*cp_, id);
    const std::string sid = "session_" + newId();
    runner->send(envelope(id.runnerId, "event", sid, 1, agentEvent(sid, 1, "agent.completed")));
    ASSERT_FALSE(nextOfType(*runner, "event.ack").is_null());
    std::chrono::milliseconds took{};
    // stop reports the exit code and how long shutdown took; both exit 0 and under 1500 ms are
    // expected.
    EXPECT_EQ(cp_->stop(&took), 0);
    EXPECT_LT(took.count(), 1500);
    // Stopping the server also closes the runner's socket.
    EXPECT_TRUE(runner->waitClosed(2s));
  }
  // The same ControlPlane object starts again on the same data directory, so stored data must come
  // back.
  cp_->start();
  auto hosts = bodyOf(cp_->call("GET", "/v1/hosts"))["hosts"];
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["alias"], "keep");
  auto sessions = bodyOf(cp_->call("GET", "/v1/sessions"))["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  // The stored agent.completed event left the session completed, with endedAt set.
  EXPECT_EQ(sessions[0]["status"], "completed");
  EXPECT_TRUE(sessions[0].contains("endedAt"));
  // The credential issued before the restart is still accepted on the runner socket.
  auto runner = WsClient::connect(cp_->port(), "/v1/ws/runner", {{"Authorization", "Runner " + id.runnerId + ":" + id.credential}});
  EXPECT_TRUE(runner) << "the credential still works after a restart";
}

}  // namespace
}  // namespace mavo::cptest

namespace mavo::cptest {
namespace {

// The registration-token command runs against the data directory of the running server. It creates
// the machine and prints a token that the server then accepts.
TEST_F(ServerTest, ScriptsMintRegistrationTokensFromTheCommandLine) {
  // The child process gets only the data directory and a minimal PATH.
  std::vector<std::string> env = {"CONTROL_PLANE_DATA_DIR=" + cp_->dataDir(), "PATH=/usr/bin:/bin"};
  RunOptions opts;
  opts.env = env;
  opts.timeout = std::chrono::seconds(10);
  auto minted = runCommand({kBinary, "registration-token", "--alias", "scripted", "--hostname", "127.0.0.1"}, opts);
  ASSERT_TRUE(minted) << minted.error().text;
  ASSERT_EQ(minted->exitCode, 0) << minted->err;
  // The token is the first line of stdout.
  std::string token = minted->out.substr(0, minted->out.find('\n'));
  auto reg = httpRequest(cp_->port(), "POST", "/v1/runners/register",
                         json{{"name", "scripted"}, {"protocolVersion", "1.0"}, {"registrationToken", token}, {"version", "0.1.0"}}.dump());
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->status, 201) << reg->body;
  auto hosts = bodyOf(cp_->call("GET", "/v1/hosts"))["hosts"];
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["alias"], "scripted");
  // The hostId returned by registration is the machine the command created.
  EXPECT_EQ(bodyOf(reg)["hostId"], hosts[0]["id"]);

  const struct {
    std::vector<std::string> args;
    const char* message;
  } refused[] = {
      {{"registration-token"}, "name the machine"},
      {{"bogus"}, "unknown argument bogus"},
  };
  // Each bad command line exits non-zero, and stderr names the problem.
  for (const auto& c : refused) {
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runCommand(argv, opts);
    ASSERT_TRUE(r);
    EXPECT_NE(r->exitCode, 0) << c.args[0];
    EXPECT_NE(r->err.find(c.message), std::string::npos) << c.args[0] << ": " << r->err;
  }
}

}  // namespace
}  // namespace mavo::cptest
