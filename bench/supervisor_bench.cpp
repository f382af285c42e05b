// Supervisor throughput and memory against a bare pseudo-terminal reader, redaction speed against seven
// plain passes, the delay the redactor adds to each typed letter's echo, and which split positions of a
// secret still reach raw.log unredacted.
//   supervisor_bench [MiB]   (default 256)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <algorithm>
#include <random>

#include "redact/redact.hpp"
#include "redact/stream.hpp"

namespace mavo::redact::testing {
std::string sequential(std::string_view text);
}

using Clock = std::chrono::steady_clock;
using namespace mavo;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mib(std::size_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); }

// Baseline: the writer on a fresh pseudo-terminal, read 64 KiB at a time until the other side is gone.
double rawRate(std::size_t bytes) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::grantpt(master);
  ::unlockpt(master);
  std::string slave = ::ptsname(master);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int s = ::open(slave.c_str(), O_RDWR);
    ::dup2(s, 0);
    ::dup2(s, 1);
    ::dup2(s, 2);
    std::string n = std::to_string(bytes);
    ::execl(BENCH_TTY_WRITER, BENCH_TTY_WRITER, n.c_str(), nullptr);
    _exit(127);
  }
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  int status;
  ::waitpid(pid, &status, 0);
  double secs = seconds(Clock::now() - start);
  ::close(master);
  std::printf("  bare reader:  %8.1f MiB/s  (%.0f MiB of terminal bytes in %.2f s)\n", mib(bytes) / secs, mib(got), secs);
  return mib(bytes) / secs;
}

long vmHWMkB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

