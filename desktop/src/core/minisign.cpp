/*
 * Parses minisign public keys and signatures and checks files against them with libsodium. A
 * signature is either plain Ed25519 over the file or Ed25519 over its BLAKE2b-512 digest. Verifier
 * holds the running hash in an opaque buffer, so data can be fed in pieces. Its constructor picks
 * the hash, update feeds data, and finish must come last. finish checks the key id, the file
 * signature and then the global signature over the trusted comment. verify and verifyFile wrap
 * that sequence for a string and for a file read in 64 KiB chunks.
 */
#include "minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace mavo::desktop::minisign {
namespace {

// Both hash states are placed into Verifier's 384-byte, 64-byte-aligned buffer, so these checks
// stop the build if either one would not fit there.
static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64,
              "the hash state buffer is too small or too loosely aligned");
static_assert(sizeof(crypto_hash_sha512_state) <= 384 && alignof(crypto_hash_sha512_state) <= 64,
              "the hash state buffer is too small or too loosely aligned");

bool initSodium() {
  // The function-local static runs sodium_init once, and every later call reuses the cached
  // result.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::vector<unsigned char>> base64(std::string_view text) {
  std::string t = trim(text);
  // Decoded Base64 is never longer than its text, so a buffer of the text's size holds the result,
  // which is then cut to the decoded length.
  std::vector<unsigned char> out(t.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), t.data(), t.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Splitting "a\nb\n" yields "a", "b" and a final empty piece at the end of the text. Trailing
  // empty lines are then dropped, so the answer is ["a","b"].
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = end + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The file text itself when it starts with the untrusted comment, else the decoded Base64 when that does.
std::optional<std::string> fileText(std::string_view text) {
  std::string t = trim(text);
  // A bare key or signature line decodes to binary that does not start with the untrusted comment,
  // so it yields nullopt here.
  if (t.starts_with(kUntrusted)) return t;
  auto decoded = base64(t);
  if (!decoded) return std::nullopt;
  std::string s(decoded->begin(), decoded->end());
  if (trim(s).starts_with(kUntrusted)) return s;
  return std::nullopt;
}

}  // namespace

Result<PublicKey> parsePublicKey(std::string_view text) {
  if (!initSodium()) return fail("public key: libsodium did not start");
  std::string line = trim(text);
  // For a key file the key is its second line; when the text is not a file, the trimmed text
  // itself is taken as the key line.
  if (auto file = fileText(text)) {
    auto ls = lines(*file);
    if (ls.size() < 2) return fail("public key: the key line is missing");
    line = trim(ls[1]);
  }
  auto raw = base64(line);
  // The 42 bytes are two algorithm bytes, an 8-byte key id at offset 2 and the 32-byte Ed25519 key
  // at offset 10.
  if (!raw || raw->size() != 42) return fail("public key: not a minisign public key");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("public key: unsupported algorithm");
  PublicKey k;
  std::memcpy(k.keyId.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<Signature> parseSignature(std::string_view text) {
  if (!initSodium()) return fail("signature: libsodium did not start");
  auto file = fileText(text);
  if (!file) return fail("signature: not a minisign signature");
  auto ls = lines(*file);
  // The four lines are the untrusted comment, the signature line, the trusted comment and the
  // global signature.
  if (ls.size() < 4) return fail("signature: expected four lines");
  auto raw = base64(ls[1]);
  // The 74 bytes are two algorithm bytes ("Ed" plain, "ED" prehashed), an 8-byte key id and a
  // 64-byte signature.
  if (!raw || raw->size() != 74) return fail("signature: the signature line is malformed");
  Signature s;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') s.prehashed = false;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') s.prehashed = true;
  else return fail("signature: unsupported algorithm");
  std::memcpy(s.keyId.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  if (!ls[2].starts_with(kTrusted)) return fail("signature: the trusted comment is missing");
  s.trustedComment = ls[2].substr(kTrusted.size());
  auto global = base64(ls[3]);
  if (!global || global->size() != 64) return fail("signature: the global signature is malformed");
  std::memcpy(s.globalSignature.data(), global->data(), 64);
  return s;
}

namespace {

// A plain Ed25519 signature (R, S) over a message whose SHA-512(R || A || message) was hashed as it streamed
// past, checked as crypto_sign_verify_detached checks it (S below the group order, R and A canonical and not of
// small order, [S]B - [h]A encoding exactly to R) and a little stricter (R and A in the prime-order subgroup, as
// every honest signature's are). Assembled from libsodium's group operations because libsodium verifies only a
// message held whole in memory.
bool verifyStreamedEd25519(const unsigned char* sig, const unsigned char* pk, const unsigned char* digest) {
  const unsigned char* r = sig;
  const unsigned char* s = sig + 32;
  unsigned char wide[64] = {};
  unsigned char reduced[32];
  std::memcpy(wide, s, 32);
  // S is zero-padded to 64 bytes and reduced modulo the group order; if that changes it, S was not
  // already below the order.
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  if (sodium_memcmp(reduced, s, 32) != 0) return false;  // S is not below the group order
  if (crypto_core_ed25519_is_valid_point(r) != 1 || crypto_core_ed25519_is_valid_point(pk) != 1) return false;
  unsigned char h[32];
  // The 64-byte SHA-512 digest of R, A and the message is reduced to the scalar h.
  crypto_core_ed25519_scalar_reduce(h, digest);
  unsigned char sb[32], ha[32], expected[32];
  if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(ha, h, pk) != 0) return false;
  if (crypto_core_ed25519_sub(expected, sb, ha) != 0) return false;
  return sodium_memcmp(expected, r, 32) == 0;
}

}  // namespace

Verifier::Verifier(PublicKey key, Signature sig) : key_(key), sig_(std::move(sig)) {
  initSodium();
  // A plain signature's hash must begin with R (the first 32 signature bytes) and then the public
  // key. Because that prefix is hashed here, later update calls only append the message.
  if (sig_.prehashed) {
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                            crypto_generichash_BYTES_MAX);
  } else {
    auto* st = reinterpret_cast<crypto_hash_sha512_state*>(state_.data());
    crypto_hash_sha512_init(st);
    crypto_hash_sha512_update(st, sig_.signature.data(), 32);
    crypto_hash_sha512_update(st, key_.key.data(), key_.key.size());
  }
}

