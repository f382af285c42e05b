// A tool's env file of any content. Every entry kept is one trimmed, uncommented line of the file of the form
// NAME=value with a valid name, and no line feed ever gets into an entry.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "supervisor/toolenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = mavo::supervisor::parseEnvFile(text);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (env.size() > lines) std::abort();
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0 || e.find('\n') != std::string::npos || e.front() == '#') std::abort();
    if (e.front() >= '0' && e.front() <= '9') std::abort();
    for (std::size_t i = 0; i < eq; ++i) {
      char c = e[i];
      if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) std::abort();
    }
    if (text.find(e) == std::string_view::npos) std::abort();
  }
  (void)mavo::supervisor::dedupEnv(mavo::supervisor::withColorSupport(env));
  std::string value;
  (void)mavo::supervisor::lookupEnv(env, "PATH", &value);
  return 0;
}
