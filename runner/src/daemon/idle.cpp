// Idle shutdown: what counts as use, the once-a-minute check, and the power-off itself.
#include "daemon/idle.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon/tool_run.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"
#include "redact/redact.hpp"
#include "redact/runner_log.hpp"
#include "store/store.hpp"

namespace mavo::daemon {
namespace {

// Returns an empty string when `s` is empty or contains only whitespace.
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

constexpr std::chrono::seconds PowerOffLimit{60};

// Runs one power-off command; the error is "<prefix>: <run error>: <redacted output>".
Result<> runPowerOff(const std::vector<std::string>& argv, std::string_view prefix) {
  RunOptions opts;
  opts.mergeStderr = true;
  opts.timeout = PowerOffLimit;  // sudo may wait for a password that never comes
  // `runFailure` yields a failure text for a failed start, a timeout or a bad exit, and nothing on
  // success. The output is quoted only when the command produced a result, and it is redacted
  // first.
  auto run = runCommand(argv, opts);
  auto failure = runFailure(run);
  if (!failure) return {};
  std::string output = run ? trimSpace(run->out) : std::string();
  return fail(std::string(prefix) + ": " + *failure + ": " + redact::String(output));
}

}  // namespace

// Counts ticks of SystemTime's duration since the epoch. `IdleWatcher::clock` yields nanoseconds,
// and both the thresholds and `lastActiveAt` are compared in those units.
std::int64_t unixNanos(SystemTime t) { return t.time_since_epoch().count(); }

// Idle shutdown is off (no threshold) when the file is missing or unreadable, or when
// "idleMinutes" is absent, not a number, zero, negative or NaN; `!(minutes > 0)` also catches NaN.
// For example, 30 minutes gives 1.8e12 ns.
std::optional<std::chrono::nanoseconds> idleThreshold(const std::string& dataDir) {
  auto doc = store::ReadJSON(joinPath(dataDir, "idle-stop.json"));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("idleMinutes");
  if (it == doc->end() || !it->is_number()) return std::nullopt;
  double minutes = it->get<double>();
  if (!(minutes > 0)) return std::nullopt;
  double nanos = minutes * 60e9;
  // A threshold beyond what the clock can count can never be reached; keep the cast defined.
  if (nanos >= 9.2e18) return std::chrono::nanoseconds(INT64_MAX);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

bool hasRunningSession(const std::string& dataDir) {
  auto dirs = store::SessionDirectories(dataDir);
  // If the session list cannot be read, the machine is treated as busy rather than idle.
  if (!dirs) return true;  // unsure means in use
  for (const auto& dir : *dirs) {
    auto status = store::ReadJSON(joinPath(dir, "status.json"));
    if (!status || !status->is_object()) continue;
    auto state = status->find("state");
    auto pid = status->find("pid");
    if (state == status->end() || *state != "running") continue;
    if (pid == status->end() || !pid->is_number()) continue;
    double value = pid->get<double>();
    // The range is checked on the double before the cast, so the conversion to pid_t is defined.
    if (value < 1 || value > INT_MAX) continue;  // no process can have it
    if (processExists(static_cast<pid_t>(value))) return true;
  }
  return false;
}

// Scans /proc/net/tcp-style text. The first line is a header. Field 1 is the local "address:port"
// with the port in hex, and field 3 is the state, where "01" means established. For example, local
// "0100007F:0016" has port 0x16 = 22.
bool scanEstablishedOnPort(std::string_view table, int port) {
  std::istringstream lines{std::string(table)};
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.size() <= 3) continue;
    const std::string& local = fields[1];
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    std::string hex = local.substr(colon + 1);
    if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      continue;
    auto value = static_cast<std::int32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    if (value == port && fields[3] == "01") return true;
  }
  return false;
}

Result<bool> sshEstablishedViaSs(const std::string& ssProgram) {
  RunOptions opts;
  opts.timeout = SsProbeLimit;
  auto run = runCommand({ssProgram, "-Htn", "state", "established", "( sport = :22 )"}, opts);
  if (auto failure = runFailure(run)) return fail(*failure);
  // Any non-empty output counts as an established connection; `-H` suppresses the header line.
  return !trimSpace(run->out).empty();
}

