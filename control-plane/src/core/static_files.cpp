// Serving the built interface: files under the web directory, index.html for every other page path.
#include <cctype>
#include <filesystem>

#include "core/app.hpp"
#include "core/json_records.hpp"
#include "mavo/common/fs.hpp"

namespace mavo::cp {

namespace {

// Maps an extension with its leading dot, as std::filesystem::path::extension gives it, to a
// Content-Type. Matching is exact and case-sensitive, so ".PNG" falls through to
// application/octet-stream.
const char* contentTypeFor(const std::string& ext) {
  static const struct {
    const char* ext;
    const char* type;
  } types[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".ico", "image/x-icon"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                    {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},            {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
  };
  for (const auto& t : types)
    if (ext == t.ext) return t.type;
  return "application/octet-stream";
}

// Rejects NUL and backslash, and any segment that starts with a dot. That covers "." and "..", and
// also hidden names such as ".env". Empty segments from "//" or a trailing "/" pass.
bool safeRelative(const std::string& rel) {
  if (rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) return false;
  std::size_t start = 0;
  // The loop uses <= so a trailing slash is still checked: for "a/" the second pass sees an empty
  // segment at start 2, then start becomes 3 and the loop ends.
  while (start <= rel.size()) {
    auto end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    auto seg = rel.substr(start, end - start);
    if (seg == ".." || seg == "." || (!seg.empty() && seg.front() == '.')) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

HttpResponse App::serveStatic(const HttpRequest& req, const std::string& rawPath) {
  namespace fs = std::filesystem;
  if (req.method != "GET" && req.method != "HEAD") return errorResponse(405, "method_not_allowed", "Method not allowed");
  if (config_.webDir.empty())
    return errorResponse(404, "interface_not_built", "The web interface is not built; run npm run build in web/");
  std::string path;
  // Percent-decodes once before the safety check, so "%2e%2e" becomes ".." and is rejected too. A
  // '%' without two hex digits after it is kept as it is.
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] == '%' && i + 2 < rawPath.size() && std::isxdigit(static_cast<unsigned char>(rawPath[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rawPath[i + 2]))) {
      path.push_back(static_cast<char>(std::stoi(rawPath.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      path.push_back(rawPath[i]);
    }
  }
  // Drops the leading slash. For "/" or an empty path, rel stays empty, which always serves
  // index.html.
  std::string rel = path.size() > 1 ? path.substr(1) : std::string();
  fs::path file;
  std::error_code ec;
  if (!rel.empty() && safeRelative(rel) && fs::is_regular_file(fs::path(config_.webDir) / rel, ec)) {
    file = fs::path(config_.webDir) / rel;
  } else {
    // Page routes belong to the interface; a missing asset is a real 404.
    auto dot = rel.rfind('.');
    // A dot in the last segment marks an asset. A missing "app/main.js" gets 404, while
    // "hosts/abc" or "v1.2/page" (whose dot comes before a later slash) fall back to index.html.
    bool looksLikeFile = dot != std::string::npos && rel.find('/', dot) == std::string::npos;
    if (looksLikeFile) return errorResponse(404, "not_found", "No such file");
    file = fs::path(config_.webDir) / "index.html";
  }
  auto bytes = readFile(file.string());
  if (!bytes) return errorResponse(404, "not_found", "No such file");
  HttpResponse res;
  res.contentType = contentTypeFor(file.extension().string());
  res.body = std::move(*bytes);
  // Only real files under assets/ get the one-year immutable cache. index.html, even when served
  // for an "assets/..." page path, gets no-cache so it is revalidated on each load.
  const bool hashedAsset = rel.rfind("assets/", 0) == 0 && file.filename() != "index.html";
  res.headers.emplace_back("Cache-Control", hashedAsset ? "public, max-age=31536000, immutable" : "no-cache");
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return res;
}

}  // namespace mavo::cp
