// Registration: one HTTP POST that trades a short-lived token for the runner's identity and credential.
#include <cctype>

#include <nlohmann/json.hpp>

#include "daemon/config.hpp"
#include "daemon/ws_client.hpp"
#include "model/model.hpp"
#include "redact/redact.hpp"

namespace mavo::daemon {

namespace {

// Lowercases only the first character, so the transport's error message reads on after the
// "register runner: " prefix.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Result<Config> Register(const std::string& controlUrl, const std::string& token, const std::string& name,
                        const std::string& dataDir) {
  // nlohmann::json keeps object keys sorted, which is the order the server sees.
  nlohmann::json request = {{"registrationToken", token},
                            {"name", name},
                            {"version", model::RunnerVersion},
                            {"protocolVersion", model::ProtocolVersion}};
  std::string payload = model::dumpCompact(request);
  // The trimmed base, not controlUrl as given, is what the saved Config keeps and what the
  // register path is appended to.
  std::string base = trimTrailingSlashes(controlUrl);
  std::string url = base + "/v1/runners/register";

  HttpPost post;
  post.url = url;
  post.contentType = "application/json";
  post.body = payload;
  auto answer = postHttp(post);
  if (!answer) {
    // Status 0 means no HTTP status line arrived (URL, proxy, dial, TLS or send failure); a
    // nonzero status means the header came back but reading the body failed.
    if (answer.error().status == 0) return fail("register runner: " + lowerFirst(answer.error().text));
    return fail("read registration response: " + lowerFirst(answer.error().text));
  }
  const int status = answer->status;
  const std::string& bodyText = answer->body;
  // Only 201 counts as success; the body goes through redaction before it is quoted in the error.
  if (status != 201)
    return fail("registration failed with status " + std::to_string(status) + ": " + redact::String(bodyText));

  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(bodyText);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("decode registration response: ") + e.what());
  }
  if (!reply.is_object()) return fail("decode registration response: not an object");
  // A missing or null key reads as an empty string rather than an error; only a present non-string
  // value fails decoding.
  auto text = [&](const char* key) -> Result<std::string> {
    auto it = reply.find(key);
    if (it == reply.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(std::string("decode registration response: ") + key + " is not a string");
    return it->get<std::string>();
  };
  auto runnerId = text("runnerId");
  if (!runnerId) return std::unexpected(runnerId.error());
  auto credential = text("credential");
  if (!credential) return std::unexpected(credential.error());
  auto protocol = text("protocolVersion");
  if (!protocol) return std::unexpected(protocol.error());
  if (*protocol != model::ProtocolVersion) return fail("protocol mismatch: control plane uses " + *protocol);

  Config cfg{base, *runnerId, *credential, dataDir};
  // The config is written before it is returned, so a failed save fails the whole registration
  // even though the server already answered 201.
  if (auto r = SaveConfig(cfg); !r) return std::unexpected(r.error());
  return cfg;
}

}  // namespace mavo::daemon
