// The catalog store against a scripted HTTP server on loopback: requests
// (since, If-None-Match, bearer token), full and delta answers, 304, error
// answers, the cache file, and concurrent readers and refreshes.

#include "profile/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "profile/test_util.h"
#include "testing/http/httpfixture.h"

namespace corvane::profile {
namespace {

using namespace std::chrono_literals;
using corvane::testing::HttpFixture;
using corvane::testing::HttpReply;
using corvane::testing::HttpRequest;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::TempDir;

constexpr const char* kPath = "/print-fleet/catalog/profiles";
constexpr const char* kToken = "tok-3f9a1c7e-secret";

// Answers the catalog path from a script; an empty script answers 503.
class CatalogServer {
 public:
  CatalogServer() {
    srv_.Handle(kPath, [this](const HttpRequest&) {
      std::lock_guard lock(mu_);
      if (script_.empty()) return HttpReply{503, {}, "no reply scripted"};
      HttpReply r = std::move(script_.front());
      script_.pop_front();
      return r;
    });
  }
  void Push(HttpReply r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  std::string BaseURL() const { return srv_.URL(""); }
  std::vector<HttpRequest> Requests() const { return srv_.Requests(); }

 private:
  std::mutex mu_;
  std::deque<HttpReply> script_;     // guarded by mu_
  HttpFixture srv_{"127.0.0.1", 0};  // last: stops before the script goes
};

json Fixture(const std::string& name) {
  auto doc = base::ParseJSON(testutil::ReadTestdata(name));
  EXPECT_TRUE(doc) << doc.error();
  return doc ? *doc : json();
}

HttpReply CatalogReply(const json& catalog, std::string etag = "") {
  HttpReply r{200, {{"Content-Type", "application/json"}}, catalog.dump()};
  if (!etag.empty()) r.Headers.push_back({"ETag", etag});
  return r;
}

json ReadCache(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << text.error();
  auto doc = base::ParseJSON(text ? *text : "null");
  EXPECT_TRUE(doc) << doc.error();
  return doc ? *doc : json();
}

std::vector<std::string> Names(const json& list, const char* field) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.value(field, ""));
  return out;
}

std::vector<std::string> Chain(const Store& s, std::string_view oid, std::string_view descr = "") {
  auto got = s.ResolveFor(oid, descr, "");
  if (got.Err) return {got.Err.Message()};
  return got.Profile.Chain;
}

bool Logged(const base::MemorySink& sink, std::string_view text) {
  for (const auto& line : sink.Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(Store, RefreshIsSkippedWithoutCredentials) {
  CatalogServer srv;
  TempDir dir;
  auto sink = std::make_shared<base::MemorySink>();
  auto store = NewStore(dir.File("catalog.json"), "", kToken, sink);
  EXPECT_TRUE(store->Empty());
  EXPECT_EQ(store->Version(), 0);
  store->LoadCache();  // no file yet: nothing, not even a log line
  EXPECT_TRUE(store->Empty());
  EXPECT_THAT(sink->Lines(), IsEmpty());

  auto err = store->Refresh(base::Context());
  EXPECT_TRUE(base::Is(err, ErrNotRegistered));
  EXPECT_EQ(err.Message(), "catalog refresh skipped: agent not registered yet");
  store->SetCredentials(srv.BaseURL(), "");
  EXPECT_TRUE(base::Is(store->Refresh(base::Context()), ErrNotRegistered));
  EXPECT_THAT(srv.Requests(), IsEmpty()) << "no network traffic";
  EXPECT_FALSE(std::filesystem::exists(dir.File("catalog.json")));
}

TEST(Store, RequestsCarrySinceTagAndTokenAndErrorsKeepTheCatalog) {
  CatalogServer srv;
  TempDir dir;
  auto sink = std::make_shared<base::MemorySink>();
  const std::string cache = dir.File("state/catalog.json");  // the folder is made on first save
  auto store = NewStore(cache, srv.BaseURL() + "//", kToken, sink);

  json v7 = Fixture("diamond.json");
  v7["catalogVersion"] = 7;
  srv.Push(CatalogReply(v7, "\"v7\""));
  ASSERT_FALSE(store->Refresh(base::Context()));
  EXPECT_EQ(store->Version(), 7);
  EXPECT_FALSE(store->Empty());
  EXPECT_TRUE(Logged(*sink, "[catalog] "));
  EXPECT_TRUE(Logged(*sink, "catalog updated: version 7, 4 profile(s), 2 model(s)"));

  srv.Push(HttpReply{304, {{"ETag", "\"other\""}}, ""});
  ASSERT_FALSE(store->Refresh(base::Context()));
  EXPECT_EQ(store->Version(), 7);

  // An error page longer than the cut, with a two-byte character across
  // byte 512 and blanks in front.
  std::string page = "  \n<html>" + std::string(502, 'x') + "\xC3\xA9" + "</html>" + std::string(3000, 'y');
  srv.Push(HttpReply{500, {{"Content-Type", "text/html"}}, page});
  auto err = store->Refresh(base::Context());
  ASSERT_TRUE(err);
  const std::string prefix = "catalog HTTP 500: ";
  ASSERT_THAT(err.Message(), ::testing::StartsWith(prefix));
  std::string shown = err.Message().substr(prefix.size());
  EXPECT_LE(shown.size(), 512u);
  EXPECT_EQ(shown, "<html>" + std::string(502, 'x')) << "trimmed, and not cut inside a character";
  EXPECT_EQ(store->Version(), 7);

  srv.Push(HttpReply{200, {}, "<html>not json</html>"});
  err = store->Refresh(base::Context());
  EXPECT_THAT(err.Message(), ::testing::StartsWith("catalog decode: "));
  EXPECT_TRUE(err.Cause()) << "the decoder's error stays attached";
  srv.Push(HttpReply{200, {}, R"({"catalogVersion": 9, "profiles": 5})"});
  EXPECT_EQ(store->Refresh(base::Context()).Message(),
            "catalog decode: json: cannot unmarshal number into catalog field profiles of type array");
  EXPECT_EQ(store->Version(), 7);

  // A full catalog without an ETag: the tag is forgotten.
  json v9 = Fixture("diamond.json");
  v9["catalogVersion"] = 9;
  srv.Push(CatalogReply(v9));
  ASSERT_FALSE(store->Refresh(base::Context()));
  srv.Push(HttpReply{304, {}, ""});
  ASSERT_FALSE(store->Refresh(base::Context()));

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 7u);
  const std::string first = std::string(kPath) + "?schemaVersion=1.0.0";
  struct Want {
    std::string target;
    std::string ifNoneMatch;
  };
  const Want want[] = {
      {first, ""},                     // version 0: the full catalog
      {first + "&since=7", "\"v7\""},  // 304: version and tag stay
      {first + "&since=7", "\"v7\""},  // 500
      {first + "&since=7", "\"v7\""},  // undecodable
      {first + "&since=7", "\"v7\""},  // wrong types
      {first + "&since=7", "\"v7\""},  // full catalog without a tag
      {first + "&since=9", ""},
  };
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(reqs[i].Method, "GET");
    EXPECT_EQ(reqs[i].Target, want[i].target);
    EXPECT_EQ(reqs[i].Header("If-None-Match"), want[i].ifNoneMatch);
    EXPECT_EQ(reqs[i].Header("Authorization"), std::string("Bearer ") + kToken);
  }
  EXPECT_EQ(ReadCache(cache)["etag"], "");
  EXPECT_EQ(ReadCache(cache)["catalog"]["catalogVersion"], 9);
  for (const auto& line : sink->Lines()) EXPECT_THAT(line, Not(HasSubstr(kToken))) << "the token is never logged";
  EXPECT_THAT(sink->Lines(),
              ElementsAre(HasSubstr("catalog updated: version 7"), HasSubstr("catalog updated: version 9")))
      << "304 and errors log nothing";
}

TEST(Store, DeltaMovesChangedLayersLastAndKeepsModels) {
  CatalogServer srv;
  TempDir dir;
  const std::string cache = dir.File("catalog.json");
  auto store = NewStore(cache, srv.BaseURL(), kToken, std::make_shared<base::MemorySink>());

  auto layer = [](std::string key, json selector) {
    return json{
        {"key", key},
        {"scope", "x"},
        {"revision", 1},
        {"document",
         {{"schemaVersion", "1.0.0"}, {"extends", key == "base" ? json() : json{"base"}}, {"selector", selector}}}};
  };
  json sel = {{"sysObjectId", {"1.3.6.1.4.1.5.*"}}, {"priority", 10}};
  json held = {
      {"catalogVersion", 7},
      {"schemaVersion", "1.0.0"},
      {"checksum", "held-sum"},
      {"profiles",
       {layer("base", json::object()), layer("p1", sel), layer("p2", sel), layer("p3", sel),
        layer("p4", {{"sysDescrRegex", "other"}})}},
      {"models",
       {{{"id", "m1"}, {"manufacturer", "A"}, {"model", "One"}},
        {{"id", "m2"}, {"manufacturer", "A"}, {"model", "Two"}}}},
  };
  srv.Push(CatalogReply(held, "\"h\""));
  ASSERT_FALSE(store->Refresh(base::Context()));
  EXPECT_THAT(Chain(*store, "1.3.6.1.4.1.5.1"), ElementsAre("base", "p3")) << "equal priorities: the later layer";

  // p1 comes again unchanged, p5 is new, p3 is removed; m1 is replaced and
  // naming m2 in removedKeys does not remove it.
  json delta = {
      {"catalogVersion", 8},
      {"schemaVersion", "2.0.0"},
      {"checksum", "delta-sum"},
      {"partial", true},
      {"removedKeys", {"p3", "m2", "not-held"}},
      {"profiles", {layer("p5", {{"sysDescrRegex", "five"}}), layer("p1", sel)}},
      {"models", {{{"id", "m1"}, {"manufacturer", "A"}, {"model", "One v2"}}}},
  };
  srv.Push(CatalogReply(delta, "\"d\""));
  ASSERT_FALSE(store->Refresh(base::Context()));
  EXPECT_EQ(store->Version(), 8);
  EXPECT_THAT(Chain(*store, "1.3.6.1.4.1.5.1"), ElementsAre("base", "p1")) << "the re-sent layer is now later";

  json file = ReadCache(cache);
  const json& cat = file["catalog"];
  EXPECT_THAT(Names(cat["profiles"], "key"), ElementsAre("base", "p2", "p4", "p5", "p1"));
  EXPECT_THAT(Names(cat["models"], "model"), ElementsAre("Two", "One v2"));
  EXPECT_EQ(cat["schemaVersion"], "1.0.0") << "the held catalog's own fields stay";
  EXPECT_EQ(cat["checksum"], "held-sum");
  EXPECT_FALSE(cat.contains("removedKeys"));
  EXPECT_FALSE(cat.contains("partial"));
  EXPECT_EQ(file["etag"], "\"d\"");
  EXPECT_EQ(srv.Requests().at(1).Target, std::string(kPath) + "?schemaVersion=1.0.0&since=7");
}

TEST(Store, CacheFileMatchesTheGoldenFileAndLoadsBack) {
  CatalogServer srv;
  TempDir dir;
  const std::string cache = dir.File("catalog.json");
  auto store = NewStore(cache, srv.BaseURL(), kToken, std::make_shared<base::MemorySink>());
  srv.Push(HttpReply{200, {{"ETag", "W/\"12-abc\""}}, testutil::ReadTestdata("full.json")});
  ASSERT_FALSE(store->Refresh(base::Context()));

  auto text = base::ReadFile(cache);
  ASSERT_TRUE(text) << text.error();
  if (std::getenv("PROFILE_UPDATE_GOLDEN"))
    testutil::WriteText(std::string(PROFILE_TESTDATA) + "/catalog.golden.json", *text);
  EXPECT_EQ(*text, testutil::ReadTestdata("catalog.golden.json"))
      << "after a deliberate format change: PROFILE_UPDATE_GOLDEN=1 profile_test, then review the diff";
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(cache + ".tmp"));

