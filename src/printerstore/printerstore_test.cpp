#include "printerstore/printerstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "testing/tempdir.h"

namespace corvane::printerstore {
namespace {

using namespace std::chrono_literals;
using MACs = std::vector<std::string>;

const std::string kData = PRINTERSTORE_TESTDATA;

// A fresh folder per test, removed afterwards.
class Dir {
 public:
  std::string operator/(const std::string& name) const { return dir_.File(name); }
  // Names in the folder, sorted.
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.Path().c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  testing::TempDir dir_{"corvane-printerstore"};
};

std::string Read(const std::string& path) {
  auto r = base::ReadFile(path);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : "";
}

void Write(const std::string& path, const std::string& data) { ASSERT_FALSE(base::WriteFileAtomic(path, data, 0644)); }

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::unique_ptr<Store> MustLoad(const std::string& path) {
  auto s = Store::Load(path);
  EXPECT_TRUE(s) << s.error();
  return s ? std::move(*s) : Store::New(path);
}

TEST(Save, WritesTheGoldenFileByteForByteWithMode600) {
  Dir dir;
  const std::string path = dir / "printers.json";
  // Keys out of order, fields shuffled, an unknown key, omitted and null
  // fields, a null entry, offsets and fractions with trailing zeros.
  Write(path, Read(kData + "/printers_in.json"));
  auto store = MustLoad(path);
  EXPECT_EQ(store->Count(), 4u);
  ASSERT_FALSE(store->Save());
  const std::string golden = Read(kData + "/printers_golden.json");
  EXPECT_EQ(Read(path), golden);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"printers.json"});

  // The golden file reads back to the same store.
  auto again = MustLoad(path);
  ASSERT_FALSE(again->Save());
  EXPECT_EQ(Read(path), golden);
}

TEST(Save, AnEmptyStoreAndAFailedWrite) {
  Dir dir;
  auto store = Store::New(dir / "printers.json");
  ASSERT_FALSE(store->Save());
  EXPECT_EQ(Read(dir / "printers.json"), "{\n  \"printers\": {}\n}");

  auto lost = Store::New(dir / "missing-folder/printers.json");
  lost->UpsertIdentity("10.0.0.1", {"00:11:22:33:44:55"}, "", "", "");
  base::Error err = lost->Save();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("missing-folder/printers.json"), std::string::npos) << err;
  EXPECT_EQ(lost->Count(), 1u);
}

TEST(Save, FiftyConcurrentSavesNeverLeaveACutOrInvalidFile) {
  Dir dir;
  const std::string path = dir / "printers.json";
  auto store = Store::New(path);
  ASSERT_FALSE(store->Save());

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::string firstBad;
  std::thread reader([&] {
    while (!done) {
      auto text = base::ReadFile(path);
      ++reads;
      auto doc = text ? base::ParseJSON(*text) : base::Result<nlohmann::json>(text.error());
      if (!doc || !doc->contains("printers")) {
        if (bad++ == 0) firstBad = text ? *text : text.error().Message();
      }
    }
  });
  std::vector<std::thread> savers;
  std::atomic<int> failed{0};
  for (int k = 0; k < 50; ++k) {
    savers.emplace_back([&, k] {
      store->UpsertIdentity(fmt::format("10.0.1.{}", k), {fmt::format("02:00:00:00:01:{:02x}", k)},
                            fmt::format("SN{:04d}", k), std::string(2000, 'd'), "02:00:00:00:00:01");
      if (store->Save()) ++failed;
    });
  }
  for (auto& t : savers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(bad, 0) << firstBad.substr(0, 200);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"printers.json"});
  // The last save to finish wrote the whole store.
  auto back = MustLoad(path);
  EXPECT_EQ(back->Count(), 50u);
  EXPECT_EQ(back->Identified(), store->Identified());
}

TEST(Load, MissingEmptyAndNullFilesGiveEmptyStores) {
  Dir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  };
  const Case cases[] = {
      {"no file", nullptr},
      {"empty object", "{}"},
      {"null printers", R"({"printers": null})"},
      {"empty printers", R"({"printers": {}})"},
      {"null document", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "printers.json";
    std::remove(path.c_str());
    if (c.content) Write(path, c.content);
    auto s = Store::Load(path);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->Count(), 0u);
    EXPECT_EQ((*s)->Path(), path);
    EXPECT_EQ(dir.List().size(), c.content ? 1u : 0u);  // nothing moved
  }
}

