// One runner-socket frame through both decoders. Whatever the runner's decoder accepts must encode to a frame
// that decodes to the same encoding again, and the control plane's check must answer rather than throw.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/wire.hpp"
#include "model/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto env = mavo::model::decodeEnvelope(text)) {
    std::string once = mavo::model::encodeEnvelope(*env);
    auto again = mavo::model::decodeEnvelope(once);
    if (!again || mavo::model::encodeEnvelope(*again) != once) std::abort();
  }
  if (auto env = mavo::cp::decodeRunnerEnvelope(text)) {
    if (env->type == "event") (void)mavo::cp::eventRecord(*env);
    (void)mavo::cp::validSessionId(env->sessionId);
  }
  return 0;
}
