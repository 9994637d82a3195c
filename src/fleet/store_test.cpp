#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "fleet/fleet.h"
#include "fleet/test_util.h"
#include "testing/http/httpfixture.h"
#include "testing/logcapture.h"
#include "testing/tempdir.h"

namespace corvane::fleet {
namespace {

using namespace testutil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

constexpr const char* kFleetPath = "/print-fleet/agent/fleet";
constexpr const char* kToken = "tok-3f9a-secret";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::vector<std::string> ids(const std::vector<Device>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.DeviceID);
  return out;
}

Device dev(std::string id, std::optional<std::string> ip) {
  Device d;
  d.DeviceID = std::move(id);
  d.IP = std::move(ip);
  return d;
}

// A fresh folder for fleet.json, a log sink and the management server.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { sink_ = std::make_shared<base::MemorySink>(); }
  void TearDown() override {
    for (const auto& line : sink_->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kToken))) << "secret logged";
  }

  std::unique_ptr<Store> newStore(const std::string& cache, const std::string& token = kToken) {
    return NewStore(cache, srv_.URL("") + "//", token, sink_);
  }

  // Log messages without the "[fleet] " prefix and the time stamp.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      EXPECT_THAT(line, StartsWith("[fleet] "));
      out.push_back(testing::LogMessage(line));
    }
    return out;
  }

  void serve(HttpReply reply) {
    srv_.Handle(kFleetPath, [reply](const HttpRequest&) { return reply; });
  }

  corvane::testing::TempDir tmp_{"corvane-fleet"};
  fs::path dir_ = tmp_.Path();
  std::shared_ptr<base::MemorySink> sink_;
  HttpFixture srv_{kLocal, 0};
};

HttpReply fleetReply(const std::string& body, std::string etag = "") {
  HttpReply r{200, {{"Content-Type", "application/json"}}, body};
  if (!etag.empty()) r.Headers.emplace_back("ETag", std::move(etag));
  return r;
}