TEST(Load, AnUnusableFileIsKeptAsideAndReportedBeforeTheStoreStartsEmpty) {
  auto sink = std::make_shared<base::MemorySink>();
  base::SetDefaultSink(sink);
  struct Case {
    const char* name;
    std::string content;
    const char* says;  // part of the error
  };
  const Case cases[] = {
      {"invalid JSON", R"({"printers": {"10.0.0.1": {"ip": "10.0.0.1",)", "parse"},
      {"not an object", R"([1, 2])", "not a JSON object"},
      {"printers is a list", R"({"printers": []})", "\"printers\" is not a JSON object"},
      {"a MAC list that is a text", R"({"printers": {"10.0.0.1": {"macAddresses": "00:11:22:33:44:55"}}})",
       "printers[\"10.0.0.1\"].macAddresses: not a list"},
      {"a time that is no time", R"({"printers": {"10.0.0.1": {"lastSeenAt": "yesterday"}}})",
       "printers[\"10.0.0.1\"].lastSeenAt"},
      {"a fractional failure count", R"({"printers": {"10.0.0.1": {"consecutiveFailures": 1.5}}})",
       "consecutiveFailures"},
      {"an entry that is a number", R"({"printers": {"10.0.0.1": 7}})", "not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    sink->Clear();
    const std::string path = dir / "printers.json";
    Write(path, c.content);
    auto s = Store::Load(path);
    ASSERT_FALSE(s);
    const std::string msg = s.error().Message();
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;

    auto names = dir.List();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("printers.json.corrupt-", 0), 0u) << names[0];
    EXPECT_EQ(Read(dir / names[0]), c.content);  // untouched
    EXPECT_NE(msg.find(dir / names[0]), std::string::npos) << msg;
    auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[printerstore] ", 0), 0u);
    EXPECT_NE(lines[0].find("aside as " + (dir / names[0])), std::string::npos) << lines[0];

    // The agent starts empty; its first save leaves the kept copy alone.
    auto fresh = Store::New(path);
    fresh->UpsertIdentity("10.0.0.9", {"00:11:22:33:44:55"}, "", "", "");
    ASSERT_FALSE(fresh->Save());
    EXPECT_EQ(dir.List().size(), 2u);
    EXPECT_EQ(Read(dir / names[0]), c.content);
  }
  base::SetDefaultSink(nullptr);
}

// A read error says nothing about the content: the identities stay in place
// for the next start.
TEST(Load, AReadErrorIsReportedAndLeavesTheFileAlone) {
  Dir dir;
  const std::string path = dir / "printers.json";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  auto s = Store::Load(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "read " + path + ": is a directory");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"printers.json"});
  ASSERT_EQ(rmdir(path.c_str()), 0);

  // Out of descriptors: a child, so that the limit binds no other test.
  const std::string held = R"({"printers": {"10.0.0.1": {"serialNumber": "S1"}}})";
  Write(path, held);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim {
      64, 64
    };
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(3);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    auto r = Store::Load(path);
    if (r) _exit(4);
    _exit(r.error().Message() == "open " + path + ": too many open files" ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"printers.json"});
  EXPECT_EQ(Read(path), held);
}

TEST(Load, EarlierKeptCopiesSurvive) {
  auto sink = std::make_shared<base::MemorySink>();
  base::SetDefaultSink(sink);
  Dir dir;
  const std::string path = dir / "printers.json";
  // A second bad file within the same second gets a name of its own.
  Write(path, "[");
  EXPECT_FALSE(Store::Load(path));
  Write(path, "{");
  EXPECT_FALSE(Store::Load(path));
  auto names = dir.List();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind("printers.json.corrupt-", 0), 0u);
  EXPECT_EQ(names[1].rfind("printers.json.corrupt-", 0), 0u);
  EXPECT_NE(Read(dir / names[0]), Read(dir / names[1]));
  EXPECT_EQ(sink->Lines().size(), 2u);
  base::SetDefaultSink(nullptr);
}

