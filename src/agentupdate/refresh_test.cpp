#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentupdate/agentupdate.h"
#include "agentupdate/sha256.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/http/httpfixture.h"
#include "testing/tempdir.h"

namespace corvane::agentupdate {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string hexOf(std::string_view data) {
  Sha256 d;
  d.Update(data);
  return d.Hex();
}

std::string slurp(const std::string& path) {
  auto s = base::ReadFile(path);
  return s ? *s : std::string("<missing>");
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A manifest server and an install folder with an installed
// CorvaneUpdate.exe ("old installer").
struct Bed {
  Bed() {
    http.Handle("/public/downloads/version-v2.json", [this](const testing::HttpRequest&) {
      std::lock_guard lk(mu);
      return testing::HttpReply{manifestStatus, {}, manifest};
    });
    http.Handle("/files/CorvaneUpdate.exe", [this](const testing::HttpRequest&) {
      std::lock_guard lk(mu);
      return testing::HttpReply{artifactStatus, {}, artifact};
    });
    std::ofstream(target()) << "old installer";
    chmod(target().c_str(), 0600);
  }
  std::string target() const { return dir.Path() + "/CorvaneUpdate.exe"; }
  std::string manifestURL() const { return http.URL("/public/downloads/version-v2.json"); }
  void setManifest(const std::optional<std::string>& updateEntry) {
    std::lock_guard lk(mu);
    manifest = R"({"version":"9.9.9","service":{},"tray":{})" +
               (updateEntry ? std::string(R"(,"update":)") + *updateEntry : std::string()) + "}";
  }
  int artifactRequests() const {
    int n = 0;
    for (const auto& r : http.Requests()) n += r.Path == "/files/CorvaneUpdate.exe" ? 1 : 0;
    return n;
  }
  LogFunc log() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  Net net() {
    httpclient::Options o;
    o.Timeout = 10s;
    return Net{std::make_shared<const httpclient::Client>(o), [this](base::Duration d) {
                 std::lock_guard lk(mu);
                 pauses.push_back(base::FormatDuration(d));
               }};
  }

  testing::TempDir dir{"cvt-refresh"};
  testing::HttpFixture http{"127.0.0.1", 0};
  std::mutex mu;
  std::string manifest;
  int manifestStatus = 200;
  std::string artifact = "new installer";
  int artifactStatus = 200;
  std::vector<std::string> lines;
  std::vector<std::string> pauses;
};

TEST(RefreshUpdater, ReplacesTheInstallerOnlyWhenTheManifestPublishesADifferentOne) {
  const std::string fresh = hexOf("new installer");
  const std::string oldHash = hexOf("old installer");
  struct Case {
    const char* name;
    std::optional<std::string> entry;
    bool installed;        // an installer is there before
    std::string artifact;  // what the server sends
    bool wantReplaced;
    std::string wantErr;  // part of the error, "" for none
    int wantDownloads;
  };
  const std::string url = R"("url":"files/CorvaneUpdate.exe")";
  const Case cases[] = {
      {"no update entry", std::nullopt, true, "new installer", false, "", 0},
      {"null update entry", "null", true, "new installer", false, "", 0},
      {"entry without sha256", "{" + url + "}", true, "new installer", false, "", 0},
      {"entry without url", R"({"sha256":")" + fresh + R"("})", true, "new installer", false, "", 0},
      {"same hash in upper case", "{" + url + R"(,"sha256":")" + base::ToUpperASCII(oldHash) + R"("})", true,
       "new installer", false, "", 0},
      {"different hash", "{" + url + R"(,"sha256":")" + fresh + R"("})", true, "new installer", true, "", 1},
      {"nothing installed yet", "{" + url + R"(,"sha256":")" + fresh + R"("})", false, "new installer", true, "", 1},
      {"download with another hash", "{" + url + R"(,"sha256":")" + fresh + R"("})", true, "tampered", false,
       "descarregar CorvaneUpdate.exe: SHA256 inválido got=", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    bed.setManifest(c.entry);
    bed.artifact = c.artifact;
    if (!c.installed) fs::remove(bed.target());
    auto got = RefreshUpdater(bed.manifestURL(), bed.dir.Path(), bed.log(), bed.net());
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.wantErr));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.wantReplaced);
    }
    EXPECT_EQ(bed.artifactRequests(), c.wantDownloads);
    EXPECT_EQ(slurp(bed.target()), c.wantReplaced ? "new installer" : (c.installed ? "old installer" : "<missing>"));
    EXPECT_FALSE(fs::exists(bed.target() + ".new"));
    EXPECT_FALSE(fs::exists(bed.target() + ".old"));
    if (c.wantReplaced) {
      EXPECT_EQ(modeOf(bed.target()), 0755u);
      EXPECT_THAT(bed.lines, ::testing::Contains("CorvaneUpdate.exe atualizado para o manifesto 9.9.9"));
    }
  }
}