  // A new store takes the same catalog and tag from the file.
  auto sink = std::make_shared<base::MemorySink>();
  auto again = NewStore(cache, srv.BaseURL(), kToken, sink);
  again->LoadCache();
  EXPECT_EQ(again->Version(), 12);
  EXPECT_THAT(sink->Lines(), ElementsAre(HasSubstr("[catalog] ")));
  EXPECT_THAT(sink->Lines(), ElementsAre(HasSubstr("cache loaded: version 12, 4 profile(s), 2 model(s)")));
  auto resolved = again->ResolveFor("1.3.6.1.4.1.9999.1.4001.7", "", "");
  ASSERT_FALSE(resolved.Err) << resolved.Err;
  EXPECT_THAT(resolved.Profile.Chain, ElementsAre("base", "acme-lp4000"));
  srv.Push(HttpReply{304, {}, ""});
  ASSERT_FALSE(again->Refresh(base::Context()));
  EXPECT_EQ(srv.Requests().back().Header("If-None-Match"), "W/\"12-abc\"");
  EXPECT_EQ(srv.Requests().back().Target, std::string(kPath) + "?schemaVersion=1.0.0&since=12");

  // Decoding the file and encoding it again gives the same document.
  json doc = ReadCache(cache);
  auto decoded = detail::decodeCatalog(doc["catalog"]);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(base::DumpJSON(detail::encodeCatalog(*decoded), 2),
            base::DumpJSON(nlohmann::ordered_json::parse(text->c_str())["catalog"], 2));
}