TEST_F(StoreTest, RefreshDownloadsConditionallyAndCachesTheList) {
  const fs::path cache = dir_ / "state" / "fleet.json";  // the folder does not exist yet
  auto store = newStore(cache);
  serve(fleetReply(slurp(FLEET_TESTDATA "/server_fleet.json"), "\"v12-abc\""));

  ASSERT_FALSE(store->Refresh(base::Context())) << "first refresh";
  EXPECT_EQ(slurp(cache), slurp(FLEET_TESTDATA "/fleet.golden.json"));
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(cache.string() + ".tmp"));
  EXPECT_THAT(logs(), ElementsAre("fleet updated: v12, 3 dispositivo(s)"));
  EXPECT_EQ(store->Version(), "12");
  EXPECT_THAT(ids(store->Devices()), ElementsAre("dev-a", "dev-b", "dev-c"));

  // Not modified: nothing changes, nothing is logged.
  serve(HttpReply{304, {{"ETag", "\"other\""}}, ""});
  const std::string before = slurp(cache);
  ASSERT_FALSE(store->Refresh(base::Context())) << "second refresh";
  EXPECT_EQ(slurp(cache), before);
  EXPECT_EQ(logs().size(), 1u);
  EXPECT_EQ(store->Version(), "12");
  EXPECT_EQ(store->Devices().size(), 3u);

  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.Target, kFleetPath) << "base URL lost its trailing slashes";
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
  }
  auto hasHeader = [](const HttpRequest& r, std::string_view name) {
    return std::any_of(r.Headers.begin(), r.Headers.end(), [&](const auto& h) {
      return std::equal(h.first.begin(), h.first.end(), name.begin(), name.end(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    });
  };
  EXPECT_FALSE(hasHeader(reqs[0], "If-None-Match"));
  EXPECT_EQ(reqs[1].Header("If-None-Match"), "\"v12-abc\"");
  // 304 kept the held tag.
  ASSERT_FALSE(store->Refresh(base::Context()));
  EXPECT_EQ(srv_.Requests().at(2).Header("If-None-Match"), "\"v12-abc\"");
}

TEST_F(StoreTest, EntityTagComesFromTheHeaderElseTheVersionElseStays) {
  struct Step {
    HttpReply reply;
    std::string sentTag;  // If-None-Match of the request that got `reply`
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a version without a header tag gives the quoted version",
       {{fleetReply(R"({"version":"1","devices":[]})", "\"a\""), ""},
        {fleetReply(R"({"version":"7","devices":[]})"), "\"a\""},
        {HttpReply{304, {}, ""}, "\"7\""}}},
      {"an empty version keeps the held tag",
       {{fleetReply(R"({"version":"1","devices":[]})", "W/\"x\""), ""},
        {fleetReply(R"({"version":"","devices":[]})"), "W/\"x\""},
        {HttpReply{304, {}, ""}, "W/\"x\""}}},
      {"neither: no tag is ever sent",
       {{fleetReply(R"({"version":"","devices":null})"), ""}, {HttpReply{304, {}, ""}, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFixture srv(kLocal, 0);
    auto store = NewStore((dir_ / "fleet.json").string(), srv.URL(""), kToken, sink_);
    for (const auto& step : c.steps) {
      srv.Handle(kFleetPath, [r = step.reply](const HttpRequest&) { return r; });
      ASSERT_FALSE(store->Refresh(base::Context()));
      EXPECT_EQ(srv.Requests().back().Header("If-None-Match"), step.sentTag);
    }
  }
}

TEST_F(StoreTest, FailedRefreshesChangeNothing) {
  const fs::path cache = dir_ / "fleet.json";
  auto store = newStore(cache);
  serve(fleetReply(R"({"version":"1","devices":[{"deviceId":"d1","ip":"10.0.0.1","updatedAt":""}]})", "\"t1\""));
  ASSERT_FALSE(store->Refresh(base::Context()));
  const std::string file = slurp(cache);

  const std::string longBody = " \n\t" + std::string(600, 'e');
  const std::string utf8Body = std::string(511, 'a') + "éééé";  // the 512th byte starts "é"
  struct Case {
    const char* name;
    HttpReply reply;
    std::string want;  // the whole message, or its start when prefix
    bool prefix;
  };
  const Case cases[] = {
      {"long error body cut to 512 bytes, then trimmed",
       {500, {}, longBody},
       "fleet HTTP 500: " + std::string(509, 'e'),
       false},
      {"cut never splits a character", {503, {}, utf8Body}, "fleet HTTP 503: " + std::string(511, 'a'), false},
      {"short body trimmed", {404, {}, "  not here \r\n"}, "fleet HTTP 404: not here", false},
      {"empty body", {401, {}, ""}, "fleet HTTP 401: ", false},
      {"not JSON", fleetReply("<html>oops</html>"), "fleet decode: ", true},
      {"wrong type", fleetReply(R"({"version":7})"),
       "fleet decode: json: cannot unmarshal number into field Fleet.version of type string", false},
      {"wrong type deep inside", fleetReply(R"({"version":"2","devices":[{"deviceId":"x","macs":"aa"}]})"),
       "fleet decode: json: cannot unmarshal string into field Device.macs of type []string", false},
      // A valid list, but past the cap: it is not read to its end.
      {"answer larger than the cap",
       fleetReply(R"({"version":"9","devices":[)" + std::string(16 << 20, ' ') + R"({"deviceId":"d9"}]})"),
       "fleet decode: answer larger than 16777216 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.reply);
    base::Error err = store->Refresh(base::Context());
    ASSERT_TRUE(err);
    if (c.prefix) {
      EXPECT_THAT(err.Message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    EXPECT_EQ(store->Version(), "1");
    EXPECT_THAT(ids(store->Devices()), ElementsAre("d1"));
    EXPECT_EQ(slurp(cache), file);
  }
  EXPECT_EQ(logs().size(), 1u) << "failures are the caller's to log";
  // The held tag survived every failure.
  serve(HttpReply{304, {}, ""});
  ASSERT_FALSE(store->Refresh(base::Context()));
  EXPECT_EQ(srv_.Requests().back().Header("If-None-Match"), "\"t1\"");
}

TEST_F(StoreTest, RefreshNeedsCredentialsAndTakesNewOnes) {
  auto noToken = newStore((dir_ / "fleet.json").string(), "");
  auto noUrl = NewStore((dir_ / "fleet.json").string(), "///", kToken, sink_);
  for (Store* s : {noToken.get(), noUrl.get()}) {
    base::Error err = s->Refresh(base::Context());
    EXPECT_EQ(err.Message(), "fleet refresh skipped: agent not registered yet");
  }
  EXPECT_TRUE(srv_.Requests().empty()) << "no request without credentials";

  serve(fleetReply(R"({"version":"3","devices":[]})"));
  noToken->SetCredentials(srv_.URL("/"), "tok-new");
  ASSERT_FALSE(noToken->Refresh(base::Context()));
  ASSERT_EQ(srv_.Requests().size(), 1u);
  EXPECT_EQ(srv_.Requests()[0].Target, kFleetPath);
  EXPECT_EQ(srv_.Requests()[0].Header("Authorization"), "Bearer tok-new");
  EXPECT_EQ(noToken->Version(), "3");
}

// Redirects are followed as an ordinary client follows them: the bearer
// token goes along on the same host only, and the eleventh redirect is the
// answer.
TEST_F(StoreTest, RefreshFollowsRedirectsWithTheTokenOnTheSameHostOnly) {
  HttpFixture other("127.0.0.2", 0);
  const std::string list = R"({"version":"9","devices":[{"deviceId":"d","updatedAt":""}]})";
  other.Handle("/fleet", [&](const HttpRequest&) { return fleetReply(list); });
  srv_.Handle("/moved", [&](const HttpRequest&) { return fleetReply(list); });
  auto to = [](std::string location, int status = 302) {
    return [=](const HttpRequest&) { return HttpReply{status, {{"Location", location}}, "moved"}; };
  };
  for (int i = 0; i < 11; ++i) srv_.Handle("/loop" + std::string(i, 'x'), to("/loop" + std::string(i + 1, 'x')));
  struct Case {
    const char* name;
    corvane::testing::HttpHandler first;
    const HttpFixture* finalServer;  // null: the refresh fails
    std::string wantAuthorization;   // at the final server
  };
  const Case cases[] = {
      {"302 on the same host", to("/moved"), &srv_, std::string("Bearer ") + kToken},
      {"301 to another host", to(other.URL("/fleet"), 301), &other, ""},
      {"eleven redirects", to("/loop"), nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.Handle(kFleetPath, c.first);
    auto store = newStore("");
    const base::Error err = store->Refresh(base::Context());
    if (c.finalServer == nullptr) {
      EXPECT_EQ(err.Message(), "fleet HTTP 302: moved");
      EXPECT_EQ(srv_.Requests().back().Path, "/loop" + std::string(9, 'x')) << "the tenth redirect followed";
      continue;
    }
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(store->Version(), "9");
    EXPECT_EQ(c.finalServer->Requests().back().Header("Authorization"), c.wantAuthorization);
  }
}

TEST_F(StoreTest, TransportFailuresComeBackUnchanged) {
  auto store = newStore((dir_ / "fleet.json").string());

  // A server that answers nothing: the caller's deadline ends the wait.
  serve(HttpReply{200, {}, "{}", /*StallAfter=*/0});
  auto ctx = base::Context::WithTimeout(base::Context(), 300ms);
  base::Error err = store->Refresh(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err;

  // Nobody listens any more.
  std::string url;
  {
    HttpFixture gone(kLocal, 0);
    url = gone.URL("");
  }
  store->SetCredentials(url, kToken);
  err = store->Refresh(base::Context::WithTimeout(base::Context(), 5s));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("Get \"" + url + kFleetPath + "\": "));
  EXPECT_EQ(store->Version(), "");
  EXPECT_FALSE(fs::exists(dir_ / "fleet.json"));
  EXPECT_TRUE(logs().empty());
}

TEST(CompareIPs, OrdersAddressesNumericallyAndTheRestByBytes) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // exact for two IPv4 addresses, else its sign
    bool exact;
  };
  const Case cases[] = {
      {"10.0.0.9", "10.0.0.10", -1, true},
      {"10.0.0.200", "10.0.0.10", 190, true},
      {"192.168.1.1", "10.0.0.1", 182, true},
      {"10.0.0.1", "10.0.0.1", 0, true},
      {"::ffff:10.0.0.1", "10.0.0.1", 0, true},  // IPv4-mapped counts as IPv4
      {"::ffff:a00:2", "10.0.0.1", 1, true},     // also in hexadecimal form
      {"", "10.0.0.1", 1, false},                // no address sorts last
      {"10.0.0.1", "", -1, false},
      {"", "", 0, false},
      {"10.0.0.1", "printer.local", -1, false},  // byte order
      {"printer.local", "10.0.0.1", 1, false},
      {"010.0.0.1", "10.0.0.1", -1, false},  // a leading zero is no IPv4 address
      {"10.0.0.256", "10.0.0.3", -1, false},
      {"::1", "::2", -1, false},              // plain IPv6: byte order
      {"10.0.0.10", "10.0.0.9 ", -1, false},  // untrimmed: no longer an address
  };
  for (const auto& c : cases) {
    int got = CompareIPs(c.a, c.b);
    int sign = (got > 0) - (got < 0);
    if (c.exact) {
      EXPECT_EQ(got, c.want) << c.a << " vs " << c.b;
    } else {
      EXPECT_EQ(sign, c.want) << c.a << " vs " << c.b;
    }
  }
}

TEST(SortDevices, AddressesThenIdsWithoutAddressLast) {
  std::vector<Device> ds = {dev("d1", "10.0.0.10"),
                            dev("d2", "10.0.0.9"),
                            dev("d3", std::nullopt),
                            dev("d4", "printer.local"),
                            dev("d5", " 10.0.0.9\t"),
                            dev("d0", "10.0.0.10"),
                            dev("d6", "")};
  SortDevices(ds);
  EXPECT_THAT(ids(ds), ElementsAre("d2", "d5", "d0", "d1", "d4", "d3", "d6"));
}

TEST(SortDevices, StaysInBoundsWhenTheOrderIsCyclic) {
  // 10.0.0.9 < 10.0.0.10 (numbers) < 10.0.0.1x (bytes) < 10.0.0.9 (bytes).
  std::vector<Device> base = {dev("a", "10.0.0.9"),  dev("b", "10.0.0.10"), dev("c", "10.0.0.1x"), dev("d", "10.0.0.9"),
                              dev("e", "10.0.0.10"), dev("f", "10.0.0.1x"), dev("g", std::nullopt)};
  std::vector<size_t> perm(base.size());
  for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
  do {
    std::vector<Device> ds;
    for (size_t i : perm) ds.push_back(base[i]);
    SortDevices(ds);
    auto got = ids(ds);
    std::sort(got.begin(), got.end());
    ASSERT_THAT(got, ElementsAre("a", "b", "c", "d", "e", "f", "g"));
  } while (std::next_permutation(perm.begin(), perm.end()));
}

TEST_F(StoreTest, LoadCache) {
  const std::string held =
      R"({"fleet":{"version":"5","devices":[)"
      R"({"deviceId":"z","ip":"10.0.0.2","updatedAt":""},{"deviceId":"y","ip":"10.0.0.1","updatedAt":""}]},)"
      R"("etag":"\"tag-5\""})";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file; "<dir>": a folder in its place
    std::string wantErr;              // "" for none; a prefix otherwise
    std::vector<std::string> wantLogs;
    std::string wantVersion;
  };
  const Case cases[] = {
      {"missing file is an empty store", std::nullopt, "", {}, ""},
      {"held list installed as it is", held, "", {"cache loaded: v5, 2 dispositivo(s)"}, "5"},
      {"null list",
       R"({"fleet":{"version":"","devices":null},"etag":""})",
       "",
       {"cache loaded: v, 0 dispositivo(s)"},
       ""},
      {"not JSON", "{not json", "fleet cache decode: ", {"cache ignored (unreadable): "}, ""},
      {"wrong type",
       R"({"fleet":{"version":"5","devices":{}}})",
       "fleet cache decode: json: cannot unmarshal object",
       {"cache ignored (unreadable): json: cannot unmarshal object"},
       ""},
      {"unreadable file", "<dir>", "read ", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    const fs::path cache = dir_ / "fleet.json";
    fs::remove_all(cache);
    if (c.file == "<dir>") {
      fs::create_directory(cache);
    } else if (c.file) {
      spit(cache, *c.file);
    }
    auto store = newStore(cache);
    base::Error err = store->LoadCache();
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err;
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), StartsWith(c.wantErr));
    }
    auto got = logs();
    ASSERT_EQ(got.size(), c.wantLogs.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_THAT(got[i], StartsWith(c.wantLogs[i]));
    if (err && !got.empty()) {
      // The log and the error carry the same decoding error.
      EXPECT_EQ(got[0].substr(std::string("cache ignored (unreadable): ").size()),
                err.Message().substr(std::string("fleet cache decode: ").size()));
    }
    EXPECT_EQ(store->Version(), c.wantVersion);
    if (!c.wantErr.empty()) {
      EXPECT_TRUE(store->Devices().empty());
    }
  }

  // The loaded tag is what the next request sends; the loaded order is kept
  // (the next save writes it) while Devices sorts its copy.
  fs::remove_all(dir_ / "fleet.json");
  spit(dir_ / "fleet.json", held);
  auto store = newStore(dir_ / "fleet.json");
  ASSERT_FALSE(store->LoadCache());
  EXPECT_THAT(ids(store->Devices()), ElementsAre("y", "z"));
  store->SetNickname("y", "Sala");
  auto doc = base::ParseJSON(slurp(dir_ / "fleet.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["fleet"]["devices"][0]["deviceId"], "z");
  serve(HttpReply{304, {}, ""});
  ASSERT_FALSE(store->Refresh(base::Context()));
  EXPECT_EQ(srv_.Requests().back().Header("If-None-Match"), "\"tag-5\"");

  // Without a path nothing is read or written.
  auto pathless = NewStore("", srv_.URL(""), kToken, sink_);
  EXPECT_FALSE(pathless->LoadCache());
  serve(fleetReply(R"({"version":"6","devices":[{"deviceId":"y","updatedAt":""}]})"));
  ASSERT_FALSE(pathless->Refresh(base::Context()));
  pathless->SetNickname("y", "x");
  EXPECT_EQ(pathless->DeviceByID("y")->Nickname, "x");
}

TEST_F(StoreTest, NicknamesAndRemovalsChangeTheHeldListAndTheFile) {
  const fs::path cache = dir_ / "fleet.json";
  spit(cache, R"({"fleet":{"version":"9","devices":[)"
              R"({"deviceId":"A","ip":"10.0.0.3","nickname":"old","updatedAt":""},)"
              R"({"deviceId":"B","ip":"10.0.0.1","updatedAt":""},)"
              R"({"deviceId":"A","ip":"10.0.0.2","updatedAt":""}]},"etag":""})");
  auto store = newStore(cache);
  ASSERT_FALSE(store->LoadCache());
  auto fileDevices = [&] {
    auto doc = base::ParseJSON(slurp(cache));
    EXPECT_TRUE(doc) << "fleet.json is JSON";
    return doc ? (*doc)["fleet"]["devices"] : nlohmann::json();
  };

  // Lookups hand out copies.
  auto a = store->DeviceByID("A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->IP, "10.0.0.3") << "the first one held";
  a->Nickname = "changed";
  EXPECT_EQ(store->DeviceByID("A")->Nickname, "old");
  EXPECT_FALSE(store->DeviceByID(""));
  EXPECT_FALSE(store->DeviceByID("a")) << "ids compare byte for byte";

  store->SetNickname("B", "Recepção");
  EXPECT_EQ(store->DeviceByID("B")->Nickname, "Recepção");
  EXPECT_EQ(fileDevices()[1]["nickname"], "Recepção");

  store->SetNickname("A", std::nullopt);
  EXPECT_EQ(store->DeviceByID("A")->Nickname, std::nullopt);
  auto held = fileDevices();
  EXPECT_TRUE(held[0].contains("nickname") && held[0]["nickname"].is_null()) << "cleared nickname is written as null";

  // Nothing found: nothing written.
  spit(cache, "sentinel");
  store->SetNickname("nobody", "x");
  store->SetNickname("", "x");
  EXPECT_FALSE(store->RemoveDevice("nobody"));
  EXPECT_FALSE(store->RemoveDevice(""));
  EXPECT_EQ(slurp(cache), "sentinel");

  EXPECT_TRUE(store->RemoveDevice("A"));
  EXPECT_THAT(ids(store->Devices()), ElementsAre("B"));
  held = fileDevices();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["deviceId"], "B");
  EXPECT_FALSE(store->RemoveDevice("A"));
}

// Links planted where the save writes its temporary file are never followed;
// copies a killed save left are removed at start.
TEST_F(StoreTest, CacheSavesIgnorePlantedLinksAndStaleCopies) {
  const fs::path cache = dir_ / "fleet.json";
  spit(dir_ / "victim", "keep");
  fs::create_symlink(dir_ / "victim", cache.string() + ".tmp");
  spit(cache.string() + ".tmp-AbCdEf", "stale");
  auto store = newStore(cache);
  EXPECT_FALSE(store->LoadCache());
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache.string() + ".tmp")));
  EXPECT_FALSE(fs::exists(cache.string() + ".tmp-AbCdEf"));

  fs::create_symlink(dir_ / "victim", cache.string() + ".tmp");
  serve(fleetReply(R"({"version":"4","devices":[{"deviceId":"d","updatedAt":""}]})"));
  EXPECT_FALSE(store->Refresh(base::Context()));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache)));
  EXPECT_EQ(slurp(dir_ / "victim"), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache.string() + ".tmp")));
}

