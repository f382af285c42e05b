// Errors as values: one line of lower-case text, wrapped as "prefix: cause".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mavo {

struct Error {
  std::string text;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

// "prefix: cause", the one wrapping form every component uses.
inline std::unexpected<Error> wrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(Error{std::string(prefix) + ": " + cause.text});
}

// The operating system's message for errno, lower-cased like Go's syscall errors ("no such file or directory").
std::string errnoText(int err);

// "op path: <errno text>", the shape of a failed file operation.
std::unexpected<Error> failErrno(std::string_view op, std::string_view path, int err);

}  // namespace mavo
