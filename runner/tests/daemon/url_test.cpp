// Where the control connection goes: the socket URL rule and the proxy the environment names.
#include <gtest/gtest.h>

#include <map>

#include "daemon/wsurl.hpp"

namespace mavo::daemon {
namespace {

TEST(RunnerWebSocketURL, Cases) {
  const struct {
    const char* in;
    const char* want;  // empty: an error
    const char* error;
  } cases[] = {
      {"http://cp.example:8678", "ws://cp.example:8678/v1/ws/runner", ""},
      {"https://cp.example/api/", "wss://cp.example/api/v1/ws/runner", ""},
      {"http://cp.example/base//", "ws://cp.example/base/v1/ws/runner", ""},
      {"https://cp.example/x?team=7#frag", "wss://cp.example/x/v1/ws/runner?team=7", ""},
      {"HTTP://cp.example", "ws://cp.example/v1/ws/runner", ""},
      {"ftp://cp.example", "", "unsupported control URL scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = runnerWebSocketURL(c.in);
    if (*c.want) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

// An IPv6 host loses its brackets in host but keeps them with the port in hostHeader; target is
// the path plus query; ws without a port gets "80".
TEST(SocketTarget, PiecesForTheDialer) {
  auto t = parseSocketURL("wss://[::1]:9443/a/v1/ws/runner?x=1");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->tls);
  EXPECT_EQ(t->host, "::1");
  EXPECT_EQ(t->port, "9443");
  EXPECT_EQ(t->target, "/a/v1/ws/runner?x=1");
  EXPECT_EQ(t->hostHeader, "[::1]:9443");
  auto plain = parseSocketURL("ws://cp.example/v1/ws/runner");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, "80");
}

// lookup returns a pointer into fakeEnv's stored string or nullptr when the name is absent; the
// pointer stays valid until fakeEnv is reassigned at the start of the next case.
std::map<std::string, std::string> fakeEnv;
const char* lookup(const char* name) {
  auto it = fakeEnv.find(name);
  return it == fakeEnv.end() ? nullptr : it->second.c_str();
}

// The cases set these rules for proxyFor: http_proxy serves only ws and https_proxy only wss, the
// upper-case name beats the lower-case one, a proxy may be given with or without a scheme,
// credentials become the authorization value, and no_proxy matches a domain suffix with or without
// a leading dot, "*", any comma-separated entry, and host:port only on that port.
TEST(ProxyFor, EnvironmentCases) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    const char* wantHost;  // empty: direct
    const char* wantPort;
    const char* wantAuth;
  } cases[] = {
      {"no proxy set", {}, "ws://cp.example/v1/ws/runner", "", "", ""},
      {"http_proxy for ws", {{"http_proxy", "127.0.0.1:3128"}}, "ws://cp.example/", "127.0.0.1", "3128", ""},
      {"http_proxy is not used for wss", {{"http_proxy", "127.0.0.1:3128"}}, "wss://cp.example/", "", "", ""},
      {"https_proxy for wss with a user",
       {{"https_proxy", "http://u:p@proxy.lan:8080"}},
       "wss://cp.example/",
       "proxy.lan",
       "8080",
       "Basic dTpw"},
      {"upper case wins", {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}}, "wss://x/", "a", "1", ""},
      {"no_proxy domain suffix", {{"http_proxy", "p:1"}, {"no_proxy", "example"}}, "ws://cp.example/", "", "", ""},
      {"no_proxy leading dot", {{"http_proxy", "p:1"}, {"NO_PROXY", ".example"}}, "ws://cp.example/", "", "", ""},
      {"no_proxy other host", {{"http_proxy", "p:1"}, {"no_proxy", "other.example"}}, "ws://cp.example/", "p", "1", ""},
      {"no_proxy star", {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, "ws://cp.example/", "", "", ""},
      {"no_proxy ip and port", {{"http_proxy", "p:1"}, {"no_proxy", "a.b, 127.0.0.1:8678"}}, "ws://127.0.0.1:8678/", "", "", ""},
      {"no_proxy wrong port", {{"http_proxy", "p:1"}, {"no_proxy", "127.0.0.1:9"}}, "ws://127.0.0.1:8678/", "p", "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeEnv = c.env;
    auto target = parseSocketURL(c.url);
    ASSERT_TRUE(target);
    auto p = proxyFor(*target, lookup);
    ASSERT_TRUE(p) << p.error().text;
    // An empty expected host means a direct connection: proxyFor succeeds with an empty optional.
    if (!*c.wantHost) {
      EXPECT_FALSE(*p);
      continue;
    }
    ASSERT_TRUE(*p);
    EXPECT_EQ((*p)->host, c.wantHost);
    EXPECT_EQ((*p)->port, c.wantPort);
    EXPECT_EQ((*p)->authorization, c.wantAuth);
  }
}

}  // namespace
}  // namespace mavo::daemon
