// Registration against loopback HTTP servers that give the answers the real control plane never gives,
// and the register/install command line end to end.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/config.hpp"
#include "loopback_http.hpp"
#include "mavo/common/process.hpp"
#include "testutil.hpp"

namespace mavo::daemon {
namespace {

using mavo::testing::LoopbackHttp;
using mavo::testing::TempDir;

const std::string goodBody = R"({"runnerId":"r1","credential":"c1","protocolVersion":"1.0"})";

TEST(Register, StoresConfigAndSessionsOnlyOn201) {
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string wantError;  // empty: success
  } cases[] = {
      {"created", 201, goodBody, ""},
      {"200 is not success", 200, goodBody, "registration failed with status 200: " + goodBody},
      {"other protocol", 201, R"({"runnerId":"r1","credential":"c1","protocolVersion":"2.0"})",
       "protocol mismatch: control plane uses 2.0"},
      {"error body with a bearer credential", 401,
       R"({"error":"bad header Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123"})",
       R"(registration failed with status 401: {"error":"bad header Authorization: Bearer [REDACTED]"})"},
      {"body over 1 MiB is cut and fails to parse", 201,
       R"({"runnerId":"r1","credential":"c1","protocolVersion":"1.0","pad":")" + std::string(1 << 20, 'x') + "\"}",
       "decode registration response:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttp server(c.status, c.body);
    TempDir tmp;
    std::string dataDir = tmp / "data";
    auto cfg = Register(server.url() + "/base//", "tok", "box", dataDir);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].head.starts_with("POST /base/v1/runners/register HTTP/1.1")) << reqs[0].head;
    EXPECT_NE(reqs[0].head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(reqs[0].body, R"({"name":"box","protocolVersion":"1.0","registrationToken":"tok","version":"0.1.0"})");
    if (c.wantError.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().text;
      EXPECT_EQ(cfg->ControlURL, server.url() + "/base");
      EXPECT_EQ(cfg->RunnerID, "r1");
      EXPECT_EQ(cfg->Credential, "c1");
      EXPECT_EQ(cfg->DataDir, dataDir);
      struct stat st {};
      ASSERT_EQ(::stat((dataDir + "/config.json").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(::stat((dataDir + "/sessions").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      auto loaded = LoadConfig(dataDir + "/config.json");
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->ControlURL, cfg->ControlURL);
    } else {
      ASSERT_FALSE(cfg);
      if (c.wantError.ends_with(":")) EXPECT_TRUE(cfg.error().text.starts_with(c.wantError)) << cfg.error().text;
      else EXPECT_EQ(cfg.error().text, c.wantError);
      EXPECT_FALSE(std::filesystem::exists(dataDir + "/config.json"));
    }
  }
}

// A plain-HTTP registration through the proxy the environment names is sent to the proxy in absolute form.
TEST(Register, PlainRequestGoesThroughTheEnvironmentsProxy) {
  LoopbackHttp proxy(201, goodBody);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  TempDir tmp;
  auto cfg = Register("http://cp.invalid:8080/base/", "tok", "box", tmp / "data");
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ASSERT_TRUE(cfg) << cfg.error().text;
  EXPECT_EQ(cfg->ControlURL, "http://cp.invalid:8080/base");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST http://cp.invalid:8080/base/v1/runners/register HTTP/1.1"))
      << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("Host: cp.invalid:8080"), std::string::npos) << reqs[0].head;
}

TEST(Register, TransportFailureIsWrapped) {
  int port;
  { LoopbackHttp gone(201, goodBody); port = gone.port(); }
  TempDir tmp;
  auto cfg = Register("http://127.0.0.1:" + std::to_string(port), "tok", "box", tmp / "data");
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().text.starts_with("register runner: ")) << cfg.error().text;
}

TEST(LoadConfig, IncompleteAndMissing) {
  TempDir tmp;
  mavo::testing::spit(tmp / "config.json",
                      R"({"controlUrl":"http://x","runnerId":"r","credential":"","dataDirectory":"/d"})");
  auto cfg = LoadConfig(tmp / "config.json");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text, "runner config is incomplete");
  auto missing = LoadConfig(tmp / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("no such file or directory"), std::string::npos) << missing.error().text;
}

RunResult runRunner(const std::vector<std::string>& args, const std::string& home, const std::string& stdinData = {}) {
  std::vector<std::string> argv{MAVO_RUNNER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  // No systemctl on this search path, so install takes the background start.
  opts.env = std::vector<std::string>{"MAVO_TEST_HOME=" + home, "HOME=" + home, "PATH=/nonexistent"};
  opts.stdinData = stdinData;
  opts.timeout = std::chrono::seconds(30);
  auto r = runCommand(argv, opts);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r ? *r : RunResult{};
}

TEST(RegisterCommand, RegisterThenInstallWithTrailingSlashRegistersNothing) {
  LoopbackHttp server(201, goodBody);
  TempDir home;
  std::string dataDir = home / "data";
  auto reg = runRunner({"register", "--control-url", server.url(), "--registration-token-stdin", "--data-dir", dataDir},
                       home.str(), "tok-from-stdin\n");
  EXPECT_EQ(reg.exitCode, 0) << reg.err;
  EXPECT_EQ(reg.out, "registered runner r1\nstart with: mavo-runner daemon --config " + dataDir + "/config.json\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].body.find(R"("registrationToken":"tok-from-stdin")"), std::string::npos);

  auto inst = runRunner({"install", "--control-url", server.url() + "/", "--data-dir", dataDir}, home.str());
  EXPECT_EQ(inst.exitCode, 0) << inst.err;
  // The daemon install starts may already be knocking at the runner socket; only registrations count here.
  std::size_t registrations = 0;
  for (const auto& r : server.requests())
    if (r.head.starts_with("POST ")) ++registrations;
  EXPECT_EQ(registrations, 1u) << "install registered again";
  EXPECT_TRUE(inst.out.starts_with("runner r1 is already registered\nstarted background runner process "))
      << inst.out;
  auto pidFile = nlohmann::json::parse(mavo::testing::slurp(dataDir + "/daemon-pid.json"));
  int pid = pidFile.at("pid").get<int>();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace mavo::daemon
