// The GitHub repository grant held by a control plane on the person's own computer: the device flow (started
// here, polled here, the interface only reads what was heard), the connection status, the repository list and
// disconnecting. The token stays in this process and in one 0600 file under the data directory; it is never
// answered, logged or put on a command line.
//
// Owned by the App; called from the HTTP worker threads (every operation may wait on GitHub). All state below
// is guarded by mu_, which is never held across a call to GitHub.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mavo::cp::github {

// Where GitHub is and which OAuth application asks: configuration only, nothing built in.
struct Settings {
  std::string webUrl;     // CONTROL_PLANE_GITHUB_URL: the device-flow endpoints (login/device/code, ...)
  std::string apiUrl;     // CONTROL_PLANE_GITHUB_API_URL: user and repositories
  std::string clientId;   // CONTROL_PLANE_GITHUB_CLIENT_ID
  std::string installUrl; // CONTROL_PLANE_GITHUB_INSTALL_URL, optional: where repositories are chosen
  std::string scope = "repo";
  bool configured() const { return !webUrl.empty() && !apiUrl.empty() && !clientId.empty(); }
  static Settings fromEnvironment();
};

// An operation's answer: the HTTP status and the JSON body (an "error" record when the status is not 2xx).
struct Answer {
  int status = 200;
  nlohmann::json body;
};

class Service {
 public:
  using Clock = std::chrono::steady_clock;
  // `local`: this control plane listens on the loopback interface only; a GitHub grant is held nowhere else.
  Service(Settings settings, std::string dataDir, bool local);

  bool available() const { return available_; }
  // The status; while a device flow is pending and GitHub's interval has passed, asks GitHub once first.
  Answer status();
  Answer startDevice();
  Answer repositories();
  Answer disconnect();
  // A token issued elsewhere, checked against GitHub before it is kept.
  Answer deposit(const nlohmann::json& body);

 private:
  struct Device {
    std::string deviceCode;  // secret to GitHub's poll endpoint; never answered
    std::string userCode, verificationUri, state = "pending", message;
    Clock::time_point expiresAt, nextPollAt;
    std::chrono::seconds interval{5};
  };
  void pollOnce();
  // Keeps the token with the login it belongs to; false when the file could not be written.
  bool keep(const std::string& token, const std::string& login);
  nlohmann::json statusJson() const;  // with mu_ held
  std::string tokenPath() const;

  const Settings settings_;
  const std::string dataDir_;
  const bool available_;

  mutable std::mutex mu_;
  std::string token_;
  std::string login_;
  bool stale_ = false;
  std::optional<Device> device_;
  bool polling_ = false;  // one poll of GitHub in flight at a time
};

}  // namespace mavo::cp::github
