// Error texts in the runner's lower-case style.
#include "mavo/common/error.hpp"

#include <cctype>
#include <cstring>

namespace mavo {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // Only the first character is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::unexpected<Error> failErrno(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  // With an empty path the space is left out too, giving "open: <errno text>".
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += errnoText(err);
  return std::unexpected(Error{std::move(text)});
}

}  // namespace mavo
