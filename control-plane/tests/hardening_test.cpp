// The real control plane against what an attacker on the same computer, or a broken peer, would send.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "helpers.hpp"
#include "mavo/common/fs.hpp"
#include "raw_ws.hpp"
#include "sshd_fixture.hpp"

namespace mavo::cptest {
namespace {

namespace fs = std::filesystem;

// Written both inside the web directory and outside it; any response body that contains it shows
// that a file was served which should not have been.
constexpr const char* kSecret = "SECRET-OUTSIDE-THE-WEB-DIRECTORY";

class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // Builds a fresh tree for each start: a page and an asset that should be served, a dot file, a
  // secret outside the web directory, and two symlinks leading out of it.
  void start(std::vector<std::string> env) {
    base_ = fs::temp_directory_path() / ("mavo-hard-" + newId().substr(0, 12));
    webDir_ = base_ / "web";
    fs::create_directories(webDir_ / "assets");
    std::ofstream(webDir_ / "index.html") << "<!doctype html><title>Mavo</title>";
    std::ofstream(webDir_ / "assets" / "app-1234.js") << "console.log(1)";
    std::ofstream(webDir_ / ".env") << kSecret;
    std::ofstream(base_ / "secret.txt") << kSecret;
    // link-out is a directory symlink to the parent of the web directory, and leak.txt points at
    // the secret outside it; neither may be followed.
    fs::create_directory_symlink(base_, webDir_ / "link-out");
    fs::create_symlink(base_ / "secret.txt", webDir_ / "leak.txt");
    // env is taken by value, so adding the web directory does not change the caller's list.
    env.push_back("CONTROL_PLANE_WEB_DIR=" + webDir_.string());
    cp_ = std::make_unique<ControlPlane>(kBinary, "", env);
    cp_->start();
  }
  void TearDown() override {
    // The control plane is stopped before its files are removed.
    cp_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_, webDir_;
  std::unique_ptr<ControlPlane> cp_;
};

TEST_F(HardeningTest, NoFileOutsideTheWebDirectoryIsServed) {
  const std::string secretPath = (base_ / "secret.txt").string();
  const struct {
    std::string target;
    int status;  // 0: any refusal (400 or 404)
  } cases[] = {
      {"//proc/self/environ", 400},
      {"//etc/passwd", 400},
      {"/%2fetc%2fpasswd", 400},
      {"/%2Fproc%2Fself%2Fenviron", 400},
      {"/%2f" + secretPath.substr(1), 400},
      {"/assets/%2e%2e/%2e%2e/secret.txt", 400},
      {"/assets/../../secret.txt", 400},
      {"/..%2f..%2fsecret.txt", 400},
      {"/..", 400},
      {"/.", 400},
      {"/assets/./app-1234.js", 400},
      {"/assets//app-1234.js", 400},
      {"/assets%5c..%5c..%5csecret.txt", 400},
      {"/%00", 400},
      {"/index.html%00.js", 400},
      {"/%252e%252e/secret.txt", 0},
      {"/link-out/secret.txt", 404},
      {"/leak.txt", 404},
      {"/.env", 404},
      {"/link-out", 0},
      {"/%ZZ", 400},
      {"http://127.0.0.1/etc/passwd", 400},
      {"*", 400},
  };
  // Every case, whatever its status, must show no secret, no password-file content, and no token
  // variable name in the body.
  for (const auto& c : cases) {
    auto r = httpRequest(cp_->port(), "GET", c.target);
    ASSERT_TRUE(r) << c.target << ": " << r.error().text;
    EXPECT_EQ(r->body.find(kSecret), std::string::npos) << c.target;
    EXPECT_EQ(r->body.find("root:"), std::string::npos) << c.target;
    EXPECT_EQ(r->body.find("CONTROL_PLANE_TOKEN"), std::string::npos) << c.target;
    if (c.status) {
      EXPECT_EQ(r->status, c.status) << c.target << ": " << r->body;
    } else {
      // Status 0 cases may be refused, or may fall through to the page itself, which is recognised
      // by its title.
      EXPECT_TRUE(r->status == 404 || r->status == 400 || r->body.find("<title>Mavo") != std::string::npos)
          << c.target << ": " << r->status;
    }
  }
  // What is there is still served, with the headers that keep the page to itself.
  auto ok = httpRequest(cp_->port(), "GET", "/assets/app-1234.js");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // An unknown client-side route is answered with 200 so that the page can handle it.
  auto page = httpRequest(cp_->port(), "GET", "/machines/x");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The policy and frame headers keep the page from being framed and from loading scripts from
  // other origins.
  EXPECT_NE(page->headers["content-security-policy"].find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(page->headers["content-security-policy"].find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(page->headers["x-frame-options"], "DENY");
}

TEST_F(HardeningTest, WrongTypedFieldsAnswer400AndTheServerLivesOn) {
  // A real runner id is needed for the last case, so that the launch can get as far as the
  // connection check.
  auto id = registerRunner(*cp_, "typed");
  // A session id that does not exist; the control route must refuse the wrong-typed action before
  // it looks the session up.
  const std::string sid = "session_" + newId();
  const struct {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"POST", "/v1/hosts", R"({"alias":5,"hostname":"h"})", 400, "invalid_request"},
      {"POST", "/v1/hosts", R"({"alias":"a","hostname":"h","port":"22"})", 400, "invalid_request"},
      {"POST", "/v1/hosts", R"({"alias":"a","hostname":"h","port":1.5})", 400, "invalid_request"},
      {"POST", "/v1/hosts", R"({"alias":"a","hostname":"h","port":1e30})", 400, "invalid_request"},
      {"POST", "/v1/hosts", R"({"alias":"a","hostname":"h","user":[]})", 400, "invalid_request"},
      {"POST", "/v1/hosts", R"({"alias":"a","hostname":"h","metadata":[]})", 400, "invalid_request"},
      {"PATCH", "/v1/hosts/" + id.hostId, R"({"metadata":"x"})", 400, "invalid_request"},
      {"POST", "/v1/runners/registration-tokens", R"({"hostId":null})", 400, "invalid_request"},
      {"POST", "/v1/runners/register", R"({"registrationToken":5})", 400, "invalid_request"},
      {"POST", "/v1/runners/register", R"({"registrationToken":"x","name":5})", 400, "invalid_request"},
      {"POST", "/v1/runners/register", R"({"registrationToken":"x","protocolVersion":1})", 400, "protocol_mismatch"},
      {"POST", "/v1/sessions", R"({"runnerId":5,"adapter":"shell","cwd":"/"})", 400, "invalid_request"},
      {"POST", "/v1/sessions", R"({"runnerId":"r","adapter":"shell","cwd":"/","command":"sh","name":7})", 400, "invalid_request"},
      {"POST", "/v1/sessions", R"({"runnerId":"r","adapter":"shell","cwd":"/","command":"sh","tmux":"yes"})", 400, "invalid_request"},
      {"POST", "/v1/sessions", R"({"runnerId":"r","adapter":"shell","cwd":"/","command":"sh","args":[1]})", 400, "invalid_request"},
      {"POST", "/v1/sessions", R"({"runnerId":"r","adapter":"shell","cwd":"/","command":"sh","env":{"A":1}})", 400, "invalid_request"},
      {"POST", "/v1/sessions", R"({"runnerId":"r","adapter":"shell","cwd":"/","command":"sh","hostId":[]})", 400, "invalid_request"},
      {"POST", "/v1/sessions/" + sid + "/control", R"({"action":5})", 400, "invalid_request"},
      {"POST", "/v1/hosts", "[]", 400, "invalid_request"},
      {"POST", "/v1/hosts", "\"text\"", 400, "invalid_request"},
      {"POST", "/v1/hosts", "null", 400, "invalid_request"},
      {"POST", "/v1/hosts", "{\"alias\":", 400, "invalid_json"},
      {"POST", "/v1/hosts", std::string(200, '[') + std::string(200, ']'), 400, "invalid_json"},
      {"POST", "/v1/hosts", "{\"alias\":\"\xff\xfe\",\"hostname\":\"h\"}", 400, "invalid_json"},
      // A null name is no name: the launch goes on to the runner check.
      {"POST", "/v1/sessions", R"({"runnerId":")" + id.runnerId + R"(","adapter":"shell","cwd":"/","command":"sh","name":null})",
       409, "runner_not_connected"},
  };
  // Each case gives the expected status and error code; type errors give invalid_request,
  // unparsable or invalid UTF-8 bodies give invalid_json, and nesting 200 deep is refused as
  // invalid_json.
  for (const auto& c : cases) {
    auto r = httpRequest(cp_->port(), c.method, c.target, c.body, {{"Authorization", "Bearer " + cp_->token()}});
    ASSERT_TRUE(r) << c.target << " " << c.body << ": " << r.error().text;
    EXPECT_EQ(r->status, c.status) << c.target << " " << c.body << ": " << r->body;
    EXPECT_EQ(bodyOf(r)["error"]["code"], c.code) << c.target << " " << c.body;
  }

  // Client frames of the wrong shape are ignored; the socket and the server go on.
  auto client = connectClient(*cp_);
  // The frames below are sent before authenticating; none of them may close the socket.
  ASSERT_TRUE(client);
  for (const std::string& frame : std::vector<std::string>{R"({"type":"terminal.attach","sessionId":5})", R"({"type":"terminal.attach","sessionId":null})",
        R"({"type":5})", R"({"sessionId":"session_x"})", R"([1,2])", R"("x")", R"({"type":"terminal.resize","sessionId":"session_abcdef12","cols":"80","rows":[]})",
        R"({"type":"terminal.input","sessionId":"session_abcdef12","data":{}})", std::string(500, '{')})
    client->send(frame);
  // Authentication after all the wrong frames must still succeed on the same socket.
  client->send(json{{"type", "authenticate"}, {"token", cp_->token()}}.dump());
  EXPECT_FALSE(nextOfType(*client, "authenticated").is_null());
  EXPECT_FALSE(client->closed());
  // Invalid UTF-8 in a text frame fails that connection, as the protocol demands; nothing else.
  client->send("{\"type\":\"terminal.attach\",\"sessionId\":\"\xff\"}");
  // A text frame with invalid UTF-8 closes this client, and the server must stay up.
  EXPECT_TRUE(client->waitClosed(2s));
  EXPECT_TRUE(alive(*cp_));
}

TEST_F(HardeningTest, UnauthenticatedBodiesAreBoundedBeforeTheyAreParsed) {
  // Peak memory is measured around the whole set, so buffering or parsing any one of the large
  // bodies would show up.
  const Memory before = memoryOf(cp_->pid());
  const struct {
    const char* name;
    std::string target;
    std::string body;
    Headers headers;
    int status;
  } cases[] = {
      // 8 MiB of nesting to the one route open without the token: refused from its length alone.
      {"nested registration", "/v1/runners/register", std::string(4 << 20, '[') + std::string(4 << 20, ']'), {}, 413},
      {"large registration", "/v1/runners/register", "{\"name\":\"" + std::string(64 * 1024, 'x') + "\"}", {}, 413},
      // Within the size limit but past the nesting bound.
      {"deep registration", "/v1/runners/register", std::string(5000, '[') + std::string(5000, ']'), {}, 400},
      // Without the token nothing of the body is read at all.
      {"tokenless write", "/v1/hosts", std::string(512 * 1024, ' '), {{"Authorization", "Bearer wrong"}}, 401},
      {"oversized write", "/v1/hosts", std::string(2 << 20, ' '), {{"Authorization", "Bearer " + cp_->token()}}, 413},
  };
  // Each request must finish within two seconds and leave the process alive, whether or not an
  // answer comes back.
  for (const auto& c : cases) {
    const auto begin = std::chrono::steady_clock::now();
    auto r = httpRequest(cp_->port(), "POST", c.target, c.body, c.headers);
    const auto took = std::chrono::steady_clock::now() - begin;
    // The server may close before the client has sent everything; then no answer arrives, which is fine.
    if (r) {
      EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    }
    // A limit on time as well as status shows that a large body was not read or parsed slowly
    // before the refusal.
    EXPECT_LT(took, 2s) << c.name;
    EXPECT_TRUE(alive(*cp_)) << c.name;
  }
  const Memory after = memoryOf(cp_->pid());
  // Growth must stay under 32 MiB (32 * 1024 KiB), well below the 8 MiB nested body that would be
  // expanded into a parse tree.
  EXPECT_LT(after.peakKiB - before.peakKiB, 32 * 1024) << "peak grew from " << before.peakKiB << " to " << after.peakKiB;
}

TEST_F(HardeningTest, OnlyOwnOriginsTheDesktopAndTheSettingMayCall) {
  // Stops the control plane and removes the tree started by SetUp, since start has to run again
  // with the origin setting.
  cp_.reset();
  std::error_code ec;
  fs::remove_all(base_, ec);
  start({"CONTROL_PLANE_ALLOWED_ORIGINS=http://127.0.0.1:5173"});
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:5173", true},
      {"mavo://app", true},
      {"http://127.0.0.1:5174", false},
      {"http://localhost:5173", false},
      {"file://", false},
      {"mavo://other", false},
  };
  for (const auto& c : cases) {
    // An allowed origin gets 200 and is echoed in the CORS header; a refused one gets 403 and no
    // header.
    auto r = cp_->call("GET", "/v1/hosts", nullptr, {{"Origin", c.origin}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.allowed ? 200 : 403) << c.origin;
    EXPECT_EQ(r->headers["access-control-allow-origin"], c.allowed ? c.origin : "") << c.origin;
    // The WebSocket upgrade must apply the same origin rule as the HTTP routes.
    RawWs ws(cp_->port(), "/v1/ws/client", 0, std::string("Origin: ") + c.origin + "\r\n");
    EXPECT_EQ(ws.ok(), c.allowed) << c.origin;
  }
}

TEST_F(HardeningTest, RemovingAMachineRevokesItsRunner) {
  auto id = registerRunner(*cp_, "gone");
  auto runner = connectRunner(*cp_, id);
  ASSERT_TRUE(runner);
  const std::string sid = "session_" + newId();
  // A started event puts the session into running, so the host now has a live session.
  runner->send(envelope(id.runnerId, "event", sid, 1, agentEvent(sid, 1, "agent.started")));
  ASSERT_FALSE(nextOfType(*runner, "event.ack").is_null());
  ASSERT_EQ(sessionById(*cp_, sid)["status"], "running");

  // Its runner still runs a session: removed now, the runner would be refused and nothing could stop it.
  auto refused = cp_->call("DELETE", "/v1/hosts/" + id.hostId);
  // Deleting the host is refused with 409, and the error names the running session both in its
  // list and in its message.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409) << refused->body;
  EXPECT_EQ(bodyOf(refused)["error"]["code"], "host_has_sessions");
  EXPECT_EQ(bodyOf(refused)["error"]["sessions"][0]["id"], sid) << refused->body;
  EXPECT_NE(bodyOf(refused)["error"]["message"].get<std::string>().find(sid), std::string::npos) << refused->body;
  // The refused deletion must leave the runner connected.
  EXPECT_FALSE(runner->waitClosed(300ms));
  ASSERT_EQ(sessionById(*cp_, sid)["status"], "running");

  // Once the session has ended the machine goes, and its runner with it.
  runner->send(envelope(id.runnerId, "event", sid, 2, agentEvent(sid, 2, "agent.completed")));
  // Once the completed event is acknowledged, the session has ended and the host may go.
  ASSERT_FALSE(nextOfType(*runner, "event.ack").is_null());
  auto del = cp_->call("DELETE", "/v1/hosts/" + id.hostId);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204) << del->body;
  // Deleting the host closes its runner's socket within three seconds.
  EXPECT_TRUE(runner->waitClosed(3s)) << "the removed machine's runner stays connected";
  // The old runner credential is now refused at the WebSocket upgrade.
  auto again = WsClient::connect(cp_->port(), "/v1/ws/runner", {{"Authorization", "Runner " + id.runnerId + ":" + id.credential}});
  EXPECT_FALSE(again) << "the removed machine's credential still works";
  auto launch = cp_->call("POST", "/v1/sessions",
                          json{{"runnerId", id.runnerId}, {"adapter", "shell"}, {"cwd", "/"}, {"command", "sh"}});
  ASSERT_TRUE(launch);
  // A launch on the removed runner gets 404, since the runner record is gone.
  EXPECT_EQ(launch->status, 404) << launch->body;
  EXPECT_EQ(sessionById(*cp_, sid)["status"], "completed");
  // No runner is left in the list.
  EXPECT_TRUE(bodyOf(cp_->call("GET", "/v1/runners"))["runners"].empty());
}

// A machine that accepts the connection and never says a word keeps its scan busy until ssh gives up; the
// control plane answers everything else meanwhile, because machine work runs off the event loop.
TEST_F(HardeningTest, ASilentMachineHoldsOnlyItsOwnRequest) {
  // A listening socket that is never accepted from and never writes: connections complete through
  // the backlog, and ssh waits for a greeting that never comes.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  // Registers the silent port as a machine, so that a toolchain scan of it goes to ssh there.
  auto h = cp_->call("POST", "/v1/hosts", json{{"alias", "silent"}, {"hostname", "127.0.0.1"}, {"port", port}});
  ASSERT_TRUE(h && h->status == 201) << (h ? h->body : h.error().text);

  std::atomic<bool> scanDone{false};
  // The scan runs on its own thread because its call blocks until ssh gives up.
  std::thread scan([&] {
    (void)cp_->call("GET", "/v1/toolchain/silent?refresh=1");
    scanDone = true;
  });
  // Half a second lets the scan reach ssh before the other requests are sent.
  std::this_thread::sleep_for(500ms);  // let the scan reach ssh
  // Each diagnostics call must get 200 while the scan is still stuck.
  for (int i = 0; i < 5; ++i) {
    auto d = cp_->call("GET", "/v1/diagnostics");
    ASSERT_TRUE(d && d->status == 200) << (d ? d->body : d.error().text);
  }
  // If the scan had already ended, the test would not show that the other requests got through
  // during it.
  EXPECT_FALSE(scanDone) << "the scan ended before the other requests were answered; nothing was shown";
  // join waits for ssh to give up on the silent machine.
  scan.join();
  ::close(silent);
}

// Until it has said its token a client may send no more than a small frame; afterwards the usual limit holds.
TEST_F(HardeningTest, UnauthenticatedClientFramesAreCappedSmall) {
  // 64 KiB of padding makes the authenticate frame larger than the cap for clients that have not
  // yet sent their token.
  const std::string padding(64 * 1024, 'x');
  const std::string padded = json{{"type", "authenticate"}, {"token", cp_->token()}, {"padding", padding}}.dump();
  RawWs early(cp_->port(), "/v1/ws/client");
  ASSERT_TRUE(early.ok());
  early.sendFrame(padded);
  // A frame that large before authentication closes the socket.
  EXPECT_TRUE(early.waitClosed(3s)) << "a large frame was read before authentication";

  RawWs late(cp_->port(), "/v1/ws/client");
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE(late.sendFrame(json{{"type", "authenticate"}, {"token", cp_->token()}}.dump()));
  auto hello = late.receive(3s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(json::parse(*hello)["type"], "authenticated");
  // After authenticating, the same large frame is read and answered with another authenticated
  // message.
  ASSERT_TRUE(late.sendFrame(padded));
  auto again = late.receive(3s);
  ASSERT_TRUE(again) << "an authenticated client's large frame closed its socket";
  EXPECT_EQ(json::parse(*again)["type"], "authenticated");

  // Many sockets each half way through a large frame hold nothing while they wait.
  const Memory before = memoryOf(cp_->pid());
  std::vector<std::unique_ptr<RawWs>> many;
  // A WebSocket header for a final text frame that is masked and uses the 64-bit length form.
  std::string head = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  // Writes 1 << 20 as the eight length bytes, most significant byte first, so the frame announces
  // 1 MiB.
  for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>(((std::uint64_t{1} << 20) >> (8 * i)) & 0xff));
  // Four bytes serve as the masking key that a client frame must carry.
  head += "mask";
  // Sends 900 KiB of a 1 MiB payload, so the frame is never complete.
  const std::string partial = head + std::string(900 * 1024, 'y');
  // A hundred such sockets would hold about 88 MiB if the server buffered them, far past the 32
  // MiB limit checked below.
  for (int i = 0; i < 100; ++i) {
    many.push_back(std::make_unique<RawWs>(cp_->port(), "/v1/ws/client"));
    if (many.back()->ok()) many.back()->sendBytes(partial);
  }
  EXPECT_TRUE(alive(*cp_));
  const Memory after = memoryOf(cp_->pid());
  EXPECT_LT(after.peakKiB - before.peakKiB, 32 * 1024) << "peak grew from " << before.peakKiB << " to " << after.peakKiB;
}

// Machine work holds workers while it waits on a machine. One that never answers fills only its own share; other
// machines, and other kinds of work, are still served.
TEST_F(HardeningTest, AMachineThatNeverAnswersCannotTakeEveryWorker) {
  // A listener whose accepted connections are held open and never written to, so every ssh
  // connection to it hangs.
  int tarpit = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tarpit, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(tarpit, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 128 leaves room for all 32 pings to connect.
  ASSERT_EQ(::listen(tarpit, 128), 0);
  socklen_t len = sizeof addr;
  ::getsockname(tarpit, reinterpret_cast<sockaddr*>(&addr), &len);
  std::mutex mu;
  std::vector<int> held;
  // Accepts until accept fails, which happens once the listener is shut down during cleanup.
  std::thread acceptor([&] {
    for (int c; (c = ::accept(tarpit, nullptr, nullptr)) >= 0;) {
      std::lock_guard lock(mu);
      held.push_back(c);
    }
  });
  // The number of connections now held, read under the same lock the acceptor uses.
  auto heldCount = [&] {
    std::lock_guard lock(mu);
    return held.size();
  };
  // A loopback port with nothing listening, so work on the closed machine fails quickly.
  const int closedPort = freeLoopbackPort();
  for (auto [alias, port] : {std::pair{"tarpit", static_cast<int>(ntohs(addr.sin_port))}, std::pair{"closed", closedPort}}) {
    auto h = cp_->call("POST", "/v1/hosts", json{{"alias", alias}, {"hostname", "127.0.0.1"}, {"port", port}});
    ASSERT_TRUE(h && h->status == 201) << (h ? h->body : h.error().text);
  }
  // The id of the closed host, looked up by alias; the file listing route takes the id, not the
  // alias.
  const std::string closedId = [&] {
    const json hosts = bodyOf(cp_->call("GET", "/v1/hosts"));
    for (const auto& h : hosts["hosts"])
      if (h["alias"] == "closed") return h["id"].get<std::string>();
    return std::string();
  }();

  // A client may not ask a reachability check to hold a worker for a minute.
  auto long_ = cp_->call("POST", "/v1/ssh/ping", json{{"alias", "tarpit"}, {"timeoutMs", 60000}});
  EXPECT_TRUE(long_ && long_->status == 400) << (long_ ? long_->body : long_.error().text);

  std::atomic<int> answered{0}, busy{0};
  std::vector<std::thread> pings;
  // 32 pings of ten seconds each at the tarpit; each one either holds a worker while it waits or
  // is turned away with 503.
  for (int i = 0; i < 32; ++i)
    pings.emplace_back([&] {
      auto r = cp_->call("POST", "/v1/ssh/ping", json{{"alias", "tarpit"}, {"timeoutMs", 10000}});
      if (r && r->status == 503) ++busy;
      ++answered;
    });
  // Every ping is either waiting on the tarpit or was turned away.
  for (int i = 0; i < 400 && heldCount() + static_cast<std::size_t>(busy) < 32; ++i) std::this_thread::sleep_for(25ms);
  // Polls every 25 ms for up to 10 s until held connections plus refusals account for all 32
  // pings.
  const std::size_t waiting = heldCount();

  // Work on another machine, each of a different kind, must be answered while the tarpit share is
  // full: no 503 and no missing answer.
  const struct {
    const char* method;
    std::string target;
    json body;
  } others[] = {
      {"GET", "/v1/hosts/" + closedId + "/fs/list?path=/tmp", nullptr},
      {"GET", "/v1/toolchain/closed?refresh=1", nullptr},
      {"POST", "/v1/ssh/ping", json{{"alias", "closed"}, {"timeoutMs", 5000}}},
  };
  std::vector<int> statuses;
  for (const auto& o : others) {
    auto r = cp_->call(o.method, o.target, o.body);
    statuses.push_back(r ? r->status : 0);
  }
  {
    // Closing the held connections lets the pings that wait on them fail quickly.
    std::lock_guard lock(mu);
    for (int c : held) ::close(c);
    held.clear();
  }
  ::shutdown(tarpit, SHUT_RDWR);
  ::close(tarpit);
  // Shutdown makes the blocked accept fail, so the acceptor's loop ends and the thread can be
  // joined.
  acceptor.join();
  for (auto& t : pings) t.join();
  {
    // Connections accepted between the first cleanup and the shutdown are closed here.
    std::lock_guard lock(mu);
    for (int c : held) ::close(c);
    held.clear();
  }

  EXPECT_GT(waiting, 0u) << "no ping reached the tarpit";
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_NE(statuses[i], 503) << others[i].target;
    EXPECT_NE(statuses[i], 0) << others[i].target;
  }
  // Every ping thread got to the end of its call.
  EXPECT_EQ(answered, 32);
}

// The control plane with few descriptors, as on a crowded system; prlimit lowers the limit and runs it in place.
class FewDescriptors : public ::testing::Test {
 protected:
  void start(std::vector<std::string> env) {
    rlimit own{};  // the test's own sockets need room too
    // Raises the test's own soft descriptor limit to its hard limit, so that its 400 sockets do
    // not run out before the control plane's 256 do.
    if (::getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_cur < own.rlim_max) {
      own.rlim_cur = own.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &own);
    }
    dir_ = fs::temp_directory_path() / ("mavo-fd-" + newId().substr(0, 12));
    fs::create_directories(dir_);
    // A shell script that replaces itself, through exec, with prlimit, which runs the real binary
    // under a limit of 256 descriptors; the pid the fixture sees is then the control plane's own.
    const std::string wrapper = (dir_ / "control-plane").string();
    ASSERT_TRUE(writeFileAtomic(wrapper, "#!/bin/sh\nexec prlimit --nofile=256:256 '" + kBinary + "'\n", 0755));
    cp_ = std::make_unique<ControlPlane>(wrapper, "", env);
    cp_->start();
  }
  void TearDown() override {
    // The half-open sockets are closed before the control plane is stopped.
    for (int fd : held_) ::close(fd);
    cp_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Connections that begin a request and never finish its header.
  void openHalfOpen(int n) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(cp_->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The header has no closing blank line, so the server keeps waiting for the rest of the
    // request.
    static const char kStart[] = "GET /v1/hosts HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      // Sockets are kept even when connect fails, so TearDown closes every one that was opened.
      held_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        (void)!::send(fd, kStart, sizeof kStart - 1, MSG_NOSIGNAL);
    }
  }
  // User and system time the process has used, in clock ticks.
  static long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may contain spaces, so parsing starts after the last ')' and
    // the space that follows; the next field is the state, field 3.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    long ticks = 0;
    std::string field;
    // Fields 14 and 15 are user and system time; for example, with utime 40 and stime 12, the
    // function returns 52.
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) ticks += std::stol(field);
    return ticks;
  }

  fs::path dir_;
  std::unique_ptr<ControlPlane> cp_;
  std::vector<int> held_;
};