// An answer too large to hold is refused, as one above the body's cap or as
// one of tiny records whose memory passes its bound; the held catalog and
// the cache file stay as they were.
TEST(Store, AnswersTooLargeToHoldAreRefusedAndKeepTheCatalogAndTheFile) {
  CatalogServer srv;
  TempDir dir;
  auto sink = std::make_shared<base::MemorySink>();
  const std::string cache = dir.File("catalog.json");
  auto store = NewStore(cache, srv.BaseURL(), kToken, sink);
  srv.Push(CatalogReply(Fixture("diamond.json"), "\"d\""));
  ASSERT_FALSE(store->Refresh(base::Context()));
  const std::string before = base::ReadFile(cache).value_or("");
  ASSERT_FALSE(before.empty());
  const auto chain = Chain(*store, "1.3.6.1.4.1.9999.1.4001.7");

  // 30 MB of "{}," under the 32 MiB cap: millions of models of 200 bytes
  // and more each.
  std::string tiny = R"({"catalogVersion": 8, "models": [{})";
  tiny.reserve(30'000'100);
  while (tiny.size() < 30'000'000) tiny += ",{}";
  tiny += "]}";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"above the cap", std::string(33u << 20, ' '), "catalog decode: answer larger than 33554432 bytes"},
      {"tiny records", std::move(tiny), "catalog decode: catalog larger than 134217728 bytes once decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Push(HttpReply{200, {{"Content-Type", "application/json"}}, c.body});
    EXPECT_EQ(store->Refresh(base::Context()).Message(), c.want);
    EXPECT_EQ(store->Version(), 3);
    EXPECT_EQ(Chain(*store, "1.3.6.1.4.1.9999.1.4001.7"), chain);
    EXPECT_EQ(base::ReadFile(cache).value_or(""), before);
  }
  EXPECT_EQ(srv.Requests().back().Header("If-None-Match"), "\"d\"");
}