// A match in any readable table counts. `ss` is consulted only when no table could be read at all.
Result<bool> inboundSSHEstablished(const SshProbeSources& sources) {
  bool anyRead = false;
  bool found = false;
  for (const auto& path : sources.tables) {
    auto text = readFile(path);
    if (!text) continue;
    anyRead = true;
    if (scanEstablishedOnPort(*text, 22)) found = true;
  }
  if (anyRead) return found;
  return sshEstablishedViaSs(sources.ssProgram);
}

// `sudo -n` fails instead of prompting. Only when the process runs as root is plain `shutdown`
// tried; in that case the error returned is that second attempt's.
Result<> powerOffNow(const PowerOffCommands& commands) {
  auto viaSudo = runPowerOff({commands.sudo, "-n", "shutdown", "-h", "now"}, "sudo shutdown");
  if (viaSudo) return {};
  if (commands.euid != 0) return viaSudo;
  return runPowerOff({commands.shutdown, "-h", "now"}, "shutdown");
}

// Holds references to both atomics, so the daemon must outlive the watcher; the watcher writes
// `lastActiveAt` itself.
IdleWatcher::IdleWatcher(std::string dataDir, const std::atomic<std::int64_t>& connections,
                         std::atomic<std::int64_t>& lastActiveAt, IdleHooks hooks)
    : dataDir_(std::move(dataDir)), connections_(connections), lastActiveAt_(lastActiveAt), hooks_(std::move(hooks)) {}

IdleWatcher::~IdleWatcher() { stop(); }

SystemTime IdleWatcher::clock() const {
  if (hooks_.now) return hooks_.now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void IdleWatcher::markActive() { lastActiveAt_.store(unixNanos(clock())); }

bool IdleWatcher::busy() {
  if (connections_.load() > 0) return true;
  if (hasRunningSession(dataDir_)) return true;
  auto ssh = hooks_.sshProbe ? hooks_.sshProbe() : inboundSSHEstablished();
  // Cheaper checks come first; any one of them is enough to be busy.
  return !ssh || *ssh;  // a failed probe counts as a login
}

bool IdleWatcher::idleCheck() {
  auto threshold = idleThreshold(dataDir_);
  // With no threshold, or while busy, the idle clock is reset, so idle time is measured from the
  // last busy check.
  if (!threshold || busy()) {
    markActive();
    return false;
  }
  std::int64_t idle = unixNanos(clock()) - lastActiveAt_.load();
  if (idle < threshold->count()) return false;
  constexpr std::int64_t minute = 60'000'000'000;
  writeLog(dataDir_, "info", "stopping this machine: nothing has used it",
           {{"idleMinutes", idle / minute}, {"thresholdMinutes", threshold->count() / minute}});
  auto off = hooks_.powerOff ? hooks_.powerOff() : powerOffNow();
  if (off) return true;
  writeLog(dataDir_, "warn", "idle shutdown failed", {{"error", off.error().text}});
  // After a failed power-off the clock restarts, so the next attempt waits a whole threshold
  // again.
  markActive();
  return false;
}

void IdleWatcher::start(std::chrono::milliseconds interval) {
  std::lock_guard lock(mu_);
  // Start is ignored while a thread runs and after `stop`, so a stopped watcher cannot be
  // restarted.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this, interval] { watch(interval); });
}

void IdleWatcher::stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The thread is moved out under the lock but joined outside it, because `watch` needs `mu_` to
    // see `stopping_`.
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
}

void IdleWatcher::watch(std::chrono::milliseconds interval) {
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    // A successful power-off ends the watch for good and records it in `finished_`.
    if (idleCheck()) {
      finished_.store(true);
      return;
    }
    // A ticker: the schedule does not drift by the time a check takes.
    next += interval;
    auto now = std::chrono::steady_clock::now();
    // When a check overran a whole interval, the next one runs at once instead of catching up on
    // missed ticks.
    if (next < now) next = now;
  }
}

}  // namespace mavo::daemon