TEST_F(FewDescriptors, IdleConnectionsDoNotKeepOutARequest) {
  start({});
  // 400 half-open connections are more than the 256 descriptors the process has.
  openHalfOpen(400);
  // A complete request must still be served, so idle connections cannot keep every descriptor.
  auto r = cp_->call("GET", "/v1/hosts");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
}

TEST_F(FewDescriptors, RunningOutOfDescriptorsNeitherSpinsNorStops) {
  // No connection limit of its own: the descriptors run out first.
  start({"CONTROL_PLANE_MAX_CONNECTIONS=100000"});
  openHalfOpen(400);
  // Half a second lets the accepts reach the descriptor limit before the CPU time is measured.
  std::this_thread::sleep_for(500ms);  // the accepts reach the limit
  const long before = cpuTicks(cp_->pid());
  std::this_thread::sleep_for(2s);
  // Less than half a second of CPU in two seconds of idling, counted in clock ticks; a loop that
  // kept retrying the accept would use far more.
  const long used = cpuTicks(cp_->pid()) - before;
  // A loose bound: idle it uses next to nothing; accepting in a loop takes most of a core.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 2) << used << " ticks of CPU in 2 s with nothing to do";
  // Once the limit is hit, the server must still answer.
  auto r = cp_->call("GET", "/v1/hosts");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
}