TEST_F(StoreTest, SaveFailuresAreLoggedAndKeepTheHeldList) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> prepare;                      // gives the cache path
    std::function<::testing::Matcher<std::string>(const fs::path&)> want;  // the log line for that path
  };
  const Case cases[] = {
      {"folder cannot be made",
       [](const fs::path& d) {
         spit(d / "plain", "x");
         return d / "plain" / "sub" / "fleet.json";
       },
       [](const fs::path& p) {
         return "cache dir not created: mkdir " + p.parent_path().parent_path().string() + ": not a directory";
       }},
      {"temporary file cannot be written",
       [](const fs::path& d) {
         // The name fits, the temporary name beside it is too long.
         return d / std::string(250, 'f');
       },
       [](const fs::path& p) {
         return "cache not written: write " + p.string() + ": create temporary file: file name too long";
       }},
      {"file cannot be replaced",
       [](const fs::path& d) {
         fs::create_directories(d / "fleet.json" / "inside");
         return d / "fleet.json";
       },
       [](const fs::path& p) {
         return ::testing::AllOf(
             ::testing::StartsWith("cache not replaced: write " + p.string() + ": rename " + p.string() + ".tmp-"),
             ::testing::EndsWith(": is a directory"));
       }},
  };
  serve(fleetReply(R"({"version":"4","devices":[{"deviceId":"d","updatedAt":""}]})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    const fs::path sub = dir_ / c.name;
    fs::create_directory(sub);
    const fs::path cache = c.prepare(sub);
    auto store = newStore(cache);
    EXPECT_FALSE(store->Refresh(base::Context())) << "a save failure is no refresh failure";
    EXPECT_THAT(logs(), ElementsAre(c.want(cache), "fleet updated: v4, 1 dispositivo(s)"));
    EXPECT_EQ(store->Version(), "4");
    EXPECT_THAT(ids(store->Devices()), ElementsAre("d"));
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "file cannot be replaced" / "fleet.json" / "inside")) << "old entry kept";
}

