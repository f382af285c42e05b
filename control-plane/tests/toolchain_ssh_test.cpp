// The control plane's toolchain work against a real sshd on loopback with a throwaway account holding fake tools:
// readiness per tool, a pasted key landing in the 0600 env file (and nowhere else), installs and a copied login.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture.hpp"
#include "sshd_fixture.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"

namespace {

using namespace mavo;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kAlias = "box17";
constexpr const char* kKey = "mavo-secret-KEY-17x-b4f1";

using cptest::sh;

const char* kFakeTools = R"SH(
mk() { printf '#!/bin/sh\n%s\n' "$2" > "$B/$1"; chmod 755 "$B/$1"; }
mk claude 'case "$1" in --version) echo "2.1.0 (Claude Code)";; auth) echo "{\"loggedIn\": true, \"authMethod\": \"claude.ai\", \"email\": \"someone@example.com\"}";; esac'
mk codex 'case "$1" in --version) echo "codex-cli 0.50.0";; login) if [ -f "$HOME/.codex/auth.json" ]; then echo "Logged in using ChatGPT"; else echo "Not logged in"; exit 1; fi;; esac'
mk opencode 'echo "segmentation fault" >&2; exit 3'
mk gemini 'echo 0.9.0'
)SH";

class ToolchainOverSsh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!cptest::LoopbackSshd::available()) return;
    // ctest runs each test in its own process, possibly at once: each process gets its own account.
    sshd_ = new cptest::LoopbackSshd("17x");
    if (auto e = sshd_->start(); !e.empty()) {
      setupError_ = new std::string(e);
      return;
    }
    user_ = new std::string(sshd_->user());
    dir_ = new std::string(sshd_->dir());
    port_ = sshd_->port();
    fs::create_directories(*dir_ + "/localhome/.codex");
    const std::string S = sshd_->sshDir();
    std::string setup = "set -e\n"
        "U=" + *user_ + "; S=" + S + "\n"
        "H=$(getent passwd $U | cut -d: -f6)\n"
        "printf '%s\\n' 'Host 127.0.0.1' \"  IdentityFile $S/client_ed25519\" '  IdentitiesOnly yes' "
        "'  UserKnownHostsFile /dev/null' '  StrictHostKeyChecking no' '  LogLevel ERROR' > $S/client_config\n"
        "B=$H/.local/bin; install -d -o $U -g $U $H/.local $B\n" + std::string(kFakeTools) +
        "chown -R $U:$U $H/.local\n"
        "printf '{\"tokens\":{\"id_token\":\"local-login\"}}' > " + *dir_ + "/localhome/.codex/auth.json\n";
    if (auto e = sh(setup); !e.empty()) {
      setupError_ = new std::string(e);
      return;
    }
    // The control plane's stderr goes to a file, read afterwards for the key.
    int saved = ::dup(2);
    int cpLog = ::open((*dir_ + "/cp.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(cpLog, 2);
    cp_ = new cptest::ControlPlane(MAVO_CONTROL_PLANE_BINARY, {},
                                   {"CONTROL_PLANE_SSH_CONFIG=" + S + "/client_config",
                                    "MAVO_TEST_HOME=" + *dir_ + "/localhome"});
    try {
      cp_->start();
    } catch (const std::exception& e) {
      setupError_ = new std::string(e.what());
    }
    ::dup2(saved, 2);
    ::close(saved);
    ::close(cpLog);
    if (setupError_) return;
    auto host = cp_->call("POST", "/v1/hosts",
                          json{{"alias", kAlias}, {"hostname", "127.0.0.1"}, {"user", *user_}, {"port", port_}});
    if (!host || host->status != 201) setupError_ = new std::string("could not add the machine");
  }

  static void TearDownTestSuite() {
    delete cp_;
    cp_ = nullptr;
    delete sshd_;
    sshd_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    delete user_;
    user_ = nullptr;
  }

  void SetUp() override {
    if (!sshd_) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    ASSERT_EQ(setupError_, nullptr) << *setupError_;
  }

  static std::string home() { return "/home/" + *user_; }

  static std::map<std::string, std::string> readiness(const json& scan) {
    std::map<std::string, std::string> out;
    for (const auto& t : scan["tools"]) out[t["id"]] = t["readiness"];
    return out;
  }

  static json call(const std::string& method, const std::string& target, const json& body = nullptr,
                   int* status = nullptr) {
    auto r = cp_->call(method, target, body);
    if (!r) return json{{"transport", r.error().text}};
    if (status) *status = r->status;
    return json::parse(r->body, nullptr, false);
  }

  static inline std::string* dir_ = nullptr;
  static inline std::string* user_ = nullptr;
  static inline std::string* setupError_ = nullptr;
  static inline int port_ = 0;
  static inline cptest::LoopbackSshd* sshd_ = nullptr;
  static inline cptest::ControlPlane* cp_ = nullptr;
};