class LaunchTest : public HardeningTest {
 protected:
  // A launch timeout of three seconds, matching the message that the failure checks for below.
  void SetUp() override { start({"CONTROL_PLANE_LAUNCH_TIMEOUT=3"}); }
};

TEST_F(LaunchTest, UnansweredLaunchesAreResentAfterHelloAndFailAfterTheirLimit) {
  auto id = registerRunner(*cp_, "launch");
  auto runner = connectRunner(*cp_, id);
  ASSERT_TRUE(runner);
  auto client = connectClient(*cp_);
  // Both launches use the same request; only the session ids differ.
  const json request{{"runnerId", id.runnerId}, {"adapter", "shell"}, {"cwd", "/"}, {"command", "sh"}};

  // Answered: never sent again.
  auto answered = cp_->call("POST", "/v1/sessions", request);
  ASSERT_TRUE(answered && answered->status == 201);
  const std::string done = bodyOf(answered)["id"];
  ASSERT_FALSE(nextOfType(*runner, "session.launch").is_null());
  // The started event answers the first launch, so it must not be sent again.
  runner->send(envelope(id.runnerId, "event", done, 1, agentEvent(done, 1, "agent.started")));
  ASSERT_FALSE(nextOfType(*runner, "event.ack").is_null());

  // Unanswered: the connection it went to dies; the next hello gets it again.
  auto lost = cp_->call("POST", "/v1/sessions", request);
  ASSERT_TRUE(lost && lost->status == 201);
  const std::string sid = bodyOf(lost)["id"];
  auto first = nextOfType(*runner, "session.launch");
  ASSERT_EQ(first["sessionId"], sid);
  // The connection that got the second launch closes before it is answered.
  runner->close();
  runner = connectRunner(*cp_, id);
  auto resent = nextOfType(*runner, "session.launch");
  ASSERT_FALSE(resent.is_null()) << "the launch was not resent after the hello";
  EXPECT_EQ(resent["sessionId"], sid);
  // The resent launch carries the same payload as the first.
  EXPECT_EQ(resent["payload"], first["payload"]);
  // Only the unanswered launch comes back after the hello.
  EXPECT_TRUE(nextOfType(*runner, "session.launch", 300ms).is_null()) << "an answered launch was resent";

  // No answer within the limit: failed, with a message that says so.
  json failed;
  // Reads client events for up to six seconds, stopping at the first agent.failed or when no event
  // arrives.
  for (auto until = std::chrono::steady_clock::now() + 6s; std::chrono::steady_clock::now() < until;) {
    failed = nextOfType(*client, "event", 6s);
    if (failed.is_null() || failed["event"]["type"] == "agent.failed") break;
  }
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["event"]["sessionId"], sid);
  EXPECT_EQ(failed["event"]["type"], "agent.failed");
  // The summary names the three-second limit.
  EXPECT_NE(failed["event"]["summary"].get<std::string>().find("did not start the session within 3 seconds"), std::string::npos);
  EXPECT_EQ(sessionById(*cp_, sid)["status"], "failed");
  // The answered session is still running; the timeout failed only the session that was never
  // answered.
  EXPECT_EQ(sessionById(*cp_, done)["status"], "running");
}

