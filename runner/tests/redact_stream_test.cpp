// The streaming redactor: secrets cut into any pieces, arriving with any gaps, wrapped in colour codes or
// written as JSON, and key bodies redrawn without their opening line. Time is simulated: each piece carries
// its arrival time, and the quiet-time release runs whenever the stream's deadline passes before the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "redact/redact.hpp"
#include "redact/stream.hpp"

using namespace mavo;
using redact::Stream;
using std::chrono::milliseconds;

namespace {

struct Piece {
  std::string text;
  milliseconds gap{0};  // quiet time before this piece
};

// What an output writer writes for these pieces, then a long quiet time, then the end of the stream.
std::string feed(const std::vector<Piece>& pieces, bool endStream = true) {
  Stream s;
  auto now = Stream::Clock::time_point{} + std::chrono::hours(1);
  std::string out;
  auto waitUntil = [&](Stream::Clock::time_point t) {
    while (auto due = s.deadline()) {
      if (*due > t) break;
      out += s.quiet();
    }
    now = t;
  };
  for (const auto& p : pieces) {
    waitUntil(now + p.gap);
    out += s.push(p.text, now);
  }
  waitUntil(now + std::chrono::seconds(10));
  if (endStream) out += s.finish();
  return out;
}

// text cut every `size` bytes, the pieces `gap` apart.
std::vector<Piece> chunks(const std::string& text, std::size_t size, milliseconds gap) {
  std::vector<Piece> out;
  for (std::size_t at = 0; at < text.size(); at += size) out.push_back({text.substr(at, size), gap});
  return out;
}

// Whether any 6 bytes of secret appear in out.
bool leaks(const std::string& out, const std::string& secret) {
  for (std::size_t i = 0; i + 6 <= secret.size(); ++i)
    if (out.find(secret.substr(i, 6)) != std::string::npos) return true;
  return false;
}

std::string keyBody(int lines, std::size_t width = 64) {
  std::string body;
  for (int i = 0; i < lines; ++i) {
    std::string line = "Ln" + std::to_string(100 + i) + "Q";
    while (line.size() < width) line += static_cast<char>('A' + (line.size() * 7 + static_cast<std::size_t>(i)) % 26);
    body += line + "\n";
  }
  return body;
}

const std::string kProj = "sk-proj-Zq9Xv7LmQw3Rt8YpKd2Hs6";

// One piece, no gaps: the stream gives exactly what the one-shot rules give.
TEST(RedactStream, WholeTextSameAsTheRules) {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n" + keyBody(3) + "-----END RSA PRIVATE KEY-----";
  const std::string cases[] = {
      "before\r\n" + pem + " after\r\n",
      "key sk-ant-api03-abcdefghijklmnopqrstuv end",
      "key " + kProj + ", then sk-abcdefghijklmnopqrstuv.",
      "id AKIAABCDEFGHIJKLMNOP end, AKIAABCDEFGHIJKLMNOPQ kept",
      "t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3.dozjgNryP4J3jVmN!",
      "Authorization: Bearer abcdefghijklmnopqrstuvwxyz\r\n",
      "authorization: BEARER\tyyyyyyyyyyyy tail",
      "export DB_PASSWORD=hunter2hunter2\n",
      "password: 'abcdefghijklmn' and password: 'short'",
      "API-KEY = \"abcdefgh1\", api_key:abcdefgh2 apikey=abcdefgh3",
      R"({"api_key": "abcdefghijkl", "password":"hunter2hunter2", "name": "x"})",
      "sk-short ask-abcdefghijklmnopqrstuv Bearer short token=abcdefghijkl",
      "plain text\r\nwith lines\r\n",
  };
  for (const auto& text : cases) EXPECT_EQ(feed({{text}}), redact::String(text)) << text;
}

// Every split position of every sample, the second piece arriving after each gap: the secret never reaches
// the output and the text around it comes through whole.
TEST(RedactStream, EverySplitWithEveryGapEndsRedacted) {
  const struct {
    const char* rule;
    std::string sample;
    std::string secret;
    std::string marker;
  } samples[] = {
      {"private key",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7bodyPART\nZm9vYmFyYmF6\n-----END RSA PRIVATE KEY-----",
       "bodyPART", "[REDACTED PRIVATE KEY]"},
      {"anthropic", "sk-ant-api03-abcdefghijklmnopqrstuv", "ghijklmnop", "[REDACTED ANTHROPIC KEY]"},
      {"openai project", "sk-proj-abcdefghijklmnopqrstuv", "ghijklmnop", "[REDACTED OPENAI KEY]"},
      {"openai", "sk-abcdefghijklmnopqrstuv", "ghijklmnop", "[REDACTED OPENAI KEY]"},
      {"aws", "AKIAABCDEFGHIJKLMNOP", "EFGHIJKLMNOP", "[REDACTED AWS ACCESS KEY]"},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3.dozjgNryP4J3jVmN", "dozjgNryP4", "[REDACTED JWT]"},
      {"bearer", "Authorization: Bearer abcdefghijklmnopqrstuvwxyz", "ghijklmnop", "[REDACTED]"},
      {"assignment", "DB_PASSWORD=hunter2hunter2", "hunter2", "[REDACTED]"},
      {"assignment inside a word", "_BDPASSWORD=hunter4hunte4hu", "hunter4", "[REDACTED]"},
      {"colour inside the name", "DB_\x1b[01;31m\x1b[KPASSWORD\x1b[m\x1b[K=Tr0ub4dor3xyz", "Tr0ub4", "[REDACTED]"},
      {"colour before a key", "\x1b[1m" + kProj + "\x1b[0m", "Zq9Xv7LmQw", "[REDACTED OPENAI KEY]"},
      {"colour inside a key", "\x1b[Ksk-proj\x1b[m\x1b[K-Zq9Xv7LmQw3Rt8YpKd2Hs6", "Zq9Xv7LmQw",
       "[REDACTED OPENAI KEY]"},
      {"json api key", R"({"api_key": "Zq9Xv7LmQw3R"})", "Zq9Xv7", "[REDACTED]"},
      {"json password", R"({"password": "Zq9Xv7LmQw3R"})", "Zq9Xv7", "[REDACTED]"},
  };
  for (auto gap : {0, 1, 50, 76, 100, 500}) {
    for (const auto& c : samples) {
      const std::string text = "before\r\n" + c.sample + " after\r\n";
      for (std::size_t at = 0; at <= text.size(); ++at) {
        std::string out = feed({{text.substr(0, at)}, {text.substr(at), milliseconds(gap)}});
        SCOPED_TRACE(std::string(c.rule) + " split at " + std::to_string(at) + ", gap " + std::to_string(gap));
        EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
        EXPECT_NE(out.find(c.marker), std::string::npos) << out;
        EXPECT_TRUE(out.starts_with("before\r\n")) << out;
        EXPECT_TRUE(out.ends_with(" after\r\n")) << out;
      }
    }
  }
}

// A secret typed or pasted slowly: one byte every 5 ms, four every 20 ms, or a long pause after its first
// value byte. However long the pauses, no byte of the value is written in the clear.
TEST(RedactStream, SlowSecretsAreRedactedWhole) {
  const std::string assign = "$ export OPENAI_API_KEY=" + kProj + "\r\n$ ";
  const std::string key = "$ cat id\r\n-----BEGIN OPENSSH PRIVATE KEY-----\r\n" + keyBody(36, 70) +
                          "-----END OPENSSH PRIVATE KEY-----\r\n$ ";
  const std::string keyPause = "-----BEGIN OPENSSH PRIV";
  const struct {
    const char* name;
    std::vector<Piece> pieces;
    std::string secret;
  } cases[] = {
      {"one byte every 5 ms", chunks(assign, 1, milliseconds(5)), kProj.substr(8)},
      {"four bytes every 20 ms", chunks(assign, 4, milliseconds(20)), kProj.substr(8)},
      {"one byte every 500 ms", chunks(assign, 1, milliseconds(500)), kProj.substr(8)},
      {"100 ms after KEY=s",
       {{assign.substr(0, assign.find("=s") + 2)}, {assign.substr(assign.find("=s") + 2), milliseconds(100)}},
       kProj.substr(1)},
      {"bare key typed slowly", chunks("$ echo " + kProj + "\r\n$ ", 1, milliseconds(100)), kProj.substr(8)},
      {"100 ms inside the opening line",
       {{key.substr(0, key.find(keyPause) + keyPause.size())},
        {key.substr(key.find(keyPause) + keyPause.size()), milliseconds(100)}},
       keyBody(36, 70)},
      {"key in 7-byte pieces 100 ms apart", chunks(key, 7, milliseconds(100)), keyBody(36, 70)},
  };
  for (const auto& c : cases) {
    std::string out = feed(c.pieces);
    SCOPED_TRACE(c.name);
    for (std::size_t at = 0; at < c.secret.size(); at += 64)
      EXPECT_FALSE(leaks(out, c.secret.substr(at, std::min<std::size_t>(64, c.secret.size() - at))))
          << out.substr(0, 400);
    EXPECT_TRUE(out.starts_with("$ ")) << out.substr(0, 400);
    EXPECT_TRUE(out.ends_with("\r\n$ ")) << out.substr(0, 400);
  }
}

// Letters typed one at a time, inside words and at their starts, are written at once; only a recognised head
// or value waits. A prompt's separator waits for the quiet time, its value for the bytes that decide it.
TEST(RedactStream, TypedLettersAreWrittenAtOnce) {
  const auto t0 = Stream::Clock::time_point{};
  Stream s;
  for (char c : std::string("$ echo apples spam bees eye sob password secret api_key access bear sk abc ey AKI")) {
    EXPECT_EQ(s.push(std::string(1, c), t0), std::string(1, c)) << "letter " << c;
    EXPECT_FALSE(s.deadline()) << "letter " << c;
  }
  EXPECT_EQ(s.push("\r\nPassword: ", t0), "\r\nPassword");
  ASSERT_TRUE(s.deadline());
  EXPECT_EQ(*s.deadline(), t0 + redact::QuietTime);
  EXPECT_EQ(s.quiet(), ": ");
  for (char c : std::string("hunter2")) EXPECT_EQ(s.push(std::string(1, c), t0 + std::chrono::seconds(1)), "");
  EXPECT_FALSE(s.deadline()) << "a value is never released by time";
  EXPECT_EQ(s.push("hunter2\r\n", t0 + std::chrono::seconds(2)), "[REDACTED]\r\n");
  EXPECT_EQ(s.push("Password: ", t0), "Password");
  EXPECT_EQ(s.push("abc\r\n", t0), ": abc\r\n") << "a short value is no secret";
}

// tmux redrawing a pane on attach, captured from a real tmux (80x6, after `cat` of an ed25519 key): the
// opening line has scrolled off, the body's lower half and the end marker are drawn row by row.
const std::string kTmuxRedraw =
    "\x1b[?1049h\x1b[22;0;0t\x1b[?1h\x1b=\x1b[H\x1b[2J\x1b[?12l\x1b[?25h\x1b[?1000l\x1b[?1002l\x1b[?1003l"
    "\x1b[?1006l\x1b[?1005l\x1b(B\x1b[m\x1b[?12l\x1b[?25h\x1b[?1006l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?2004l"
    "\x1b[1;1H\x1b[1;6r\x1b[>c\x1b[>q\x1b[5;1H\x1b[?25l\x1b[H"
    "JQAAAAtzc2gtZWQyNTUxOQAAACDuH2t6mf0YsEZj8r6YKoXPR3AtnX/Sw/crDCcCGnnPGQ\x1b[K\r\n"
    "AAAEAhkSFNgW4/Y1hkNexRG8VQCGWA5ifqvruPmyBWGYKMce4fa3qZ/RiwRmPyvpgqhc9H\x1b[K\r\n"
    "cC2df9LD9ysMJwIaec8ZAAAAB3Jvb3RAdm0BAgMEBQY=\x1b[K\r\n"
    "-----END OPENSSH PRIVATE KEY-----\x1b[K\r\n"
    "\x1b[K\x1b[30m\x1b[42m\r\n"
    "[0] 0:sleep*                                                \"vm\" 00:00 17-Dec-26\x1b(B\x1b[m\x1b[?12l"
    "\x1b[?25h\x1b[5;3H";

TEST(RedactStream, KeyBodyRedrawnWithoutItsOpeningLine) {
  const std::string rows[] = {"JQAAAAtzc2gtZWQyNTUxOQAAACDuH2t6mf0YsEZj8r6YKoXPR3AtnX/Sw/crDCcCGnnPGQ",
                              "AAAEAhkSFNgW4/Y1hkNexRG8VQCGWA5ifqvruPmyBWGYKMce4fa3qZ/RiwRmPyvpgqhc9H",
                              "cC2df9LD9ysMJwIaec8ZAAAAB3Jvb3RAdm0BAgMEBQY="};
  // The same screen redrawn by cursor positioning alone, as tmux does for a partial update.
  std::string byPosition = "\x1b[1;1H" + rows[0] + "\x1b[2;1H" + rows[1] + "\x1b[3;1H" + rows[2] +
                           "\x1b[4;1H-----END OPENSSH PRIVATE KEY-----\x1b[5;1H$ ";
  for (const auto& screen : {kTmuxRedraw, byPosition}) {
    for (auto gap : {0, 1, 100}) {
      for (std::size_t at = 0; at <= screen.size(); ++at) {
        std::string out = feed({{screen.substr(0, at)}, {screen.substr(at), milliseconds(gap)}});
        SCOPED_TRACE("split at " + std::to_string(at) + ", gap " + std::to_string(gap));
        // A split inside the first row with a gap over the quiet time may let that row's head out: which
        // bytes may show is bounded by the split, never the rows after it.
        const std::size_t rowStart = screen.find(rows[0]);
        for (const auto& row : rows) {
          std::size_t from = 0;
          const std::size_t rowEnd = screen == kTmuxRedraw ? screen.find('\n', rowStart) : screen.find("\x1b[2;1H") + 5;
          if (row == rows[0] && gap > 75 && at > rowStart && at <= rowEnd)
            from = std::min(at - rowStart, row.size());
          EXPECT_FALSE(leaks(out, row.substr(from))) << out;
        }
        EXPECT_EQ(out.find("-----END"), std::string::npos) << out;
        EXPECT_NE(out.find("[REDACTED PRIVATE KEY]"), std::string::npos) << out;
      }
    }
  }
  // The rows keep their line ends, so what follows the key is drawn on its own row.
  std::string whole = feed({{kTmuxRedraw}});
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), std::count(kTmuxRedraw.begin(), kTmuxRedraw.end(), '\n'));
  EXPECT_NE(whole.find("\x1b[H[REDACTED PRIVATE KEY]\x1b[K\r\n"), std::string::npos) << whole;
  // Base64 lines that do not end in a key's end marker are only held until a line shows they are not one.
  const std::string notKey = keyBody(3) + "$ ls\r\n";
  EXPECT_EQ(feed(chunks(notKey, 16, milliseconds(0)), false), notKey);
  EXPECT_EQ(feed({{notKey}}), notKey);
}

