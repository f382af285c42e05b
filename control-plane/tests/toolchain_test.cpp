// The toolchain rules without a machine: probe output to readiness, ssh destinations and argv, sign-in files,
// tool launch lines and the SSH configuration reader.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ssh/ssh.hpp"
#include "toolchain/catalog.hpp"
#include "toolchain/inventory.hpp"
#include "toolchain/launch.hpp"
#include "toolchain/scan.hpp"
#include "toolchain/setup.hpp"

namespace {

using namespace mavo;
using namespace mavo::cp;
using namespace mavo::cp::toolchain;
using nlohmann::json;

const Catalog& cat() { return builtinCatalog(); }

std::string probe(const std::string& toolLines) {
  return "probe.version=1\nhost.os=Linux\nhost.arch=x86_64\nhost.shell=/bin/bash\nhost.home=/home/u\n"
         "host.tmux=tmux 3.3a\n" +
         toolLines + "probe.complete=1\n";
}

TEST(ProbeOutput, SplitsAtTheFirstEqualsSign) {
  auto p = parseProbeOutput("a.b=x=y=z\r\nno equals\n=novalue\nempty=\n");
  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_EQ(p.first("a.b"), "x=y=z");
  EXPECT_TRUE(p.has("empty"));
  EXPECT_FALSE(p.complete());
}

TEST(Scan, CatalogueIsEmbeddedWithTheProbe) {
  std::vector<std::string> ids;
  for (const auto* t : cat().offeredTools()) ids.push_back(t->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "opencode", "gemini", "qwen"}));
  EXPECT_EQ(cat().tools.size(), 12u);
  EXPECT_NE(std::string(builtinProbeScript()).find("probe.complete=1"), std::string::npos);
  EXPECT_EQ(cat().toolEnvFile("gemini"), ".mavo/env.d/gemini.env");
}