TEST_F(StoreTest, ConcurrentRefreshesAndEditsLeaveTheFileEqualToTheHeldList) {
  std::atomic<int> version{0};
  srv_.Handle(kFleetPath, [&](const HttpRequest&) {
    int v = ++version;
    nlohmann::json devices = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) {
      devices.push_back({{"deviceId", "d" + std::to_string(i)},
                         {"ip", "10.0." + std::to_string(v % 200) + "." + std::to_string(i)},
                         {"updatedAt", std::to_string(v)}});
    }
    return fleetReply(nlohmann::json{{"version", std::to_string(v)}, {"devices", devices}}.dump(),
                      "\"e" + std::to_string(v) + "\"");
  });
  const fs::path cache = dir_ / "fleet.json";
  auto store = newStore(cache);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 8; ++i) EXPECT_FALSE(store->Refresh(base::Context::WithTimeout(base::Context(), 10s)));
      });
    }
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          store->SetNickname("d" + std::to_string(i % 20), "n" + std::to_string(t * 100 + i));
          if (i % 13 == 0) store->RemoveDevice("d" + std::to_string((i + t) % 20));
          (void)store->Devices();
        }
      });
    }
  }
  auto reread = newStore(cache);
  ASSERT_FALSE(reread->LoadCache());
  EXPECT_EQ(reread->Version(), store->Version());
  EXPECT_EQ(reread->Devices(), store->Devices());
  EXPECT_FALSE(fs::exists(cache.string() + ".tmp"));

  // Pairs of edits released at once: whichever save runs last must write
  // both changes.
  ASSERT_FALSE(store->Refresh(base::Context::WithTimeout(base::Context(), 10s)));  // d1 and d2 held again
  for (int round = 0; round < 60; ++round) {
    std::atomic<int> ready{0};
    auto edit = [&](std::string id) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      store->SetNickname(id, "r" + std::to_string(round));
    };
    { std::jthread a(edit, "d1"), b(edit, "d2"); }
    auto after = newStore(cache);
    ASSERT_FALSE(after->LoadCache()) << "round " << round;
    ASSERT_EQ(after->Devices(), store->Devices()) << "round " << round;
  }
}

