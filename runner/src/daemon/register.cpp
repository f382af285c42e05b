// Registration: one HTTP POST that trades a short-lived token for the runner's identity and credential.
#include <cctype>
#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "daemon/config.hpp"
#include "model/model.hpp"
#include "redact/redact.hpp"

namespace mavo::daemon {

namespace {

constexpr std::size_t MaxResponseBytes = 1024 * 1024;

struct Body {
  std::string text;
  bool capped = false;
};

// Keeps at most 1 MiB; past that the transfer is aborted, which ends reading the body.
size_t collect(char* data, size_t size, size_t nmemb, void* userp) {
  auto* body = static_cast<Body*>(userp);
  size_t n = size * nmemb;
  size_t room = MaxResponseBytes - body->text.size();
  if (n > room) {
    body->text.append(data, room);
    body->capped = true;
    return 0;
  }
  body->text.append(data, n);
  return n;
}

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
  std::string base = trimTrailingSlashes(controlUrl);
  std::string url = base + "/v1/runners/register";

  CURL* curl = curl_easy_init();
  if (!curl) return fail("register runner: cannot create http client");
  char errbuf[CURL_ERROR_SIZE] = {};
  Body body;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.capped)) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (status == 0) return fail("register runner: " + lowerFirst(detail));
    return fail("read registration response: " + lowerFirst(detail));
  }
  if (status != 201)
    return fail("registration failed with status " + std::to_string(status) + ": " + redact::String(body.text));

  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(body.text);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("decode registration response: ") + e.what());
  }
  if (!answer.is_object()) return fail("decode registration response: not an object");
  auto text = [&](const char* key) -> Result<std::string> {
    auto it = answer.find(key);
    if (it == answer.end() || it->is_null()) return std::string();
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
  if (auto r = SaveConfig(cfg); !r) return std::unexpected(r.error());
  return cfg;
}

}  // namespace mavo::daemon
