// The one place the control plane calls out over HTTP (to GitHub): libcurl with time limits, no redirects.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "mavo/common/error.hpp"

namespace mavo::cp::github {

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent as is; set a Content-Type header to match
  std::chrono::milliseconds timeout{15'000};
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string link;  // the Link header, for pagination
};

// Performs one call. A transport failure is an error; any HTTP status is an answer. Bodies over 4 MiB fail.
// Redirects are not followed: an authorization header must never travel to another host.
Result<HttpAnswer> perform(const HttpCall& call);

}  // namespace mavo::cp::github
