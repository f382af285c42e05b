// The control socket's stream cut into lines as the server cuts it, each line decoded. A decoded message must
// carry exactly the fields of the line (sizes in range), and decoding never throws.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "supervisor/control.hpp"
#include "supervisor/session.hpp"

namespace {
void check(std::string_view line) {
  auto m = mavo::supervisor::decodeControlMessage(line);
  if (!m) return;
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) std::abort();
  if (j.is_null()) return;
  auto text = [&](const char* key, const std::string& got) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return got.empty();
    return it->is_string() && it->get<std::string>() == got;
  };
  auto size = [&](const char* key, std::uint16_t got) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return got == 0;
    return it->is_number_unsigned() && it->get<std::uint64_t>() == got;
  };
  if (!text("action", m->action) || !text("text", m->text) || !text("data", m->data) || !size("cols", m->cols) ||
      !size("rows", m->rows))
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    if (nl + 1 > mavo::supervisor::MaxControlLine) return 0;
    check(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  if (!rest.empty()) check(rest);
  return 0;
}
