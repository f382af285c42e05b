// The text rules, the key rule, Value and runner.log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "redact/redact.hpp"
#include "redact/runner_log.hpp"
#include "testutil.hpp"

using namespace mavo;
using mavo::testing::TempDir;
using mavo::testing::slurp;
using mavo::testing::spit;

namespace {

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

std::string pemBlock(int lines) {
  std::string s = "-----BEGIN RSA PRIVATE KEY-----\n";
  for (int i = 0; i < lines - 2; ++i) s += "MIIEowIBAAKCAQEA1b2c3d4e5f6g7h8i9j0kLmNoPqRsTuVwXyZ+/abcdEFGHijk=\n";
  return s + "-----END RSA PRIVATE KEY-----";
}

TEST(RedactString, Rules) {
  const std::string ant = "sk-ant-api03-" + repeat('A', 20);
  const std::string oai = "sk-" + repeat('b', 20);
  const std::string proj = "sk-proj-" + repeat('c', 20);
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcdefgh_ijk";
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"bearer 40", "Authorization: Bearer " + repeat('x', 40), "Authorization: Bearer [REDACTED]"},
      {"bearer 10 unchanged", "Authorization: Bearer " + repeat('x', 10), "Authorization: Bearer " + repeat('x', 10)},
      {"bearer case kept", "authorization: BEARER\t" + repeat('y', 12) + " tail", "authorization: BEARER [REDACTED] tail"},
      {"bearer inside word", "xBearer " + repeat('y', 20), "xBearer " + repeat('y', 20)},
      {"password colon quoted 14", "password: 'abcdefghijklmn'", "password=[REDACTED]'"},
      {"password 7 unchanged", "password: 'abcdefg'", "password: 'abcdefg'"},
      {"name inside longer word", "CLIENTSECRET=abcdefgh", "CLIENTSECRET=[REDACTED]"},
      {"api key forms", "API-KEY = \"abcdefgh1\", api_key:abcdefgh2 apikey=abcdefgh3",
       "API-KEY=[REDACTED]\", api_key=[REDACTED] apikey=[REDACTED]"},
      {"token alone is no name", "token=abcdefghijkl", "token=abcdefghijkl"},
      {"json form", R"({"api_key": "abcdefghij", "password":"hunter2hunter2", "Secret" : 'abcdefgh'})",
       R"({"api_key=[REDACTED]", "password=[REDACTED]", "Secret=[REDACTED]'})"},
      {"access token", "ACCESS_TOKEN=abcdefgh,next", "ACCESS_TOKEN=[REDACTED],next"},
      {"aws id", "id AKIA" + repeat('Z', 16) + " end", "id [REDACTED AWS ACCESS KEY] end"},
      {"aws id 15 chars", "AKIA" + repeat('Z', 15), "AKIA" + repeat('Z', 15)},
      {"aws id followed by a letter", "AKIA" + repeat('Z', 16) + "Q", "AKIA" + repeat('Z', 16) + "Q"},
      {"aws id lower case", "akia" + repeat('z', 16), "akia" + repeat('z', 16)},
      {"anthropic before openai", "key " + ant + ".", "key [REDACTED ANTHROPIC KEY]."},
      {"openai", oai + " and " + proj, "[REDACTED OPENAI KEY] and [REDACTED OPENAI KEY]"},
      {"openai 15 unchanged", "sk-" + repeat('b', 15), "sk-" + repeat('b', 15)},
      {"openai inside word", "ask-" + repeat('b', 20), "ask-" + repeat('b', 20)},
      {"openai trailing hyphen", oai + "-", "[REDACTED OPENAI KEY]-"},
      {"jwt", "t=" + jwt + "!", "t=[REDACTED JWT]!"},
      {"jwt short part", "eyJhbGciOiJIUzI1NiJ9.eyJzd.abcdefgh", "eyJhbGciOiJIUzI1NiJ9.eyJzd.abcdefgh"},
      {"private key block", "before\n" + pemBlock(30) + "\nafter", "before\n[REDACTED PRIVATE KEY]\nafter"},
      {"two blocks, shortest match", pemBlock(3) + " mid " + pemBlock(3), "[REDACTED PRIVATE KEY] mid [REDACTED PRIVATE KEY]"},
      {"begin without end", "-----BEGIN PRIVATE KEY-----\nabc", "-----BEGIN PRIVATE KEY-----\nabc"},
      {"lower-case label", "-----BEGIN rsa PRIVATE KEY-----\nx\n-----END rsa PRIVATE KEY-----",
       "-----BEGIN rsa PRIVATE KEY-----\nx\n-----END rsa PRIVATE KEY-----"},
      // Earlier rules change the text later rules see.
      {"assignment of a vendor key", "password=" + oai, "password=[REDACTED] OPENAI KEY]"},
      {"invalid utf-8 around a key", "\xff\xfe " + oai + " \xc3", "\xff\xfe [REDACTED OPENAI KEY] \xc3"},
      {"plain text", "nothing to see here", "nothing to see here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::String(c.in), c.want) << c.name;
}

TEST(RedactKey, SecretKeys) {
  const struct {
    const char* key;
    bool secret;
  } cases[] = {
      {"GitHubToken", true}, {"apiKey", true},     {"api-key", true},  {"api_key", true},   {"API KEY", true},
      {"apikey", true},      {"client_secret", true}, {"Password", true}, {"credentials", true},
      {"keyring", false},    {"api__key", false},  {"api\nkey", false}, {"name", false},    {"tok", false},
      {"my_api.keys", true},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::isSecretKey(c.key), c.secret) << c.key;
}

TEST(RedactValue, Structured) {
  const nlohmann::json in = {
      {"GitHubToken", {{"nested", "x"}, {"list", {1, 2}}}},
      {"api-key", 5},
      {"list", {"Bearer " + repeat('q', 20), 7, true, nullptr}},
      {"inner", {{"password", "p"}, {"note", "AKIA" + repeat('A', 16)}}},
      {"n", 3.5},
  };
  const nlohmann::json copy = in;
  const nlohmann::json want = {
      {"GitHubToken", "[REDACTED]"},
      {"api-key", "[REDACTED]"},
      {"list", {"Bearer [REDACTED]", 7, true, nullptr}},
      {"inner", {{"password", "[REDACTED]"}, {"note", "[REDACTED AWS ACCESS KEY]"}}},
      {"n", 3.5},
  };
  EXPECT_EQ(redact::Value(in), want);
  EXPECT_EQ(in, copy) << "input must not change";
  EXPECT_TRUE(redact::Value(nlohmann::json()).is_null());
}

TEST(RunnerLog, RecordShapeAndRedaction) {
  TempDir dir;
  std::string data = dir / "data";  // missing: created on the first write
  daemon::writeLog(data, "warn", "oops password=hunter2hunter2 token=abcdefghijkl",
                   {{"error", "password=hunter2hunter2"}, {"sessionId", "session_x"}});
  daemon::writeLog(data, "info", "second");
  std::string text = slurp(data + "/runner.log");
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(text.substr(0, text.find("\"timestamp\"")),
            R"({"component":"runner","context":{"error":"password=hunter2hunter2","sessionId":"session_x"},)"
            R"("level":"warn","message":"oops password=[REDACTED] token=abcdefghijkl",)");
  auto first = nlohmann::json::parse(text.substr(0, nl));
  EXPECT_TRUE(first["timestamp"].get<std::string>().ends_with("Z"));
  auto second = nlohmann::json::parse(text.substr(nl + 1));
  EXPECT_EQ(second["context"], nlohmann::json::object());
  EXPECT_EQ(second["level"], "info");
  struct stat st {};
  ASSERT_EQ(::stat((data + "/runner.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(RunnerLog, RotatesAtFiveMiB) {
  TempDir dir;
  std::string big(5 * 1024 * 1024, 'x');
  spit(dir / "runner.log", big);
  daemon::writeLog(dir.str(), "info", "fresh");
  EXPECT_EQ(slurp(dir / "runner.log.old").size(), big.size());
  std::string now = slurp(dir / "runner.log");
  EXPECT_NE(now.find("\"fresh\""), std::string::npos);
  EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 1);
}

}  // namespace

namespace mavo::redact::testing {
std::string sequential(std::string_view text);
}

namespace {

// The one-scan fast path must give exactly what seven sequential passes give, including texts where one
// rule's replacement changes what a later rule sees.
TEST(RedactString, SameAsSequentialPasses) {
  const std::vector<std::string> parts = {
      "password=", "Password: '", "secret:", "api_key = \"", "Bearer ", "bearer\t", "sk-", "sk-ant-", "sk-proj-",
      "AKIA", "eyJ", "abcdefghijklmnop", "ABCDEFGHIJKLMNOP", "0123456789", "-", "_", ".", " ", "\n", ",", "'",
      "\"", "-----BEGIN RSA PRIVATE KEY-----\n", "-----END RSA PRIVATE KEY-----", "x", "=", "\xff",
  };
  std::uint64_t seed = 42;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(seed >> 33);
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    std::size_t n = 1 + next() % 12;
    for (std::size_t i = 0; i < n; ++i) text += parts[next() % parts.size()];
    ASSERT_EQ(redact::String(text), redact::testing::sequential(text)) << "input: " << text;
  }
}

}  // namespace