TEST(Load, StaleTemporaryFilesOfASaveAreRemoved) {
  Dir dir;
  const std::string path = dir / "printers.json";
  Write(path, R"({"printers": {}})");
  Write(path + ".tmp-AbCdEf", "{");
  Write(path + ".tmp", "{");
  auto s = Store::Load(path);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(dir.List(), std::vector<std::string>{"printers.json"});
}

TEST(UpsertIdentity, CreatesWithCleanMACsAndMergesIntoAKnownEntry) {
  Dir dir;
  auto store = Store::New(dir / "printers.json");
  const base::Time before = base::Time::Now();
  store->UpsertIdentity("10.0.0.5", {"00:11:22:AA:BB:CC", "00:00:00:00:00:00", " 00:11:22:aa:bb:cc "}, "CNX1", "ACME",
                        "02:00:00:00:00:01");
  auto p = store->GetIdentity("10.0.0.5");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->IP, "10.0.0.5");
  EXPECT_EQ(p->MACAddresses, MACs{"00:11:22:aa:bb:cc"});
  EXPECT_EQ(p->SerialNumber, "CNX1");
  EXPECT_EQ(p->LastGatewayMAC, "02:00:00:00:00:01");
  EXPECT_FALSE(p->FirstSeenAt.Before(before));
  EXPECT_EQ(p->FirstSeenAt, p->LastSeenAt);
  EXPECT_EQ(p->FirstSeenAt, p->LastSuccessAt);
  EXPECT_EQ(p->ConsecutiveFailures, 0);

  store->RecordCollectFailure("10.0.0.5");
  store->RecordCollectFailure("10.0.0.5");
  std::this_thread::sleep_for(2ms);
  store->UpsertIdentity("10.0.0.5", {"FF:FF:FF:FF:FF:FF", "00:11:22:AA:BB:DD", "00:11:22:aa:bb:cc"}, "", "", "");
  auto q = store->GetIdentity("10.0.0.5");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->MACAddresses, (MACs{"00:11:22:aa:bb:cc", "00:11:22:aa:bb:dd"}));
  EXPECT_EQ(q->SerialNumber, "CNX1");  // an empty serial keeps the stored one
  EXPECT_EQ(q->SysDescr, "ACME");
  EXPECT_EQ(q->LastGatewayMAC, "");  // an empty gateway MAC clears it
  EXPECT_EQ(q->ConsecutiveFailures, 0);
  EXPECT_EQ(q->FirstSeenAt, p->FirstSeenAt);
  EXPECT_TRUE(q->LastSeenAt.After(p->LastSeenAt));
  EXPECT_EQ(q->LastSuccessAt, q->LastSeenAt);

  store->UpsertIdentity("10.0.0.5", {}, "CNX2", "ACME 2", "02:00:00:00:00:02");
  auto r = store->GetIdentity("10.0.0.5");
  EXPECT_EQ(r->SerialNumber, "CNX2");
  EXPECT_EQ(r->SysDescr, "ACME 2");
  EXPECT_EQ(r->MACAddresses.size(), 2u);
}

TEST(ReplaceIdentity, StartsAFreshEntryAndHandsBackTheOldOne) {
  Dir dir;
  const std::string path = dir / "printers.json";
  Write(path, Read(kData + "/printers_in.json"));
  auto store = MustLoad(path);
  const base::Time before = base::Time::Now();
  auto old = store->ReplaceIdentity("10.0.0.20", {"00:AA:BB:CC:DD:EE"}, "NEW1", "", "");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->MACAddresses, (MACs{"00:17:c8:a1:b2:c4", "00:17:c8:a1:b2:c5"}));
  EXPECT_EQ(old->SerialNumber, "CNX1234567");
  EXPECT_EQ(old->ConsecutiveFailures, 3);
  auto now = store->GetIdentity("10.0.0.20");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->MACAddresses, MACs{"00:aa:bb:cc:dd:ee"});
  EXPECT_EQ(now->SysDescr, "");
  EXPECT_EQ(now->ConsecutiveFailures, 0);
  EXPECT_FALSE(now->FirstSeenAt.Before(before));
  EXPECT_EQ(now->FirstSeenAt, now->LastSuccessAt);

  EXPECT_FALSE(store->ReplaceIdentity("10.0.0.200", {}, "S", "", ""));
  EXPECT_FALSE(store->ReplaceIdentity("10.0.0.100", {}, "S", "", ""));  // a null entry is no entry
  EXPECT_EQ(store->GetIdentity("10.0.0.100")->SerialNumber, "S");
}

