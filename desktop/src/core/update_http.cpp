/*
 * Downloads over https with libcurl. open refuses any address that is not https and returns a
 * configured handle. A write callback then feeds either a size-capped string (TextSink) or a file
 * plus the caller's callbacks (FileSink). finishTransfer folds curl's result code, the sink's
 * over-limit flag and the HTTP status into one Result. A sink stops a transfer by returning fewer
 * bytes than it was given, which makes curl abort.
 */
#include "update_http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <memory>

namespace mavo::desktop {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

bool isHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

Result<CurlHandle> open(const std::string& url, const std::string& caFile) {
  // The manifest names the package and the installed version; neither may be swapped on the way.
  if (!isHttps(url)) return fail("http: refusing an address that is not https");
  // A function-local static, so libcurl's global setup runs once, on the first call; a failure is
  // remembered and every later call fails too.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return fail("http: cannot start libcurl");
  CurlHandle c(curl_easy_init());
  if (!c) return fail("http: cannot create a client");
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  // Limiting redirects as well makes a hop to an http address end in CURLE_UNSUPPORTED_PROTOCOL,
  // which finishTransfer reports as a refused redirect.
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (!caFile.empty()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  curl_easy_setopt(c.get(), CURLOPT_USERAGENT, "mavo-desktop-updater");
  return c;
}

Result<> finishTransfer(CURL* c, CURLcode rc, bool overLimit) {
  // Checked before rc, because the sink's short return turns rc into a write error that would
  // otherwise hide the real cause.
  if (overLimit) return fail("http: the answer is larger than allowed");
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) return fail("http: refusing a redirect to an address that is not https");
  if (rc != CURLE_OK) return fail(std::string("http: ") + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Any status outside 200–299 fails, including 304 and redirects beyond the limit of five; status
  // stays 0 if no answer arrived.
  if (status < 200 || status > 299) return fail("http: status " + std::to_string(status));
  return {};
}

struct TextSink {
  std::string body;
  std::size_t max;
  bool overLimit = false;
};

std::size_t writeText(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<TextSink*>(user);
  // Example: with max 10, a body of 8 bytes and a chunk of 4, the total would be 12 > 10, so
  // nothing is appended and 0 aborts the transfer.
  if (sink->body.size() + size * n > sink->max) {
    sink->overLimit = true;
    return 0;
  }
  sink->body.append(data, size * n);
  return size * n;
}

struct FileSink {
  CURL* curl;
  std::FILE* file;
  const DownloadEvents* events;
  const std::function<void(std::string_view)>* onData;
  std::uint64_t max;
  std::uint64_t written = 0;
  bool started = false;
  bool overLimit = false;
};

std::size_t writeFile(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  std::size_t len = size * n;
  if (!sink->started) {
    sink->started = true;
    // Stays -1 when the server announced no length, which becomes nullopt for the started event.
    curl_off_t announced = -1;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (sink->events->started)
      sink->events->started(announced >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(announced))
                                           : std::nullopt);
  }
  if (sink->written + len > sink->max) {
    sink->overLimit = true;
    return 0;
  }
  // A short write to disk returns 0 and aborts; curl reports it as a write error.
  if (std::fwrite(data, 1, len, sink->file) != len) return 0;
  // onData sees only bytes already written, in arrival order, so a streaming check covers exactly
  // the file's contents.
  if (*sink->onData) (*sink->onData)(std::string_view(data, len));
  sink->written += len;
  // progress gets this chunk's size, not a running total.
  if (sink->events->progress) sink->events->progress(len);
  return len;
}

}  // namespace

Result<std::string> fetchText(const std::string& url, std::chrono::milliseconds timeout, std::size_t maxBytes,
                              const std::string& caFile) {
  auto c = open(url, caFile);
  if (!c) return std::unexpected(c.error());
  TextSink sink{{}, maxBytes};
  curl_easy_setopt(c->get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c->get(), CURLOPT_WRITEFUNCTION, writeText);
  curl_easy_setopt(c->get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c->get());
  if (auto done = finishTransfer(c->get(), rc, sink.overLimit); !done) return std::unexpected(done.error());
  return std::move(sink.body);
}

Result<> fetchToFile(const std::string& url, const std::string& path, const DownloadEvents& events,
                     std::uint64_t maxBytes, const std::function<void(std::string_view)>& onData,
                     const std::string& caFile) {
  auto c = open(url, caFile);
  if (!c) return std::unexpected(c.error());
  // "wb" creates or truncates the file; a failed transfer leaves the partial file in place for the
  // caller.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return failErrno("open", path, errno);
  FileSink sink{c->get(), file.get(), &events, &onData, maxBytes};
  // A stalled transfer ends; a slow but moving one may take as long as it needs.
  curl_easy_setopt(c->get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c->get(), CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(c->get(), CURLOPT_WRITEFUNCTION, writeFile);
  curl_easy_setopt(c->get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c->get());
  if (auto done = finishTransfer(c->get(), rc, sink.overLimit); !done) return done;
  if (std::fflush(file.get()) != 0) return failErrno("write", path, errno);
  // An empty body never calls writeFile, so started is announced here with a length of 0.
  if (!sink.started && events.started) events.started(std::uint64_t{0});
  if (events.finished) events.finished();
  return {};
}

}  // namespace mavo::desktop
