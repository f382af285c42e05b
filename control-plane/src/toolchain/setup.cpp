// Install scripts and the files behind each sign-in strategy.
#include "toolchain/setup.hpp"

#include <algorithm>

#include "mavo/common/fs.hpp"
#include "mavo/common/json_field.hpp"
#include "ssh/ssh.hpp"

namespace mavo::cp::toolchain {

using nlohmann::json;

// Builds one sh script in three parts: PATH gains "$HOME/<dir>" for each runner directory (for
// {".local/bin"} it becomes PATH="$HOME/.local/bin:$PATH"), then mavo_provision tries the first
// package manager found through non-interactive sudo, then each requirement is checked before the
// tool's own script runs. A missing requirement ends the script with status 0, so callers learn of
// it from the marker line, not from the exit status.
std::string installScript(const Catalog& c, const ToolDef& t) {
  std::string s = "set -u\nPATH=\"";
  for (const auto& d : c.runnerPathDirs) s += "$HOME/" + d + ":";
  s += "$PATH\"\nexport PATH\n";
  s += "mavo_provision() {\n"
       "  sudo -n true >/dev/null 2>&1 || return 1\n"
       "  if command -v apt-get >/dev/null 2>&1; then sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install -y "
       "\"$1\"\n"
       "  elif command -v dnf >/dev/null 2>&1; then sudo -n dnf install -y \"$1\"\n"
       "  elif command -v yum >/dev/null 2>&1; then sudo -n yum install -y \"$1\"\n"
       "  elif command -v apk >/dev/null 2>&1; then sudo -n apk add \"$1\"\n"
       "  else return 1; fi\n"
       "}\n";
  for (const auto& req : t.installRequires) {
    // The quoted form goes into the shell command; the marker echo carries the name inside single
    // quotes.
    const std::string q = ssh::shellQuote(req);
    const bool provisionable = std::find(c.provisionableRequirements.begin(), c.provisionableRequirements.end(),
                                         req) != c.provisionableRequirements.end();
    s += "if ! command -v " + q + " >/dev/null 2>&1; then\n";
    // Provisioning output goes to stderr, so stdout holds only the marker; a failed provisioning
    // reports the requirement as missing, like one that cannot be provisioned.
    if (provisionable) s += "  mavo_provision " + q + " >&2 || { echo 'MAVO:missing_dependency:" + req + "'; exit 0; }\n";
    else s += "  echo 'MAVO:missing_dependency:" + req + "'; exit 0\n";
    s += "fi\n";
  }
  s += t.installScript;
  return s;
}

// Only a marker at the start of a line counts, and the first such line wins. For
// "ok\nMAVO:missing_dependency:unzip\r\n" the result is "unzip", with the trailing CR stripped.
std::optional<std::string> missingDependency(const std::string& output) {
  static constexpr std::string_view kTag = "MAVO:missing_dependency:";
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    if (line.rfind(kTag, 0) == 0) {
      std::string what(line.substr(kTag.size()));
      while (!what.empty() && (what.back() == '\r' || what.back() == ' ')) what.pop_back();
      return what;
    }
    // A last line without a newline sets end to size, so this step ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// The limits keep the key on one line of an env file or one JSON string. Bytes of 0x80 and above
// pass, so UTF-8 is accepted.
Result<void> checkKey(const std::string& key) {
  if (key.empty()) return fail("the API key is empty");
  if (key.size() > 4096) return fail("the API key is too long");
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f) return fail("the API key must be one line without control characters");
  return {};
}

// The file's JSON object merged with the patch; a file that is not a JSON object is left alone (an error),
// since overwriting it would lose the person's settings.
Result<std::string> mergedJson(const ReadFile& read, const std::string& path, const json& patch) {
  // A read error is passed on; a file that is absent or empty starts from an empty object.
  auto existing = read(path);
  if (!existing) return std::unexpected(existing.error());
  json doc = json::object();
  if (*existing && !(*existing)->empty()) {
    auto parsed = jsonf::parseObject(**existing);
    if (!parsed) return fail("cannot update " + path + " on the machine: it is not a JSON object");
    doc = std::move(*parsed);
  }
  // JSON merge patch: nested objects are merged key by key, and a null in the patch removes that
  // key.
  doc.merge_patch(patch);
  return jsonf::dump(doc, 2) + "\n";
}

// Every non-empty line not starting with "name=" is kept, and the new assignment goes last. For
// "A=1\nKEY=old\n\nB=2" with KEY=new, the result is "A=1\nB=2\nKEY=new\n".
Result<std::string> mergedEnvFile(const ReadFile& read, const std::string& path, const std::string& name,
                                  const std::string& value) {
  auto existing = read(path);
  if (!existing) return std::unexpected(existing.error());
  std::string out;
  if (*existing) {
    std::size_t start = 0;
    const std::string& text = **existing;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (line.rfind(name + "=", 0) != 0 && !line.empty()) out += line + "\n";
      start = end + 1;
    }
  }
  return out + name + "=" + value + "\n";
}

}  // namespace

