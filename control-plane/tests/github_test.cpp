// The GitHub grant against a loopback stand-in for GitHub: the device flow's poll answers, the stored token,
// repository pages, and through the real program: 501 when unconfigured, and the token never leaving.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.hpp"
#include "github/service.hpp"
#include "github_standin.hpp"
#include "mavo/common/ids.hpp"

namespace mavo::cptest {
namespace {

using nlohmann::json;
namespace gh = mavo::cp::github;

// Each leak check searches answers, bodies and logs for this exact text, so it must stay distinct
// from anything the service would print on its own.
constexpr const char* kToken = "gho_standinSECRETtoken0123456789";
// The device code is checked the same way: it may be sent to the poll endpoint but must never
// reach an answer meant for the interface.
constexpr const char* kDeviceCode = "devcode-secret-42";

// GitHub as the tests need it: a device code, poll answers taken in order, a user, two pages of repositories.
struct FakeGithub {
  // Guards pollAnswers, which the test fills before any poll and the answer callback reads and
  // shortens.
  std::mutex mu;
  std::deque<std::string> pollAnswers;  // the last one repeats
  // Empty by default, which makes page 2 the last page;
  // RepositoriesFollowPagesOfTheConfiguredApiOnly sets it to check that pagination does not leave
  // the configured API.
  std::string foreignNext;              // a next link pointing away from the API on page 2
  std::unique_ptr<GithubStandIn> server;

