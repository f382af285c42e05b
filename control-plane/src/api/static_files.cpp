// Serving the built interface: files under the web directory, index.html for every other page path.
#include <cctype>
#include <vector>
#include <filesystem>

#include "app/app.hpp"
#include "records/json_records.hpp"
#include "mavo/common/fs.hpp"

namespace mavo::cp {

namespace {

// Connections may go elsewhere (a control plane on another machine, the identity provider); scripts may not.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self' ws: wss: http: https:; worker-src 'self' blob:; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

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

// Dot files (".env", ".git") are never part of a built interface.
bool servable(const std::vector<std::string>& segments) {
  for (const auto& seg : segments)
    if (seg.empty() || seg.front() == '.' || seg.find('\0') != std::string::npos) return false;
  return true;
}

// The canonical file under the canonical root, or empty: a symlink or anything else leading out is refused.
std::filesystem::path fileUnder(const std::filesystem::path& root, const std::vector<std::string>& segments) {
  namespace fs = std::filesystem;
  fs::path candidate = root;
  for (const auto& seg : segments) candidate /= seg;
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !fs::is_regular_file(real, ec) || ec) return {};
  auto rel = real.lexically_relative(root);
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return {};
  return real;
}

}  // namespace

HttpResponse App::serveStatic(const HttpRequest& req, const std::vector<std::string>& segments) {
  namespace fs = std::filesystem;
  if (req.method != "GET" && req.method != "HEAD") return errorResponse(405, "method_not_allowed", "Method not allowed");
  if (config_.webDir.empty())
    return errorResponse(404, "interface_not_built", "The web interface is not built; run npm run build in web/");
  std::error_code ec;
  const fs::path root = fs::canonical(config_.webDir, ec);
  if (ec) return errorResponse(404, "interface_not_built", "The web interface directory is missing");
  fs::path file;
  if (!segments.empty() && servable(segments)) file = fileUnder(root, segments);
  if (file.empty()) {
    // Page routes belong to the interface; a missing asset is a real 404.
    const std::string& last = segments.empty() ? std::string() : segments.back();
    if (last.find('.') != std::string::npos) return errorResponse(404, "not_found", "No such file");
    file = fileUnder(root, {"index.html"});
    if (file.empty()) return errorResponse(404, "not_found", "No such file");
  }
  auto bytes = readFile(file.string());
  if (!bytes) return errorResponse(404, "not_found", "No such file");
  HttpResponse res;
  res.contentType = contentTypeFor(file.extension().string());
  res.body = std::move(*bytes);
  const bool hashedAsset = !segments.empty() && segments.front() == "assets" && file.filename() != "index.html";
  res.headers.emplace_back("Cache-Control", hashedAsset ? "public, max-age=31536000, immutable" : "no-cache");
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The interface holds the control token: no other page may frame it, and it runs only its own scripts.
  res.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  res.headers.emplace_back("X-Frame-Options", "DENY");
  res.headers.emplace_back("Referrer-Policy", "no-referrer");
  return res;
}

}  // namespace mavo::cp