TEST(Codec, RecordsRoundTripWithTheirNullsAndOmissions) {
  auto f = ParseFleet(slurp(FLEET_TESTDATA "/server_fleet.json"));
  ASSERT_TRUE(f) << f.error();
  ASSERT_TRUE(f->Devices);
  const Device& b = (*f->Devices)[0];
  EXPECT_EQ(b.Nickname, std::nullopt);
  ASSERT_TRUE(b.Model);
  EXPECT_EQ(b.Model->DisplayName, std::nullopt);
  EXPECT_EQ(b.Model->DriverName, "ACME PCL6");
  ASSERT_TRUE(b.DriverLinks);
  EXPECT_EQ(b.DriverLinks->size(), 2u);
  const Device& c = (*f->Devices)[2];
  EXPECT_EQ(c.IP, std::nullopt);
  EXPECT_EQ(c.MACs, std::vector<std::string>{});

  auto again = ParseFleet(base::DumpJSON(ToJSON(*f)));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *f);

  auto empty = ParseFleet("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::DumpJSON(ToJSON(*empty)), R"({"version":"","devices":null})");
  EXPECT_FALSE(ParseFleet("[]"));
  auto d = DeviceFromJSON(nlohmann::json::parse(R"({"deviceId":"x","macs":[null,"aa"],"model":null})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->MACs, (std::vector<std::string>{"", "aa"}));
  EXPECT_EQ(d->Model, std::nullopt);
}

}  // namespace
}  // namespace corvane::fleet
