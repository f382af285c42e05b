// A control plane that completes the WebSocket handshake and then stops reading: the daemon's writes give up
// after their deadline, and a stop ends the daemon within two seconds whatever the peer does, also when the
// peer stops in the middle of a terminal replay.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <sys/wait.h>
#include <thread>

#include "daemon/config.hpp"
#include "daemon/daemon.hpp"
#include "mavo/common/crypto.hpp"
#include "mavo/common/process.hpp"
#include "mavo/common/fs.hpp"
#include "store/store.hpp"
#include "testutil.hpp"

namespace mavo::daemon {
namespace {

using namespace std::chrono_literals;

// Accepts connections on loopback, answers the upgrade, then never reads again; sockets stay open.
class StalledPeer {
 public:
  explicit StalledPeer(int receiveBuffer = 4096) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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
        if (!firstFrame.empty()) {
          // One unmasked text frame, as a server sends it; then this peer never reads again.
          std::string frame = "\x81";
          if (firstFrame.size() < 126) {
            frame += static_cast<char>(firstFrame.size());
          } else {
            frame += static_cast<char>(126);
            frame += static_cast<char>(firstFrame.size() >> 8);
            frame += static_cast<char>(firstFrame.size() & 0xff);
          }
          frame += firstFrame;
          (void)!::write(c, frame.data(), frame.size());
        }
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
  std::string firstFrame;  // sent right after the handshake when not empty; set before the first connection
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

// The daemon process streams a large raw.log from its start; the control plane takes the first bytes and
// then stops reading. SIGTERM must still end the process: its liveness is the point, so the bound is generous.
TEST(StalledPeer, SigtermEndsTheDaemonStuckInATerminalReplay) {
  mavo::testing::TempDir tmp;
  std::string dataDir = tmp / "data";
  std::string session = dataDir + "/sessions/session_replay";
  makeDirs(session, 0700);
  {
    std::string line(1023, 'r');
    line += '\n';
    std::string raw;
    for (int i = 0; i < 16 * 1024; ++i) raw += line;  // 16 MiB: far more than any socket buffer
    mavo::testing::spit(session + "/raw.log", raw);
  }
  StalledPeer peer(0);
  peer.firstFrame = R"({"protocolVersion":"1.0","id":"m1","type":"terminal.attach","sessionId":"session_replay",)"
                    R"("timestamp":"2025-01-01T00:00:00Z","runnerId":"runner1","payload":{"fromOffset":0}})";
  ASSERT_TRUE(SaveConfig(Config{"http://127.0.0.1:" + std::to_string(peer.port), "runner1", "cred", dataDir}));
  SpawnOptions opts;
  opts.env = std::vector<std::string>{"HOME=" + tmp.str(), "MAVO_TEST_HOME=" + tmp.str(), "PATH=/usr/bin:/bin"};
  int log = ::open((tmp / "daemon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  opts.stdoutFd = log;
  opts.stderrFd = log;
  auto pid = spawnProcess({MAVO_RUNNER_BINARY, "daemon", "--config", dataDir + "/config.json"}, opts);
  ::close(log);
  ASSERT_TRUE(pid) << pid.error().text;
  {
    std::unique_lock lock(peer.mu);
    ASSERT_TRUE(peer.cv.wait_for(lock, 20s, [&] { return !peer.conns.empty(); }));
  }
  // Let the replay fill every buffer between the two ends; nothing below depends on how long this takes.
  std::this_thread::sleep_for(2s);
  ::kill(*pid, SIGTERM);
  bool exited = mavo::testing::waitUntil(
      [&] {
        int status = 0;
        return ::waitpid(*pid, &status, WNOHANG) == *pid;
      },
      10s);
  if (!exited) {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
  }
  EXPECT_TRUE(exited) << "SIGTERM did not end the daemon: " << mavo::testing::slurp(tmp / "daemon.out");
}

}  // namespace
}  // namespace mavo::daemon
