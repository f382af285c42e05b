// Verifying minisign signatures (Ed25519, plain or prehashed with BLAKE2b-512) with libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "mavo/common/error.hpp"

namespace mavo::desktop::minisign {

struct PublicKey {
  std::array<unsigned char, 8> keyId{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file instead of the file
  std::array<unsigned char, 8> keyId{};
  std::array<unsigned char, 64> signature{};
  std::string trustedComment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> globalSignature{};
};

// Accepts the key line itself, the public key file, or the Base64 text of that file (the form configuration
// and release manifests carry).
Result<PublicKey> parsePublicKey(std::string_view text);

// Accepts the signature file or the Base64 text of it.
Result<Signature> parseSignature(std::string_view text);

// Incremental verification in bounded memory for both kinds of signature, so a package can be checked as it
// downloads and a large one never has to sit in memory.
class Verifier {
 public:
  Verifier(PublicKey key, Signature sig);
  void update(const unsigned char* data, std::size_t size);
  // The key id must match, the signature must cover the data and the global signature the trusted comment.
  Result<> finish();

 private:
  PublicKey key_;
  Signature sig_;
  // BLAKE2b state of a prehashed signature or SHA-512 state of a plain one (64-byte aligned), opaque here to
  // keep sodium.h out
  alignas(64) std::array<unsigned char, 384> state_{};
};

Result<> verify(const PublicKey& key, const Signature& sig, std::string_view data);

// Verifies a file on disk in bounded memory.
Result<> verifyFile(const PublicKey& key, const Signature& sig, const std::string& path);

}  // namespace mavo::desktop::minisign