TEST(RecordCollectFailure, CountsAndFallsBackToLastSeenForTheLastSuccess) {
  Dir dir;
  const std::string path = dir / "printers.json";
  Write(path, Read(kData + "/printers_in.json"));
  auto store = MustLoad(path);
  // 10.0.0.3 has no lastSuccessAt: its lastSeenAt stands in.
  auto r = store->RecordCollectFailure("10.0.0.3");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.failures, 1);
  EXPECT_EQ(r.lastSuccess.RFC3339Nano(), "2024-01-02T03:04:05.000001+05:30");
  r = store->RecordCollectFailure("10.0.0.20");
  EXPECT_EQ(r.failures, 4);
  EXPECT_EQ(r.lastSuccess.RFC3339Nano(), "2024-03-05T10:00:00.5-03:00");

  for (const char* ip : {"10.0.0.250", "10.0.0.100"}) {  // unknown, null
    SCOPED_TRACE(ip);
    auto none = store->RecordCollectFailure(ip);
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.failures, 0);
    EXPECT_TRUE(none.lastSuccess.IsZero());
  }
  store->ClearCollectFailures("10.0.0.20");
  store->ClearCollectFailures("10.0.0.250");
  EXPECT_EQ(store->GetIdentity("10.0.0.20")->ConsecutiveFailures, 0);
  EXPECT_FALSE(store->GetIdentity("10.0.0.250"));
}

TEST(Identified, EntriesWithAMACOrASerialWithKeyAndLastSuccessFilledIn) {
  Dir dir;
  const std::string path = dir / "printers.json";
  Write(path, R"({"printers": {
    "10.0.0.1": {"ip": "", "macAddresses": ["00:11:22:33:44:55"], "lastSeenAt": "2024-02-01T00:00:00Z"},
    "10.0.0.2": {"ip": "10.0.0.2", "serialNumber": "   "},
    "10.0.0.3": {"ip": "10.0.0.3", "serialNumber": " SN3 ", "lastSuccessAt": "2024-03-01T00:00:00Z"},
    "10.0.0.4": null}})");
  auto store = MustLoad(path);
  auto got = store->Identified();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].IP, "10.0.0.1");
  EXPECT_EQ(got[0].LastSuccessAt.RFC3339(), "2024-02-01T00:00:00Z");
  EXPECT_EQ(got[1].IP, "10.0.0.3");
  EXPECT_EQ(got[1].LastSuccessAt.RFC3339(), "2024-03-01T00:00:00Z");
  // The store itself is unchanged.
  EXPECT_EQ(store->GetIdentity("10.0.0.1")->IP, "");
  EXPECT_TRUE(store->GetIdentity("10.0.0.1")->LastSuccessAt.IsZero());
}

TEST(PruneUnconfirmed, RemovesOnlyOldEntriesWithoutSysDescrOrSerial) {
  Dir dir;
  const std::string path = dir / "printers.json";
  auto ago = [](base::Duration d) { return base::Time::Now().Add(-d).RFC3339Nano(); };
  const auto day = std::chrono::hours(24);
  Write(path, fmt::format(R"({{"printers": {{
    "10.0.0.1": {{"ip": "10.0.0.1", "macAddresses": ["00:11:22:33:44:55"], "lastSeenAt": "{}"}},
    "10.0.0.2": {{"ip": "10.0.0.2", "serialNumber": "SN", "lastSeenAt": "{}"}},
    "10.0.0.3": {{"ip": "10.0.0.3", "sysDescr": "ACME", "lastSeenAt": "{}"}},
    "10.0.0.4": {{"ip": "10.0.0.4", "lastSeenAt": "{}"}},
    "10.0.0.5": {{"ip": "10.0.0.5"}},
    "10.0.0.6": null}}}})",
                          ago(8 * day), ago(365 * day), ago(30 * day), ago(6 * day)));
  auto store = MustLoad(path);
  EXPECT_EQ(store->PruneUnconfirmed(7 * day), 2);  // 8 days old, and never seen
  EXPECT_FALSE(store->GetIdentity("10.0.0.1"));
  EXPECT_FALSE(store->GetIdentity("10.0.0.5"));
  EXPECT_EQ(store->Count(), 4u);  // the null entry stays and counts
  EXPECT_EQ(store->PruneUnconfirmed(7 * day), 0);
}

