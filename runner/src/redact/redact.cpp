// The ordered text rules and the key rule. Rules are compiled once, on first use, and only read afterwards.
#include "redact/redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

namespace mavo::redact {
namespace {

struct Rule {
  const char* pattern;
  const char* rewrite;
};

// Order matters: the Anthropic prefix begins with the OpenAI prefix, so rule 2 must run before rule 3. The
// assignment rule takes a quote between the name and its separator, as JSON writes it ("password": "...").
constexpr std::array<Rule, 7> kRules{{
    {R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)", "[REDACTED PRIVATE KEY]"},
    {R"(\bsk-ant-[A-Za-z0-9_\-]{16,}\b)", "[REDACTED ANTHROPIC KEY]"},
    {R"(\bsk-(?:proj-)?[A-Za-z0-9_\-]{16,}\b)", "[REDACTED OPENAI KEY]"},
    {R"(\bAKIA[A-Z0-9]{16}\b)", "[REDACTED AWS ACCESS KEY]"},
    {R"(\beyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{6,}\.[A-Za-z0-9_\-]{6,})", "[REDACTED JWT]"},
    {R"((?i)\b(bearer)\s+[A-Za-z0-9._~+/=\-]{12,})", R"(\1 [REDACTED])"},
    {R"((?i)(api[_\-]?key|access[_\-]?token|secret|password)["']?\s*[=:]\s*["']?[^\s,'"]{8,})", R"(\1=[REDACTED])"},
}};

// Latin-1 keeps every byte a character, so terminal output that is not valid UTF-8 is still scanned
// (and "." in the key block rule crosses it); all classes in the rules are ASCII anyway.
RE2::Options ruleOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

struct Table {
  std::vector<std::unique_ptr<RE2>> rules;
  // Finds, in one scan, which rules can match at all, so clean text costs one pass instead of seven.
  std::unique_ptr<RE2::Set> prefilter;

  Table() {
    auto opts = ruleOptions();
    prefilter = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    for (const auto& r : kRules) {
      rules.push_back(std::make_unique<RE2>(r.pattern, opts));
      if (!rules.back()->ok()) std::abort();
      if (prefilter->Add(r.pattern, nullptr) < 0) std::abort();
    }
    if (!prefilter->Compile()) std::abort();
  }
};

const Table& table() {
  static const Table t;
  return t;
}

// Indices of rules that match somewhere in text; all of them when the set could not decide.
std::vector<int> candidates(const Table& t, std::string_view text) {
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  if (!t.prefilter->Match(re2::StringPiece(text.data(), text.size()), &hits, &info) &&
      info.kind != RE2::Set::kNoError) {
    hits.clear();
    for (int i = 0; i < static_cast<int>(t.rules.size()); ++i) hits.push_back(i);
  }
  std::sort(hits.begin(), hits.end());  // the set reports in no particular order
  return hits;
}

}  // namespace

// Sequential semantics: rule i runs on the result of rules 0..i-1. The prefilter only skips a rule when it
// cannot match the current text; after any rule changed the text the set is asked again for the rest.
std::string String(std::string_view text) {
  const Table& t = table();
  std::string out(text);
  std::vector<int> hits = candidates(t, out);
  std::size_t next = 0;
  for (std::size_t i = 0; i < t.rules.size(); ++i) {
    while (next < hits.size() && static_cast<std::size_t>(hits[next]) < i) ++next;
    if (next >= hits.size()) break;
    if (static_cast<std::size_t>(hits[next]) != i) continue;
    if (RE2::GlobalReplace(&out, *t.rules[i], kRules[i].rewrite) > 0) {
      hits = candidates(t, out);
      next = 0;
    }
  }
  return out;
}

namespace testing {
// Every rule, in order, with no prefilter: the reference the fast path is checked against.
std::string sequential(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < table().rules.size(); ++i) RE2::GlobalReplace(&out, *table().rules[i], kRules[i].rewrite);
  return out;
}
}  // namespace testing

bool isSecretKey(std::string_view key) {
  std::string k(key);
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"secret", "password", "token", "credential"})
    if (k.find(word) != std::string::npos) return true;
  // "api" and "key" with at most one character (not a line break) between them.
  for (std::size_t at = k.find("api"); at != std::string::npos; at = k.find("api", at + 1)) {
    std::size_t rest = at + 3;
    if (k.compare(rest, 3, "key") == 0) return true;
    if (rest < k.size() && k[rest] != '\n' && k.compare(rest + 1, 3, "key") == 0) return true;
  }
  return false;
}

nlohmann::json Value(const nlohmann::json& value) {
  if (value.is_string()) return String(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(Value(v));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items()) out[k] = isSecretKey(k) ? nlohmann::json("[REDACTED]") : Value(v);
    return out;
  }
  return value;
}

}  // namespace mavo::redact
