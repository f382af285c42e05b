// Small secrets kept across restarts: the system keychain (Secret Service on Linux) with a private file
// store in the configuration directory taking over whenever the keychain cannot be used.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mavo/common/error.hpp"

namespace mavo::desktop {

inline constexpr std::string_view kConsentAccount = "desktop-setup-consent";
inline constexpr std::string_view kControlTokenAccount = "desktop-control-token";
inline constexpr std::string_view kConsentValue = "qusnkhcm-h5";
inline constexpr std::string_view kDefaultService = "mavo.persistent-agent";

// One keychain operation's outcome. "No such item" is told apart from every other failure because the
// store treats it as an answer, not as a reason to fall back to the file store.
struct KeychainOutcome {
  enum Kind { ok, noSuchItem, failure } kind = failure;
  std::string value;  // the password, for a successful get
  std::string error;  // the keychain's message, for noSuchItem and failure
};

// Generic password items by service and account. Implementations are safe to call from any thread.
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual KeychainOutcome get(const std::string& service, const std::string& account) = 0;
  virtual KeychainOutcome set(const std::string& service, const std::string& account, const std::string& value) = 0;
  virtual KeychainOutcome remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service through libsecret (items in the default collection, attributes "service" and "account").
std::unique_ptr<Keychain> newSecretServiceKeychain();

// The test hook's switch: MAVO_DESKTOP_SMOKE_TEST "1" with a MAVO_KEYCHAIN_SERVICE beginning "mavo.test.".
bool testHookEnabled();

// The fallback store: one file per reference under $XDG_CONFIG_HOME (or ~/.config) /mavo/secrets.
namespace filestore {
std::string fileName(std::string_view reference);
Result<std::string> directory();  // creates it and sets mode 0700
Result<std::optional<std::string>> read(std::string_view reference);
Result<> write(std::string_view reference, std::string_view value);
Result<> remove(std::string_view reference);
}  // namespace filestore

// Reads the environment on every call, so a test can change it between operations. Stateless apart from
// the keychain it was given; callable from any thread.
class SecretStore {
 public:
  explicit SecretStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

  static std::string serviceName();

  Result<std::optional<std::string>> read(std::string_view reference) const;
  Result<> write(std::string_view reference, std::string_view value) const;
  Result<> remove(std::string_view reference) const;

 private:
  std::shared_ptr<Keychain> keychain_;
};

}  // namespace mavo::desktop