TEST(Sanitize, CountsOnlyListsThatGotShorter) {
  Dir dir;
  const std::string path = dir / "printers.json";
  Write(path, R"({"printers": {
    "10.0.0.1": {"macAddresses": ["00:11:22:AA:BB:CC", "00:11:22:aa:bb:cc"]},
    "10.0.0.2": {"macAddresses": ["00:00:00:00:00:00"], "serialNumber": "  "},
    "10.0.0.3": {"macAddresses": [" 00:11:22:AA:BB:CC "]},
    "10.0.0.4": {"macAddresses": ["", "00:11:22:33:44:55"], "serialNumber": "SN4"},
    "10.0.0.5": null}})");
  auto store = MustLoad(path);
  auto r = store->Sanitize();
  EXPECT_EQ(r.changed, 3);
  EXPECT_EQ(r.withoutIdentity, 1);
  EXPECT_EQ(store->GetIdentity("10.0.0.1")->MACAddresses, MACs{"00:11:22:aa:bb:cc"});
  EXPECT_TRUE(store->GetIdentity("10.0.0.2")->MACAddresses.empty());
  EXPECT_EQ(store->GetIdentity("10.0.0.3")->MACAddresses, MACs{" 00:11:22:AA:BB:CC "});  // same length: kept
  EXPECT_EQ(store->GetIdentity("10.0.0.4")->MACAddresses, MACs{"00:11:22:33:44:55"});
  EXPECT_EQ(store->Sanitize().changed, 0);
}

TEST(Store, NullEntriesCountAndDeleteButAreNoIdentity) {
  Dir dir;
  const std::string path = dir / "printers.json";
  Write(path, R"({"printers": {"10.0.0.1": null, "10.0.0.2": {"ip": "10.0.0.2"}}})");
  auto store = MustLoad(path);
  EXPECT_EQ(store->Count(), 2u);
  EXPECT_FALSE(store->GetIdentity("10.0.0.1"));
  store->Delete("10.0.0.1");
  store->Delete("10.0.0.9");
  EXPECT_EQ(store->Count(), 1u);
  store->UpsertIdentity("10.0.0.3", {}, "", "", "");
  EXPECT_EQ(store->Count(), 2u);
  store->Reset();
  EXPECT_EQ(store->Count(), 0u);
}

TEST(CleaningOfMACLists, DedupAndMerge) {
  EXPECT_EQ(
      detail::dedupLower({" AA:BB:CC:DD:EE:01", "aa:bb:cc:dd:ee:01", "", "ff-ff-ff-ff-ff-ff", "aa:bb:cc:dd:ee:02"}),
      (MACs{"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"}));
  EXPECT_EQ(detail::mergeLower({"AA:BB:CC:DD:EE:02", "00:00:00:00:00:00"}, {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"}),
            (MACs{"aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:01"}));
  EXPECT_TRUE(detail::dedupLower({}).empty());
}

TEST(DefaultStorePath, BesideTheConfigurationFile) {
  struct Case {
    const char* config;
    const char* want;
  };
  const Case cases[] = {
      {"/opt/Corvane/config.json", "/opt/Corvane/printers.json"},
      {"config.json", "printers.json"},
      {"/config.json", "/printers.json"},
      {"etc/agent/settings.json", "etc/agent/printers.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultStorePath(c.config), c.want) << c.config;
}

}  // namespace
}  // namespace corvane::printerstore
