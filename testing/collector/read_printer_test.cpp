// corvane-read-printer against the printers of the collector's snmpsim
// (src/collector/testdata/snmpsim.sh lists what each one serves).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

struct Ran {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs the program with `args` (one shell word each), its standard error
// kept in a file for the failure message. Bounded: a read that hangs fails
// the test instead of the run.
Ran readPrinter(const std::vector<std::string>& args) {
  char errPath[] = "/tmp/corvane-read-printer-err.XXXXXX";
  const int fd = mkstemp(errPath);
  if (fd >= 0) close(fd);
  std::string cmd = "exec " + platform::ShellQuote(CORVANE_READ_PRINTER_BIN);
  for (const auto& a : args) cmd += " " + platform::ShellQuote(a);
  cmd += " 2>" + platform::ShellQuote(errPath);
  Ran r;
  auto res = platform::RunAndWait({.Path = "/bin/sh", .Args = {"-c", cmd}, .Dir = ""}, 150s);
  if (res) {
    r.exit = res->ExitCode;
    r.out = res->Output;
  } else {
    r.err = res.error().Message() + "\n";
  }
  std::ifstream f(errPath);
  std::stringstream ss;
  ss << f.rdbuf();
  r.err += ss.str();
  std::remove(errPath);
  return r;
}

TEST(ReadPrinter, PrintsOneReadingAsOneJSONLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, int64_t> ints;
    std::map<std::string, std::string> texts;
    int fullWalk;  // values of rawSnmpFull; 0 when it must be absent
    bool truncated;
  };
  const Case cases[] = {
      {"colour laser without the discovery walk",
       {"127.0.0.243", "--skip-walk"},
       {{"totalPages", 20500},
        {"monoPages", 14200},
        {"colorPages", 6300},
        {"tonerBlack", 81},
        {"tonerCyan", 45},
        {"tonerMagenta", 12},
        {"tonerYellow", 67}},
       {{"ip", "127.0.0.243"},
        {"printerStatus", "idle"},
        {"serialNumber", "ACM7001234"},
        {"model", "ACME ColorPrint 700cdn"},
        {"hostname", "acme-cp700"},
        {"identitySource", "snmp"}},
       0,
       false},
      {"mono printer whose serial is only in its sysDescr",
       {"127.0.0.244", "--skip-walk", "--timeout-ms", "2000"},
       {{"totalPages", 48213}, {"monoPages", -1}, {"colorPages", -1}, {"tonerBlack", 58}, {"tonerCyan", -1}},
       {{"ip", "127.0.0.244"},
        {"printerStatus", "idle"},
        {"serialNumber", "MNP45678"},
        {"model", "ACME LaserPrint 450dn"}},
       0,
       false},
      {"colour laser with the discovery walk of its whole MIB",
       {"127.0.0.243"},
       {{"totalPages", 20500}, {"tonerBlack", 81}},
       {{"serialNumber", "ACM7001234"}},
       116,
       false},
      {"large MIB: the walk stops at --walk-max",
       {"127.0.0.245", "--walk-max", "1000"},
       {{"totalPages", 20500}},
       {{"ip", "127.0.0.245"}},
       1000,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = readPrinter(c.args);
    ASSERT_EQ(r.exit, 0) << r.err;
    ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    for (const auto& [key, want] : c.ints) {
      ASSERT_TRUE(j.contains(key) && j[key].is_number_integer()) << key << " in " << r.out;
      EXPECT_EQ(j[key].get<int64_t>(), want) << key;
    }
    for (const auto& [key, want] : c.texts) {
      ASSERT_TRUE(j.contains(key) && j[key].is_string()) << key << " in " << r.out;
      EXPECT_EQ(j[key].get<std::string>(), want) << key;
    }
    // The request's own values always come back, also with a walk.
    ASSERT_TRUE(j.contains("rawSnmp")) << r.out;
    EXPECT_EQ(j["rawSnmp"].value("1.3.6.1.2.1.25.3.5.1.1.1", ""), "3");
    if (c.fullWalk == 0) {
      EXPECT_FALSE(j.contains("rawSnmpFull"));
    } else {
      ASSERT_TRUE(j.contains("rawSnmpFull")) << r.err;
      EXPECT_EQ(j["rawSnmpFull"].size(), static_cast<size_t>(c.fullWalk));
      EXPECT_EQ(j["rawSnmpFull"].value("1.3.6.1.2.1.43.5.1.1.17.1", ""), "ACM7001234");
    }
    EXPECT_EQ(j.value("rawSnmpFullTruncated", false), c.truncated);
  }
}

TEST(ReadPrinter, NothingOnStandardOutputWithoutAReading) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
  };
  const Case cases[] = {
      // Its snmpsim endpoint knows neither "public" nor "private", and
      // nothing else listens there.
      {"nobody answers", {"127.0.0.240", "--skip-walk", "--timeout-ms", "300"}, 1},
      {"no address", {}, 2},
      {"not an IPv4 address", {"printer.local"}, 2},
      {"two addresses", {"127.0.0.243", "127.0.0.244"}, 2},
      {"time-out of 0", {"127.0.0.243", "--timeout-ms", "0"}, 2},
      {"time-out not a number", {"127.0.0.243", "--timeout-ms", "3s"}, 2},
      {"time-out without a value", {"127.0.0.243", "--timeout-ms"}, 2},
      {"negative walk cap", {"127.0.0.243", "--walk-max", "-5"}, 2},
      {"unknown flag", {"127.0.0.243", "--skip-walks"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = readPrinter(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.exit == 2) {
      EXPECT_TRUE(r.err.starts_with("usage: corvane-read-printer IP")) << r.err;
    }
  }
}

}  // namespace
}  // namespace corvane
