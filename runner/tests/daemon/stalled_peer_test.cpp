// A control plane that completes the WebSocket handshake and then stops reading: the daemon's writes give up
// after their deadline, and a stop ends the daemon within two seconds whatever the peer does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "daemon/daemon.hpp"
#include "mavo/common/crypto.hpp"
#include "mavo/common/fs.hpp"
#include "store/store.hpp"
#include "testutil.hpp"

namespace mavo::daemon {
namespace {

using namespace std::chrono_literals;

// Accepts connections on loopback, answers the upgrade, then never reads again; sockets stay open.
class StalledPeer {
 public:
  StalledPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        std::string key;
        if (auto at = req.find("Sec-WebSocket-Key: "); at != std::string::npos)
          key = req.substr(at + 19, req.find("\r\n", at) - at - 19);
        std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        ::SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) +
                             "\r\n\r\n";
        (void)!::write(c, answer.data(), answer.size());
        std::lock_guard lock(mu);
        conns.push_back(c);
        cv.notify_all();
      }
    });
  }
  ~StalledPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : conns) ::close(c);
  }
  std::uint16_t port = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> conns;

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST(StalledPeer, WritesGiveUpAndStopEndsTheDaemonWithinTwoSeconds) {
  mavo::testing::TempDir tmp;
  std::string dataDir = tmp / "data";
  std::string session = dataDir + "/sessions/session_big";
  makeDirs(session, 0700);
  auto w = store::NewEventWriter(session + "/events.jsonl", "session_big");
  ASSERT_TRUE(w);
  for (int i = 0; i < 400; ++i) {  // 8 MB: far more than the socket buffers hold
    model::AgentEvent ev;
    ev.type = "agent.output";
    ev.source = "adapter";
    ev.summary = std::string(20000, 'x');
    ev.timestamp = "2025-01-01T00:00:00Z";
    ASSERT_TRUE((*w)->Append(ev));
  }
  StalledPeer peer;
  Daemon d(Config{"http://127.0.0.1:" + std::to_string(peer.port), "runner1", "cred", dataDir});
  d.timers.firstDelay = 100ms;
  d.timers.jitterMs = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> ends;
  d.onConnectionEnd = [&](const std::optional<Error>& e) {
    std::lock_guard lock(mu);
    ends.emplace_back(std::chrono::steady_clock::now(), e ? e->text : "");
    cv.notify_all();
  };
  std::stop_source stop;
  auto started = std::chrono::steady_clock::now();
  std::thread runner([&] { (void)d.Run(stop.get_token()); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !ends.empty(); }));
    EXPECT_EQ(ends[0].second, "write: i/o timeout");
    EXPECT_LT(ends[0].first - started, WsConn::WriteTimeout + 5s);
  }
  {
    std::unique_lock lock(peer.mu);
    ASSERT_TRUE(peer.cv.wait_for(lock, 10s, [&] { return peer.conns.size() >= 2; }));
  }
  std::this_thread::sleep_for(1500ms);  // the second connection is stuck in a write again
  auto stopAt = std::chrono::steady_clock::now();
  stop.request_stop();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);
}

}  // namespace
}  // namespace mavo::daemon
