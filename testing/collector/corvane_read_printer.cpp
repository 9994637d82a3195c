// corvane-read-printer: one read of one printer by the collection driver,
// from a shell, for tests and by hand (never installed).
//
//   corvane-read-printer IP [--timeout-ms N] [--skip-walk] [--walk-max N]
//
// Prints the reading as one JSON object on a line and exits 0, or prints
// nothing and exits 1 when the printer gave no reading. Reads without a
// profile or template, so the discovery walk runs unless --skip-walk is
// given; --walk-max sets its value cap. Log lines go to standard error.
// Exit 2 for an unusable command line.

#include <arpa/inet.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/ipv4.h"
#include "base/log.h"
#include "collector/collector.h"
#include "snmpx/snmpx.h"

namespace {

int usage() {
  std::cerr << "usage: corvane-read-printer IP [--timeout-ms N] [--skip-walk] [--walk-max N]\n";
  return 2;
}

// A whole decimal number above 0 that fits an int; none otherwise.
std::optional<int> positive(const std::string& s) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int v = std::stoi(s);
  if (v <= 0) return std::nullopt;
  return v;
}

bool isIPv4(const std::string& s) { return corvane::base::ParseIPv4(s).has_value(); }

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string ip;
  int timeoutMs = 3000;
  std::optional<int> walkMax;
  bool skipWalk = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if ((a == "--timeout-ms" || a == "--walk-max") && i + 1 < argc) {
      auto v = positive(argv[++i]);
      if (!v) return usage();
      if (a == "--timeout-ms") {
        timeoutMs = *v;
      } else {
        walkMax = *v;
      }
    } else if (a == "--skip-walk") {
      skipWalk = true;
    } else if (!a.empty() && a[0] != '-' && ip.empty()) {
      ip = a;
    } else {
      return usage();
    }
  }
  if (!isIPv4(ip)) return usage();

  corvane::snmpx::Init();
  corvane::collector::Collector collector(corvane::base::StderrSink());
  if (walkMax) collector.WalkMaxOIDs = *walkMax;
  auto reading = collector.CollectWithProfile(corvane::base::Context(), ip, std::chrono::milliseconds(timeoutMs),
                                              nullptr, nullptr, skipWalk);
  if (!reading) return 1;
  std::cout << corvane::base::DumpJSON(nlohmann::ordered_json(*reading)) << "\n";
  return 0;
}
