#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kStamp = 1'797'416'695;  // 2026-12-16T10:24:55Z

// Sets TZ for one test (POSIX rules, so no zone files are needed).
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Time, FormatsRFC3339LikeGo) {
  struct Case {
    int64_t ns;
    const char* tz;  // null: UTC
    std::string_view nano, plain;
  };
  const Case cases[] = {
      {0, nullptr, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {kStamp * kSec, nullptr, "2026-12-16T10:24:55Z", "2026-12-16T10:24:55Z"},
      {kStamp * kSec + 500'000'000, nullptr, "2026-12-16T10:24:55.5Z", "2026-12-16T10:24:55Z"},
      {kStamp * kSec + 120'000'000, nullptr, "2026-12-16T10:24:55.12Z", "2026-12-16T10:24:55Z"},
      {kStamp * kSec + 1, nullptr, "2026-12-16T10:24:55.000000001Z", "2026-12-16T10:24:55Z"},
      {-1, nullptr, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {std::numeric_limits<int64_t>::max(), nullptr, "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
      {std::numeric_limits<int64_t>::min(), nullptr, "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z"},
      {kStamp * kSec + 250'000'000, "<-03>3", "2026-12-16T07:24:55.25-03:00", "2026-12-16T07:24:55-03:00"},
      {kStamp * kSec, "<+0530>-5:30", "2026-12-16T15:54:55+05:30", "2026-12-16T15:54:55+05:30"},
      {kStamp * kSec, "UTC0", "2026-12-16T10:24:55Z", "2026-12-16T10:24:55Z"},
      // The offset follows the zone's rules at that instant.
      {1'768'478'400 * kSec, "CET-1CEST,M3.5.0,M10.5.0/3", "2026-01-15T13:00:00+01:00", "2026-01-15T13:00:00+01:00"},
      {1'782'907'200 * kSec, "CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-01T14:00:00+02:00", "2026-07-01T14:00:00+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    std::optional<ScopedTZ> tz;
    if (c.tz) tz.emplace(c.tz);
    Time t = Time::FromUnixNano(c.ns, c.tz == nullptr);
    EXPECT_FALSE(t.IsZero());
    EXPECT_EQ(t.UnixNano(), c.ns);
    EXPECT_EQ(t.RFC3339Nano(), c.nano);
    EXPECT_EQ(t.RFC3339(), c.plain);
  }
}

TEST(Time, ZeroTimePrintsAndParsesAsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.UnixNano(), 0);
  EXPECT_EQ(zero.Unix(), 0);
  EXPECT_EQ(zero.RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.UTC(), zero);
  EXPECT_TRUE(zero.Local().IsZero());
  EXPECT_TRUE(zero.Add(1h).IsZero());

  for (std::string_view text : {"0001-01-01T00:00:00Z", "0001-01-01T01:30:00+01:30"}) {
    SCOPED_TRACE(text);
    auto t = Time::Parse(text);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_TRUE(t->IsZero());
    EXPECT_EQ(*t, zero);
  }
  EXPECT_NE(Time::FromUnixNano(0), zero) << "the Unix epoch is not the zero time";
}

TEST(Time, ParsesRFC3339WithAnyOffset) {
  struct Case {
    std::string_view text;
    int64_t ns;
    int offset;
    std::string_view printed;
  };
  const Case cases[] = {
      {"2026-12-16T10:24:55Z", kStamp * kSec, 0, "2026-12-16T10:24:55Z"},
      {"2026-12-16t10:24:55z", kStamp * kSec, 0, "2026-12-16T10:24:55Z"},
      {"2026-12-16T07:24:55.5-03:00", kStamp * kSec + 500'000'000, -10800, "2026-12-16T07:24:55.5-03:00"},
      {"2026-12-16T15:54:55+05:30", kStamp * kSec, 19800, "2026-12-16T15:54:55+05:30"},
      {"2026-12-16T10:24:55+00:00", kStamp * kSec, 0, "2026-12-16T10:24:55Z"},
      {"2026-12-16T10:24:55.123456789Z", kStamp * kSec + 123'456'789, 0, "2026-12-16T10:24:55.123456789Z"},
      {"2026-12-16T10:24:55.1234567891Z", kStamp * kSec + 123'456'789, 0, "2026-12-16T10:24:55.123456789Z"},
      {"2026-12-16T10:24:55.000Z", kStamp * kSec, 0, "2026-12-16T10:24:55Z"},
      {"2024-02-29T00:00:00Z", 1'709'164'800 * kSec, 0, "2024-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59.999999999Z", -1, 0, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::Parse(c.text);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_FALSE(t->IsZero());
    EXPECT_EQ(t->UnixNano(), c.ns);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
    EXPECT_EQ(t->RFC3339Nano(), c.printed);
  }
}

TEST(Time, ParseErrorsSayWhatIsWrong) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"yesterday", R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {"2026-12-16 10:24:55Z",
       R"(parsing time "2026-12-16 10:24:55Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:24:55Z" as "T")"},
      {"2026-12-6T10:24:55Z",
       R"(parsing time "2026-12-6T10:24:55Z" as "2006-01-02T15:04:05Z07:00": cannot parse "6T10:24:55Z" as "02")"},
      {"2026-12-16T10:24:55",
       R"(parsing time "2026-12-16T10:24:55" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-16T10:24:55+0300",
       R"(parsing time "2026-12-16T10:24:55+0300" as "2006-01-02T15:04:05Z07:00": cannot parse "+0300" as "Z07:00")"},
      {"2026-12-16T10:24:55.Z",
       R"(parsing time "2026-12-16T10:24:55.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-12-16T10:24:55Zjunk", R"(parsing time "2026-12-16T10:24:55Zjunk": extra text: "junk")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-00-01T00:00:00Z", R"(parsing time "2026-00-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2026-04-31T00:00:00Z", R"(parsing time "2026-04-31T00:00:00Z": day out of range)"},
      {"2026-12-16T24:00:00Z", R"(parsing time "2026-12-16T24:00:00Z": hour out of range)"},
      {"2026-12-16T10:60:00Z", R"(parsing time "2026-12-16T10:60:00Z": minute out of range)"},
      {"2026-12-16T10:24:60Z", R"(parsing time "2026-12-16T10:24:60Z": second out of range)"},
      {"2026-12-16T10:24:55+24:00", R"(parsing time "2026-12-16T10:24:55+24:00": time zone offset hour out of range)"},
      {"2026-12-16T10:24:55+03:60",
       R"(parsing time "2026-12-16T10:24:55+03:60": time zone offset minute out of range)"},
      {"1500-01-01T00:00:00Z", R"(parsing time "1500-01-01T00:00:00Z": out of range)"},
      {"9999-12-31T23:59:59Z", R"(parsing time "9999-12-31T23:59:59Z": out of range)"},
      {"0001-01-01T00:00:00.5Z", R"(parsing time "0001-01-01T00:00:00.5Z": out of range)"},
      {"2026-12-16T10:24:55\xff", R"(parsing time "2026-12-16T10:24:55\xff" as "2006-01-02T15:04:05Z07:00": )"
                                  R"(cannot parse "\xff" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::Parse(c.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

TEST(Time, LocalUTCAndLogStampFollowTheZone) {
  ScopedTZ tz("<-03>3");
  Time t = Time::FromUnixNano(kStamp * kSec + 999'000'000);
  EXPECT_EQ(t.OffsetSeconds(), -10800);
  EXPECT_EQ(t.LogStamp(), "2026/12/16 07:24:55");

  Time utc = t.UTC();
  EXPECT_EQ(utc.OffsetSeconds(), 0);
  EXPECT_EQ(utc, t) << "same instant";
  EXPECT_EQ(utc.LogStamp(), "2026/12/16 07:24:55") << "log stamps are always local";
  EXPECT_EQ(utc.Local().OffsetSeconds(), -10800);

  auto parsed = Time::Parse("2026-12-16T15:54:55+05:30");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Local().RFC3339(), "2026-12-16T07:24:55-03:00");
  EXPECT_EQ(Time().LogStamp(), "0001/01/01 00:00:00");

  Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_EQ(now.OffsetSeconds(), -10800);
}

TEST(Time, ArithmeticAndOrderTreatZeroAsNever) {
  Time a = Time::FromUnixNano(kStamp * kSec, true);
  Time b = a.Add(1500ms);
  Time early = Time::FromUnixNano(-5 * kSec, true);
  Time zero;

  EXPECT_EQ(b.RFC3339Nano(), "2026-12-16T10:24:56.5Z");
  EXPECT_EQ(Sub(b, a), 1500ms);
  EXPECT_EQ(Sub(a, b), -1500ms);
  EXPECT_EQ(Sub(a, zero), Duration::zero());
  EXPECT_EQ(Sub(zero, a), Duration::zero());
  EXPECT_EQ(Sub(Time::FromUnixNano(std::numeric_limits<int64_t>::max(), true),
                Time::FromUnixNano(std::numeric_limits<int64_t>::min(), true)),
            Duration::max());

  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_FALSE(a.Before(a));
  EXPECT_TRUE(zero.Before(early)) << "year 1 comes before 1969";
  EXPECT_TRUE(early.After(zero));
  EXPECT_FALSE(zero.Before(zero));
  EXPECT_FALSE(zero.After(zero));

  EXPECT_EQ(early.Unix(), -5);
  EXPECT_EQ(Time::FromUnixNano(-1, true).Unix(), -1) << "Unix rounds down";
  EXPECT_EQ(a.Unix(), kStamp);

  // Adding past the representable range saturates instead of wrapping.
  Time last = Time::FromUnixNano(std::numeric_limits<int64_t>::max() - 1, true).Add(1h);
  EXPECT_EQ(last.UnixNano(), std::numeric_limits<int64_t>::max());
  Time first = Time::FromUnixNano(std::numeric_limits<int64_t>::min() + 1, true).Add(-1h);
  EXPECT_EQ(first.UnixNano(), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace corvane::base
