// libcurl behind perform(): one easy handle per call, so calls on different threads share nothing.
#include "github/http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace mavo::cp::github {

namespace {

// Answers over 4 MiB fail the call rather than being cut.
constexpr std::size_t kMaxBody = 4 * 1024 * 1024;

struct Sink {
  HttpAnswer* answer;
  // Set when collect() refuses data, so perform() can tell this apart from other transfer errors.
  bool capped = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // Returning fewer bytes than offered makes libcurl abort with a write error; with 4 MiB minus 10
  // bytes held, a 16-byte chunk is refused whole.
  if (sink->answer->body.size() + n > kMaxBody) {
    sink->capped = true;
    return 0;
  }
  sink->answer->body.append(data, n);
  return n;
}

// Called once per header line, status line included; the name matches case-insensitively, and a
// later Link header replaces an earlier one.
std::size_t header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<HttpAnswer*>(user);
  std::string_view line(data, size * count);
  constexpr std::string_view kLink = "link:";
  if (line.size() > kLink.size()) {
    bool match = true;
    for (std::size_t i = 0; i < kLink.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(line[i])) != kLink[i]) match = false;
    if (match) {
      std::string_view value = line.substr(kLink.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
      answer->link = std::string(value);
    }
  }
  return size * count;
}

}  // namespace

Result<HttpAnswer> perform(const HttpCall& call) {
  static std::once_flag once;
  // call_once makes the global init happen exactly once even when the first calls race on several
  // threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return fail("http client: cannot start");
  HttpAnswer answer;
  Sink sink{&answer};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (call.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
    // An explicit size sends the whole body even if it holds NUL bytes; methods other than GET and
    // POST go through CUSTOMREQUEST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "mavo-control-plane");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  // Timeouts work without signals, as needed when several threads use libcurl.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed; a 3xx status comes back as the answer.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  // Read even when the transfer failed; it stays 0 if no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Checked before rc because a capped transfer also ends with a write error from libcurl.
  if (sink.capped) return fail("http client: answer too large");
  if (rc != CURLE_OK) return fail(std::string("http client: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  return answer;
}

}  // namespace mavo::cp::github
