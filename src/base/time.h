#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::base {

// A wall-clock instant with the UTC offset it is shown in, like Go's
// time.Time. The zero Time (year 1) is "never" and prints as
// "0001-01-01T00:00:00Z".
class Time {
 public:
  Time() = default;  // the zero time

  // Now, shown in the local offset.
  static Time Now();
  // From Unix nanoseconds, shown in the local offset (or UTC when utc).
  static Time FromUnixNano(int64_t ns, bool utc = false);

  bool IsZero() const { return zero_; }
  // Unix nanoseconds; 0 for the zero time.
  int64_t UnixNano() const { return zero_ ? 0 : ns_; }
  // Unix seconds, rounded down; 0 for the zero time.
  int64_t Unix() const;
  // Offset from UTC in seconds that the time is shown in.
  int OffsetSeconds() const { return offset_; }

  Time UTC() const;    // same instant shown in UTC
  Time Local() const;  // same instant shown in the local offset

  // Saturates at the ends of the int64 nanosecond range (years 1677-2262);
  // the zero time stays zero.
  Time Add(Duration d) const;
  // a - b; zero when either is the zero time.
  friend Duration Sub(const Time& a, const Time& b);
  bool Before(const Time& o) const;
  bool After(const Time& o) const;
  friend bool operator==(const Time& a, const Time& b) { return a.zero_ == b.zero_ && a.UnixNano() == b.UnixNano(); }

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped (no
  // fraction when whole), then "Z" for offset 0 or "+hh:mm"/"-hh:mm".
  std::string RFC3339Nano() const;
  // The same without fraction.
  std::string RFC3339() const;
  // Local "YYYY/MM/DD HH:MM:SS" as log lines carry it.
  std::string LogStamp() const;

  // Parses RFC 3339 with or without fraction ("T"/"t", "Z"/"z" or any
  // +hh:mm offset); keeps the text's offset. Errors read as Go's
  // time.Parse errors. "0001-01-01T00:00:00Z" gives the zero time; other
  // instants outside the nanosecond range are an error.
  static Result<Time> Parse(std::string_view text);

 private:
  int64_t ns_ = 0;
  int offset_ = 0;
  bool zero_ = true;
};

}  // namespace corvane::base