double supervisorRate(std::size_t bytes, long* peakKB) {
  auto dir = std::filesystem::temp_directory_path() / ("mavo-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "spec.json") << R"({"sessionId":"session_bench000000","adapter":"bench","command":")"
                                   << BENCH_TTY_WRITER << R"(","args":[")" << bytes << R"("],"cwd":")"
                                   << dir.string() << R"("})";
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::execl(MAVO_RUNNER_BINARY, MAVO_RUNNER_BINARY, "supervise", "--session-dir", dir.c_str(), nullptr);
    _exit(127);
  }
  long peak = 0;
  int status = 0;
  rusage ru{};
  for (;;) {
    peak = std::max(peak, vmHWMkB(pid));
    pid_t r = ::wait4(pid, &status, WNOHANG, &ru);
    if (r == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double secs = seconds(Clock::now() - start);
  *peakKB = std::max(peak, ru.ru_maxrss);
  std::string st;
  std::getline(std::ifstream(dir / "status.json"), st);
  auto rawSize = std::filesystem::file_size(dir / "raw.log");
  std::filesystem::remove_all(dir);
  std::printf("  supervisor:   %8.1f MiB/s  (%.2f s, raw.log %.1f MiB at the end, exit %d)\n", mib(bytes) / secs, secs,
              mib(rawSize), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  if (st.find("\"completed\"") == std::string::npos) std::printf("  unexpected status: %s\n", st.c_str());
  return mib(bytes) / secs;
}

void redactionSpeed() {
  std::string clean;
  while (clean.size() < 4 * 1024 * 1024)
    clean += "\x1b[32m000123\x1b[0m compiling src/module_042.cpp -> build/obj/module_042.o (ok, 12 warnings)\r\n";
  std::string dirty = clean;
  for (std::size_t at = 4096; at + 64 < dirty.size(); at += 64 * 1024)
    dirty.replace(at, 40, "password=hunter2hunter2 sk-abcdefghijklmnopq");
  auto rate = [](auto fn, const std::string& text, std::size_t piece) {
    auto t0 = Clock::now();
    std::size_t sink = 0;
    for (std::size_t off = 0; off < text.size(); off += piece) sink += fn(std::string_view(text).substr(off, piece)).size();
    double s = seconds(Clock::now() - t0);
    if (sink == 0) std::printf("?");
    return mib(text.size()) / s;
  };
  auto one = [](std::string_view t) { return redact::String(t); };
  auto seven = [](std::string_view t) { return redact::testing::sequential(t); };
  redact::Stream stream;
  auto streamed = [&](std::string_view t) { return stream.push(t, Clock::now()) + "x"; };
  for (std::size_t piece : {std::size_t(4096), std::size_t(65536)}) {
    std::printf("  %2zu KiB pieces, clean text: one-scan %7.1f MiB/s | seven passes %7.1f MiB/s | stream %7.1f MiB/s\n",
                piece / 1024, rate(one, clean, piece), rate(seven, clean, piece), rate(streamed, clean, piece));
    std::printf("  %2zu KiB pieces, with secrets: one-scan %7.1f MiB/s | seven passes %7.1f MiB/s | stream %7.1f MiB/s\n",
                piece / 1024, rate(one, dirty, piece), rate(seven, dirty, piece), rate(streamed, dirty, piece));
  }
}

// What the redactor adds to a typed letter's echo: each keystroke's echo is pushed as the terminal gives it,
// at a typist's pace (simulated clock, 20-150 ms apart); a letter held back waits for the next keystroke or
// the quiet time, whichever comes first. The time push itself takes is measured for real and added.
struct EchoDelays {
  std::vector<double> hot, other;  // ms; hot: the letters that begin rule names (a, p, s, b, e)
};

EchoDelays echoDelays(std::size_t keys) {
  // Typed into `cat` as the terminal benchmark does, and into a shell line with words that begin rule names.
  const std::string typed[] = {"abcdefghijklmnopqrstuvwxyz", "$ echo apples passwords secrets best bees sob ask\r\n"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause(20, 150);
  EchoDelays d;
  for (const auto& text : typed) {
    redact::Stream s;
    auto now = Clock::time_point{} + std::chrono::hours(1);
    std::vector<std::pair<char, Clock::time_point>> waiting;  // letters typed, not yet written
    auto written = [&](const std::string& out, Clock::time_point at, double pushMs) {
      for (char c : out) {
        auto it = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) { return w.first == c; });
        if (it == waiting.end()) continue;
        double ms = std::chrono::duration<double, std::milli>(at - it->second).count() + pushMs;
        bool hot = std::string_view("apsbe").find(c) != std::string_view::npos;
        if (c >= 'a' && c <= 'z') (hot ? d.hot : d.other).push_back(ms);
        waiting.erase(it);
      }
    };
    for (std::size_t i = 0; i < keys; ++i) {
      char c = text[i % text.size()];
      auto next = now + std::chrono::milliseconds(pause(rng));
      if (auto due = s.deadline(); due && *due < next) written(s.quiet(), *due, 0);
      now = next;
      waiting.emplace_back(c, now);
      auto t0 = Clock::now();
      std::string out = s.push(std::string(1, c), now);
      double pushMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      written(out, now, pushMs);
    }
  }
  return d;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

// Every split position of each secret, the second read arriving at once or after a pause over the quiet time:
// how many let part of the secret into raw.log.
void splitLeaks() {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAabcdefghijklmnop\n-----END RSA PRIVATE KEY-----";
  const struct {
    const char* name;
    std::string line;
    std::string secret;  // the part whose fragments must not appear
  } cases[] = {
      {"password=", "login password=hunter2hunter2\n", "hunter2hunter2"},
      {"DB_PASSWORD=", "export DB_PASSWORD=hunter2hunter2\n", "hunter2hunter2"},
      {"api_key: '...'", "api_key: 'abcdefgh12345678'\n", "abcdefgh12345678"},
      {"JSON password", "{\"password\": \"abcdefgh12345678\"}\n", "abcdefgh12345678"},
      {"Bearer", "Authorization: Bearer abcdefghijklmnopqrst\n", "abcdefghijklmnopqrst"},
      {"sk-ant-", "key sk-ant-api03-abcdefghijklmnopqrstu end\n", "api03-abcdefghijklmnopqrstu"},
      {"sk-proj- in colour", "key \x1b[1msk-proj-abcdefghijklmnopqrstu\x1b[m end\n", "abcdefghijklmnopqrstu"},
      {"AKIA", "id AKIAABCDEFGHIJKLMNOP end\n", "ABCDEFGHIJKLMNOP"},
      {"eyJ (JWT)", "t eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcdefghijk end\n", "hbGciOiJIUzI1NiJ9"},
      {"private key block", "x\n" + pem + "\ny\n", "MIIEowIBAAKCAQEAabcdefghijklmnop"},
  };
  for (const auto& c : cases) {
    std::size_t bad[2] = {0, 0};
    for (int pauseMs : {0, 100}) {
      for (std::size_t split = 1; split < c.line.size(); ++split) {
        redact::Stream s;
        auto t = Clock::time_point{};
        std::string got = s.push(std::string_view(c.line).substr(0, split), t);
        if (s.deadline() && pauseMs > 75) got += s.quiet();
        got += s.push(std::string_view(c.line).substr(split), t + std::chrono::milliseconds(pauseMs));
        got += s.finish();
        bool clear = false;
        for (std::size_t i = 0; i + 4 <= c.secret.size(); ++i)
          if (got.find(c.secret.substr(i, 4)) != std::string::npos) clear = true;
        if (clear) ++bad[pauseMs ? 1 : 0];
      }
    }
    std::printf("  %-20s %zu/%zu splits leak at once, %zu/%zu after a 100 ms pause\n", c.name, bad[0], c.line.size() - 1,
                bad[1], c.line.size() - 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mibs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  std::size_t bytes = mibs * 1024 * 1024;
  std::printf("Terminal throughput, %zu MiB written by one program to its terminal:\n", mibs);
  double raw = rawRate(bytes);
  long peakKB = 0;
  double sup = supervisorRate(bytes, &peakKB);
  const double peakMiB = static_cast<double>(peakKB) / 1024.0;
  std::printf("  ratio supervisor/bare: %.2f   supervisor peak resident: %.1f MiB\n", sup / raw, peakMiB);
  // The lines bench/run collects into its table.
  std::printf("@bench {\"figure\":\"supervisor pipeline, %zu MiB to its terminal\",\"ours\":%.1f,\"unit\":\"MiB/s\","
              "\"baselineName\":\"bare pseudo-terminal reader\",\"baseline\":%.1f,\"target\":\">= 0.5x baseline\"}\n",
              mibs, sup, raw);
  std::printf("@bench {\"figure\":\"supervisor peak memory\",\"ours\":%.1f,\"unit\":\"MiB\",\"baselineName\":null,"
              "\"baseline\":null,\"target\":\"<= 16\"}\n",
              peakMiB);
  std::printf("\nRedaction speed (same text, same run):\n");
  redactionSpeed();
  std::printf("\nDelay the redactor adds to a typed letter's echo (simulated typist, 2000 keystrokes per text):\n");
  auto d = echoDelays(2000);
  std::printf("  letters a p s b e: p50 %.3f ms  p99 %.3f ms  max %.3f ms  (n=%zu)\n", percentile(d.hot, 50),
              percentile(d.hot, 99), percentile(d.hot, 100), d.hot.size());
  std::printf("  other letters:     p50 %.3f ms  p99 %.3f ms  max %.3f ms  (n=%zu)\n", percentile(d.other, 50),
              percentile(d.other, 99), percentile(d.other, 100), d.other.size());
  std::printf("@bench {\"figure\":\"redactor echo delay p99, letters a p s b e\",\"ours\":%.3f,\"unit\":\"ms\","
              "\"baselineName\":\"other letters\",\"baseline\":%.3f,\"target\":\"<= baseline + 5\"}\n",
              percentile(d.hot, 99), percentile(d.other, 99));
  std::printf("\nSplit positions whose secret still reaches raw.log in the clear (two reads, one split each):\n");
  splitLeaks();

  return 0;
}
