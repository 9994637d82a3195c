#include "base/time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <limits>

#include "base/text.h"

namespace corvane::base {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// 0001-01-01T00:00:00Z, the zero time, in Unix seconds.
constexpr int64_t kZeroUnixSeconds = -62'135'596'800;
constexpr const char* kLayout = "2006-01-02T15:04:05Z07:00";

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm; exact for every year an int64 of days can hold).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t nanos;
};

Civil civilFromUnix(int64_t unixNs, int offsetSeconds) {
  int64_t secs = floorDiv(unixNs, kNanosPerSecond);
  Civil c{};
  // Not unix_ns - secs * 1e9: that product overflows near the range's ends.
  c.nanos = unixNs % kNanosPerSecond;
  if (c.nanos < 0) c.nanos += kNanosPerSecond;
  secs += offsetSeconds;
  int64_t z = floorDiv(secs, kSecondsPerDay);
  int64_t sod = secs - z * kSecondsPerDay;
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);

  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  return c;
}

// The local offset from UTC at that instant, from the TZ rules in force.
int localOffset(int64_t unixNs) {
  const time_t secs = static_cast<time_t>(floorDiv(unixNs, kNanosPerSecond));
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

std::string formatRFC3339(const Civil& c, int offset, bool withFraction) {
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (withFraction && c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    int minutes = offset / 60;
    char sign = '+';
    if (minutes < 0) {
      sign = '-';
      minutes = -minutes;
    }
    out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Reads RFC 3339 texts the way Go's time.Parse reads them with the
// RFC3339 layout, with its error texts; lower-case "t" and "z" are also
// taken, as the RFC allows.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text), rest_(text) {}

  Error Read(Civil& c, int& offset) {
    // Go reports a field out of range as soon as it reads it; the day only
    // at the end, once the month and year are known.
    if (!number(4, "2006", c.year) || !literal('-') || !number2("01", c.month)) return err_;
    if (c.month < 1 || c.month > 12) return rangeError("month");
    if (!literal('-') || !number2("02", c.day) || !literal('T') || !number2("15", c.hour)) return err_;
    if (c.hour > 23) return rangeError("hour");
    if (!literal(':') || !number2("04", c.minute)) return err_;
    if (c.minute > 59) return rangeError("minute");
    if (!literal(':') || !number2("05", c.second)) return err_;
    if (c.second > 59) return rangeError("second");

    // A fraction of any length; digits past the ninth are dropped.
    c.nanos = 0;
    if (rest_.size() >= 2 && rest_[0] == '.' && isDigit(rest_[1])) {
      size_t n = 1;
      int64_t scale = kNanosPerSecond;
      for (; n < rest_.size() && isDigit(rest_[n]); ++n) {
        if (scale > 1) {
          scale /= 10;
          c.nanos += (rest_[n] - '0') * scale;
        }
      }
      rest_.remove_prefix(n);
    }

    if (!zone(offset)) return err_;
    if (!rest_.empty()) return New(fmt::format("parsing time {}: extra text: {}", Quote(text_), Quote(rest_)));
    if (c.day < 1 || c.day > daysIn(c.month, c.year)) return rangeError("day");
    return {};
  }

 private:
  static bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

  bool bad(std::string_view elem) {
    err_ = New(fmt::format("parsing time {} as {}: cannot parse {} as {}", Quote(text_), Quote(kLayout), Quote(rest_),
                           Quote(elem)));
    return false;
  }
  Error rangeError(std::string_view what) {
    return New(fmt::format("parsing time {}: {} out of range", Quote(text_), what));
  }

  template <typename Int>
  bool number(size_t digits, std::string_view elem, Int& out) {
    if (rest_.size() < digits) return bad(elem);
    Int v = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (!isDigit(rest_[i])) return bad(elem);
      v = v * 10 + (rest_[i] - '0');
    }
    out = v;
    rest_.remove_prefix(digits);
    return true;
  }
  bool number2(std::string_view elem, int& out) { return number(2, elem, out); }

  bool literal(char ch) {
    const bool lowerOk = ch == 'T';
    if (!rest_.empty() && (rest_[0] == ch || (lowerOk && rest_[0] == 't'))) {
      rest_.remove_prefix(1);
      return true;
    }
    return bad(std::string_view(&ch, 1));
  }

  bool zone(int& offset) {
    if (!rest_.empty() && (rest_[0] == 'Z' || rest_[0] == 'z')) {
      rest_.remove_prefix(1);
      offset = 0;
      return true;
    }
    const std::string_view at = rest_;
    int hh = 0, mm = 0;
    if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':') return bad("Z07:00");
    const bool neg = rest_[0] == '-';
    rest_.remove_prefix(1);
    if (!number2("Z07:00", hh) || !literal(':') || !number2("Z07:00", mm)) {
      rest_ = at;
      return bad("Z07:00");
    }
    if (hh > 23) {
      err_ = rangeError("time zone offset hour");
      return false;
    }
    if (mm > 59) {
      err_ = rangeError("time zone offset minute");
      return false;
    }
    offset = (hh * 60 + mm) * 60 * (neg ? -1 : 1);
    return true;
  }

  std::string_view text_;
  std::string_view rest_;
  Error err_;
};

}  // namespace