TEST(Scan, ReadinessRules) {
  const std::string found = ".on_path=true\n";
  const struct {
    const char* name;
    std::string lines;
    const char* tool;
    const char* readiness;
    bool authenticated;
  } cases[] = {
      {"missing tool", "claude.found=false\n", "claude", "absent", false},
      {"no records at all", "", "qwen", "absent", false},
      {"known path outside user dirs", "qwen.on_path=false\nqwen.found=true\nqwen.path=/opt/homebrew/bin/qwen\n"
       "qwen.version_status=0\n", "qwen", "not_on_path", false},
      {"user install dir counts as on path", "qwen.on_path=false\nqwen.found=true\nqwen.path=/home/u/.local/bin/qwen\n"
       "qwen.version_status=0\nqwen.config=/home/u/.mavo/env.d/qwen.env\n", "qwen", "ready", true},
      {"version fails", "codex.on_path=true\ncodex.found=true\ncodex.path=/usr/bin/codex\ncodex.version_status=124\n",
       "codex", "broken", false},
      {"claude logged in", "claude.on_path=true\nclaude.found=true\nclaude.path=/usr/bin/claude\nclaude.version_status=0\n"
       "claude.auth_status=0\nclaude.auth_json={\"loggedIn\": true, \"authMethod\": \"claude.ai\", \"email\": \"[redacted]\"}\n",
       "claude", "ready", true},
      {"claude says no, nothing stored", "claude.on_path=true\nclaude.found=true\nclaude.path=/usr/bin/claude\n"
       "claude.version_status=0\nclaude.auth_status=0\nclaude.auth_json={\"loggedIn\":false}\n", "claude", "needs_auth", false},
      {"claude says no, credentials stored", "claude.on_path=true\nclaude.found=true\nclaude.path=/usr/bin/claude\n"
       "claude.version_status=0\nclaude.credential_store=present\nclaude.auth_status=0\nclaude.auth_json={\"loggedIn\":false}\n",
       "claude", "auth_unknown", false},
      {"claude status command fails", "claude.on_path=true\nclaude.found=true\nclaude.path=/usr/bin/claude\n"
       "claude.version_status=0\nclaude.auth_status=1\nclaude.auth_json=error: unknown command\n", "claude", "auth_unknown", false},
      {"codex logged in", "codex.on_path=true\ncodex.found=true\ncodex.path=/usr/bin/codex\ncodex.version_status=0\n"
       "codex.auth_status=0\ncodex.auth_text=Logged in using an API key - sk-***\n", "codex", "ready", true},
      {"codex not logged in", "codex.on_path=true\ncodex.found=true\ncodex.path=/usr/bin/codex\ncodex.version_status=0\n"
       "codex.auth_status=1\ncodex.auth_text=Not logged in\n", "codex", "needs_auth", false},
      {"opencode with providers", "opencode.on_path=true\nopencode.found=true\nopencode.path=/usr/bin/opencode\n"
       "opencode.version_status=0\nopencode.auth_status=0\nopencode.provider=Anthropic api\nopencode.auth_summary=1\n",
       "opencode", "ready", true},
      {"opencode without providers", "opencode.on_path=true\nopencode.found=true\nopencode.path=/usr/bin/opencode\n"
       "opencode.version_status=0\nopencode.auth_status=0\nopencode.auth_summary=\n", "opencode", "needs_auth", false},
      {"gemini without env file", "gemini.on_path=true\ngemini.found=true\ngemini.path=/usr/bin/gemini\n"
       "gemini.version_status=0\ngemini.config=/home/u/.gemini/settings.json\n", "gemini", "auth_unknown", false},
  };
  for (const auto& c : cases) {
    json scan = buildScan(cat(), parseProbeOutput(probe(c.lines)));
    const json* r = toolReport(scan, c.tool);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->at("readiness"), c.readiness) << c.name;
    EXPECT_EQ(r->contains("auth") && r->at("auth").at("authenticated").get<bool>(), c.authenticated) << c.name;
    EXPECT_EQ(scan["tools"].size(), 5u) << c.name;
  }
  json scan = buildScan(cat(), parseProbeOutput(probe(
      "claude.on_path=true\nclaude.found=true\nclaude.path=/usr/bin/claude\nclaude.version_status=0\n"
      "claude.version_raw=v=2.0.14 (Claude Code)\nclaude.auth_status=0\n"
      "claude.auth_json={\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"subscriptionType\":\"max\",\"email\": \"[redacted]\"}\n")));
  EXPECT_EQ(scan["host"], (json{{"os", "Linux"}, {"architecture", "x86_64"}}));
  const json* claude = toolReport(scan, "claude");
  EXPECT_EQ(claude->at("version"), "2.0.14");
  EXPECT_EQ(claude->at("auth").at("subscription"), "max");
  EXPECT_FALSE(claude->at("auth").contains("account"));
  json broken = buildScan(cat(), parseProbeOutput(probe(
      "codex.on_path=true\ncodex.found=true\ncodex.path=/usr/bin/codex\ncodex.version_status=3\n"
      "codex.version_raw=segmentation fault\n")));
  EXPECT_FALSE(toolReport(broken, "codex")->contains("version"));
  for (const auto& [raw, want] : std::vector<std::pair<std::string, std::string>>{
           {"codex-cli 0.50.0", "0.50.0"}, {"2.1.0-beta.1 (x)", "2.1.0-beta.1"}, {"v1.2.", "1.2"}, {"build 7 of 9", "build 7 of 9"}}) {
    json one = buildScan(cat(), parseProbeOutput(probe("qwen.on_path=true\nqwen.found=true\nqwen.path=/usr/bin/qwen\n"
                                                       "qwen.version_status=0\nqwen.version_raw=" + raw + "\n")));
    EXPECT_EQ(toolReport(one, "qwen")->at("version"), want) << raw;
  }
}

