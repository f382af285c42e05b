// Test entry point. The same executable also plays a stand-in control plane when the launcher starts it
// with MAVO_FAKE_CONTROL_PLANE set, so edge cases (a child that ignores SIGTERM) need no extra program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "launcher.hpp"
#include "mavo/common/process.hpp"
#include "worker_pool.hpp"

extern char** environ;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void append(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

int fakeControlPlane(const std::string& mode) {
  std::string dir = env("CONTROL_PLANE_DATA_DIR");
  append(dir + "/starts", std::to_string(::getpid()) + "\n");
  std::string seen;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    for (const char* name : {"CONTROL_PLANE_", "RUNNER_ARTIFACT_DIR="})
      if (kv.rfind(name, 0) == 0) seen += kv + "\n";
  }
  append(dir + "/env", seen);
  static std::string termsFile = dir + "/terms";
  if (mode == "ignore-term") {
    std::signal(SIGTERM, SIG_IGN);
  } else {
    std::signal(SIGTERM, [](int) {
      int fd = ::open(termsFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ssize_t ignored = ::write(fd, "term\n", 5);
      (void)ignored;
      ::_exit(0);
    });
  }
  std::fprintf(stderr, "fake control plane starting\nsecond line\xFF\n");
  std::fflush(stderr);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(env("CONTROL_PLANE_PORT").c_str())));
  ::inet_pton(AF_INET, env("CONTROL_PLANE_HOST").c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::string want = "Authorization: Bearer " + env("CONTROL_PLANE_TOKEN") + "\r\n";
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::string req;
    char buf[1024];
    ssize_t n;
    while (req.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
      req.append(buf, static_cast<std::size_t>(n));
    std::string answer = req.find(want) != std::string::npos
                             ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"
                             : "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

// Plays a desktop that brought its control plane up (this executable again, as the fake above) and then
// does nothing until it is killed.
int fakeDesktop() {
  ::unsetenv("MAVO_FAKE_DESKTOP");  // its child plays the control plane
  mavo::desktop::LauncherConfig cfg;
  cfg.port = static_cast<std::uint16_t>(std::atoi(env("MAVO_FAKE_DESKTOP_PORT").c_str()));
  cfg.programPath = []() { return mavo::executablePath(); };
  cfg.runnerArtifactDir = []() -> mavo::Result<std::string> { return env("MAVO_DESKTOP_DATA_DIR") + "/runner"; };
  mavo::desktop::DesktopRuntime rt;
  auto* pool = new mavo::desktop::WorkerPool;  // never destroyed: this process only ever ends by a signal
  auto up = mavo::desktop::ensureControlPlane(cfg, rt, *pool, env("MAVO_FAKE_DESKTOP_TOKEN"));
  std::printf("%s\n", up ? "up" : up.error().text.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("MAVO_FAKE_DESKTOP")) return fakeDesktop();
  if (const char* mode = std::getenv("MAVO_FAKE_CONTROL_PLANE"); mode && *mode) return fakeControlPlane(mode);
  std::signal(SIGPIPE, SIG_IGN);  // as the program does
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