Time Time::Now() {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return FromUnixNano(ns);
}

Time Time::FromUnixNano(int64_t ns, bool utc) {
  Time t;
  t.zero_ = false;
  t.ns_ = ns;
  t.offset_ = utc ? 0 : localOffset(ns);
  return t;
}

int64_t Time::Unix() const { return zero_ ? 0 : floorDiv(ns_, kNanosPerSecond); }

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

Time Time::Local() const {
  if (zero_) return *this;
  return FromUnixNano(ns_);
}

Time Time::Add(Duration d) const {
  if (zero_) return *this;
  Time t = *this;
  t.ns_ = saturatingAdd(ns_, d.count());
  return t;
}

Duration Sub(const Time& a, const Time& b) {
  if (a.zero_ || b.zero_) return Duration::zero();
  int64_t r;
  if (__builtin_sub_overflow(a.ns_, b.ns_, &r)) return a.ns_ > b.ns_ ? Duration::max() : Duration::min();
  return Duration(r);
}

bool Time::Before(const Time& o) const {
  if (zero_) return !o.zero_;
  if (o.zero_) return false;
  return ns_ < o.ns_;
}

bool Time::After(const Time& o) const { return o.Before(*this); }

std::string Time::RFC3339Nano() const {
  if (zero_) return "0001-01-01T00:00:00Z";
  return formatRFC3339(civilFromUnix(ns_, offset_), offset_, true);
}

std::string Time::RFC3339() const {
  if (zero_) return "0001-01-01T00:00:00Z";
  return formatRFC3339(civilFromUnix(ns_, offset_), offset_, false);
}

std::string Time::LogStamp() const {
  if (zero_) return "0001/01/01 00:00:00";
  const Civil c = civilFromUnix(ns_, localOffset(ns_));
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

Result<Time> Time::Parse(std::string_view text) {
  Civil c{};
  int offset = 0;
  if (Error err = Rfc3339Reader(text).Read(c, offset)) return err;

  // Years 0000-9999 keep these sums far from overflow; only the step to
  // nanoseconds can leave the range.
  const int64_t secs =
      daysFromCivil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second - offset;
  if (secs == kZeroUnixSeconds && c.nanos == 0) return Time();
  int64_t ns;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, c.nanos, &ns)) {
    return New(fmt::format("parsing time {}: out of range", Quote(text)));
  }
  Time t;
  t.zero_ = false;
  t.ns_ = ns;
  t.offset_ = offset;
  return t;
}

}  // namespace corvane::base