  FakeGithub() {
    // The callback captures this, so the server must not outlive the FakeGithub; it is a member
    // and is destroyed with it.
    server = std::make_unique<GithubStandIn>([this](const SeenRequest& r) { return answer(r); });
  }
  CannedAnswer answer(const SeenRequest& r) {
    // The device-code request needs no token; an interval of 0 lets the service poll again without
    // waiting.
    if (r.target == "/login/device/code")
      return {200, json{{"device_code", kDeviceCode}, {"user_code", "WDJB-MJHT"},
                        {"verification_uri", "https://github.example/login/device"}, {"expires_in", 900},
                        {"interval", 0}}.dump()};
    if (r.target == "/login/oauth/access_token") {
      std::lock_guard lock(mu);
      // front() on an empty deque is undefined, so any test whose service reaches the poll must
      // put at least one answer in pollAnswers first.
      std::string a = pollAnswers.front();
      if (pollAnswers.size() > 1) pollAnswers.pop_front();
      return {200, a};
    }
    // Everything past the two login endpoints demands the exact bearer token; any other token gets
    // 401, which is how a revoked or wrong token is shown to the service.
    bool authorized = r.authorization == std::string("Bearer ") + kToken;
    if (!authorized) return {401, R"({"message":"Bad credentials"})"};
    if (r.target == "/user") return {200, R"({"login":"octo","id":1})"};
    // rfind with position 0 is a prefix test, so the paging query string after /user/repos still
    // matches.
    if (r.target.rfind("/user/repos", 0) == 0) {
      // Page 2 carries a next link only when foreignNext is set; with an empty header the service
      // has no further page to follow.
      if (r.target.find("page=2") != std::string::npos)
        return {200, R"([{"full_name":"octo/three"}])", foreignNext.empty() ? "" : "<" + foreignNext + ">; rel=\"next\""};
      // Page 1 holds an entry without full_name, and the expected list has only three names, so
      // the service must skip entries that lack it; the Link header sends it to page 2 on this
      // same server.
      return {200, R"([{"full_name":"octo/one"},{"full_name":"octo/two"},{"nope":1}])",
              "<" + server->url() + "/user/repos?per_page=100&page=2>; rel=\"next\", <x>; rel=\"last\""};
    }
    // Any other path is unknown here.
    return {404, "{}"};
  }
  // Web and API both point at the one loopback server, so the device login and the API calls all
  // land in answer().
  gh::Settings settings() const {
    gh::Settings s;
    s.webUrl = server->url();
    s.apiUrl = server->url();
    s.clientId = "Iv1.standin";
    s.installUrl = "https://github.example/apps/mavo/installations/new";
    return s;
  }
};

// Only names a fresh path under the system temp directory; it does not create it, and the caller
// or the service makes it when needed.
struct TempDir {
  std::string path = (std::filesystem::temp_directory_path() / ("mavo-gh-" + newId().substr(0, 12))).string();
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the directory was never
    // created.
    std::filesystem::remove_all(path, ec);
  }
};

TEST(Github, PollAnswersDecideTheDeviceFlow) {
  const struct {
    const char* name;
    std::vector<std::string> answers;
    bool connected;
    const char* state;  // of the device flow left on the status; "" for none
    const char* message;
  } cases[] = {
      {"pending then granted", {R"({"error":"authorization_pending"})", json{{"access_token", kToken}}.dump()},
       true, "", ""},
      {"slow down keeps waiting", {R"({"error":"slow_down","interval":0})"}, false, "pending", ""},
      {"expired", {R"({"error":"expired_token","error_description":"The code has expired"})"}, false, "expired", ""},
      {"denied", {R"({"error":"access_denied"})"}, false, "denied", ""},
      {"other refusal", {R"({"error":"unsupported_grant_type","error_description":"Nope."})"}, false, "failed",
       "Nope."},
      {"not json keeps waiting", {"<html>"}, false, "pending", ""},
  };
  // Every case gets its own server, directory and service, so no token file or leftover poll
  // answer carries over from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGithub github;
    github.pollAnswers.assign(c.answers.begin(), c.answers.end());
    TempDir dir;
    gh::Service service(github.settings(), dir.path, true);
    ASSERT_TRUE(service.available());
    auto started = service.startDevice();
    ASSERT_EQ(started.status, 200) << started.body.dump();
    EXPECT_EQ(started.body["device"]["userCode"], "WDJB-MJHT");
    EXPECT_EQ(started.body["device"]["state"], "pending");
    gh::Answer last;
    // One status call more than there are answers: with the two answers of the first case that is
    // three calls, enough for the pending answer and the grant both to be polled and for the
    // result to be read afterwards.
    for (std::size_t i = 0; i < c.answers.size() + 1; ++i) last = service.status();
    ASSERT_EQ(last.status, 200);
    EXPECT_EQ(last.body["connected"], c.connected) << last.body.dump();
    if (c.connected) {
      EXPECT_EQ(last.body["login"], "octo");
    }
    // An empty state means the device block must be gone from the status, as it is once the grant
    // has been made.
    if (*c.state) {
      EXPECT_EQ(last.body["device"]["state"], c.state) << last.body.dump();
    } else {
      EXPECT_FALSE(last.body.contains("device")) << last.body.dump();
    }
    if (*c.message) {
      EXPECT_EQ(last.body["device"]["message"], c.message);
    }
    // What the interface sees never carries the token or the device code.
    EXPECT_EQ(started.body.dump().find(kDeviceCode), std::string::npos);
    EXPECT_EQ(last.body.dump().find(kDeviceCode), std::string::npos);
    EXPECT_EQ(last.body.dump().find(kToken), std::string::npos);
    // The poll names the device code, the client and the grant type.
    bool polled = false;
    for (const auto& r : github.server->seen())
      if (r.target == "/login/oauth/access_token") {
        polled = true;
        EXPECT_NE(r.body.find(std::string("device_code=") + kDeviceCode), std::string::npos);
        EXPECT_NE(r.body.find("client_id=Iv1.standin"), std::string::npos);
        // This is the device-code grant type, URL-encoded as a form value.
        EXPECT_NE(r.body.find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"), std::string::npos);
      }
    EXPECT_TRUE(polled);
  }
}

// The first service lives in its own block, so it is destroyed before the file is inspected and
// before a second service reads that same directory.
TEST(Github, TokenIsKeptPrivatelyAndForgottenOnDisconnect) {
  FakeGithub github;
  github.pollAnswers = {json{{"access_token", kToken}}.dump()};
  TempDir dir;
  {
    gh::Service service(github.settings(), dir.path, true);
    service.startDevice();
    ASSERT_EQ(service.status().body["connected"], true);
  }
  std::string file = dir.path + "/github-token.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits; 0600 means only the owner may read or write
  // the stored token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A restart finds the grant again.
  gh::Service again(github.settings(), dir.path, true);
  // The new service has only the directory to go on, so the login it reports must come from the
  // stored file or from asking the API with the stored token.
  auto status = again.status();
  EXPECT_EQ(status.body["connected"], true);
  EXPECT_EQ(status.body["login"], "octo");
  EXPECT_EQ(status.body["installUrl"], "https://github.example/apps/mavo/installations/new");

  auto gone = again.disconnect();
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body["connected"], false);
  // Disconnecting deletes the token file, not just the in-memory grant.
  EXPECT_FALSE(std::filesystem::exists(file));
  // With no grant left, a repository read answers 409 rather than calling GitHub.
  EXPECT_EQ(again.repositories().status, 409);
}

