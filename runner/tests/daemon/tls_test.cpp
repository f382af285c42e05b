// The runner against the real control plane behind a TLS terminator on loopback, with throwaway certificate
// authorities made by the openssl tool: registration and the daemon go over https and wss when the
// environment trusts the authority (SSL_CERT_FILE), and refuse an untrusted certificate and one for another
// host name, saying which check failed; the daemon keeps retrying and connects once the right certificate
// is served.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

#include "control_plane.hpp"
#include "daemon/config.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"

namespace mavo::daemon {
namespace {

using namespace std::chrono_literals;
using mavo::testing::ControlPlane;
using mavo::testing::eventually;
using mavo::testing::slurp;
using mavo::testing::TempDir;

// Runs a command and throws unless it starts and exits with status 0; the message quotes argv[0]
// and argv[1], so every call passes at least two arguments, and it carries the command's stderr or
// the spawn error.
void run(const std::vector<std::string>& argv) {
  auto r = runCommand(argv);
  if (!r || r->exitCode != 0)
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + (r ? r->err : r.error().text));
}

// Two authorities, "trusted" and "stranger", and three server certificates: "good" (localhost, trusted),
// "wrongname" (mavo-cp.test, trusted) and "untrusted" (localhost, stranger). The runner dials localhost, so
// "wrongname" is refused by the name check alone.
class Certs {
 public:
  // Both authorities are made before any server certificate because server() signs with path(ca,
  // ".crt") and path(ca, ".key"); all files live in dir_ and go away with this object.
  Certs() {
    authority("trusted");
    authority("stranger");
    server("good", "trusted", "localhost");
    server("wrongname", "trusted", "mavo-cp.test");
    server("untrusted", "stranger", "localhost");
  }
  // Joins the temporary directory with name plus extension, e.g. path("good", ".crt") gives
  // <dir>/good.crt; Terminator and the tests reach certificates through this.
  std::string path(const std::string& name, const char* ext) const { return dir_ / (name + ext); }

 private:
  // A self-signed P-256 authority with an unencrypted key (-nodes), valid for two days, whose
  // common name carries the given name.
  void authority(const std::string& name) {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", path(name, ".key"), "-out", path(name, ".crt"), "-days", "2", "-subj", "/CN=mavo test " + name});
  }
  // Three steps: a fresh key and a signing request with CN=host, an extension file, then signing
  // with the named authority. The subjectAltName entry holds the host name the client's name check
  // compares, and CA:FALSE with serverAuth mark a leaf server certificate.
  void server(const std::string& name, const std::string& ca, const std::string& host) {
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         path(name, ".key"), "-out", path(name, ".csr"), "-subj", "/CN=" + host});
    std::string ext = path(name, ".ext");
    // The extensions are written atomically with mode 0600; a failed write throws before openssl
    // can read a partial file.
    if (!writeFileAtomic(ext, "subjectAltName=DNS:" + host + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", 0600))
      throw std::runtime_error("write " + ext);
    run({"openssl", "x509", "-req", "-in", path(name, ".csr"), "-CA", path(ca, ".crt"), "-CAkey", path(ca, ".key"),
         "-CAcreateserial", "-out", path(name, ".crt"), "-days", "2", "-extfile", ext});
  }
  // Holds every key, request, serial file and certificate; Terminator keeps a reference to this
  // object, so it must outlive the relay.
  TempDir dir_;
};

// The python TLS relay of the end-to-end tests in front of the control plane's plain port; restartable on its
// port with another certificate.
class Terminator {
 public:
  // The port is chosen once, so url() stays the same while serve() swaps certificates; target is
  // the control plane's plain port the relay forwards to.
  Terminator(const Certs& certs, int target) : certs_(certs), target_(target), port_(mavo::testing::freePort()) {}
  // Stopping here keeps a relay process from outliving a test that throws or fails an assertion.
  ~Terminator() { stop(); }
  // The running relay is stopped first because the new one binds the same port; the output file is
  // removed and truncated so the "ready" check cannot match the previous relay's line.
  void serve(const std::string& cert) {
    stop();
    std::string out = dir_ / "relay.out";
    ::unlink(out.c_str());
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    SpawnOptions opts;
    opts.stdoutFd = fd;
    opts.stderrFd = fd;
    auto pid = spawnProcess({"python3", MAVO_TLS_FORWARD, certs_.path(cert, ".crt"), certs_.path(cert, ".key"),
                             std::to_string(port_), std::to_string(target_)},
                            opts);
    ::close(fd);
    if (!pid) throw std::runtime_error(pid.error().text);
    pid_ = *pid;
    // Polls the relay's combined stdout and stderr for "ready" for up to 10 s, and on timeout
    // throws with whatever the relay printed.
    if (!eventually([&] { return slurp(out).find("ready") != std::string::npos; }, 10s))
      throw std::runtime_error("the TLS relay did not start: " + slurp(out));
  }
  // A no-op when no relay runs; SIGTERM then a blocking waitpid, so the old process is gone before
  // a new one starts, and pid_ is reset so a second stop or the destructor does nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Always "localhost", the name "good" and "untrusted" were issued for, so "wrongname" fails only
  // the name check.
  std::string url() const { return "https://localhost:" + std::to_string(port_); }