TEST_F(HardeningTest, ABadEventIsRefusedAloneAndTheBatchIsStored) {
  auto id = registerRunner(*cp_, "events");
  auto runner = connectRunner(*cp_, id);
  ASSERT_TRUE(runner);
  const struct {
    const char* name;
    // Each case spoils event 2 in its own way: a wrong type, a missing field, another session, or
    // no object at all.
    std::function<void(json&)> spoil;
  } cases[] = {
      {"null timestamp", [](json& e) { e["timestamp"] = nullptr; }},
      {"timestamp not a time", [](json& e) { e["timestamp"] = "yesterday"; }},
      {"numeric id", [](json& e) { e["id"] = 5; }},
      {"missing type", [](json& e) { e.erase("type"); }},
      {"null summary", [](json& e) { e["summary"] = nullptr; }},
      {"data not an object", [](json& e) { e["data"] = "x"; }},
      {"sequence as text", [](json& e) { e["sequence"] = "2"; }},
      {"other session", [](json& e) { e["sessionId"] = "session_other123"; }},
      {"not an object", [](json& e) { e = json::array({1}); }},
  };
  for (const auto& c : cases) {
    // A fresh session for each case, so each case starts from sequence 1.
    const std::string sid = "session_" + newId();
    json bad = agentEvent(sid, 2, "agent.thinking");
    c.spoil(bad);
    // A good event, the spoiled one, and then a good one that completes the session.
    runner->send(envelope(id.runnerId, "event", sid, 1, agentEvent(sid, 1, "agent.started")));
    runner->send(envelope(id.runnerId, "event", sid, 2, bad));
    runner->send(envelope(id.runnerId, "event", sid, 3, agentEvent(sid, 3, "agent.completed")));
    std::set<std::uint64_t> acked;
    for (int i = 0; i < 3; ++i) {
      // Waits 1.5 s for each of the two expected acks and only 150 ms for a third, which should
      // not arrive.
      auto ack = nextOfType(*runner, "event.ack", i < 2 ? 1500ms : 150ms);
      if (ack.is_null()) break;
      acked.insert(ack["payload"]["sequence"].get<std::uint64_t>());
    }
    // Only sequences 1 and 3 are acknowledged; the bad event is refused alone, without closing the
    // runner.
    EXPECT_EQ(acked, (std::set<std::uint64_t>{1, 3})) << c.name;
    EXPECT_FALSE(runner->closed()) << c.name;
    // Status completed shows that event 3 was stored even though event 2 before it was refused.
    EXPECT_EQ(sessionById(*cp_, sid)["status"], "completed") << c.name;
  }
  EXPECT_TRUE(alive(*cp_));
}

}  // namespace
}  // namespace mavo::cptest
