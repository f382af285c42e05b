/*
 * Serves the interface's embedded, gzip-compressed files and builds the content security policy
 * for its pages. serveAsset strips any query or fragment, maps the root and extensionless paths to
 * /index.html, finds the entry by a linear search of embeddedAssets(), and inflates it with gunzip
 * into a freshly allocated body. contentSecurityPolicy builds one directive string from CspSources
 * and drops every origin that is empty.
 */
#include "assets.hpp"

#include <zlib.h>

namespace mavo::desktop {

Result<std::string> gunzip(std::string_view compressed) {
  z_stream zs{};
  // Window bits 15 + 16 make zlib expect a gzip header and trailer around the stream, so a raw
  // deflate or zlib stream fails in the loop below.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return fail("inflate init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Each pass fills the 64 KiB buffer at most once; the loop repeats until inflate reports the
    // end of the gzip member, so bodies larger than the buffer are gathered over several passes.
    rc = inflate(&zs, Z_NO_FLUSH);
    // Truncated input ends in Z_BUF_ERROR, which is neither accepted code, so a cut-off asset is
    // refused instead of being served in part.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return fail("corrupt embedded asset");
    }
    // The bytes produced in this pass are the buffer size minus what zlib left unused.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

std::optional<ServedAsset> serveAsset(std::string_view path) {
  // "/app/main.js?v=3#top" becomes "/app/main.js" before the lookup.
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty() || path == "/") path = "/index.html";
  const auto& assets = embeddedAssets();
  auto find = [&](std::string_view p) -> const EmbeddedAsset* {
    for (const auto& a : assets)
      if (a.path == p) return &a;
    return nullptr;
  };
  const EmbeddedAsset* hit = find(path);
  if (!hit) {
    // When there is no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the
    // last segment. "/settings/profile" has no dot and falls back to index.html; "/missing.js"
    // finds nothing and is not served.
    std::string_view last = path.substr(path.rfind('/') + 1);
    if (last.find('.') == std::string_view::npos) hit = find("/index.html");
  }
  if (!hit) return std::nullopt;
  auto body = gunzip(hit->gzip);
  // A body that fails to inflate is reported exactly like an unknown path.
  if (!body) return std::nullopt;
  return ServedAsset{std::string(hit->mime), std::move(*body)};
}

std::string contentSecurityPolicy(const CspSources& s) {
  auto add = [](std::string& d, const std::string& v) {
    if (!v.empty()) d += " " + v;
  };
  // Each origin is added through add, which puts a space before it and skips empty values, so
  // unset sources leave no stray entries.
  std::string connect = "'self'";
  if (!s.apiHost.empty()) connect += " https://" + s.apiHost + " wss://" + s.apiHost;
  add(connect, s.signInOrigin);
  add(connect, s.identityOrigin);
  add(connect, s.siteOrigin);
  add(connect, s.paymentApiOrigin);
  add(connect, s.paymentScriptOrigin);
  if (!s.analyticsDomain.empty()) connect += " https://*." + s.analyticsDomain;
  // The local control plane is reached over plain http and ws on the fixed loopback port.
  if (s.localControlPlane) connect += " http://127.0.0.1:8678 ws://127.0.0.1:8678";
  std::string script = "'self'";
  add(script, s.paymentScriptOrigin);
  std::string frame;
  add(frame, s.paymentScriptOrigin);
  add(frame, s.paymentHooksOrigin);
  // With no payment origins, frame-src falls back to 'none'. The leading space is needed because
  // the final string writes "frame-src" with no space after it.
  if (frame.empty()) frame = " 'none'";
  std::string style = "'self' 'unsafe-inline'";
  add(style, s.fontsCssOrigin);
  std::string font = "'self'";
  add(font, s.fontsOrigin);
  std::string img = "'self' data:";
  if (!s.paymentDomain.empty()) img += " https://*." + s.paymentDomain;
  return "default-src 'self'; connect-src " + connect + "; script-src " + script + "; frame-src" + frame +
         "; worker-src 'self' blob:; style-src " + style + "; font-src " + font + "; img-src " + img;
}

}  // namespace mavo::desktop
