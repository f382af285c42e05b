/*
 * Tests query_parameter on HTTP request lines, the fixed answer page, the one-shot loopback OAuth
 * listener and the allow list for external URLs. Captured pairs a RecordingHost with an emit
 * callback that turns each OauthCallback into an "oauth-callback" event, with code and error as
 * JSON strings or null. Listener tests compare these recorded events with the expected JSON. Each
 * listener test starts its own listener and drives it over a loopback socket, or leaves it idle to
 * test the timeout. It then waits up to five seconds for the single event.
 */
#include <gtest/gtest.h>

#include "oauth.hpp"
#include "support.hpp"

namespace mavo::desktop {
namespace {

using namespace std::chrono_literals;

// The cases show that the query is read from the target between the method and the version even
// with extra spaces, that '+' and valid percent escapes are decoded, and that among parts with "="
// the first matching name wins.
TEST(QueryParameter, Cases) {
  const struct {
    std::string line, name;
    std::optional<std::string> want;
  } cases[] = {
      {"GET /?code=abc&state=xyz HTTP/1.1", "code", "abc"},
      {"GET /?code=abc&state=xyz HTTP/1.1", "error", std::nullopt},
      {"GET /cb?error=access_denied&error_description=User+said%20no HTTP/1.1", "error_description", "User said no"},
      {"GET /?code&code=second HTTP/1.1", "code", "second"},  // a part without "=" is skipped
      {"GET /?CODE=upper HTTP/1.1", "code", std::nullopt},      // keys are case-sensitive
      {"GET /?code=50%zz%4 HTTP/1.1", "code", "50%zz%4"},       // a "%" without two hex digits stays
      {"GET /?code=%41%2b%2F HTTP/1.1", "code", "A+/"},
      {"GET /?code=first&code=second HTTP/1.1", "code", "first"},
      {"GET /?code= HTTP/1.1", "code", ""},
      {"GET /?code=%FF HTTP/1.1", "code", "\xEF\xBF\xBD"},      // invalid UTF-8 is replaced
      {"GET    /?code=spaced    HTTP/1.1", "code", "spaced"},
      {"GET /no-query HTTP/1.1", "code", std::nullopt},
      {"GET", "code", std::nullopt},
      {"", "code", std::nullopt},
  };
  // nullopt equals only nullopt, so a parameter found with an empty value ("") is told apart from
  // one that is absent.
  for (const auto& c : cases) EXPECT_EQ(query_parameter(c.line, c.name), c.want) << c.line << " / " << c.name;
}

TEST(OauthListener, AnswerPageIsExact) {
  // The count covers the status line and headers as well as the HTML, so any change to the page
  // text changes it.
  EXPECT_EQ(kOauthAnswerPage.size(), 410u);
  EXPECT_TRUE(kOauthAnswerPage.starts_with(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n<!doctype html>"));
  EXPECT_NE(kOauthAnswerPage.find("You're signed in."), std::string_view::npos);
  EXPECT_NE(kOauthAnswerPage.find("Return to Mavo \xE2\x80\x94 you can close this tab."), std::string_view::npos);
}

struct Captured {
  testing::RecordingHost host;
  std::function<void(const OauthCallback&)> emit() {
    // The lambda captures this, so each test keeps its Captured in scope until the event has been
    // recorded.
    return [this](const OauthCallback& cb) {
      // An absent code or error becomes JSON null, which matches nullptr in the expected values.
      host.emit("oauth-callback", Json{{"code", cb.code ? Json(*cb.code) : Json()}, {"error", cb.error ? Json(*cb.error) : Json()}});
    };
  }
};

TEST(OauthListener, ServesOneRequestThenRefuses) {
  // error takes error_description when it is present and the bare error value otherwise. A request
  // with no query, or with no line ending at all, still produces exactly one event.
  const struct {
    std::string request;
    Json code, error;
  } cases[] = {
      {"GET /?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "abc", nullptr},
      {"GET /?error=access_denied&error_description=Denied+by%20you HTTP/1.1\r\n\r\n", nullptr, "Denied by you"},
      {"GET /?error=access_denied HTTP/1.1\r\n\r\n", nullptr, "access_denied"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", nullptr, nullptr},
      {"GET /?code=no-newline", "no-newline", nullptr},
  };
  for (const auto& c : cases) {
    Captured cap;
    auto port = startOauthListener(cap.emit());
    ASSERT_TRUE(port);
    int fd = testing::connectLoopback(*port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), 0), static_cast<ssize_t>(c.request.size()));
    // readAll reads until the listener closes. Every request gets the same fixed page, whatever it
    // asked for.
    EXPECT_EQ(testing::readAll(fd), kOauthAnswerPage) << c.request;
    ::close(fd);
    ASSERT_TRUE(cap.host.waitForEvents(1, 5s));
    EXPECT_EQ(cap.host.events[0].first, "oauth-callback");
    EXPECT_EQ(cap.host.events[0].second, (Json{{"code", c.code}, {"error", c.error}})) << c.request;
    // A fresh connect must be refused, which shows the listener stopped accepting after answering
    // once.
    EXPECT_LT(testing::connectLoopback(*port), 0) << "the listener must be closed after one request";
  }
}

TEST(OauthListener, BareConnectEndsWithNothing) {
  Captured cap;
  auto port = startOauthListener(cap.emit());
  ASSERT_TRUE(port);
  int fd = testing::connectLoopback(*port);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_WR);  // connect, send nothing
  // Even a connection that sends nothing gets the page and an event with both fields null.
  EXPECT_EQ(testing::readAll(fd), kOauthAnswerPage);
  ::close(fd);
  ASSERT_TRUE(cap.host.waitForEvents(1, 5s));
  EXPECT_EQ(cap.host.events[0].second, (Json{{"code", nullptr}, {"error", nullptr}}));
}

TEST(OauthListener, TimesOut) {
  Captured cap;
  // With a 200 ms limit and no connection, the listener reports error "timeout" and code null.
  auto port = startOauthListener(cap.emit(), OauthListenerOptions{200ms});
  ASSERT_TRUE(port);
  ASSERT_TRUE(cap.host.waitForEvents(1, 5s));
  EXPECT_EQ(cap.host.events[0].second, (Json{{"code", nullptr}, {"error", "timeout"}}));
  // The pause gives the listener time to close before the refused connect. The event count then
  // shows the timeout was reported only once.
  std::this_thread::sleep_for(50ms);
  EXPECT_LT(testing::connectLoopback(*port), 0);
  EXPECT_EQ(cap.host.events.size(), 1u);
}

TEST(OpenExternal, AllowList) {
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://example.com/docs?q=1#x", true},
      {"https://", true},
      {"http://127.0.0.1:5173/", true},
      {"http://127.0.0.1:1/", true},
      {"http://127.0.0.1:65535/", true},
      {"http://127.0.0.1:5173", false},
      {"http://127.0.0.1:0/", false},
      {"http://127.0.0.1:70000/", false},
      {"http://127.0.0.1:000080/", false},  // six digits
      {"http://127.0.0.1:/", false},
      {"http://localhost:5173/", false},
      {"http://127.0.0.1:5173/path", false},
      {"http://127.0.0.1:5173/?q", false},
      {"http://127.0.0.1:5173/#f", false},
      {"http://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isExternalUrlAllowed(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace mavo::desktop