TEST(Store, UnreadableCacheIsLoggedAndIgnored) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    const char* wantLog;
  };
  const Case cases[] = {
      {"not JSON", "{\"catalog\": ", "[catalog] "},
      {"wrong type", R"({"catalog": {"catalogVersion": "7"}, "etag": ""})",
       "cache ignored (unreadable): json: cannot unmarshal string into catalog field catalogVersion of type int64"},
      {"tag not a text", R"({"catalog": {}, "etag": 5})", "cache ignored (unreadable): "},
      {"not an object", "[]", "cache ignored (unreadable): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<base::MemorySink>();
    auto store = testutil::StoreFromFixture(dir, "diamond.json", sink);
    testutil::WriteText(dir.File("catalog.json"), c.text);
    store->LoadCache();
    EXPECT_EQ(store->Version(), 3) << "the held catalog stays";
    ASSERT_EQ(sink->Lines().size(), 2u);
    EXPECT_THAT(sink->Lines()[1], HasSubstr("cache ignored (unreadable): "));
    EXPECT_THAT(sink->Lines()[1], HasSubstr(c.wantLog));
  }
}

TEST(Store, CacheWriteFailuresAreLoggedAndTheRefreshStands) {
  CatalogServer srv;
  TempDir dir;
  testutil::WriteText(dir.File("plain-file"), "x");
  std::filesystem::create_directories(dir.File("tmp-too-long"));
  std::filesystem::create_directories(dir.File("target-is-dir/catalog.json/inner"));
  // The name fits, the temporary name beside it is too long.
  const std::string longName = dir.File("tmp-too-long/" + std::string(250, 'c'));
  struct Case {
    std::string cache;
    std::string wantLog;
  };
  const Case cases[] = {
      {dir.File("plain-file/sub/catalog.json"),
       "cache dir not created: mkdir " + dir.File("plain-file") + ": not a directory"},
      {longName, "cache not written: write " + longName + ": create temporary file: file name too long"},
      {dir.File("target-is-dir/catalog.json"),
       "cache not replaced: write " + dir.File("target-is-dir/catalog.json") + ": rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache);
    auto sink = std::make_shared<base::MemorySink>();
    auto store = NewStore(c.cache, srv.BaseURL(), kToken, sink);
    srv.Push(CatalogReply(Fixture("diamond.json")));
    EXPECT_FALSE(store->Refresh(base::Context()));
    EXPECT_EQ(store->Version(), 3);
    EXPECT_TRUE(Logged(*sink, c.wantLog)) << ::testing::PrintToString(sink->Lines());
    EXPECT_TRUE(Logged(*sink, "catalog updated: version 3"));
  }
}

// Someone on the machine plants links where the save writes its temporary
// file, or a killed save left one behind.
TEST(Store, CacheSavesNeverFollowPlantedLinksAndDropStaleCopies) {
  CatalogServer srv;
  TempDir dir;
  const std::string cache = dir.File("catalog.json");
  testutil::WriteText(dir.File("victim"), "keep");
  std::filesystem::create_symlink(dir.File("victim"), cache + ".tmp");
  std::filesystem::create_symlink(dir.File("victim"), cache + ".tmp-AAAAAA");
  testutil::WriteText(cache + ".tmp-BBBBBB", "stale");
  auto store = NewStore(cache, srv.BaseURL(), kToken, std::make_shared<base::MemorySink>());
  srv.Push(CatalogReply(Fixture("diamond.json")));
  ASSERT_FALSE(store->Refresh(base::Context()));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(cache)));
  EXPECT_EQ(base::ReadFile(dir.File("victim")).value_or(""), "keep");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("catalog.json", "victim"));

  // A save killed before its rename: the next start removes its copy.
  testutil::WriteText(cache + ".tmp-CCCCCC", "stale");
  auto again = NewStore(cache, srv.BaseURL(), kToken, std::make_shared<base::MemorySink>());
  again->LoadCache();
  EXPECT_EQ(again->Version(), 3);
  EXPECT_FALSE(std::filesystem::exists(cache + ".tmp-CCCCCC"));
}

