// Polling with positional reads: the supervisor appends to raw.log and sometimes cuts it back, so the
// stream keeps its own offset and judges a cut by the file's size, never by change notifications.
#include "daemon/stream.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/launch.hpp"
#include "mavo/common/crypto.hpp"
#include "mavo/common/fs.hpp"

namespace mavo::daemon {
namespace {

// A steady 40 ms ticker that a stop request interrupts.
class Ticker {
 public:
  explicit Ticker(std::stop_token stop) : stop_(std::move(stop)), next_(std::chrono::steady_clock::now()) {}
  // False when stopped before the tick.
  bool wait() {
    next_ += TerminalPollInterval;
    auto now = std::chrono::steady_clock::now();
    if (next_ < now) next_ = now;  // a slow pass does not earn a burst of catch-up ticks
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop_, next_, [] { return false; });
    return !stop_.stop_requested();
  }

 private:
  std::stop_token stop_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void tailTerminal(const std::string& runnerId, const std::string& sessionId, const std::string& path,
                  std::int64_t offset, const EnvelopeSender& send, std::stop_token stop) {
  if (offset < 0) {
    struct stat st {};
    offset = ::stat(path.c_str(), &st) == 0 && st.st_size > ReplayBytes ? st.st_size - ReplayBytes : 0;
  }
  Ticker ticker(stop);
  Fd file;
  while ((file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    if (!ticker.wait()) return;
  }
  auto emit = [&](const char* type, nlohmann::json payload) {
    return send(model::NewEnvelope(runnerId, type, sessionId, std::move(payload)), stop);
  };
  std::string buf(TerminalChunkBytes, '\0');
  for (bool first = true;; first = false) {
    if (stop.stop_requested()) return;
    struct stat st {};
    if (::fstat(file.fd, &st) == 0 && st.st_size < offset) offset = std::max<std::int64_t>(st.st_size - ReplayBytes, 0);
    for (;;) {
      ssize_t n = ::pread(file.fd, buf.data(), buf.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of file, or an error to retry from the same offset next tick
      std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      if (!emit("terminal.data", {{"offset", offset}, {"data", base64Encode(chunk)}})) return;
      offset += n;
      if (chunk.size() < buf.size()) break;  // a short read reached the end for this pass
    }
    if (first && !emit("terminal.live", {{"offset", offset}})) return;
    if (!ticker.wait()) return;
  }
}

TerminalStreams::TerminalStreams(std::string runnerId, std::string dataDir, EnvelopeSender send)
    : runnerId_(std::move(runnerId)), dataDir_(std::move(dataDir)), send_(std::move(send)) {}

TerminalStreams::~TerminalStreams() { stopAll(); }

Result<> TerminalStreams::attach(const std::string& sessionId, std::int64_t fromOffset) {
  if (!validSessionId(sessionId)) return fail("invalid session ID");
  detach(sessionId);
  std::string path = joinPath(sessionDirectory(dataDir_, sessionId), "raw.log");
  streams_.emplace(sessionId, std::jthread([this, sessionId, path, fromOffset](std::stop_token stop) {
                     tailTerminal(runnerId_, sessionId, path, fromOffset, send_, stop);
                   }));
  return {};
}

void TerminalStreams::detach(const std::string& sessionId) {
  auto it = streams_.find(sessionId);
  if (it == streams_.end()) return;
  std::jthread stream = std::move(it->second);
  streams_.erase(it);
  stream.request_stop();
  stream.join();
}

void TerminalStreams::stopAll() {
  for (auto& [id, stream] : streams_) stream.request_stop();
  for (auto& [id, stream] : streams_) stream.join();
  streams_.clear();
}

}  // namespace mavo::daemon