// The result is all of the writes or an error; a failed read or merge returns no partial list.
// Nothing is written here: the caller applies the list.
Result<std::vector<FileWrite>> apiKeyWrites(const Catalog& c, const ToolDef& t, const std::string& key,
                                            const ReadFile& read) {
  if (auto k = checkKey(key); !k) return std::unexpected(k.error());
  std::vector<FileWrite> out;
  auto add = [&](const std::string& path, Result<std::string> content) -> Result<void> {
    if (!content) return std::unexpected(content.error());
    out.push_back({path, std::move(*content)});
    return {};
  };
  Result<void> r;
  if (t.apiKeyStrategy == "env_file") {
    r = add(c.toolEnvFile(t.id), mergedEnvFile(read, c.toolEnvFile(t.id), t.apiKeyEnv, key));
  } else if (t.apiKeyStrategy == "claude_helper") {
    // Claude Code asks a helper command for its key; the key itself stays in a file only the user can read.
    const std::string keyFile = ".claude/mavo-api-key";
    // This write is queued before settings.json is merged, so a failed merge discards it along
    // with the rest.
    out.push_back({keyFile, key + "\n"});
    r = add(".claude/settings.json",
            mergedJson(read, ".claude/settings.json", json{{"apiKeyHelper", "cat \"$HOME/" + keyFile + "\""}}));
  } else if (t.apiKeyStrategy == "codex_auth_json") {
    r = add(".codex/auth.json", mergedJson(read, ".codex/auth.json", json{{"OPENAI_API_KEY", key}}));
  } else if (t.apiKeyStrategy == "opencode_auth_json") {
    r = add(".local/share/opencode/auth.json",
            mergedJson(read, ".local/share/opencode/auth.json", json{{"anthropic", {{"type", "api"}, {"key", key}}}}));
  } else {
    return fail(t.displayName + " does not take a pasted API key");
  }
  if (!r) return std::unexpected(r.error());
  // Each extra merge reads the machine's current file, not content already queued in out.
  for (const auto& m : t.postAuthJsonMerges)
    if (auto m2 = add(m.path, mergedJson(read, m.path, m.patch)); !m2) return std::unexpected(m2.error());
  return out;
}

// Paths stay home-relative so they can be written under another machine's home. Files that are
// missing, unreadable or empty are skipped.
std::vector<FileWrite> localLoginFiles(const ToolDef& t, const std::string& home) {
  std::vector<FileWrite> out;
  if (home.empty()) return out;
  for (const auto& f : t.credentialFiles) {
    if (!f.impliesLogin) continue;
    auto text = readFile(joinPath(home, f.path));
    if (text && !text->empty()) out.push_back({f.path, *text});
  }
  return out;
}

}  // namespace mavo::cp::toolchain
