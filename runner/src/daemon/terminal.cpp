// Terminal streaming: replays the tail of raw.log, marks the switch to live output, then follows the file.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/daemon.hpp"
#include "mavo/common/crypto.hpp"

namespace mavo::daemon {

namespace {
constexpr std::int64_t ReplayBytes = 256 * 1024;
constexpr std::size_t ChunkBytes = 64 * 1024;
constexpr auto TickPeriod = std::chrono::milliseconds(40);
}  // namespace

void tailTerminal(const std::string& runnerId, const std::string& sessionId, const std::string& path,
                  std::int64_t offset, Mailbox& out, std::stop_token stop) {
  if (offset < 0) {
    struct stat st {};
    offset = ::stat(path.c_str(), &st) == 0 && st.st_size > ReplayBytes ? st.st_size - ReplayBytes : 0;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + TickPeriod;
  // Waits for the next 40 ms tick; false when stopped.
  auto tick = [&] {
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, next, [] { return false; });
    next += TickPeriod;
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + TickPeriod;
    return !stop.stop_requested();
  };

  int fd = -1;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    if (!tick()) return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::string buf(ChunkBytes, '\0');
  // The payload is written as JSON text here, on the stream's own thread: base64 needs no escaping, and the
  // event loop then only joins it to the envelope's head.
  auto send = [&](const char* type, std::int64_t at, std::string_view bytes, bool withData) {
    auto env = model::NewEnvelope(runnerId, type, sessionId);
    std::string& p = env.payloadJson;
    if (withData) {
      p.reserve((bytes.size() + 2) / 3 * 4 + 40);
      p += R"({"data":")";
      p += base64Encode(bytes);
      p += R"(",)";
    } else {
      p += '{';
    }
    p += R"("offset":)";
    p += std::to_string(at);
    p += '}';
    return out.pushOutgoing(std::move(env), stop);
  };
  // raw.log only grows, except when its writer compacts it in place: a file smaller than at the last look was
  // compacted even when our offset still lies inside it, and the bytes there no longer follow what was sent.
  std::int64_t seen = 0;
  auto restartIfCompacted = [&] {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (st.st_size < offset || st.st_size < seen) {
      const std::int64_t restart = std::max<std::int64_t>(st.st_size - ReplayBytes, 0);
      // A restart must go back: a stream that lagged further behind than that would otherwise jump forward, and
      // its receiver could not tell the new bytes from more of the old output.
      offset = restart < offset ? restart : 0;
    }
    seen = st.st_size;
  };
  bool first = true;
  for (;;) {
    for (;;) {
      restartIfCompacted();
      ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!send("terminal.data", offset, std::string_view(buf.data(), static_cast<std::size_t>(n)), true)) return;
      offset += n;
      if (static_cast<std::size_t>(n) < buf.size()) break;  // reached the end for this pass
    }
    if (first) {
      first = false;
      if (!send("terminal.live", offset, {}, false)) return;
    }
    if (!tick()) return;
  }
}

}  // namespace mavo::daemon
