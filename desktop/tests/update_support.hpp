// Test helpers for the updater: minisign key pairs and signatures made with libsodium, a signed package
// built with tar, and a loopback HTTPS (or plain HTTP) server standing in for the release site.
#pragma once

#include <openssl/ssl.h>
#include <sodium.h>

#include <atomic>
#include <map>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <vector>

#include "mavo/common/process.hpp"
#include "support.hpp"

namespace mavo::desktop::testing {

inline std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string bytes(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A key pair in minisign's layout: "Ed", an 8-byte key id, the key.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string keyId;

  TestKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    keyId.resize(8);
    randombytes_buf(keyId.data(), keyId.size());
  }
  std::string keyLine() const { return b64("Ed" + keyId + bytes(pk, sizeof pk)); }
  std::string publicKeyFile() const { return "untrusted comment: minisign public key\n" + keyLine() + "\n"; }
  // The form configuration carries: the whole public key file in Base64.
  std::string publicKeyConfig() const { return b64(publicKeyFile()); }

  std::string sign(const unsigned char* m, std::size_t n) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, m, n, sk);
    return bytes(sig, sizeof sig);
  }
  // The signature file; prehashed ("ED") as minisign writes by default, or the plain legacy "Ed".
  std::string signatureFile(const std::string& data, bool prehashed = true,
                            const std::string& trusted = "timestamp:1700000000\tfile:package.tar.gz",
                            std::optional<std::string> signWithKeyId = std::nullopt) const {
    std::string sig;
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      sig = sign(digest, sizeof digest);
    } else {
      sig = sign(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    }
    std::string global = sign(reinterpret_cast<const unsigned char*>((sig + trusted).data()), sig.size() + trusted.size());
    return "untrusted comment: signature from minisign secret key\n" +
           b64(std::string(prehashed ? "ED" : "Ed") + signWithKeyId.value_or(keyId) + sig) + "\n" +
           "trusted comment: " + trusted + "\n" + b64(global) + "\n";
  }
};

// A package: the given files (relative path → contents) packed as a gzip tar.
inline std::string makePackage(const std::string& workDir, const std::map<std::string, std::string>& files,
                               const std::string& name = "package.tar.gz") {
  std::string tree = workDir + "/tree-" + name;
  std::filesystem::remove_all(tree);
  for (const auto& [rel, text] : files) {
    std::filesystem::create_directories(std::filesystem::path(tree + "/" + rel).parent_path());
    spit(tree + "/" + rel, text);
  }
  std::string out = workDir + "/" + name;
  auto r = runCommand({"tar", "-czf", out, "-C", tree, "."});
  if (!r || r->exitCode != 0) std::abort();
  return out;
}

// A self-signed certificate for 127.0.0.1, made once per test program with the openssl tool.
struct TestCertificate {
  std::string cert;  // PEM; also the trust anchor a client needs
  std::string key;

  static const TestCertificate& get() {
    static TempDir dir("mavo-test-tls-");
    static const TestCertificate made = [] {
      TestCertificate c{dir / "cert.pem", dir / "key.pem"};
      auto r = runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", c.key, "-out", c.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                           "-addext", "subjectAltName=IP:127.0.0.1"});
      if (!r || r->exitCode != 0) std::abort();
      return c;
    }();
    return made;
  }
};

// Serves fixed bodies by path on 127.0.0.1 until destroyed, over TLS with the test certificate unless plain;
// redirects answer 302; unknown paths answer 404.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::map<std::string, std::string> routes, bool plain = false)
      : routes_(std::move(routes)) {
    if (!plain) {
      const auto& cert = TestCertificate::get();
      tls_ = SSL_CTX_new(TLS_server_method());
      if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, cert.cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(tls_, cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
        std::abort();
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyHttpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    if (tls_) SSL_CTX_free(tls_);
  }
  std::string url(const std::string& path) const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + path;
  }
  void set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(body);
  }
  void redirect(const std::string& path, std::string location) {
    std::lock_guard lock(mu_);
    redirects_[path] = std::move(location);
  }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* ssl = nullptr;
      if (tls_) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) != 1) {  // a client that refused the certificate
          SSL_free(ssl);
          ::close(c);
          continue;
        }
      }
      auto recvSome = [&](char* buf, int n) -> long {
        return ssl ? SSL_read(ssl, buf, n) : ::recv(c, buf, static_cast<std::size_t>(n), 0);
      };
      auto sendSome = [&](const char* buf, std::size_t n) -> long {
        return ssl ? SSL_write(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)))
                   : ::send(c, buf, n, MSG_NOSIGNAL);
      };
      std::string req;
      char buf[2048];
      long n;
      while (req.find("\r\n\r\n") == std::string::npos && (n = recvSome(buf, sizeof buf)) > 0)
        req.append(buf, static_cast<std::size_t>(n));
      std::string path;
      if (auto sp = req.find(' '); sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::optional<std::string> body;
      std::optional<std::string> location;
      {
        std::lock_guard lock(mu_);
        if (auto it = routes_.find(path); it != routes_.end()) body = it->second;
        if (auto it = redirects_.find(path); it != redirects_.end()) location = it->second;
      }
      std::string head = location ? "HTTP/1.1 302 Found\r\nLocation: " + *location + "\r\n"
                         : body   ? "HTTP/1.1 200 OK\r\n"
                                  : "HTTP/1.1 404 Not Found\r\n";
      if (!body || location) body = "";
      head += "Content-Length: " + std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n";
      std::string out = head + *body;
      std::size_t off = 0;
      while (off < out.size() && (n = sendSome(out.data() + off, out.size() - off)) > 0)
        off += static_cast<std::size_t>(n);
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(c);
    }
  }

  std::mutex mu_;  // guards routes_ and redirects_
  std::map<std::string, std::string> routes_;
  std::map<std::string, std::string> redirects_;
  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // the only thread that accepts
};

// Runs body in a child process and answers how it ended: its exit status, or 128 + the signal that ended it.
// The child never returns into the test framework.
template <typename F>
int inChild(F&& body) {
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Makes a minisign key pair with the minisign tool (no password) in dir; false when the tool is missing.
inline bool minisignKeys(const TempDir& dir) {
  if (::system("command -v minisign >/dev/null 2>&1") != 0) return false;
  RunOptions limit;
  limit.timeout = std::chrono::seconds(20);
  auto gen = runCommand({"minisign", "-G", "-W", "-p", dir / "key.pub", "-s", dir / "key.sec"}, limit);
  return gen && gen->exitCode == 0;
}

// Signs file with the key minisignKeys made; the signature file's text.
inline std::string minisignSign(const TempDir& dir, const std::string& file, const std::string& trusted,
                                bool legacy = false) {
  RunOptions limit;
  limit.timeout = std::chrono::seconds(60);
  std::vector<std::string> argv = {"minisign", "-S", "-s", dir / "key.sec", "-x", file + ".minisig",
                                   "-t", trusted, "-m", file};
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  auto r = runCommand(argv, limit);
  if (!r || r->exitCode != 0) std::abort();
  return slurp(file + ".minisig");
}

}  // namespace mavo::desktop::testing
