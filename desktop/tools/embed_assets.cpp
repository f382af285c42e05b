// Build tool: turns the built interface (web/dist) into a C++ table of gzip-compressed files, or a
// placeholder page when the interface was not built.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string mimeFor(const std::string& ext) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
      {".ico", "image/x-icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"}};
  for (const auto& [e, m] : types)
    if (ext == e) return m;
  return "application/octet-stream";
}

std::string literal(const std::string& bytes) {
  std::string out = "\"";
  std::size_t col = 0;
  for (unsigned char c : bytes) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    out += buf;
    if (++col % 40 == 0) out += "\"\n\"";
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets DIST_DIR OUTPUT.cpp\n";
    return 2;
  }
  fs::path dist = argv[1];
  std::vector<std::pair<std::string, std::string>> files;  // url path, content
  bool placeholder = !fs::exists(dist / "index.html");
  if (placeholder) {
    files.emplace_back("/index.html",
                       "<!doctype html><html><head><meta charset=\"utf-8\"><title>Mavo</title></head><body "
                       "style=\"font-family:system-ui;background:#101210;color:#e9eadf\"><div id=\"root\"><p>The "
                       "interface was not built into this program (run the web build, then rebuild).</p></div>"
                       "</body></html>\n");
  } else {
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      files.emplace_back("/" + fs::relative(entry.path(), dist).generic_string(), ss.str());
    }
  }
  std::sort(files.begin(), files.end());
  std::ostringstream out;
  out << "// Generated from the built interface; do not edit.\n#include \"assets.hpp\"\n\nnamespace mavo::desktop {\n"
         "namespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    out << "const char kAsset" << i << "[] =\n" << literal(gzip(files[i].second)) << ";\n";
  out << "}  // namespace\n\nconst std::vector<EmbeddedAsset>& embeddedAssets() {\n"
         "  static const std::vector<EmbeddedAsset> assets = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    out << "      {\"" << files[i].first << "\", \"" << mimeFor(fs::path(files[i].first).extension().string())
        << "\", {kAsset" << i << ", sizeof kAsset" << i << " - 1}},\n";
  out << "  };\n  return assets;\n}\n\nbool embeddedAssetsArePlaceholder() { return "
      << (placeholder ? "true" : "false") << "; }\n\n}  // namespace mavo::desktop\n";
  std::string text = out.str();
  // Rewrite only on change, so an unchanged interface does not recompile.
  std::ifstream old(argv[2], std::ios::binary);
  std::stringstream oldText;
  oldText << old.rdbuf();
  if (oldText.str() != text) std::ofstream(argv[2], std::ios::binary) << text;
  return 0;
}