TEST(RefreshUpdater, FailuresLeaveTheInstalledFileWholeAndNoWorkFiles) {
  const std::string entry = R"({"url":"/files/CorvaneUpdate.exe","sha256":")" + hexOf("new installer") + R"("})";
  {
    SCOPED_TRACE("manifest never served");
    Bed bed;
    bed.manifestStatus = 500;
    auto got = RefreshUpdater(bed.manifestURL(), bed.dir.Path(), bed.log(), bed.net());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "manifest: falhou após 3 tentativas: HTTP 500");
    EXPECT_EQ(bed.pauses, (std::vector<std::string>{"5s", "10s"}));
    EXPECT_EQ(slurp(bed.target()), "old installer");
  }
  {
    SCOPED_TRACE("artifact missing, stale work files of an earlier run");
    Bed bed;
    bed.setManifest(entry);
    bed.artifactStatus = 404;
    std::ofstream(bed.target() + ".new") << "half";
    std::ofstream(bed.target() + ".old") << "older";
    auto got = RefreshUpdater(bed.manifestURL(), bed.dir.Path(), bed.log(), bed.net());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "descarregar CorvaneUpdate.exe: HTTP 404");
    EXPECT_TRUE(bed.pauses.empty()) << "one download, no retries";
    EXPECT_EQ(slurp(bed.target()), "old installer");
    EXPECT_FALSE(fs::exists(bed.target() + ".new"));
  }
  {
    SCOPED_TRACE("the request ends with the caller's context");
    Bed bed;
    bed.setManifest(entry);
    Net net = bed.net();
    net.ctx = base::Context::WithCancel(base::Context::Background());
    net.ctx.Cancel();
    auto got = RefreshUpdater(bed.manifestURL(), bed.dir.Path(), bed.log(), net);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr("manifest: falhou após 3 tentativas"));
    EXPECT_TRUE(bed.http.Requests().empty());
  }
}

TEST(RepairInstallACLs, ResetsTheThreeExecutablesInOrderAndSkipsMissingOnesSilently) {
  testing::TempDir dir{"cvt-acl"};
  for (const char* name : {"CorvaneService.exe", "CorvaneTray.exe", "config.json"}) {
    std::ofstream(dir.File(name)) << "x";
    chmod(dir.File(name).c_str(), 0600);
  }
  std::vector<std::string> lines;
  RepairInstallACLs(dir.Path(), [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"permissões herdadas repostas: " + dir.File("CorvaneTray.exe"),
                                             "permissões herdadas repostas: " + dir.File("CorvaneService.exe")}));
  EXPECT_EQ(modeOf(dir.File("CorvaneTray.exe")), 0755u);
  EXPECT_EQ(modeOf(dir.File("CorvaneService.exe")), 0755u);
  EXPECT_EQ(modeOf(dir.File("config.json")), 0600u) << "only the executables";
}

}  // namespace
}  // namespace corvane::agentupdate
