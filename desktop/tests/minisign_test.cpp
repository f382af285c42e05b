/*
 * Exercises minisign public-key and signature parsing and verification, both on in-memory text and
 * on files on disk. verifyText chains parsePublicKey, parseSignature and verify and stops at the
 * first error, so the table of cases can name the expected message from any of the three stages.
 * replaceLine rebuilds a signature file with one line swapped, which lets a case corrupt a single
 * field and keep the others intact. Later tests check streamed legacy verification against
 * libsodium's crypto_sign_verify_detached, limit the memory of a forked child, and check
 * signatures made by the minisign tool when it is installed.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

#include "minisign.hpp"
#include "update_support.hpp"

#include <fstream>

namespace mavo::desktop {
namespace {

using testing::b64;
using testing::TempDir;
using testing::TestKey;

// Forwards the first failing stage's error unchanged through std::unexpected, so the caller's
// substring check sees that stage's own message.
Result<> verifyText(const std::string& key, const std::string& sig, const std::string& data) {
  auto k = minisign::parsePublicKey(key);
  if (!k) return std::unexpected(k.error());
  auto s = minisign::parseSignature(sig);
  if (!s) return std::unexpected(s.error());
  return minisign::verify(*k, *s, data);
}

// getline splits on '\n' and yields no empty element after a trailing newline, and the join
// appends '\n' after every line, so an ordinary signature file keeps its shape. index counts from
// zero: in the cases below, 1 is the signature line, 2 the trusted comment and 3 the global
// signature. at() throws if index is past the last line.
std::string replaceLine(const std::string& file, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::stringstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, VerifiesAndRefuses) {
  TestKey key;
  TestKey other;
  const std::string data = "the package bytes\n";
  // good is the default form, which the case names call prehashed; passing false as the second
  // argument gives the plain legacy form instead.
  const std::string good = key.signatureFile(data);
  // A case's error is looked up as a substring of the failure text with find, so it only needs to
  // hold the distinctive part of the message.
  const struct {
    const char* name;
    std::string key;
    std::string sig;
    std::string data;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"prehashed, key as configured", key.publicKeyConfig(), good, data, nullptr},
      {"prehashed, key file text", key.publicKeyFile(), good, data, nullptr},
      {"prehashed, bare key line", key.keyLine(), good, data, nullptr},
      {"signature given in base64", key.publicKeyConfig(), b64(good), data, nullptr},
      {"plain legacy signature", key.publicKeyConfig(), key.signatureFile(data, false), data, nullptr},
      {"empty file", key.publicKeyConfig(), key.signatureFile(""), "", nullptr},
      {"tampered package", key.publicKeyConfig(), good, "the package bytes!\n", "does not match its signature"},
      {"tampered plain package", key.publicKeyConfig(), key.signatureFile(data, false), data + "x",
       "does not match its signature"},
      {"another key", other.publicKeyConfig(), good, data, "different key"},
      {"another key claiming this key id", key.publicKeyConfig(),
       other.signatureFile(data, true, "t", key.keyId), data, "does not match its signature"},
      {"key id changed in the signature", key.publicKeyConfig(),
       key.signatureFile(data, true, "timestamp:1", std::string(8, 'x')), data, "different key"},
      {"tampered trusted comment", key.publicKeyConfig(),
       replaceLine(good, 2, "trusted comment: timestamp:1700000001\tfile:package.tar.gz"), data,
       "trusted comment does not match"},
      {"forged global signature", key.publicKeyConfig(), replaceLine(good, 3, b64(std::string(64, 'z'))), data,
       "trusted comment does not match"},
      {"malformed global signature", key.publicKeyConfig(), replaceLine(good, 3, "!!"), data,
       "global signature is malformed"},
      {"malformed key", "not base64 at all", good, data, "not a minisign public key"},
      {"short key", b64("Ed" + key.keyId), good, data, "not a minisign public key"},
      {"key of another algorithm", b64("Xx" + key.keyId + std::string(32, 'k')), good, data, "unsupported algorithm"},
      {"key file without key line", b64("untrusted comment: minisign public key\n"), good, data, "key line"},
      {"signature of three lines", key.publicKeyConfig(),
       "untrusted comment: x\n" + b64("ED" + key.keyId + std::string(64, 's')) + "\ntrusted comment: t\n", data,
       "four lines"},
      {"signature line not base64", key.publicKeyConfig(), replaceLine(good, 1, "!!!"), data,
       "signature line is malformed"},
      {"signature of another algorithm", key.publicKeyConfig(),
       replaceLine(good, 1, b64("Zz" + key.keyId + std::string(64, 's'))), data, "unsupported algorithm"},
      {"trusted comment line missing its label", key.publicKeyConfig(), replaceLine(good, 2, "comment: x"), data,
       "trusted comment is missing"},
      {"not a signature", key.publicKeyConfig(), "hello", data, "not a minisign signature"},
  };
  // A case that is expected to fail but succeeds stops the whole test at the ASSERT, so the cases
  // after it are not run.
  for (const auto& c : cases) {
    auto r = verifyText(c.key, c.sig, c.data);
    if (!c.error) {
      // gtest evaluates the streamed message only when the expectation fails, so r.error() is read
      // only when r holds an error.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text;
    } else {
      // This must be an ASSERT, because the next line reads r.error(), which is valid only when r
      // holds an error.
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.name << ": " << r.error().text;
    }
  }
}

TEST(Minisign, VerifiesLargeFileInChunks) {
  TestKey key;
  TempDir dir;
  // The data is 300000 bytes of i*7 truncated to a char, so the content is not uniform; for
  // example, byte 37 holds 259 mod 256 = 3.
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  testing::spit(dir / "big", data);
  auto k = minisign::parsePublicKey(key.publicKeyConfig());
  auto s = minisign::parseSignature(key.signatureFile(data));
  ASSERT_TRUE(k && s);
  EXPECT_TRUE(minisign::verifyFile(*k, *s, dir / "big"));
  // Flipping the low bit of one byte in the middle must make the file check fail. A path that does
  // not exist must also give a falsy result, not a success.
  data[150000] ^= 1;
  testing::spit(dir / "big", data);
  EXPECT_FALSE(minisign::verifyFile(*k, *s, dir / "big"));
  EXPECT_FALSE(minisign::verifyFile(*k, *s, dir / "missing"));
}

// Plain (legacy) signatures are checked as the bytes stream past; the check agrees with libsodium's
// whole-message verification on an honest signature and on crafted ones.
TEST(Minisign, StreamedLegacyVerificationAgreesWithLibsodium) {
  TestKey key;
  const std::string data = "legacy package bytes";
  const std::string good = key.signatureFile(data, false);
  auto sig = minisign::parseSignature(good);
  ASSERT_TRUE(sig);
  // rs holds R in bytes 0 to 31 and S in bytes 32 to 63; the edits below rely on this layout.
  std::array<unsigned char, 64> rs = sig->signature;
  // S plus the group order: the same equation holds, yet libsodium refuses a non-canonical S.
  static const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds kOrder to S as 32-byte little-endian integers, carrying byte by byte; any carry out of
  // the top byte is dropped.
  auto plusOrder = rs;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = plusOrder[32 + i] + kOrder[i] + carry;
    plusOrder[32 + i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  // R becomes a single 1 byte followed by 31 zero bytes, which the case list names the neutral
  // element.
  auto identityR = rs;
  std::fill(identityR.begin(), identityR.begin() + 32, 0);
  identityR[0] = 1;
  auto zeroS = rs;
  std::fill(zeroS.begin() + 32, zeroS.end(), 0);
  const struct {
    const char* name;
    std::array<unsigned char, 64> signature;
    std::string data;
    // A case leaves publicKey all zero to keep the parsed key; only a non-zero array replaces it.
    std::array<unsigned char, 32> publicKey;
  } cases[] = {
      {"honest", rs, data, {}},
      {"S plus the group order", plusOrder, data, {}},
      {"R the neutral element", identityR, data, {}},
      {"S zero", zeroS, data, {}},
      {"R changed", [&] { auto x = rs; x[5] ^= 4; return x; }(), data, {}},
      {"S changed", [&] { auto x = rs; x[40] ^= 1; return x; }(), data, {}},
      {"data changed", rs, data + ".", {}},
      {"key of small order", rs, data, [] { std::array<unsigned char, 32> k{}; k[0] = 1; return k; }()},
  };
  auto k = minisign::parsePublicKey(key.publicKeyConfig());
  ASSERT_TRUE(k);
  for (const auto& c : cases) {
    minisign::PublicKey pk = *k;
    if (c.publicKey != std::array<unsigned char, 32>{}) pk.key = c.publicKey;
    minisign::Signature s = *sig;
    s.signature = c.signature;
    // The global signature covers the changed signature bytes too, so only the file check can refuse.
    std::string global = key.sign(reinterpret_cast<const unsigned char*>(
                                      (testing::bytes(s.signature.data(), 64) + s.trustedComment).data()),
                                  64 + s.trustedComment.size());
    std::copy(global.begin(), global.end(), s.globalSignature.begin());
    // libsodium checks c.signature over c.data with the case's key. Its verdict is the reference
    // that minisign::verify must match in every case.
    bool libsodium = crypto_sign_verify_detached(c.signature.data(),
                                                 reinterpret_cast<const unsigned char*>(c.data.data()),
                                                 c.data.size(), pk.key.data()) == 0;
    auto ours = minisign::verify(pk, s, c.data);
    EXPECT_EQ(bool(ours), libsodium) << c.name << ": " << (ours ? "" : ours.error().text);
    // Only the honest case must be accepted outright. For the crafted cases the test requires only
    // agreement, whichever way libsodium decides.
    if (std::string_view(c.name) == "honest") {
      EXPECT_TRUE(libsodium);
    }
  }
}

// A legacy-signed package far larger than the memory the verifying process may use still verifies: the
// check never holds the file. The child's data limit is a quarter of the file's size.
TEST(Minisign, VerifiesALargeLegacyPackageInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve memory beyond any data limit";
#endif
  TempDir dir;
  if (!testing::minisignKeys(dir)) GTEST_SKIP() << "minisign is not installed";
  const std::string file = dir / "package.tar.gz";
  // 128 << 20 is 134217728 bytes (128 MiB), so the child's data limit of kSize / 4 is 32 MiB.
  constexpr off_t kSize = 128 << 20;
  {
    // Four real bytes are written before resize_file pads the file with zeros up to kSize.
    std::ofstream out(file, std::ios::binary);
    out << "head";
  }
  std::filesystem::resize_file(file, kSize);  // sparse: no disk spent
  std::string sigText = testing::minisignSign(dir, file, "version:0.3.0", true);
  auto k = minisign::parsePublicKey(testing::slurp(dir / "key.pub"));
  auto s = minisign::parseSignature(sigText);
  ASSERT_TRUE(k && s);
  // The signature must be in the legacy form, because the bounded-memory claim concerns streamed
  // legacy checking.
  ASSERT_FALSE(s->prehashed);
  // The lambda's return value tells the outcomes apart: 0 means verified, 1 means refused, and 3
  // means the limit could not be set. Only 0 passes.
  int ended = testing::inChild([&] {
    rlimit limit{kSize / 4, kSize / 4};
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) return 3;
    return minisign::verifyFile(*k, *s, file) ? 0 : 1;
  });
  EXPECT_EQ(ended, 0);
}

// A signature made by the real minisign tool, with its default settings, verifies; a changed file does not.
TEST(Minisign, AcceptsWhatTheMinisignToolWrites) {
  if (::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  TempDir dir;
  RunOptions limit;
  limit.timeout = std::chrono::seconds(20);
  std::string pub = dir / "key.pub", sec = dir / "key.sec", file = dir / "package.tar.gz";
  testing::spit(file, "release contents\n");
  // -G creates a key pair and -W skips the password, so the signing command below needs no input.
  auto gen = runCommand({"minisign", "-G", "-W", "-p", pub, "-s", sec}, limit);
  ASSERT_TRUE(gen && gen->exitCode == 0) << (gen ? gen->err : gen.error().text);
  // -t sets the trusted comment, which the check after reading the .minisig file looks for.
  auto sign = runCommand({"minisign", "-S", "-s", sec, "-m", file, "-t", "release 0.3.0"},
                         limit);
  ASSERT_TRUE(sign && sign->exitCode == 0) << (sign ? sign->err : sign.error().text);
  std::string sigText = testing::slurp(file + ".minisig");
  EXPECT_NE(sigText.find("trusted comment: release 0.3.0"), std::string::npos);
  // The configured key is the whole key.pub file base64-encoded. 152 base64 characters encode 112
  // to 114 bytes of file text.
  std::string keyConfig = b64(testing::slurp(pub));
  EXPECT_EQ(keyConfig.size(), 152u);
  auto k = minisign::parsePublicKey(keyConfig);
  auto s = minisign::parseSignature(b64(sigText));
  ASSERT_TRUE(k) << k.error().text;
  ASSERT_TRUE(s) << s.error().text;
  // The tool's default output is prehashed, so this test covers that path with a signature made
  // outside this code.
  EXPECT_TRUE(s->prehashed);
  EXPECT_TRUE(minisign::verifyFile(*k, *s, file));
  EXPECT_FALSE(minisign::verify(*k, *s, "release contents?\n"));
}

}  // namespace
}  // namespace mavo::desktop
