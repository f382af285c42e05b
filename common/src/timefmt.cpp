// RFC 3339 formatting with trimmed fractions, as every stored timestamp uses.
#include "mavo/common/timefmt.hpp"

#include <charconv>
#include <ctime>
#include <fmt/format.h>

namespace mavo {

// Splits the time into whole seconds, floored so that times before 1970 still get a fraction in
// 0..999999999, and nanoseconds. The fraction is printed as nine digits and then loses its
// trailing zeros: 250000000 ns gives ".25", 1 ns gives ".000000001", and 0 ns gives no fraction.
std::string formatTimestamp(SystemTime t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  // gmtime_r gives UTC, so the text ends in Z and carries no offset.
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string nowTimestamp() {
  // Casts to nanoseconds, the resolution formatTimestamp prints.
  return formatTimestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

namespace {
// Exactly n ASCII digits: from_chars alone would also take a sign ("-1" as an hour).
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  auto r = std::from_chars(s.data() + pos, s.data() + pos + n, out);
  return r.ec == std::errc() && r.ptr == s.data() + pos + n;
}
}  // namespace

std::optional<SystemTime> parseTimestamp(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Expects the fixed layout "YYYY-MM-DDTHH:MM:SS" in the first 19 characters, with upper or lower
  // case T. At least 20 characters are required because a zone designator must follow.
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  std::size_t pos = 19;
  long long nanos = 0;
  // Accepts any number of fraction digits but counts only the first nine, and scales shorter ones
  // up: ".25" becomes 250000000 ns. A dot with no digits is refused.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0'), ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (; count < 9; ++count) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // A second of 60 passes this check and rolls over into the next minute's second zero.
  if (pos != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  using namespace std::chrono;
  auto ymd = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
  // ok() refuses days that a month does not have, such as February 30.
  if (!ymd.ok()) return std::nullopt;
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - seconds{offset};
  // Nanoseconds since 1970 in 64 bits reach only the years 1678 to 2262; a time outside is refused, not wrapped.
  constexpr auto limit = duration_cast<seconds>(nanoseconds::max()) - seconds{1};
  // The bound is checked on whole seconds before the fraction is added; the test shows which edges
  // fall inside and which outside.
  if (tp.time_since_epoch() > limit || tp.time_since_epoch() < -limit) return std::nullopt;
  return SystemTime{duration_cast<nanoseconds>(tp.time_since_epoch()) + nanoseconds{nanos}};
}

}  // namespace mavo