 private:
  const Certs& certs_;
  int target_;
  int port_;
  pid_t pid_ = -1;
  TempDir dir_;
};

// A minimal environment with only HOME and PATH; SSL_CERT_FILE is added only for a non-empty
// caFile, so passing "" leaves the test authority untrusted.
std::vector<std::string> runnerEnv(const std::string& home, const std::string& caFile) {
  std::vector<std::string> env{"HOME=" + home, "PATH=/usr/bin:/bin"};
  if (!caFile.empty()) env.push_back("SSL_CERT_FILE=" + caFile);
  return env;
}

// True only for a 200 reply whose runnersConnected is exactly 1; a missing field reads as 0.
bool connected(ControlPlane& cp) {
  auto r = cp.request("GET", "/v1/diagnostics");
  return r.status == 200 && r.body.value("runnersConnected", 0) == 1;
}

// Each case restarts the relay with one certificate and registers into its own data directory; a
// refusal must exit 1 with the exact stderr line and leave no config.json, and a success must
// print "registered runner ..." and store the https URL.
TEST(OverTls, RegistrationChecksAuthorityAndHostName) {
  ControlPlane cp;
  Certs certs;
  Terminator tls(certs, cp.port());
  TempDir home;
  const std::string trusted = certs.path("trusted", ".crt");
  const struct {
    const char* cert;
    bool trustAuthority;
    const char* want;  // empty: registered
  } cases[] = {
      {"untrusted", true, "register runner: tls handshake: certificate verify failed: unable to get local issuer "
                          "certificate (localhost)"},
      {"wrongname", true, "register runner: tls handshake: certificate verify failed: hostname mismatch (localhost)"},
      {"good", false, "register runner: tls handshake: certificate verify failed: unable to get local issuer "
                      "certificate (localhost)"},
      {"good", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + (c.trustAuthority ? " with the authority trusted" : " without it"));
    tls.serve(c.cert);
    // The "-t" suffix keeps the two "good" cases apart: data-good-t when the authority is trusted,
    // data-good without it.
    std::string data = home / (std::string("data-") + c.cert + (c.trustAuthority ? "-t" : ""));
    RunOptions opts;
    opts.env = runnerEnv(home.str(), c.trustAuthority ? trusted : "");
    // Each case mints its own registration token, so one case's success does not spend another
    // case's token.
    opts.stdinData = cp.mint(std::string("tls-") + c.cert);
    auto r = runCommand({MAVO_RUNNER_BINARY, "register", "--control-url", tls.url(), "--registration-token-stdin",
                         "--data-dir", data, "--name", "tls-box"},
                        opts);
    ASSERT_TRUE(r) << r.error().text;
    // A non-empty expected message means the registration must be refused.
    if (*c.want) {
      EXPECT_EQ(r->exitCode, 1);
      EXPECT_EQ(r->err, std::string("mavo-runner: ") + c.want + "\n");
      // A non-zero access() result means config.json does not exist: a refused registration writes
      // nothing.
      EXPECT_NE(::access((data + "/config.json").c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(r->exitCode, 0) << r->err;
      // rfind with position 0 is a starts-with check.
      EXPECT_EQ(r->out.rfind("registered runner ", 0), 0u) << r->out;
      auto cfg = LoadConfig(data + "/config.json");
      ASSERT_TRUE(cfg) << cfg.error().text;
      EXPECT_EQ(cfg->ControlURL, tls.url());
    }
  }
}

// Registers over the good certificate, then starts the daemon against the untrusted one and the
// wrong name; it must log both reasons, stay alive and unconnected, connect once "good" is served,
// and exit 0 on SIGTERM.
TEST(OverTls, DaemonRefusesBadCertificatesKeepsRetryingAndConnects) {
  ControlPlane cp;
  Certs certs;
  Terminator tls(certs, cp.port());
  TempDir home;
  const std::string data = home / "data";
  const auto env = runnerEnv(home.str(), certs.path("trusted", ".crt"));
  tls.serve("good");
  RunOptions reg;
  reg.env = env;
  reg.stdinData = cp.mint("tls-daemon");
  auto r = runCommand({MAVO_RUNNER_BINARY, "register", "--control-url", tls.url(), "--registration-token-stdin",
                       "--data-dir", data},
                      reg);
  ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().text);

  // Switched before the daemon starts, so its first connection attempt meets the untrusted
  // certificate.
  tls.serve("untrusted");
  // The daemon's stdout and stderr go here; the file is read only to explain a daemon that died.
  int log = ::open((home / "daemon.out").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  SpawnOptions opts;
  opts.env = env;
  opts.stdoutFd = log;
  opts.stderrFd = log;
  auto pid = spawnProcess({MAVO_RUNNER_BINARY, "daemon", "--config", data + "/config.json"}, opts);
  ::close(log);
  ASSERT_TRUE(pid) << pid.error().text;
  // Kills and reaps the daemon on every exit path, including a failed ASSERT; setting pid to -1
  // after a clean stop disarms it.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{*pid};
  auto runnerLog = [&] { return slurp(data + "/runner.log"); };
  // Waits, with eventually's default timeout, for a websocket handshake failure with the given
  // reason for localhost in runner.log.
  auto logged = [&](const std::string& reason) {
    return eventually([&] {
      return runnerLog().find("connect runner websocket: tls handshake: certificate verify failed: " + reason +
                              " (localhost)") != std::string::npos;
    });
  };

  ASSERT_TRUE(logged("unable to get local issuer certificate")) << runnerLog();
  // The second reason can only appear if the daemon tries again after the first failure, which
  // shows it keeps retrying.
  tls.serve("wrongname");
  ASSERT_TRUE(logged("hostname mismatch")) << runnerLog();
  EXPECT_FALSE(connected(cp));
  // waitpid with WNOHANG returns 0 while the child still runs; any other value means the daemon
  // exited or waitpid failed.
  ASSERT_EQ(::waitpid(*pid, nullptr, WNOHANG), 0) << "the daemon died: " << slurp(home / "daemon.out");

  tls.serve("good");
  // A longer wait than the default, as the daemon must make another attempt after the switch
  // before the control plane counts it.
  ASSERT_TRUE(eventually([&] { return connected(cp); }, 30s)) << runnerLog() << cp.log();
  // The control plane may count the runner a moment before the daemon has written its own line.
  EXPECT_TRUE(eventually([&] { return runnerLog().find("connected to control plane") != std::string::npos; }))
      << runnerLog();

  ::kill(*pid, SIGTERM);
  int status = 0;
  // The predicate reaps the daemon and fills status only once waitpid returns its pid.
  ASSERT_TRUE(eventually([&] { return ::waitpid(*pid, &status, WNOHANG) == *pid; }, 2s)) << "no stop within 2 s";
  // The daemon is already reaped, so Reap must not kill or wait for that pid again.
  reap.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace mavo::daemon
