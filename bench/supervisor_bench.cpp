// Supervisor throughput and memory against a bare pseudo-terminal reader, redaction speed against seven
// plain passes, and which split positions of a secret still reach raw.log unredacted.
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

#include <re2/re2.h>

#include "redact/redact.hpp"
#include "supervisor/output.hpp"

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
  auto hold = [](std::string_view t) { return std::string(t.substr(supervisor::holdBackStart(t))) + "x"; };
  for (std::size_t piece : {std::size_t(4096), std::size_t(65536)}) {
    std::printf("  %2zu KiB pieces, clean text: one-scan %7.1f MiB/s | seven passes %7.1f MiB/s | hold-back scan %7.1f MiB/s\n",
                piece / 1024, rate(one, clean, piece), rate(seven, clean, piece), rate(hold, clean, piece));
    std::printf("  %2zu KiB pieces, with secrets: one-scan %7.1f MiB/s | seven passes %7.1f MiB/s\n", piece / 1024,
                rate(one, dirty, piece), rate(seven, dirty, piece));
  }
}

// What two reads of one secret put into raw.log, following the writer: redact, hold back the tail, join.
std::string twoPieces(const RE2& hold, std::string_view a, std::string_view b) {
  auto cut = [&](const std::string& text) {
    re2::StringPiece m;
    if (!hold.Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) return text.size();
    return static_cast<std::size_t>(m.data() - text.data());
  };
  std::string t1 = redact::String(a);
  std::size_t c1 = cut(t1);
  std::string out = t1.substr(0, c1);
  std::string t2 = redact::String(t1.substr(c1) + std::string(b));
  std::size_t c2 = cut(t2);
  return out + t2.substr(0, c2) + redact::String(t2.substr(c2));
}

void splitLeaks() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  std::string ours = supervisor::holdBackPatternText();
  std::string bounded = ours;
  bounded.replace(bounded.find("|(?:api"), 7, "|\\b(?:api");
  RE2 holdOurs(ours, o), holdBounded(bounded, o);
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAabcdefghijklmnop\n-----END RSA PRIVATE KEY-----";
  const struct {
    const char* name;
    std::string line;
    std::string secret;  // the part whose fragments must not appear
  } cases[] = {
      {"password=", "login password=hunter2hunter2\n", "hunter2hunter2"},
      {"DB_PASSWORD=", "export DB_PASSWORD=hunter2hunter2\n", "hunter2hunter2"},
      {"api_key: '...'", "api_key: 'abcdefgh12345678'\n", "abcdefgh12345678"},
      {"Bearer", "Authorization: Bearer abcdefghijklmnopqrst\n", "abcdefghijklmnopqrst"},
      {"sk-ant-", "key sk-ant-api03-abcdefghijklmnopqrstu end\n", "api03-abcdefghijklmnopqrstu"},
      {"sk-proj-", "key sk-proj-abcdefghijklmnopqrstu end\n", "abcdefghijklmnopqrstu"},
      {"AKIA", "id AKIAABCDEFGHIJKLMNOP end\n", "ABCDEFGHIJKLMNOP"},
      {"eyJ (JWT)", "t eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcdefghijk end\n", "hbGciOiJIUzI1NiJ9"},
      {"private key block", "x\n" + pem + "\ny\n", "MIIEowIBAAKCAQEAabcdefghijklmnop"},
  };
  auto leakPositions = [&](const RE2& hold, const std::string& line, const std::string& secret) {
    std::string whole = redact::String(line);
    std::vector<std::size_t> bad;
    for (std::size_t split = 1; split < line.size(); ++split) {
      std::string got = twoPieces(hold, std::string_view(line).substr(0, split), std::string_view(line).substr(split));
      bool clear = false;
      for (std::size_t i = 0; i + 4 <= secret.size(); ++i)
        if (got.find(secret.substr(i, 4)) != std::string::npos && whole.find(secret.substr(i, 4)) == std::string::npos)
          clear = true;
      if (clear) bad.push_back(split);
    }
    return bad;
  };
  auto describe = [](const std::string& line, const std::vector<std::size_t>& bad) {
    if (bad.empty()) return std::string("none");
    std::ostringstream out;
    // Group consecutive positions and show where they fall in the line.
    for (std::size_t i = 0; i < bad.size();) {
      std::size_t j = i;
      while (j + 1 < bad.size() && bad[j + 1] == bad[j] + 1) ++j;
      std::string before = line.substr(bad[i] > 6 ? bad[i] - 6 : 0, std::min<std::size_t>(bad[i], 6));
      out << (i ? ", " : "") << "after \"" << before << "\"";
      if (j > i) out << " .. " << (bad[j] - bad[i] + 1) << " positions";
      i = j + 1;
    }
    return out.str();
  };
  for (const auto& c : cases) {
    auto a = leakPositions(holdOurs, c.line, c.secret);
    auto b = leakPositions(holdBounded, c.line, c.secret);
    std::printf("  %-18s ours: %zu/%zu leak (%s)\n", c.name, a.size(), c.line.size() - 1, describe(c.line, a).c_str());
    if (a != b)
      std::printf("  %-18s with a word boundary before assignment names: %zu leak (%s)\n", "", b.size(),
                  describe(c.line, b).c_str());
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
  std::printf("\nSplit positions whose secret still reaches raw.log in the clear (two reads, one split each):\n");
  splitLeaks();
  return 0;
}