TEST(Store, TransportFailuresAndDeadlinesAreTheClientsErrors) {
  TempDir dir;
  HttpFixture silent("127.0.0.1", 0);
  silent.Handle(kPath, [](const HttpRequest&) {
    HttpReply r{200, {}, "{}"};
    r.StallAfter = 0;  // accepts and never answers
    return r;
  });
  auto store = NewStore(dir.File("catalog.json"), silent.URL(""), kToken, std::make_shared<base::MemorySink>());
  auto ctx = base::Context::WithTimeout(base::Context(), 300ms);
  auto err = store->Refresh(ctx);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err;
  EXPECT_THAT(err.Message(), Not(HasSubstr(kToken)));

  // Nothing listens there: the last port of this package's block is kept free.
  const std::string gone = "http://127.0.0.1:32999";
  store->SetCredentials(gone, kToken);
  err = store->Refresh(base::Context::WithTimeout(base::Context(), 5s));
  EXPECT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("Get \"" + gone + kPath));
  EXPECT_TRUE(store->Empty());
}

TEST(Store, ReadersAndOverlappingRefreshesSeeWholeCatalogs) {
  CatalogServer srv;
  TempDir dir;
  const std::string cache = dir.File("catalog.json");
  auto store = NewStore(cache, srv.BaseURL(), kToken, std::make_shared<base::MemorySink>());
  auto ctx = base::Context::WithTimeout(base::Context(), 30s);
  srv.Push(CatalogReply(Fixture("diamond.json")));
  ASSERT_FALSE(store->Refresh(ctx));

  // Full catalogs alternate between two shapes of the same model's chain.
  constexpr int kRefreshes = 24;
  for (int i = 0; i < kRefreshes; ++i) {
    json c = Fixture("diamond.json");
    c["catalogVersion"] = 100 + i;
    if (i % 2) c["profiles"][3]["document"]["extends"] = json{"acme"};
    srv.Push(CatalogReply(c, "\"" + std::to_string(i) + "\""));
  }
  const std::vector<std::string> full = {"base", "acme-series", "acme", "acme-lp4000"};
  const std::vector<std::string> shortChain = {"base", "acme", "acme-lp4000"};
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto got = store->ResolveFor("1.3.6.1.4.1.9999.1.4000", "", "");
        if (got.Err || (got.Profile.Chain != full && got.Profile.Chain != shortChain)) ++bad;
        ++reads;
      }
    });
  }
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRefreshes / 4; ++i) {
        if (store->Refresh(ctx)) ++failed;
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // The file holds one whole catalog: the one applied last.
  json file = ReadCache(cache);
  EXPECT_EQ(file["catalog"]["catalogVersion"], store->Version());
  EXPECT_GE(store->Version(), 100);
}

}  // namespace
}  // namespace corvane::profile
