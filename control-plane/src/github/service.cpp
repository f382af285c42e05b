// The device flow of RFC 8628 against GitHub's endpoints, the stored grant and the repository list.
#include "github/service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <cstdlib>
#include <cstdio>

#include "github/http.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/json_field.hpp"

namespace mavo::cp::github {

namespace {

using json = nlohmann::json;

// Pages of 100 repositories; more than this many pages is cut off rather than waited for.
constexpr int kMaxRepoPages = 10;

// Returns an empty string for an unset variable, so unset and empty are the same thing to
// configured().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Strips every trailing slash so paths appended later start with exactly one; for example "a/b//"
// becomes "a/b".
std::string trimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Percent-encodes every byte except ASCII letters, digits and "-_.~". For example, ':' (0x3A)
// becomes "%3A" via hex[3] and hex[10]. A space becomes "%20", never '+'.
std::string formEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Builds the {"error":{"code","message"}} record that Answer promises for every non-2xx status.
Answer error(int status, std::string code, std::string message) {
  return {status, json{{"error", {{"code", std::move(code)}, {"message", std::move(message)}}}}};
}

Answer unreachable(const std::string& detail) {
  return error(502, "github_unreachable", "GitHub could not be reached (" + detail + ")");
}

// A token goes into an HTTP header and a file: only printable ASCII without spaces, as GitHub issues them. A
// control character would cut the header short (a NUL) or start another one (CR, LF).
bool plainToken(const std::string& token) {
  // An empty token or one over 1024 bytes is refused before any byte is checked.
  if (token.empty() || token.size() > 1024) return false;
  for (unsigned char c : token)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

std::vector<std::string> apiHeaders(const std::string& token) {
  return {"Accept: application/vnd.github+json", "Authorization: Bearer " + token};
}

// The rel="next" address of a Link header, or empty.
std::string nextLink(std::string_view link) {
  // Splits the header on commas and returns the first part that has both "<...>" and rel="next".
  // Parts without it, including rel="last", are skipped.
  std::size_t pos = 0;
  while (pos < link.size()) {
    std::size_t end = link.find(',', pos);
    if (end == std::string_view::npos) end = link.size();
    std::string_view part = link.substr(pos, end - pos);
    auto open = part.find('<'), close = part.find('>');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open &&
        part.find("rel=\"next\"") != std::string_view::npos)
      return std::string(part.substr(open + 1, close - open - 1));
    pos = end + 1;
  }
  return {};
}

// The login a token belongs to; 401 means GitHub does not accept the token.
struct UserLookup {
  long status = 0;
  std::string login, failure;
};
// A transport failure gives status 0 with the error text. Any non-200 status is passed on with an
// empty login. A 200 whose body lacks a string "login" keeps status 200 but carries failure text.
UserLookup lookUpUser(const Settings& s, const std::string& token) {
  auto answer = perform({"GET", s.apiUrl + "/user", apiHeaders(token), {}});
  if (!answer) return {0, {}, answer.error().text};
  if (answer->status != 200) return {answer->status, {}, "GitHub answered " + std::to_string(answer->status)};
  auto doc = jsonf::parseObject(answer->body);
  if (!doc) return {answer->status, {}, "unreadable answer from GitHub"};
  auto login = jsonf::string(*doc, "login");
  if (!login) return {answer->status, {}, "unreadable answer from GitHub"};
  return {200, *login, {}};
}

}  // namespace

// Only the two URLs are trimmed; the client id and install URL are taken as they are, and scope
// keeps its default.
Settings Settings::fromEnvironment() {
  Settings s;
  s.webUrl = trimSlash(env("CONTROL_PLANE_GITHUB_URL"));
  s.apiUrl = trimSlash(env("CONTROL_PLANE_GITHUB_API_URL"));
  s.clientId = env("CONTROL_PLANE_GITHUB_CLIENT_ID");
  s.installUrl = env("CONTROL_PLANE_GITHUB_INSTALL_URL");
  return s;
}

// A stored grant is loaded only when the service is available. Any unreadable file, non-string or
// empty token, or missing login leaves it disconnected without an error. A null login becomes an
// empty one.
Service::Service(Settings settings, std::string dataDir, bool local)
    : settings_(std::move(settings)), dataDir_(std::move(dataDir)), available_(local && settings_.configured()) {
  if (!available_) return;
  auto text = readFile(tokenPath());
  if (!text) return;
  auto doc = jsonf::parseObject(*text);
  if (!doc) return;
  auto token = jsonf::string(*doc, "token");
  auto login = jsonf::optString(*doc, "login");
  if (!token || token->empty() || !login) return;
  token_ = *token;
  login_ = login->value_or("");
}

std::string Service::tokenPath() const { return joinPath(dataDir_, "github-token.json"); }

// The file is written before memory is updated, so the process never reports a grant that is not
// on disk. A successful keep also clears stale_ and ends any device flow.
bool Service::keep(const std::string& token, const std::string& login) {
  if (!makeDirs(dataDir_, 0700)) return false;
  if (!writeFileAtomic(tokenPath(), json{{"token", token}, {"login", login}}.dump(), 0600)) return false;
  std::lock_guard lock(mu_);
  token_ = token;
  login_ = login;
  stale_ = false;
  device_.reset();
  return true;
}

// Neither the token nor the device code appears here; the caller must already hold mu_.
json Service::statusJson() const {
  json out{{"connected", !token_.empty()}, {"login", login_}, {"stale", stale_}, {"deviceFlowAvailable", true}};
  if (!settings_.installUrl.empty()) out["installUrl"] = settings_.installUrl;
  if (device_) {
    json d{{"state", device_->state}, {"userCode", device_->userCode}, {"verificationUri", device_->verificationUri}};
    if (!device_->message.empty()) d["message"] = device_->message;
    out["device"] = std::move(d);
  }
  return out;
}

// pollOnce runs before the lock is taken because it locks mu_ itself and may wait on GitHub.
Answer Service::status() {
  pollOnce();
  std::lock_guard lock(mu_);
  return {200, statusJson()};
}

// The request to GitHub runs without mu_. A second start replaces device_, and any poll still in
// flight for the old code then discards its result.
Answer Service::startDevice() {
  std::string body = "client_id=" + formEncode(settings_.clientId) + "&scope=" + formEncode(settings_.scope);
  auto answer = perform({"POST", settings_.webUrl + "/login/device/code",
                         {"Accept: application/json", "Content-Type: application/x-www-form-urlencoded"}, body});
  if (!answer) return unreachable(answer.error().text);
  auto doc = jsonf::parseObject(answer->body);
  if (answer->status != 200 || !doc)
    return error(502, "github_failed", "GitHub did not start the sign-in (status " + std::to_string(answer->status) + ")");
  auto deviceCode = jsonf::string(*doc, "device_code");
  auto userCode = jsonf::string(*doc, "user_code");
  auto uri = jsonf::string(*doc, "verification_uri");
  auto expires = jsonf::integer(*doc, "expires_in");
  auto interval = jsonf::optInt(*doc, "interval");
  if (!deviceCode || !userCode || !uri || !expires || !interval) {
    if (auto e = jsonf::optString(*doc, "error"); e && *e)
      return error(502, "github_failed", "GitHub refused the sign-in: " + **e);
    return error(502, "github_failed", "GitHub's answer to the sign-in was not understood");
  }
  // The verification address is opened in the person's browser: only a web address will do.
  if (uri->rfind("https://", 0) != 0 && uri->rfind("http://", 0) != 0)
    return error(502, "github_failed", "GitHub's verification address is not a web address");
  Device d;
  d.deviceCode = *deviceCode;
  d.userCode = *userCode;
  d.verificationUri = *uri;
  // A missing interval means 5 s; both values are clamped. For example, expires_in 900 gives a
  // deadline 15 minutes ahead, and expires_in 7200 is cut to 3600.
  d.interval = std::chrono::seconds(std::clamp<std::int64_t>(interval->value_or(5), 0, 600));
  auto now = Clock::now();
  d.expiresAt = now + std::chrono::seconds(std::clamp<std::int64_t>(*expires, 0, 3600));
  d.nextPollAt = now + d.interval;
  std::lock_guard lock(mu_);
  device_ = std::move(d);
  return {200, statusJson()};
}

// The poll runs in three phases. Under mu_ it decides whether to poll and claims polling_. Without
// the lock it asks GitHub and looks up the login. Under mu_ again it applies the outcome.
void Service::pollOnce() {
  std::string deviceCode;
  {
    std::lock_guard lock(mu_);
    if (!device_ || device_->state != "pending" || polling_) return;
    auto now = Clock::now();
    // Expiry is checked before the poll time, so a flow past its deadline becomes "expired" even
    // if no poll is due.
    if (now >= device_->expiresAt) {
      device_->state = "expired";
      return;
    }
    if (now < device_->nextPollAt) return;
    polling_ = true;
    deviceCode = device_->deviceCode;
  }
  std::string body = "client_id=" + formEncode(settings_.clientId) + "&device_code=" + formEncode(deviceCode) +
                     "&grant_type=" + formEncode("urn:ietf:params:oauth:grant-type:device_code");
  auto answer = perform({"POST", settings_.webUrl + "/login/oauth/access_token",
                         {"Accept: application/json", "Content-Type: application/x-www-form-urlencoded"}, body});
  std::string token, errorCode, description;
  std::optional<std::int64_t> newInterval;
  if (answer) {
    if (auto doc = jsonf::parseObject(answer->body)) {
      // An access token that fails plainToken is dropped as if none came, so it is never written
      // to the header or the file.
      if (auto t = jsonf::optString(*doc, "access_token"); t && *t && plainToken(**t)) token = **t;
      if (auto e = jsonf::optString(*doc, "error"); e && *e) errorCode = **e;
      if (auto d = jsonf::optString(*doc, "error_description"); d && *d) description = **d;
      if (auto i = jsonf::optInt(*doc, "interval"); i && *i) newInterval = **i;
    }
  }
  std::string login;
  // A failed login lookup leaves the login empty; the token is still kept.
  if (!token.empty()) {
    auto user = lookUpUser(settings_, token);
    login = user.login;
  }
  // keep locks mu_ itself, so it must run before the lock below is taken.
  bool kept = !token.empty() && keep(token, login);
  std::lock_guard lock(mu_);
  polling_ = false;
  // polling_ is cleared before this check, so a flow started meanwhile can be polled by the next
  // status call.
  if (!device_ || device_->deviceCode != deviceCode) return;  // disconnected or restarted meanwhile
  auto now = Clock::now();
  device_->nextPollAt = now + device_->interval;
  if (kept) return;
  if (!token.empty()) {
    device_->state = "failed";
    device_->message = "The GitHub connection could not be saved on this computer.";
  } else if (errorCode == "slow_down") {
    device_->interval = newInterval ? std::chrono::seconds(std::clamp<std::int64_t>(*newInterval, 0, 600))
                                    : device_->interval + std::chrono::seconds(5);
    device_->nextPollAt = now + device_->interval;
  } else if (errorCode == "access_denied") {
    device_->state = "denied";
  } else if (errorCode == "expired_token") {
    device_->state = "expired";
  } else if (!errorCode.empty() && errorCode != "authorization_pending") {
    device_->state = "failed";
    device_->message = description.empty() ? "GitHub refused the sign-in (" + errorCode + ")." : description;
  }
  // authorization_pending, and an unreachable GitHub: keep waiting until the code expires.
}

// The token is copied under mu_ and used without it, so pages are fetched while other calls
// proceed.
Answer Service::repositories() {
  std::string token;
  {
    std::lock_guard lock(mu_);
    token = token_;
  }
  if (token.empty()) return error(409, "github_not_connected", "GitHub is not connected");
  json list = json::array();
  std::string url = settings_.apiUrl + "/user/repos?per_page=100&sort=updated";
  // At most kMaxRepoPages pages of 100 are read, so a list longer than 1000 repositories is cut
  // off without an error.
  for (int page = 0; page < kMaxRepoPages && !url.empty(); ++page) {
    auto answer = perform({"GET", url, apiHeaders(token), {}});
    if (!answer) return unreachable(answer.error().text);
    if (answer->status == 401) {
      std::lock_guard lock(mu_);
      // Only the token that GitHub refused is marked stale; one replaced meanwhile by keep or
      // disconnect is left alone.
      if (token_ == token) stale_ = true;
      return error(409, "github_reconnect", "GitHub no longer accepts this connection; reconnect GitHub");
    }
    if (answer->status != 200)
      return error(502, "github_failed", "GitHub answered " + std::to_string(answer->status));
    auto doc = jsonf::parse(answer->body);
    if (!doc || !doc->is_array()) return error(502, "github_failed", "GitHub's repository list was not understood");
    for (const auto& repo : *doc) {
      if (!repo.is_object()) continue;
      // Entries that are not objects, or that have no non-empty full_name, are skipped rather than
      // failing the list.
      if (auto name = jsonf::string(repo, "full_name"); name && !name->empty()) list.push_back({{"fullName", *name}});
    }
    // Only pages of the configured API are followed: the token must not travel anywhere else.
    url = nextLink(answer->link);
    // The prefix includes the trailing "/", so an address whose host merely begins with the API
    // URL's text is not followed.
    if (!url.empty() && url.rfind(settings_.apiUrl + "/", 0) != 0) url.clear();
  }
  return {200, json{{"repositories", std::move(list)}}};
}

// A file already missing (ENOENT) counts as removed, so disconnecting twice succeeds.
Answer Service::disconnect() {
  // The file goes first: a grant that cannot be forgotten on disk is not reported as gone.
  if (std::remove(tokenPath().c_str()) != 0 && errno != ENOENT)
    return error(500, "github_failed", "The GitHub connection could not be removed from this computer");
  std::lock_guard lock(mu_);
  token_.clear();
  login_.clear();
  stale_ = false;
  device_.reset();
  return {200, statusJson()};
}

// A rejected token (401) answers 400. Any other failure, including a transport error, answers 502
// as unreachable. The token is kept only after GitHub answers 200.
Answer Service::deposit(const json& body) {
  auto token = jsonf::string(body, "token");
  if (!token || !plainToken(*token))
    return error(400, "invalid_token", "A GitHub token is required");
  auto user = lookUpUser(settings_, *token);
  if (user.status == 401) return error(400, "invalid_token", "GitHub does not accept this token");
  if (user.status != 200) return unreachable(user.failure);
  if (!keep(*token, user.login))
    return error(500, "github_failed", "The GitHub connection could not be saved on this computer");
  std::lock_guard lock(mu_);
  return {200, statusJson()};
}

}  // namespace mavo::cp::github