TEST(Ssh, DestinationsAreChecked) {
  const struct {
    const char* host;
    const char* user;
    int port;
    const char* jump;
    bool ok;
  } cases[] = {
      {"example.com", "dev", 22, "", true},
      {"10.0.0.5", "", 0, "", true},
      {"[::1]", "", 2222, "", true},
      {"my-alias_1", "u.ser", 65535, "bastion,other@jump:22", true},
      {"", "", 0, "", false},
      {"-oProxyCommand=x", "", 0, "", false},
      {"host", "-l", 0, "", false},
      {"host name", "", 0, "", false},
      {"host;rm", "", 0, "", false},
      {"host$(x)", "", 0, "", false},
      {"host", "a b", 0, "", false},
      {"host", "", 70000, "", false},
      {"host", "", -1, "", false},
      {"host", "", 0, "-J", false},
      {"host", "", 0, "j`x`", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ssh::Target::parse(c.host, c.user, c.port, c.jump).has_value(), c.ok) << c.host << " " << c.user;
}

TEST(Ssh, ArgvPutsTheDestinationAfterDoubleDash) {
  auto t = ssh::Target::parse("example.com", "dev", 2222, "jump");
  ASSERT_TRUE(t);
  ssh::Settings s;
  s.configFile = "/tmp/cfg";
  auto a = ssh::argv(s, *t, "sh -s");
  std::vector<std::string> tail(a.end() - 3, a.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--", "example.com", "sh -s"}));
  auto has = [&](const std::string& v) { return std::find(a.begin(), a.end(), v) != a.end(); };
  EXPECT_TRUE(has("BatchMode=yes"));
  EXPECT_TRUE(has("/tmp/cfg"));
  EXPECT_TRUE(has("2222"));
  EXPECT_EQ(ssh::shellQuote("it's"), "'it'\\''s'");
}

TEST(Ssh, TimeLimitHolds) {
  // A listener that accepts (through the backlog) and never says a word: ssh would wait for its banner.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto t = ssh::Target::parse("127.0.0.1", "", ntohs(a.sin_port), "");
  ASSERT_TRUE(t);
  ssh::Settings s;
  s.connectTimeout = std::chrono::seconds(30);
  ssh::Call call;
  call.remoteCommand = "true";
  call.timeout = std::chrono::milliseconds(1500);
  auto begin = std::chrono::steady_clock::now();
  auto r = ssh::run(s, *t, call);
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(ssh::failureText(*r), "ssh did not finish in time");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

TEST(SignIn, ApiKeyFilesByStrategy) {
  std::map<std::string, std::string> files = {
      {".mavo/env.d/gemini.env", "OTHER=1\nGEMINI_API_KEY=old\n"},
      {".gemini/settings.json", "{\"theme\": \"dark\"}"},
      {".codex/auth.json", "not json"},
  };
  ReadFile read = [&](const std::string& p) -> Result<std::optional<std::string>> {
    auto it = files.find(p);
    if (it == files.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  };
  auto gemini = apiKeyWrites(cat(), *cat().offered("gemini"), "AIza-new", read);
  ASSERT_TRUE(gemini) << gemini.error().text;
  ASSERT_EQ(gemini->size(), 2u);
  EXPECT_EQ((*gemini)[0].path, ".mavo/env.d/gemini.env");
  EXPECT_EQ((*gemini)[0].content, "OTHER=1\nGEMINI_API_KEY=AIza-new\n");
  auto settings = json::parse((*gemini)[1].content);
  EXPECT_EQ(settings["theme"], "dark");
  EXPECT_EQ(settings["security"]["auth"]["selectedType"], "gemini-api-key");

  auto qwen = apiKeyWrites(cat(), *cat().offered("qwen"), "sk-q", read);
  ASSERT_TRUE(qwen);
  EXPECT_EQ((*qwen)[0].content, "DASHSCOPE_API_KEY=sk-q\n");

  auto claude = apiKeyWrites(cat(), *cat().offered("claude"), "sk-ant", read);
  ASSERT_TRUE(claude);
  EXPECT_EQ((*claude)[0].content, "sk-ant\n");
  EXPECT_NE(json::parse((*claude)[1].content)["apiKeyHelper"].get<std::string>().find("mavo-api-key"), std::string::npos);

  auto opencode = apiKeyWrites(cat(), *cat().offered("opencode"), "sk-ant", read);
  ASSERT_TRUE(opencode);
  EXPECT_EQ(json::parse((*opencode)[0].content)["anthropic"]["key"], "sk-ant");

  // A settings file that is not JSON is not overwritten.
  EXPECT_FALSE(apiKeyWrites(cat(), *cat().offered("codex"), "sk-o", read));
  EXPECT_FALSE(apiKeyWrites(cat(), *cat().offered("qwen"), "two\nlines", read));
  EXPECT_FALSE(apiKeyWrites(cat(), *cat().offered("qwen"), "", read));
}

TEST(Install, ScriptChecksRequirementsFirst) {
  std::string s = installScript(cat(), *cat().offered("gemini"));
  EXPECT_NE(s.find("$HOME/.npm-global/bin"), std::string::npos);
  EXPECT_LT(s.find("MAVO:missing_dependency:npm"), s.find("npm_config_prefix="));
  EXPECT_NE(s.find("Node.js >= 20"), std::string::npos);
  EXPECT_EQ(missingDependency("x\nMAVO:missing_dependency:Node.js >= 22\r\n"), "Node.js >= 22");
  EXPECT_EQ(missingDependency("all fine\n"), std::nullopt);
}

TEST(Launch, AdapterLinesFromTheCatalogue) {
  const struct {
    const char* adapter;
    const char* preset;
    const char* prompt;
    const char* model;
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {"claude", "autonomous", "fix it", "", {"--permission-mode", "bypassPermissions", "--dangerously-skip-permissions", "fix it"}, true},
      {"claude", "", "", "opus", {"--model", "opus"}, true},
      {"codex", "read_only", "", "", {"--sandbox", "read-only", "--ask-for-approval", "untrusted"}, true},
      {"codex", "", "-rf", "", {"--", "-rf"}, true},
      {"gemini", "development", "ignored", "", {"--approval-mode", "auto_edit"}, true},
      {"opencode", "autonomous", "", "", {}, true},
      {"qwen", "no_such_preset", "", "", {}, false},
      {"cursor", "", "", "", {}, false},
      {"../bin/sh", "", "", "", {}, false},
  };
  for (const auto& c : cases) {
    auto l = toolLaunch(cat(), c.adapter, c.preset, c.prompt, c.model);
    ASSERT_EQ(l.has_value(), c.ok) << c.adapter << " " << c.preset;
    if (l) {
      EXPECT_EQ(l->command, cat().offered(c.adapter)->executable);
      EXPECT_EQ(l->args, c.args) << c.adapter << " " << c.preset;
    }
  }
}

TEST(Inventory, SshConfigHosts) {
  auto hosts = parseSshConfigHosts(
      "# comment\nHost *\n  User everyone\nHost box box2\n  HostName 10.0.0.2\n  User dev\n  Port 2222\n"
      "  IdentityFile ~/.ssh/id_box\nHost !neg other\n  ProxyJump bastion\n  Port nonsense\nMatch host x\n  User y\n");
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0], (json{{"alias", "box"}, {"hostname", "10.0.0.2"}, {"user", "dev"}, {"port", 2222},
                            {"identityFile", "~/.ssh/id_box"}}));
  EXPECT_EQ(hosts[1]["alias"], "box2");
  EXPECT_EQ(hosts[2], (json{{"alias", "other"}, {"hostname", "other"}, {"port", 22}, {"proxyJump", "bastion"}}));
}

}  // namespace
