// The interface's files compiled into the program, gzip-compressed, looked up by path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavo/common/error.hpp"

namespace mavo::desktop {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::string_view gzip;  // compressed bytes
};

// Provided by the generated table (the built web/dist, or a placeholder page when it was absent).
const std::vector<EmbeddedAsset>& embeddedAssets();
bool embeddedAssetsArePlaceholder();

struct ServedAsset {
  std::string mime;
  std::string body;
};

// "/" and paths of client-side routes (no extension in the last segment) serve index.html.
std::optional<ServedAsset> serveAsset(std::string_view path);

Result<std::string> gunzip(std::string_view compressed);

// The content security policy of every embedded page.
struct CspSources {
  std::string apiHost;         // hosted API host: https:// and wss://
  std::string signInOrigin;    // hosted sign-in endpoint
  std::string identityOrigin;  // identity provider project endpoint
  std::string siteOrigin;      // product web site
  std::string paymentApiOrigin, paymentScriptOrigin, paymentHooksOrigin, paymentDomain;
  std::string analyticsDomain;  // every subdomain is admitted
  std::string fontsCssOrigin, fontsOrigin;
  bool localControlPlane = false;  // admit http:// and ws:// 127.0.0.1:8678
};
std::string contentSecurityPolicy(const CspSources& s);

}  // namespace mavo::desktop
