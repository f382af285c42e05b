// The remote file script and the parsing of its answers; see remote.hpp.
#include "files/remote.hpp"

#include <algorithm>
#include <string_view>

#include "mavo/common/crypto.hpp"
#include "mavo/common/ids.hpp"

namespace mavo::cp::files {

namespace {

constexpr auto kListTimeout = std::chrono::seconds(20);
constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxPathBytes = 4096;

// Input: five header lines (a marker, operation, byte count of the path, argument, byte count of the content),
// the path, then the content. The script reads the path by its count and the content to the end of its input,
// and checks both against their counts, so a connection cut short never passes for a whole request.
// The answer on stdout sits between two lines holding the marker, a fresh random text per call: whatever the
// machine's shell start-up prints around it (banners, conda, nvm) is not part of it.
// Exit statuses: 3 missing, 4 wrong kind (the kind on stdout), 5 not permitted, 6 too large (the size on
// stdout), 7 changed since read, 8 exists although expected new, 9 no digest tool, 10 content arrived short,
// 11 garbled request, 12 unresolvable link, 13 another save of the folder held its lock too long.
// A save checks and replaces the file while it holds a lock on the file's folder (flock, or a lock folder
// where there is none), so of two saves made from the same reading exactly one lands. It replaces the file by
// a rename, except where that would change more than the text: a file of another owner (its owner and a
// sticky folder's protection), with other names (hard links) or in a folder it may not add to is rewritten in
// place under the same lock.
const std::string kScript = R"SH(
export LC_ALL=C
IFS= read -r m && IFS= read -r op && IFS= read -r n && IFS= read -r arg && IFS= read -r len || exit 11
case $m in mavo-????????????????*) ;; *) exit 11;; esac
case $n$len in ''|*[!0-9]*) exit 11;; esac
p=$(dd bs=1 count="$n" 2>/dev/null; printf x)
p=${p%x}
[ "${#p}" -eq "$n" ] || exit 11
kind() {
  if [ -d "$1" ]; then echo directory; elif [ -f "$1" ]; then echo file; elif [ -p "$1" ]; then echo fifo
  elif [ -b "$1" ] || [ -c "$1" ]; then echo device; elif [ -S "$1" ]; then echo socket; else echo other; fi
}
size() { wc -c < "$1" | tr -d ' '; }
links() { ls -ldn "$1" | awk '{ print $2; exit }'; }
digest() {
  if command -v sha256sum >/dev/null 2>&1; then sha256sum < "$1" | cut -c1-64
  elif command -v shasum >/dev/null 2>&1; then shasum -a 256 < "$1" | cut -c1-64
  elif command -v openssl >/dev/null 2>&1; then openssl dgst -sha256 < "$1" | sed 's/^.*= *//'
  else return 9; fi
}
held=
lock() {
  if command -v flock >/dev/null 2>&1 && [ -r "$1" ]; then
    exec 9< "$1"
    flock -w 10 9
  else
    i=0
    until mkdir "$1/.mavo-save.lock" 2>/dev/null; do
      i=$((i + 1)); [ "$i" -le 10 ] || return 1; sleep 1
    done
    held=$1/.mavo-save.lock
  fi
}
printf '%s\n' "$m"
(
case $op in
list)
  [ -e "$p" ] || exit 3
  [ -d "$p" ] || { kind "$p"; exit 4; }
  [ -r "$p" ] && [ -x "$p" ] || exit 5
  c=0
  for f in "$p"/* "$p"/.[!.]* "$p"/..?*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    c=$((c + 1))
    [ "$c" -le "$arg" ] || { printf '+\0'; break; }
    if [ -d "$f" ]; then k=d; elif [ -f "$f" ]; then k=f; elif [ -e "$f" ]; then k=o; else k=l; fi
    printf '%s%s\0' "$k" "${f##*/}"
  done ;;
read)
  [ -e "$p" ] || exit 3
  [ -f "$p" ] || { kind "$p"; exit 4; }
  [ -r "$p" ] || exit 5
  s=$(size "$p") || exit 5
  [ "$s" -le "$arg" ] || { echo "$s"; exit 6; }
  exec cat < "$p" ;;
