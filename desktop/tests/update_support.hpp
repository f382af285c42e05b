// Test helpers for the updater: minisign key pairs and signatures made with libsodium, a signed package
// built with tar, and a loopback HTTP server standing in for the release site.
#pragma once

#include <sodium.h>

#include <atomic>
#include <map>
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

// Serves fixed bodies by path on 127.0.0.1 until destroyed; unknown paths answer 404.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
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
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(body);
  }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[2048];
      ssize_t n;
      while (req.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
        req.append(buf, static_cast<std::size_t>(n));
      std::string path;
      if (auto sp = req.find(' '); sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::optional<std::string> body;
      {
        std::lock_guard lock(mu_);
        if (auto it = routes_.find(path); it != routes_.end()) body = it->second;
      }
      std::string head = body ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
      if (!body) body = "";
      head += "Content-Length: " + std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n";
      std::string out = head + *body;
      std::size_t off = 0;
      while (off < out.size() && (n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL)) > 0)
        off += static_cast<std::size_t>(n);
      ::close(c);
    }
  }

  std::mutex mu_;  // guards routes_
  std::map<std::string, std::string> routes_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // the only thread that accepts
};

}  // namespace mavo::desktop::testing