TEST(Github, RepositoriesFollowPagesOfTheConfiguredApiOnly) {
  FakeGithub github;
  // A second server that answers anything; any request it records means the token went somewhere
  // other than the configured API.
  GithubStandIn elsewhere([](const SeenRequest&) { return CannedAnswer{200, "[]"}; });
  github.foreignNext = elsewhere.url() + "/user/repos?page=3";
  TempDir dir;
  gh::Service service(github.settings(), dir.path, true);
  // deposit hands the service a token directly, skipping the device flow.
  ASSERT_EQ(service.deposit(json{{"token", kToken}}).status, 200);

  auto repos = service.repositories();
  ASSERT_EQ(repos.status, 200) << repos.body.dump();
  // Three names from two pages, in page order, with the entry that had no full_name left out; the
  // foreign next link on page 2 is not followed.
  EXPECT_EQ(repos.body, (json{{"repositories", {{{"fullName", "octo/one"}}, {{"fullName", "octo/two"}},
                                                {{"fullName", "octo/three"}}}}}));
  EXPECT_TRUE(elsewhere.seen().empty()) << "the token was sent to another host";
}

TEST(Github, RejectedTokenMarksTheConnectionStale) {
  FakeGithub github;
  TempDir dir;
  gh::Service service(github.settings(), dir.path, true);
  // The server answers 401 to this token, and deposit turns that into 400.
  EXPECT_EQ(service.deposit(json{{"token", "gho_wrong"}}).status, 400);
  // A token that is not a string is refused as well.
  EXPECT_EQ(service.deposit(json{{"token", 5}}).status, 400);
  ASSERT_EQ(service.deposit(json{{"token", kToken}}).status, 200);
  // GitHub revokes the grant: the next repository read says so and the status asks for a reconnect.
  {
    // Overwrites the stored file with a token that the server rejects, as if GitHub had revoked
    // the grant.
    std::ofstream f(dir.path + "/github-token.json");
    f << json{{"token", "gho_revoked"}, {"login", "octo"}}.dump();
  }
  gh::Service restarted(github.settings(), dir.path, true);
  EXPECT_EQ(restarted.repositories().status, 409);
  auto status = restarted.status();
  // A token is still stored, so the status stays connected but marked stale, which tells the
  // interface to ask for a reconnect.
  EXPECT_EQ(status.body["connected"], true);
  EXPECT_EQ(status.body["stale"], true);
}