write)
  t=$p
  if [ -L "$p" ]; then
    command -v readlink >/dev/null 2>&1 || exit 12
    t=$(readlink -f "$p" && printf x) || exit 12
    t=${t%x}; t=${t%?}
  fi
  d=${t%/*}; [ -n "$d" ] || d=/
  [ -d "$d" ] || exit 3
  inplace=
  if [ -e "$t" ]; then
    [ -f "$t" ] || { kind "$t"; exit 4; }
    [ "$arg" != - ] || exit 8
    [ -r "$t" ] && [ -w "$t" ] || exit 5
    [ -O "$t" ] && [ "$(links "$t")" = 1 ] && [ -w "$d" ] && [ -x "$d" ] || inplace=1
  else
    [ "$arg" = - ] || exit 7
    [ -w "$d" ] && [ -x "$d" ] || exit 5
  fi
  if [ -n "$inplace" ]; then td=${TMPDIR:-/tmp}; else td=$d; fi
  tmp=$(mktemp "$td/.mavo-save.XXXXXXXX" 2>/dev/null) || {
    tmp=$td/.mavo-save.$$
    (set -C; : > "$tmp") 2>/dev/null || exit 5
  }
  trap 'rm -f "$tmp"; [ -z "$held" ] || rmdir "$held"' EXIT
  trap 'exit 10' HUP INT TERM PIPE
  if [ -n "$inplace" ]; then
    :
  elif [ -e "$t" ]; then
    cp -p "$t" "$tmp" < /dev/null 2>/dev/null || exit 5
  else
    chmod "$(printf '%o' $((0666 & ~0$(umask))))" "$tmp" || exit 5
  fi
  cat > "$tmp" || exit 10
  [ "$(size "$tmp")" = "$len" ] || exit 10
  lock "$d" || exit 13
  if [ "$arg" != - ]; then
    [ -e "$t" ] || exit 7
    cur=$(digest "$t") || exit 9
    [ "$cur" = "$arg" ] || exit 7
  elif [ -e "$t" ]; then
    exit 8
  fi
  if [ -n "$inplace" ]; then
    cat "$tmp" > "$t" || exit 5
  else
    mv -f "$tmp" "$t" || exit 5
  fi ;;
*) exit 11 ;;
esac
)
s=$?
printf '%s\n' "$m"
exit $s
)SH";

std::string frame(const std::string& marker, std::string_view op, const std::string& path, const std::string& arg,
                  const std::string& content) {
  std::string in;
  in.reserve(96 + path.size() + content.size());
  in.append(marker).append("\n");
  in.append(op).append("\n");
  in.append(std::to_string(path.size())).append("\n");
  in.append(arg).append("\n");
  in.append(std::to_string(content.size())).append("\n");
  in.append(path).append(content);
  return in;
}

// Room in the output bound for what a shell's start-up prints around the script's answer.
constexpr std::size_t kStartupRoom = 64 * 1024;

// Runs the script once and keeps only its answer, the bytes between the two marker lines. Without a whole frame
// the script did not answer (a garbled request, or a machine that runs something else): its exit status
// stands, and a success without an answer is none.
Outcome<RunResult> runScript(const ScriptRunner& run, std::string_view op, const std::string& path,
                             const std::string& arg, const std::string& content, std::chrono::milliseconds timeout,
                             std::size_t cap) {
  std::uint8_t raw[16];
  secureRandom(raw, sizeof raw);
  const std::string marker = "mavo-" + hexEncode(raw, sizeof raw);
  auto r = run(kScript, frame(marker, op, path, arg, content), timeout, cap + kStartupRoom);
  if (!r) return r;
  const std::string line = marker + "\n";
  // Start-up output need not end its last line, so the marker is looked for anywhere.
  const std::size_t begin = r->out.find(line);
  const std::size_t end = r->out.rfind(line);
  if (begin == std::string::npos) {
    r->out.clear();
  } else if (end != std::string::npos && end > begin) {
    r->out = r->out.substr(begin + line.size(), end - begin - line.size());
  } else {
    // The answer was cut off by the output bound, or the script was stopped mid-way.
    r->out = r->out.substr(begin + line.size());
    if (!r->truncated && r->exitCode == 0) r->exitCode = 11;
  }
  if (begin == std::string::npos && r->exitCode == 0) {
    r->exitCode = 11;
    r->err += "\nthe machine answered without the file script's frame\n";
  }
  return r;
}

std::string lastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  auto nl = text.rfind('\n');
  return (nl == std::string::npos ? text : text.substr(nl + 1)).substr(0, 300);
}

std::string firstWord(const std::string& out) { return out.substr(0, out.find_first_of(" \n")); }

// A readable name for the path in messages; the wire replaces bytes that are not UTF-8.
std::string shown(const std::string& path) { return path.size() > 200 ? path.substr(0, 200) + "…" : path; }

std::string kindText(const std::string& k) {
  if (k == "directory") return "a folder";
  if (k == "fifo") return "a named pipe";
  if (k == "device") return "a device";
  if (k == "socket") return "a socket";
  if (k == "file") return "a file";
  return "a special file";
}

// The failures every operation shares, and anything else as the machine's own last words.
Failure failureOf(const RunResult& r, const std::string& path) {
  switch (r.exitCode) {
    case 3: return {404, "not_found", "Nothing at " + shown(path) + " on the machine", ""};
    case 5: return {403, "permission_denied", "The machine's user may not access " + shown(path), ""};
    case 9:
      return {502, "no_digest_tool", "The machine has no sha256sum, shasum or openssl to check the file with",
              "Install coreutils on the machine."};
    case 10: return {502, "write_incomplete", "The file did not arrive whole; nothing was changed", ""};
    case 12: return {400, "unresolvable_link", shown(path) + " is a link that cannot be followed on the machine", ""};
    case 13:
      return {409, "file_busy", "Another save in the folder of " + shown(path) + " is still running on the machine; try again", ""};
    default: break;
  }
  std::string why = lastLine(r.err);
  if (r.truncated) why = "its answer was too long";
  if (why.empty()) why = "the file script exited with status " + std::to_string(r.exitCode);
  return {502, "remote_failed", "The machine could not do it: " + why, ""};
}

}  // namespace

const std::string& script() { return kScript; }

Result<std::string> machinePath(const std::string& raw) {
  if (raw.empty() || raw.front() != '/') return fail("path must be an absolute path on the machine");
  if (raw.size() > kMaxPathBytes) return fail("path is too long");
  if (raw.find('\0') != std::string::npos) return fail("path must not contain a NUL byte");
  std::string p = raw;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

Outcome<Listing> listDirectory(const ScriptRunner& run, const std::string& path) {
  // Entry names are at most 255 bytes; the bound keeps a misbehaving machine from filling memory.
  const std::size_t cap = (kMaxEntries + 1) * 260;
  auto r = runScript(run, "list", path, std::to_string(kMaxEntries), "", kListTimeout, cap);
  if (!r) return std::unexpected(r.error());
  if (r->exitCode == 4)
    return std::unexpected(
        Failure{400, "not_a_directory", shown(path) + " is " + kindText(firstWord(r->out)) + ", not a folder", ""});
  if (r->exitCode != 0 || r->truncated) return std::unexpected(failureOf(*r, path));
  Listing out;
  const std::string base = path == "/" ? "" : path;
  std::size_t pos = 0;
  while (pos < r->out.size()) {
    auto end = r->out.find('\0', pos);
    if (end == std::string::npos) break;  // a record cut off: the script was stopped mid-way
    std::string rec = r->out.substr(pos, end - pos);
    pos = end + 1;
    if (rec == "+") {
      out.truncated = true;
      break;
    }
    if (rec.size() < 2) continue;
    Entry e;
    switch (rec[0]) {
      case 'd': e.kind = "dir"; break;
      case 'f': e.kind = "file"; break;
      case 'l': e.kind = "symlink"; break;
      default: e.kind = "other"; break;
    }
    e.name = rec.substr(1);
    e.path = base + "/" + e.name;
    out.entries.push_back(std::move(e));
  }
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const Entry& a, const Entry& b) {
    bool ad = a.kind == "dir", bd = b.kind == "dir";
    if (ad != bd) return ad;
    return a.name < b.name;
  });
  return out;
}

Outcome<FileRead> readFile(const ScriptRunner& run, const std::string& path) {
  auto r = runScript(run, "read", path, std::to_string(kMaxFileBytes), "", kReadTimeout, kMaxFileBytes + 64);
  if (!r) return std::unexpected(r.error());
  if (r->exitCode == 4) {
    const std::string k = firstWord(r->out);
    return std::unexpected(Failure{400, "not_a_file", shown(path) + " is " + kindText(k) +
                                                          "; only regular files can be opened", ""});
  }
  // A file that grew past the limit after its size was checked is cut off by the output bound.
  if (r->exitCode == 6 || (r->exitCode == 0 && r->out.size() > kMaxFileBytes))
    return std::unexpected(Failure{413, "file_too_large",
                                   shown(path) + " is larger than the editor's limit of " +
                                       std::to_string(kMaxFileBytes / (1024 * 1024)) + " MiB", ""});
  if (r->exitCode != 0 || r->truncated) return std::unexpected(failureOf(*r, path));
  if (!validUtf8(r->out))
    return std::unexpected(Failure{415, "not_text", shown(path) + " is not UTF-8 text, so the editor cannot open it", ""});
  FileRead f;
  f.sha256 = sha256Hex(r->out);
  f.content = std::move(r->out);
  return f;
}

Outcome<FileWritten> writeFile(const ScriptRunner& run, const std::string& path, const std::string& content,
                               const std::optional<std::string>& expectedSha256) {
  if (content.size() > kMaxFileBytes)
    return std::unexpected(Failure{413, "file_too_large",
                                   "The content is larger than the editor's limit of " +
                                       std::to_string(kMaxFileBytes / (1024 * 1024)) + " MiB", ""});
  std::string expected = "-";
  if (expectedSha256) {
    expected = *expectedSha256;
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (expected.size() != 64 || expected.find_first_not_of("0123456789abcdef") != std::string::npos)
      return std::unexpected(Failure{400, "invalid_request", "expectedSha256 must be 64 hexadecimal digits or null", ""});
  }
  auto r = runScript(run, "write", path, expected, content, kWriteTimeout, 64 * 1024);
  if (!r) return std::unexpected(r.error());
  switch (r->exitCode) {
    case 0: return FileWritten{sha256Hex(content), content.size()};
    case 4:
      return std::unexpected(Failure{400, "not_a_file", shown(path) + " is " + kindText(firstWord(r->out)) +
                                                            "; only regular files can be saved", ""});
    case 7:
      return std::unexpected(Failure{409, "file_changed",
                                     "The file changed on the machine since it was read; nothing was written", ""});
    case 8:
      return std::unexpected(Failure{409, "file_exists",
                                     "A file already exists at " + shown(path) + " on the machine; nothing was written", ""});
    default: return std::unexpected(failureOf(*r, path));
  }
}

}  // namespace mavo::cp::files
