/*
 * Serves the embedded interface for the mavo scheme. Each request's path goes to serveAsset, and a
 * found asset is wrapped in an in-memory stream and answered with its MIME type and a
 * Content-Security-Policy built from the build's origins. A request that finds no asset, or whose
 * handling throws before finishing, is ended with a not-found error, so every request gets exactly
 * one answer.
 */
#include "scheme.hpp"

#include <libsoup/soup.h>

#include "assets.hpp"
#include "build_config.hpp"
#include "main_thread.hpp"

namespace mavo::desktop {
namespace {

void finishNotFound(WebKitURISchemeRequest* request, const char* path) {
  GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void serveScheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  bool finished = false;
  guarded("serving the interface", [&] {
    // A request with no path is served as the root.
    auto asset = serveAsset(path ? path : "/");
    if (!asset) return;
    gsize size = asset->body.size();
    // g_bytes_new copies the body, so the stream does not depend on asset living past this lambda.
    GBytes* bytes = g_bytes_new(asset->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    CspSources csp{build::apiHost,          build::signInOrigin,        build::identityOrigin,
                   build::siteOrigin,       build::paymentApiOrigin,    build::paymentScriptOrigin,
                   build::paymentHooksOrigin, build::paymentDomain,     build::analyticsDomain,
                   build::fontsCssOrigin,   build::fontsOrigin,         build::localControlPlane};
    soup_message_headers_append(headers, "Content-Security-Policy", contentSecurityPolicy(csp).c_str());
    soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Marks the request answered, so the not-found fallback below does not finish it a second
    // time.
    finished = true;
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  });
  if (!finished) finishNotFound(request, path);
}

}  // namespace

void registerAppScheme(WebKitWebContext* web) {
  // No user data or destroy notify is registered, because serveScheme keeps no state.
  webkit_web_context_register_uri_scheme(web, kScheme, serveScheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace mavo::desktop
