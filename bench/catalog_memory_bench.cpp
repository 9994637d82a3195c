// Peak memory of catalog refreshes: a real catalog, the largest answer the
// store takes (just under its 32 MiB cap, of ordinary models), 30 MB of
// tiny records ("{},", refused once their memory passes its bound) and
// 250 MB of small objects (refused at the cap). Each refresh runs with the
// catalog of the one before held, as the agent's do; the figures are this
// process's peak resident memory during each (VmHWM, reset before it) and
// what it keeps after, and whether the held catalog and its cache file
// stayed as they were.
//
//   catalog_memory_bench
//
// The server is an HTTP fixture in a child process started before any
// thread, so that its copies of the answers do not count.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "httpclient/httpclient.h"
#include "profile/store.h"
#include "testing/http/httpfixture.h"

namespace {

using nlohmann::json;
namespace profile = corvane::profile;

constexpr const char* kServerIP = "127.0.0.206";

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

// A catalog of `layers` layers with the documents real profiles carry and
// models of ordinary size, until the text reaches `bytes` when that is set.
std::string catalogText(int version, int layers, int models, size_t bytes = 0) {
  json doc = {{"catalogVersion", version}, {"schemaVersion", "1.0.0"}, {"checksum", "sha256:00"}};
  json ls = json::array();
  for (int i = 0; i < layers; ++i) {
    const std::string v = "1.3.6.1.4.1.99." + std::to_string(i);
    json src = json::array({{{"oid", v + ".1"}, {"confidence", "VENDOR"}}});
    ls.push_back({{"key", i == 0 ? "base" : "layer-" + std::to_string(i)},
                  {"scope", i == 0 ? "global" : "model"},
                  {"revision", 1},
                  {"document",
                   {{"schemaVersion", "1.0.0"},
                    {"extends", i == 0 ? json::array() : json::array({"base"})},
                    {"selector", {{"sysObjectId", {"1.3.6.1.4.1." + std::to_string(20000 + i) + ".*"}}}},
                    {"identity", {{"serial", src}, {"model", src}}},
                    {"counters", json::array({{{"key", "TOTAL"}, {"sources", src}},
                                              {{"key", "MONO"}, {"sources", src}},
                                              {{"key", "COLOR"}, {"derived", "TOTAL - MONO"}}})},
                    {"consumables", json::array({{{"key", "black"}, {"type", "toner"}, {"levelOid", v + ".20"}}})}}}});
  }
  doc["profiles"] = ls;
  std::string text = doc.dump();
  text.pop_back();  // the closing brace
  text += R"(,"models":[)";
  for (int i = 0; bytes > 0 ? text.size() + 300 < bytes : i < models; ++i) {
    json m = {{"id", "model-" + std::to_string(i)},
              {"manufacturer", "Maker " + std::to_string(i % 100)},
              {"model", "LaserPrinter " + std::to_string(i)},
              {"series", "Series " + std::to_string(i % 900)},
              {"aliases", {"LP" + std::to_string(i), "LaserPrinter-" + std::to_string(i)}},
              {"sysObjectIds", {"1.3.6.1.4.1." + std::to_string(20000 + i % 100) + ".1." + std::to_string(i)}},
              {"profileKey", "layer-" + std::to_string(1 + i % (layers - 1))}};
    if (i > 0) text += ',';
    text += m.dump();
  }
  text += "]}";
  return text;
}

std::string tinyRecords(size_t bytes) {
  std::string text = R"({"catalogVersion": 99, "models": [{})";
  text.reserve(bytes + 8);
  while (text.size() + 3 < bytes) text += ",{}";
  return text + "]}";
}

std::string smallObjects(size_t bytes) {
  std::string text = R"({"catalogVersion": 98, "models": [)";
  text.reserve(bytes + 64);
  for (int i = 0; text.size() + 64 < bytes; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":"m)" + std::to_string(i) + R"(","model":"x"})";
  }
  return text + "]}";
}

struct Scenario {
  const char* name;
  std::string path;
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::pair<std::string, std::string>> answers = {
      {"/real", catalogText(10, 300, 3000)},
      {"/largest", catalogText(11, 300, 0, (size_t{32} << 20) - 1024)},
      {"/tiny", tinyRecords(30'000'000)},
      {"/huge", smallObjects(250'000'000)},
  };

  // The server, before this process starts any thread.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    corvane::testing::HttpFixture srv(kServerIP, 0);
    std::mutex mu;
    std::string current = "/real";  // guarded by mu
    srv.Handle("/next", [&](const corvane::testing::HttpRequest& r) {
      std::lock_guard lk(mu);
      current = r.Header("X-Scenario");
      return corvane::testing::HttpReply{204, {}, ""};
    });
    srv.Handle("/print-fleet/catalog/profiles", [&](const corvane::testing::HttpRequest&) {
      std::lock_guard lk(mu);
      for (const auto& [path, body] : answers) {
        if (path == current) return corvane::testing::HttpReply{200, {{"Content-Type", "application/json"}}, body};
      }
      return corvane::testing::HttpReply{404, {}, ""};
    });
    uint16_t port = srv.Port();
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    pause();
    _exit(0);
  }
  close(fds[1]);
  uint16_t port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::vector<std::string> paths;
  for (auto& [path, body] : answers) {
    std::printf("answer %-9s %8.1f MB\n", path.c_str(), static_cast<double>(body.size()) / 1e6);
    paths.push_back(path);
    body = std::string();  // the server's copy is the child's
  }

  const std::string base = "http://" + std::string(kServerIP) + ":" + std::to_string(port);
  const std::string dir = std::filesystem::temp_directory_path() / ("catalog-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cache = dir + "/catalog.json";
  auto store = profile::NewStore(cache, base, "tok", std::make_shared<corvane::base::MemorySink>());
  corvane::httpclient::Client control;

  int failures = 0;
  for (const auto& path : paths) {
    auto sw = control.Do(corvane::base::Context(),
                         corvane::httpclient::Request{.URL = base + "/next", .Headers = {{"X-Scenario", path}}});
    if (!sw) {
      std::fprintf(stderr, "server: %s\n", sw.error().Message().c_str());
      return 1;
    }
    const int64_t heldVersion = store->Version();
    const std::string heldFile = corvane::base::ReadFile(cache).value_or("");
    const long before = statusKiB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM back to the resident figure
    const auto start = std::chrono::steady_clock::now();
    const corvane::base::Error err = store->Refresh(corvane::base::Context());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = statusKiB("VmHWM:"), after = statusKiB("VmRSS:");
    const bool kept = store->Version() == heldVersion && corvane::base::ReadFile(cache).value_or("") == heldFile;
    std::printf("%-9s %s in %.2f s: resident before %.1f MiB, peak %.1f MiB, after %.1f MiB%s\n", path.c_str(),
                err ? ("refused (" + err.Message() + ")").c_str() : "applied", secs, before / 1024.0, peak / 1024.0,
                after / 1024.0, err ? (kept ? "; held catalog and cache file intact" : "; HELD CATALOG CHANGED") : "");
    if (peak > 1024 * 1024 || (err && !kept)) ++failures;
  }

  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
