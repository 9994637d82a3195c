// corvane-scan: runs the subnet scanner from a shell, for tests and the
// benchmark (never installed). Uses the system's reverse DNS, so it is run
// only inside a test namespace.
//
//   corvane-scan CIDR [--timeout-ms N]        the hosts as one JSON array sorted by address
//   corvane-scan --probe IP [--timeout-ms N]  one host object, or nothing and exit 1
//
// Log lines go to standard error. Exit 2 for an unusable command line.

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/ipv4.h"
#include "base/log.h"
#include "scanner/scanner.h"

namespace {

using corvane::scanner::DiscoveredHost;

int usage() {
  std::cerr << "usage: corvane-scan CIDR [--timeout-ms N] | corvane-scan --probe IP [--timeout-ms N]\n";
  return 2;
}

uint32_t key(const std::string& ip) { return corvane::base::ParseIPv4(ip).value_or(0); }

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string target;
  bool probe = false;
  long timeoutMs = 800;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--probe" && i + 1 < argc && target.empty()) {
      probe = true;
      target = argv[++i];
    } else if (a == "--timeout-ms" && i + 1 < argc) {
      try {
        timeoutMs = std::stol(argv[++i]);
      } catch (...) {
        return usage();
      }
      if (timeoutMs <= 0) return usage();
    } else if (!a.empty() && a[0] != '-' && target.empty()) {
      target = a;
    } else {
      return usage();
    }
  }
  if (target.empty()) return usage();
  corvane::scanner::Scanner scanner(corvane::base::Logger("[scanner] ", corvane::base::StderrSink()));
  const auto t = std::chrono::milliseconds(timeoutMs);
  const corvane::base::Context ctx;
  if (probe) {
    auto h = scanner.ProbeHost(ctx, target, t);
    if (!h) return 1;
    std::cout << corvane::base::DumpJSON(nlohmann::ordered_json(*h)) << "\n";
    return 0;
  }
  auto hosts = scanner.Scan(ctx, target, t);
  if (!hosts) return 1;
  std::sort(hosts->begin(), hosts->end(),
            [](const DiscoveredHost& a, const DiscoveredHost& b) { return key(a.IP) < key(b.IP); });
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& h : *hosts) arr.push_back(h);
  std::cout << corvane::base::DumpJSON(arr) << "\n";
  return 0;
}