TEST_F(ToolchainOverSsh, ScanGivesReadinessPerTool) {
  int status = 0;
  json r = call("GET", std::string("/v1/toolchain/") + kAlias + "?refresh=1", nullptr, &status);
  ASSERT_EQ(status, 200) << r.dump();
  EXPECT_EQ(readiness(r["scan"]), (std::map<std::string, std::string>{{"claude", "ready"},
                                                                     {"codex", "needs_auth"},
                                                                     {"opencode", "broken"},
                                                                     {"gemini", "auth_unknown"},
                                                                     {"qwen", "absent"}}));
  EXPECT_EQ(r["scan"]["host"]["os"], "Linux");
  // The account e-mail was redacted on the machine, so it cannot reach the report.
  EXPECT_EQ(r.dump().find("someone@example.com"), std::string::npos);
  json hosts = call("GET", "/v1/hosts");
  EXPECT_EQ(hosts["hosts"][0]["metadata"]["toolchain"]["tools"].size(), 5u);

  json missing = call("GET", "/v1/toolchain/nosuchbox", nullptr, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(missing["error"]["code"], "host_not_found");
}

TEST_F(ToolchainOverSsh, PastedKeyLandsOnlyInTheEnvFile) {
  std::atomic<bool> done{false};
  std::atomic<bool> seenOnArgv{false};
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc", ec)) {
        auto text = readFile(e.path().string() + "/cmdline");
        if (text && text->find(kKey) != std::string::npos) seenOnArgv = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int status = 0;
  json r = call("POST", std::string("/v1/toolchain/") + kAlias + "/tools/gemini/auth",
                json{{"method", "api_key"}, {"apiKey", std::string("  ") + kKey + " "}}, &status);
  done = true;
  watcher.join();
  ASSERT_EQ(status, 200) << r.dump();
  EXPECT_EQ(readiness(r["scan"])["gemini"], "ready");
  EXPECT_FALSE(seenOnArgv);

  const std::string envFile = home() + "/.mavo/env.d/gemini.env";
  struct stat st {};
  ASSERT_EQ(::stat(envFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*readFile(envFile), std::string("GEMINI_API_KEY=") + kKey + "\n");
  auto settings = json::parse(*readFile(home() + "/.gemini/settings.json"));
  EXPECT_EQ(settings["security"]["auth"]["selectedType"], "gemini-api-key");

  json again = call("GET", std::string("/v1/toolchain/") + kAlias + "?refresh=1");
  EXPECT_EQ(readiness(again["scan"])["gemini"], "ready");

  cp_->call("GET", "/v1/diagnostics");
  for (const auto& f : fs::recursive_directory_iterator(cp_->dataDir())) {
    if (!f.is_regular_file()) continue;
    auto bytes = readFile(f.path().string());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->find(kKey), std::string::npos) << f.path();
  }
  EXPECT_EQ(readFile(*dir_ + "/cp.log")->find(kKey), std::string::npos);
  EXPECT_EQ(readFile(*dir_ + "/ssh/sshd.log")->find(kKey), std::string::npos);

  json bad = call("POST", std::string("/v1/toolchain/") + kAlias + "/tools/qwen/auth",
                  json{{"method", "api_key"}, {"apiKey", "   "}}, &status);
  EXPECT_EQ(status, 400);
}

TEST_F(ToolchainOverSsh, CopiedLoginIsCheckedByTheTool) {
  json creds = call("GET", "/v1/toolchain/local-credentials");
  bool codexAvailable = false;
  for (const auto& t : creds["tools"])
    if (t["toolId"] == "codex") codexAvailable = t["available"];
  EXPECT_TRUE(codexAvailable);
  int status = 0;
  json r = call("POST", std::string("/v1/toolchain/") + kAlias + "/tools/codex/auth", json{{"method", "sync_local"}},
                &status);
  ASSERT_EQ(status, 200) << r.dump();
  EXPECT_EQ(readiness(r["scan"])["codex"], "ready");
  struct stat st {};
  ASSERT_EQ(::stat((home() + "/.codex/auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  json none = call("POST", std::string("/v1/toolchain/") + kAlias + "/tools/qwen/auth", json{{"method", "sync_local"}},
                   &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(none["error"]["message"], "No Qwen Code login was found on this computer.");
}

TEST_F(ToolchainOverSsh, InstallsReportPerTool) {
  int status = 0;
  json present = call("POST", std::string("/v1/toolchain/") + kAlias + "/tools/claude/install", json::object(), &status);
  ASSERT_EQ(status, 200) << present.dump();
  EXPECT_EQ(readiness(present["scan"])["claude"], "ready");

  json bulk = call("POST", std::string("/v1/toolchain/") + kAlias + "/install",
                   json{{"tools", {"claude", "cursor", "nosuch"}}}, &status);
  ASSERT_EQ(status, 200) << bulk.dump();
  ASSERT_EQ(bulk["results"].size(), 3u);
  EXPECT_EQ(bulk["results"][0], (json{{"tool", "claude"}, {"ok", true}, {"result", {{"installed", false}}}}));
  EXPECT_EQ(bulk["results"][1]["ok"], false);
  EXPECT_EQ(bulk["results"][1]["error"]["code"], "tool_retired");
  EXPECT_EQ(bulk["results"][2]["ok"], false);

  // qwen needs Node.js 22 (or npm when there is none): either way a missing dependency, not a failure.
  json qwen = call("POST", std::string("/v1/toolchain/") + kAlias + "/tools/qwen/install", json::object(), &status);
  EXPECT_EQ(status, 422) << qwen.dump();
  EXPECT_EQ(qwen["error"]["code"], "missing_dependency");
  EXPECT_TRUE(qwen["error"]["details"].contains("guidance"));
}

TEST_F(ToolchainOverSsh, AFailedInstallSaysWhyWithSecretsTakenOut) {
  // An installer that gets as far as npm and fails there, printing a key among its last lines.
  const std::string B = home() + "/.local/bin";
  ASSERT_EQ(sh("B=" + B + "\n"
               "printf '#!/bin/sh\\necho 22\\n' > $B/node\n"
               "printf '#!/bin/sh\\necho \"npm ERR! code E404\" >&2\\n"
               "echo \"npm ERR! env OPENAI_API_KEY=sk-proj-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\" >&2\\nexit 7\\n' > $B/npm\n"
               "chmod 755 $B/node $B/npm; chown " + *user_ + " $B/node $B/npm\n"),
            "");
  int status = 0;
  json failed = call("POST", std::string("/v1/toolchain/") + kAlias + "/tools/qwen/install", json::object(), &status);
  sh("rm -f " + B + "/node " + B + "/npm");
  EXPECT_EQ(status, 502) << failed.dump();
  EXPECT_EQ(failed["error"]["code"], "install_failed");
  const json& details = failed["error"]["details"];
  EXPECT_EQ(details["exitStatus"], 7) << failed.dump();
  ASSERT_TRUE(details["output"].is_string()) << failed.dump();
  const std::string output = details["output"];
  EXPECT_NE(output.find("npm ERR! code E404"), std::string::npos) << output;
  EXPECT_EQ(failed.dump().find("ABCDEFGHIJKLMNOP"), std::string::npos) << failed.dump();
  EXPECT_TRUE(details.contains("guidance"));
}

TEST(OneShotScans, PrintOneJsonDocumentEach) {
  const fs::path home = fs::temp_directory_path() / ("mavo17-scan-" + newId().substr(0, 10));
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".ssh/config") << "Host devbox\n  HostName 10.1.2.3\n  User me\n  Port 2200\nHost *\n  User x\n";
  std::ofstream(home / ".ssh/id_test") << "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  std::ofstream(home / ".ssh/id_test.pub") << "ssh-ed25519 AAAA me\n";
  std::ofstream(home / ".codex/auth.json") << "{}";
  // The tools are looked for in the same home as the logins.
  fs::create_directories(home / ".local/bin");
  std::ofstream(home / ".local/bin/codex") << "#!/bin/sh\ncase \"$1\" in --version) echo \"codex-cli 0.50.0\";; esac\n";
  fs::permissions(home / ".local/bin/codex", fs::perms::owner_all);
  RunOptions o;
  o.timeout = std::chrono::seconds(90);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("MAVO_TEST_HOME=" + home.string());
  o.env = env;

  auto ssh = runCommand({MAVO_CONTROL_PLANE_BINARY, "--scan-ssh"}, o);
  ASSERT_TRUE(ssh);
  ASSERT_EQ(ssh->exitCode, 0) << ssh->err;
  json inv = json::parse(ssh->out);
  EXPECT_EQ(inv["hosts"], json::parse(R"([{"alias":"devbox","hostname":"10.1.2.3","user":"me","port":2200}])"));
  EXPECT_EQ(inv["keys"], json::array({"id_test"}));
  EXPECT_EQ(inv["foundKeys"][0]["path"], (home / ".ssh/id_test").string());

  auto local = runCommand({MAVO_CONTROL_PLANE_BINARY, "--scan-local"}, o);
  ASSERT_TRUE(local);
  ASSERT_EQ(local->exitCode, 0) << local->err;
  json report = json::parse(local->out);
  EXPECT_EQ(report["scan"]["tools"].size(), 5u);
  EXPECT_EQ(report["localCredentials"][1], (json{{"toolId", "codex"}, {"available", true}}));
  for (const auto& t : report["scan"]["tools"])
    if (t["id"] == "codex") {
      EXPECT_NE(t["readiness"], "absent") << t.dump();
    }
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