// An opening key line that never ends: the body is dropped as it comes, and the lines after it flow.
TEST(RedactStream, UnfinishedKeyBlockLetsLaterOutputFlow) {
  const auto t0 = Stream::Clock::time_point{};
  Stream s;
  std::string out = s.push("ok\n-----BEGIN OPENSSH PRIVATE KEY-----\n", t0);
  out += s.push("b3BlbnNzaC1rZXktdjEAAAAA\n", t0 + milliseconds(40));
  out += s.push("QUJDREVGR0hJSktMTU5PUA==\n", t0 + milliseconds(500));
  out += s.push("$ ls -l\nline 1\n", t0 + milliseconds(600));
  EXPECT_EQ(out, "ok\n[REDACTED PRIVATE KEY]$ ls -l\nline 1\n");
  EXPECT_FALSE(s.deadline());
}

// Inputs where a cut between reads once let text through: whatever the reads, nothing the rules would still
// redact is left, and the secret is gone.
TEST(RedactStream, CutsNeverLetASecretThrough) {
  const struct {
    const char* name;
    std::string text;
    std::string secret;
  } cases[] = {
      {"name and value in different reads", "x _BDPASSWORD=hunter4hunte4hu\n", "hunter4"},
      {"line feeds between name and value", "x _BDPASSWORD\n\n\n=hunter4hunte4hu", "hunter4"},
      {"key word running into an assignment", "sk-ant-a_BDPASSWORD=hunter4hunte4hunt4hunter\n", "hunter4"},
      {"bearer token holding an assignment", "n: Bearer abcdefghiB_PASSWORD=hu\xa5nter4hunter2\n", "abcdefghi"},
      {"end marker dashes opening a key",
       "-----END RSA PRIVATE KEY--------BEGIN RSA PRIVATE KEY-----\nMIIEQEA7yPART\n-----END RSA PRIVATE KEY-----\n",
       "MIIEQEA7yPART"},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= c.text.size(); ++at) {
      SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(at));
      std::string out = feed({{c.text.substr(0, at)}, {c.text.substr(at), milliseconds(100)}});
      EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
    }
  }
}

}  // namespace
