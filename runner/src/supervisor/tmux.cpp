// tmux integration. Every command runs `tmux -L mavo ...`, waits, ignores its error output, and counts
// exit status 0 as success.
#include "supervisor/tmux.hpp"

#include <charconv>
#include <sys/stat.h>

#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"

namespace mavo::supervisor {
namespace {

// One configuration entry. When option is true the words are scope, name and value for set-option;
// otherwise they are the words that follow bind-key. tmuxConfigText and applyTmuxOptions both
// branch on this flag, so a row added here reaches both the written file and a running server.
struct ConfigRow {
  bool option;
  std::vector<const char*> words;  // option: scope, name, value; binding: its words
};

// One table drives both tmux.conf and the commands that apply it to a server already running.
const std::vector<ConfigRow>& configRows() {
  // A function-local static, built on first call and shared by every caller. Option rows keep
  // their relative order in tmux.conf, and so do binding rows.
  static const std::vector<ConfigRow> rows = {
      {true, {"-g", "default-terminal", "tmux-256color"}},
      {true, {"-g", "terminal-overrides", ",xterm*:Tc"}},
      {true, {"-g", "allow-passthrough", "on"}},
      {true, {"-g", "focus-events", "on"}},
      {true, {"-s", "escape-time", "10"}},
      {true, {"-g", "status", "off"}},
      {true, {"-g", "mouse", "on"}},
      {true, {"-g", "history-limit", "50000"}},
      {false, {"-T", "copy-mode", "WheelUpPane", "send-keys", "-X", "scroll-up"}},
      {false, {"-T", "copy-mode", "WheelDownPane", "send-keys", "-X", "scroll-down"}},
      {false, {"-T", "copy-mode-vi", "WheelUpPane", "send-keys", "-X", "scroll-up"}},
      {false, {"-T", "copy-mode-vi", "WheelDownPane", "send-keys", "-X", "scroll-down"}},
  };
  return rows;
}

// Bounded so a wedged server cannot hold the supervisor's lock for ever.
constexpr std::chrono::seconds kTmuxTimeout{10};

// Puts the tmux program and "-L mavo" in front of the arguments, so every command addresses the
// same named server socket. Captured output is capped at 64 KiB. It returns nullopt only when
// runCommand reports an error; a nonzero exit or a timeout still comes back as a RunResult for the
// caller to judge.
std::optional<RunResult> tmuxRun(const std::string& tmux, std::vector<std::string> args) {
  args.insert(args.begin(), {tmux, "-L", "mavo"});
  RunOptions opts;
  opts.timeout = kTmuxTimeout;
  opts.outputCap = 64 * 1024;
  auto r = runCommand(args, opts);
  if (!r) return std::nullopt;
  return *r;
}

// Success needs a result, exit status 0 and no timeout; the command's output is discarded. The
// arguments are taken by value and moved on, so a temporary list is not copied.
bool tmuxOk(const std::string& tmux, std::vector<std::string> args) {
  auto r = tmuxRun(tmux, std::move(args));
  return r && r->exitCode == 0 && !r->timedOut;
}

// Takes the text up to the first newline, or the whole string when there is none, because substr
// clamps npos. It then strips surrounding whitespace, and an all-blank line gives an empty string.
// Example: "  /dev/pts/3 \nmore" gives "/dev/pts/3".
std::string firstLineTrimmed(const std::string& out) {
  std::string line = out.substr(0, out.find('\n'));
  const char* ws = " \t\r\n\v\f";
  auto b = line.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return line.substr(b, line.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Drops a leading "session_" and keeps at most 8 of the remaining characters. Example:
// "session_abcdef123456" gives "mavo-abcdef12", and "xyz" gives "mavo-xyz". Ids that agree in
// those 8 characters map to the same tmux session.
std::string tmuxSessionName(const std::string& sessionId) {
  std::string id = sessionId;
  if (id.size() >= 8 && id.rfind("session_", 0) == 0) id = id.substr(8);
  return "mavo-" + id.substr(0, 8);
}

// The leading "=" asks tmux for an exact session-name match, so "mavo-abc" cannot resolve to
// "mavo-abcd" by prefix.
std::string tmuxTarget(const std::string& sessionId) { return "=" + tmuxSessionName(sessionId); }

// Writes every option row first and then every binding, one line each. Option values are wrapped
// in double quotes without escaping, so a value must not itself contain a double quote. The first
// row gives: set-option -g default-terminal "tmux-256color".
std::string tmuxConfigText() {
  std::string text;
  for (const auto& row : configRows()) {
    if (!row.option) continue;
    text += std::string("set-option ") + row.words[0] + " " + row.words[1] + " \"" + row.words[2] + "\"\n";
  }
  for (const auto& row : configRows()) {
    if (row.option) continue;
    text += "bind-key";
    for (const char* w : row.words) text += std::string(" ") + w;
    text += "\n";
  }
  return text;
}

std::string writeTmuxConfig(const std::string& sessionDir) {
  std::string path = joinPath(sessionDir, "tmux.conf");
  // On failure the empty path tells tmuxClientArgs to leave out -f. Mode 0600 limits the file to
  // its owner.
  if (!writeFileAtomic(path, tmuxConfigText(), 0600)) return {};
  return path;
}

// Wraps the word in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen). Example: it's becomes 'it'\''s', and an empty word becomes ''.
std::string shellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// No value of the environment appears here: the pane command is visible to every user of the machine.
std::string tmuxPaneCommand(const PaneSpec& spec) {
  // The leading exec lets the pane's shell replace itself with the helper, which then becomes the
  // command. Each word is quoted, so spaces or shell characters in paths and arguments reach the
  // helper literally.
  std::string cmd = "exec " + shellQuote(spec.helper) + " exec-env " + shellQuote(spec.envFile) + " " +
                    shellQuote(spec.command);
  for (const auto& a : spec.args) cmd += " " + shellQuote(a);
  return cmd;
}

// new-session -A attaches when a session of that name exists and otherwise creates one. The new
// session starts in spec.cwd and hands the pane command to tmux as one string. -f is added only
// for a non-empty path, which matches writeTmuxConfig's failure result.
std::vector<std::string> tmuxClientArgs(const std::string& sessionId, const std::string& configPath,
                                        const PaneSpec& spec) {
  std::vector<std::string> args = {"-L", "mavo"};
  if (!configPath.empty()) args.insert(args.end(), {"-f", configPath});
  args.insert(args.end(), {"new-session", "-A", "-s", tmuxSessionName(sessionId), "-c", spec.cwd,
                           tmuxPaneCommand(spec)});
  return args;
}

// Sends each row to the running server as its own command and ignores each result, so one rejected
// option does not stop the rows after it.
void applyTmuxOptions(const std::string& tmux) {
  for (const auto& row : configRows()) {
    std::vector<std::string> args = {row.option ? "set-option" : "bind-key"};
    for (const char* w : row.words) args.emplace_back(w);
    tmuxOk(tmux, args);
  }
}

bool tmuxSessionAlive(const std::string& tmux, const std::string& sessionId) {
  return tmuxOk(tmux, {"has-session", "-t", tmuxTarget(sessionId)});
}

// Asks for the tty of the clients attached to the session and uses only the first line. With
// several clients, the first one listed is returned; with none, the output is empty and the result
// is nullopt.
std::optional<std::string> tmuxClientTTY(const std::string& tmux, const std::string& sessionId) {
  auto r = tmuxRun(tmux, {"list-clients", "-t", tmuxTarget(sessionId), "-F", "#{client_tty}"});
  if (!r || r->exitCode != 0 || r->timedOut) return std::nullopt;
  std::string line = firstLineTrimmed(r->out);
  if (line.empty()) return std::nullopt;
  return line;
}

// refresh-client targets a client rather than a session, which is why the tty is looked up first.
// The result is false when no client is attached.
bool refreshTmuxClient(const std::string& tmux, const std::string& sessionId) {
  auto tty = tmuxClientTTY(tmux, sessionId);
  if (!tty) return false;
  return tmuxOk(tmux, {"refresh-client", "-t", *tty});
}

// The first output line must be a whole decimal number in 1..INT32_MAX, so the cast to pid_t
// cannot truncate. Example: "1234" gives 1234, while "12x", "0" or an empty line give nullopt.
std::optional<pid_t> tmuxPanePID(const std::string& tmux, const std::string& sessionId) {
  auto r = tmuxRun(tmux, {"list-panes", "-t", tmuxTarget(sessionId), "-F", "#{pane_pid}"});
  if (!r || r->exitCode != 0 || r->timedOut) return std::nullopt;
  std::string line = firstLineTrimmed(r->out);
  long long v = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (line.empty() || ec != std::errc() || p != line.data() + line.size() || v <= 0 || v > INT32_MAX)
    return std::nullopt;
  return static_cast<pid_t>(v);
}

bool tmuxKillSession(const std::string& tmux, const std::string& sessionId) {
  return tmuxOk(tmux, {"kill-session", "-t", tmuxTarget(sessionId)});
}

// C-c is sent as the interrupt key, so the pane's terminal turns it into SIGINT for its foreground
// process group.
bool tmuxInterrupt(const std::string& tmux, const std::string& sessionId) {
  // send-keys takes a pane; tmux (3.3) resolves a bare "=name" only as a session, so name the session's
  // current pane with the trailing colon.
  return tmuxOk(tmux, {"send-keys", "-t", tmuxTarget(sessionId) + ":", "C-c"});
}

}  // namespace mavo::supervisor
