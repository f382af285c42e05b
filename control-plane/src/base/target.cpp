// Target parsing through Boost.URL; the library's compiled part lives in this one translation unit.
#include "base/target.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>
#include <boost/url/url_view.hpp>

namespace mavo::cp {

Result<Target> parseTarget(std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return fail("invalid request target");
  const boost::urls::url_view& u = *parsed;
  Target t;
  if (u.has_query()) t.query = std::string(u.encoded_query());
  if (u.encoded_path() == "/") return t;
  for (auto seg : u.encoded_segments()) {
    // An encoded slash would let one segment stand for two after decoding.
    std::string decoded = seg.decode();
    if (decoded.empty()) return fail("empty path segment");
    if (decoded == "." || decoded == "..") return fail("relative path segment");
    if (decoded.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return fail("forbidden character in path segment");
    t.segments.push_back(std::move(decoded));
  }
  return t;
}

}  // namespace mavo::cp
