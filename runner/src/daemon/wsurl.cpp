// URL handling for the control connection (Boost.URL is compiled into this one file).
#include "daemon/wsurl.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/url.hpp>
#include <boost/url/src.hpp>

#include "mavo/common/crypto.hpp"

namespace mavo::daemon {

namespace urls = boost::urls;

namespace {

// Wraps the text in double quotes for error messages, escaping `"` and `\` with a backslash and
// writing control bytes and DEL as `\xNN`, so a tab in a scheme shows as `\x09`.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 0x7f from reaching std::tolower as negative
  // values; only ASCII letters change.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An empty value counts as unset, so an empty upper-case variable falls through to the lower-case
// one.
const char* envFirst(const char* (*getenv)(const char*), const char* a, const char* b) {
  const char* v = getenv(a);
  if (v && *v) return v;
  v = getenv(b);
  return v && *v ? v : nullptr;
}

// no_proxy entries: "*", host names (a leading "." or not: the name and its sub-domains), IP literals,
// each optionally with ":port".
bool bypassed(const std::string& noProxy, const SocketTarget& t) {
  std::string host = lower(t.host);
  std::size_t start = 0;
  // `<=` lets the piece after the last comma be visited; in "a,,b" the pieces are "a", "" and "b",
  // and the empty one is skipped below.
  while (start <= noProxy.size()) {
    std::size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = noProxy.substr(start, end - start);
    start = end + 1;
    // Whitespace is removed anywhere in the entry, so " example.com " matches like "example.com".
    entry.erase(std::remove_if(entry.begin(), entry.end(), [](unsigned char c) { return std::isspace(c); }),
                entry.end());
    entry = lower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string port;
    // A bracketed IPv6 literal such as "[::1]:8080" becomes entry "::1" with port "8080"; an entry
    // with no closing bracket is skipped.
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      port = entry.substr(entry.find(':') + 1);
      entry = entry.substr(0, entry.find(':'));
    }
    // Ports are compared as text, so an entry with a port only matches a target with that same
    // port string.
    if (!port.empty() && port != t.port) continue;
    // Dropping a leading dot makes ".example.com" and "example.com" behave the same.
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (host == entry) return true;
    // The suffix must follow a dot: "api.example.com" matches "example.com", but "badexample.com"
    // does not.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

Result<std::string> runnerWebSocketURL(const std::string& controlUrl) {
  // A reference without a scheme parses here but then fails the scheme check with an empty quoted
  // scheme.
  auto parsed = urls::parse_uri_reference(controlUrl);
  if (!parsed) return fail("parse control url: " + parsed.error().message());
  urls::url u(*parsed);
  std::string scheme = lower(std::string(u.scheme()));
  if (scheme == "http") u.set_scheme("ws");
  else if (scheme == "https") u.set_scheme("wss");
  else return fail("unsupported control URL scheme " + quote(std::string(u.scheme())));
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_encoded_path(path + "/v1/ws/runner");
  u.remove_fragment();
  return std::string(u.buffer());
}

namespace {

// Shared by the socket and the plain HTTP forms, which differ only in their two scheme names.
Result<SocketTarget> parseTarget(const std::string& url, const char* plain, const char* secure, const char* what) {
  // parse_uri needs an absolute URI, so a URL without a scheme is refused here.
  auto parsed = urls::parse_uri(url);
  if (!parsed) return fail(std::string("parse ") + what + " url: " + parsed.error().message());
  SocketTarget t;
  std::string scheme = lower(std::string(parsed->scheme()));
  if (scheme != plain && scheme != secure)
    return fail(std::string("unsupported ") + what + " URL scheme " + quote(scheme));
  t.tls = scheme == secure;
  t.host = std::string(parsed->encoded_host_address());
  // The brackets of an IPv6 literal are stripped so `host` holds the bare address; `hostHeader`
  // keeps them.
  if (parsed->host_type() == urls::host_type::ipv6 && t.host.size() >= 2 && t.host.front() == '[')
    t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return fail(std::string("parse ") + what + " url: missing host");
  t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.target = std::string(parsed->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  t.hostHeader = std::string(parsed->encoded_host_and_port());
  return t;
}

}  // namespace

Result<SocketTarget> parseSocketURL(const std::string& url) { return parseTarget(url, "ws", "wss", "socket"); }

Result<SocketTarget> parseHttpURL(const std::string& url) { return parseTarget(url, "http", "https", "http"); }

Result<std::optional<ProxyTarget>> proxyFor(const SocketTarget& target, const char* (*getenv)(const char*)) {
  // A null `getenv` is replaced by std::getenv through a capture-less lambda, which converts to
  // the function pointer.
  if (!getenv) getenv = [](const char* name) -> const char* { return std::getenv(name); };
  const char* raw = target.tls ? envFirst(getenv, "HTTPS_PROXY", "https_proxy")
                               : envFirst(getenv, "HTTP_PROXY", "http_proxy");
  // No proxy variable is success with no proxy, not an error; no_proxy is consulted only once a
  // proxy is named.
  if (!raw) return std::optional<ProxyTarget>();
  if (const char* np = envFirst(getenv, "NO_PROXY", "no_proxy"); np && bypassed(np, target))
    return std::optional<ProxyTarget>();
  std::string text = raw;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = urls::parse_uri(text);
  if (!parsed) return fail("invalid proxy address: " + parsed.error().message());
  std::string scheme = lower(std::string(parsed->scheme()));
  if (scheme != "http") return fail("unsupported proxy scheme " + quote(scheme));
  ProxyTarget p;
  p.host = std::string(parsed->encoded_host_address());
  if (parsed->host_type() == urls::host_type::ipv6 && p.host.size() >= 2 && p.host.front() == '[')
    p.host = p.host.substr(1, p.host.size() - 2);
  if (p.host.empty()) return fail("invalid proxy address: missing host");
  p.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  if (parsed->has_userinfo())
    p.authorization = "Basic " + base64Encode(std::string(parsed->user()) + ":" + std::string(parsed->password()));
  return std::optional<ProxyTarget>(p);
}

}  // namespace mavo::daemon
