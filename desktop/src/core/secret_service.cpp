// The Secret Service (gnome-keyring, KeePassXC, ...) as the keychain, through libsecret's synchronous calls.
#include <libsecret/secret.h>

#include "secrets.hpp"

namespace mavo::desktop {
namespace {

// Schema shared by lookup, store and clear. Each call matches items on the two string attributes
// "service" and "account", and the entry with a null name ends the attribute list. It is static so
// the returned pointer stays valid for every later call.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "dev.mavo.persistent-agent.Secret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of err and frees it. A store can report false without setting err, so a null err
// still gives a failure, with a generic message.
KeychainOutcome failed(GError* err) {
  KeychainOutcome out;
  out.kind = KeychainOutcome::failure;
  out.error = err && err->message ? err->message : "secret service failure";
  if (err) g_error_free(err);
  return out;
}

class SecretServiceKeychain final : public Keychain {
 public:
  KeychainOutcome get(const std::string& service, const std::string& account) override {
    GError* err = nullptr;
    // A set error means failure, which makes SecretStore fall back to its file. A null value with
    // no error means no item matched.
    SecretValue* v = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", service.c_str(),
                                                        "account", account.c_str(), nullptr);
    if (err) return failed(err);
    if (!v) return {KeychainOutcome::noSuchItem, {}, "no such item"};
    gsize len = 0;
    const gchar* data = secret_value_get(v, &len);
    // The value is copied with its explicit length before v is released, so bytes after an
    // embedded NUL are kept.
    KeychainOutcome out{KeychainOutcome::ok, std::string(data, len), {}};
    secret_value_unref(v);
    return out;
  }

  KeychainOutcome set(const std::string& service, const std::string& account, const std::string& value) override {
    GError* err = nullptr;
    // Display label for the item, e.g. "mavo.persistent-agent desktop-control-token".
    std::string label = service + " " + account;
    // Stored as bytes so a value is kept exactly, whatever characters it holds.
    SecretValue* v = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v, nullptr,
                                                    &err, "service", service.c_str(), "account", account.c_str(),
                                                    nullptr);
    secret_value_unref(v);
    if (err || !ok) return failed(err);
    return {KeychainOutcome::ok, {}, {}};
  }

  KeychainOutcome remove(const std::string& service, const std::string& account) override {
    GError* err = nullptr;
    // Returns false when nothing matched. That becomes noSuchItem, which SecretStore::remove
    // counts as success.
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                                                  account.c_str(), nullptr);
    if (err) return failed(err);
    if (!removed) return {KeychainOutcome::noSuchItem, {}, "no such item"};
    return {KeychainOutcome::ok, {}, {}};
  }
};

}  // namespace

// The keychain holds no state of its own; every call goes straight to the Secret Service.
std::unique_ptr<Keychain> newSecretServiceKeychain() { return std::make_unique<SecretServiceKeychain>(); }

}  // namespace mavo::desktop