// The token travels in a header and is stored whole: one that a header would cut short or split is refused
// before GitHub is asked, and nothing is kept.
TEST(Github, TokensWithControlCharactersAreRefusedUnsent) {
  // One service takes every case, so a refused token must leave it ready for the good token at the
  // end.
  FakeGithub github;
  TempDir dir;
  gh::Service service(github.settings(), dir.path, true);
  const std::string good = kToken;
  const struct {
    const char* name;
    std::string token;
  } cases[] = {
      {"NUL after the token", good + std::string(1, '\0') + "tail"},
      {"NUL alone", std::string(1, '\0')},
      {"tab", good + "\t"},
      {"escape", good + "\x1b[0m"},
      {"delete", good + "\x7f"},
      {"space inside", "gho_a b"},
      {"line break", good + "\r\nX-Other: 1"},
  };
  // Each case has a control character, a space, or a line break that could add a header line, and
  // each must be refused with the invalid_token code.
  for (const auto& c : cases) {
    auto answer = service.deposit(json{{"token", c.token}});
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(answer.body["error"]["code"], "invalid_token") << c.name;
  }
  // None of these tokens may reach the server, not even to be checked.
  EXPECT_TRUE(github.server->seen().empty()) << "a refused token was sent to GitHub";
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/github-token.json"));
  // The same service still accepts a clean token, so the refusals left nothing behind.
  EXPECT_EQ(service.deposit(json{{"token", good}}).status, 200);
}

TEST(Github, UnavailableWithoutConfigurationOrAwayFromLoopback) {
  FakeGithub github;
  TempDir dir;
  // Empty settings leave the service unavailable.
  EXPECT_FALSE(gh::Service(gh::Settings{}, dir.path, true).available());
  // With full settings but false as the third constructor argument, it is unavailable too.
  EXPECT_FALSE(gh::Service(github.settings(), dir.path, false).available());
}

TEST(Github, ThroughTheProgramTheTokenNeverLeaves) {
  const std::string binary = MAVO_CONTROL_PLANE_BINARY;
  {
    // Started without any GitHub variables, the program must answer 501 with the
    // github_unavailable code.
    ControlPlane plain(binary);
    plain.start();
    auto r = plain.call("GET", "/v1/github");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501);
    EXPECT_NE(r->body.find("github_unavailable"), std::string::npos);
  }
  FakeGithub github;
  github.pollAnswers = {R"({"error":"authorization_pending"})", json{{"access_token", kToken}}.dump()};
  TempDir logDir;
  std::filesystem::create_directories(logDir.path);
  ControlPlane cp(binary, {},
                  {"CONTROL_PLANE_GITHUB_URL=" + github.server->url(),
                   "CONTROL_PLANE_GITHUB_API_URL=" + github.server->url() + "/",
                   "CONTROL_PLANE_GITHUB_CLIENT_ID=Iv1.standin"});
  cp.captureLog(logDir.path + "/cp.log");
  cp.start();
  std::string everything;
  // Collects every response body into everything; POST sends an empty JSON object, other methods
  // send no body.
  auto call = [&](const std::string& method, const std::string& target) {
    auto r = cp.call(method, target, method == "POST" ? json::object() : json());
    EXPECT_TRUE(r);
    if (!r) return json();
    everything += r->body;
    // Parses without throwing; a body that is not JSON yields a discarded value, and the key
    // lookups after it then fail their expectations.
    return json::parse(r->body, nullptr, false);
  };
  EXPECT_EQ(call("GET", "/v1/github")["connected"], false);
  EXPECT_EQ(call("POST", "/v1/github/device")["device"]["userCode"], "WDJB-MJHT");
  json status = json::object();
  // At most four status calls, stopping as soon as connected is true; the first poll gets
  // authorization_pending and the next gets the token.
  for (int i = 0; i < 4 && !status.value("connected", false); ++i) status = call("GET", "/v1/github");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["login"], "octo");
  EXPECT_EQ(call("GET", "/v1/github/repos")["repositories"].size(), 3u);
  EXPECT_EQ(call("DELETE", "/v1/github")["connected"], false);
  // Stopping the program first lets its log be read whole.
  cp.stop();
  std::ifstream log(logDir.path + "/cp.log");
  std::stringstream logText;
  logText << log.rdbuf();
  EXPECT_EQ(everything.find(kToken), std::string::npos);
  EXPECT_EQ(everything.find(kDeviceCode), std::string::npos);
  EXPECT_EQ(logText.str().find(kToken), std::string::npos);
  EXPECT_EQ(logText.str().find(kDeviceCode), std::string::npos);
}

}  // namespace
}  // namespace mavo::cptest
