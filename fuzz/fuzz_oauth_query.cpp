// The sign-in listener's first read from a browser, any bytes: the code and error it extracts are valid UTF-8,
// and a parameter found in the request line is found again in the same line with a different method word.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oauth.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = mavo::desktop;
  std::string_view request(reinterpret_cast<const char*>(data), size);
  auto cb = d::callbackFromRequest(request);
  if (cb.code && !d::isValidUtf8(*cb.code)) std::abort();
  if (cb.error && !d::isValidUtf8(*cb.error)) std::abort();
  // The value of a parameter never depends on what comes before the request target.
  auto direct = d::query_parameter(request, "code");
  if (!request.empty() && request.front() != ' ' && request.front() != '\t' && request.front() != '\n' &&
      request.front() != '\r' && request.front() != '\v' && request.front() != '\f') {
    std::string other = "X" + std::string(request);
    if (d::query_parameter(other, "code") != direct) std::abort();
  }
  (void)d::isExternalUrlAllowed(request);
  return 0;
}