void Verifier::update(const unsigned char* data, std::size_t size) {
  if (sig_.prehashed)
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()), data, size);
  else
    crypto_hash_sha512_update(reinterpret_cast<crypto_hash_sha512_state*>(state_.data()), data, size);
}

Result<> Verifier::finish() {
  // The key id is compared first, so a signature made with another key fails with its own message
  // before any hashing result is used.
  if (sodium_memcmp(key_.keyId.data(), sig_.keyId.data(), 8) != 0)
    return fail("signature: made with a different key");
  int bad;
  if (sig_.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), digest, sizeof digest);
    // For a prehashed signature the Ed25519 message is the 64-byte BLAKE2b digest itself.
    bad = crypto_sign_verify_detached(sig_.signature.data(), digest, sizeof digest, key_.key.data());
  } else {
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(reinterpret_cast<crypto_hash_sha512_state*>(state_.data()), digest);
    bad = verifyStreamedEd25519(sig_.signature.data(), key_.key.data(), digest) ? 0 : -1;
  }
  if (bad != 0) return fail("signature: the file does not match its signature");
  // The global signature covers the 64 signature bytes followed by the trusted comment text.
  std::vector<unsigned char> global(sig_.signature.begin(), sig_.signature.end());
  global.insert(global.end(), sig_.trustedComment.begin(), sig_.trustedComment.end());
  if (crypto_sign_verify_detached(sig_.globalSignature.data(), global.data(), global.size(), key_.key.data()) != 0)
    return fail("signature: the trusted comment does not match its signature");
  return {};
}

Result<> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  Verifier v(key, sig);
  v.update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return v.finish();
}

Result<> verifyFile(const PublicKey& key, const Signature& sig, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("signature: cannot read " + path);
  Verifier v(key, sig);
  std::vector<char> buf(1 << 16);
  // The last partial read sets eof and fail, but gcount still reports its bytes, so they are fed
  // before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto got = in.gcount();
    if (got > 0) v.update(reinterpret_cast<const unsigned char*>(buf.data()), static_cast<std::size_t>(got));
  }
  // bad() separates a read error from reaching the end of the file, which also stops the loop.
  if (in.bad()) return fail("signature: cannot read " + path);
  return v.finish();
}

}  // namespace mavo::desktop::minisign
