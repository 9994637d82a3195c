#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "agentupdate/agentupdate.h"
#include "platform/service.h"
#include "testing/tempdir.h"
#include "testing/update/query_only.h"

namespace corvane::agentupdate {
namespace {

using ::testing::HasSubstr;

// SHA-256 of "abc".
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

TEST(Manifest, DecodesKnownKeysIgnoresOthersAndLeavesMissingOnesEmpty) {
  struct Case {
    const char* name;
    const char* json;
    Manifest want;
    const char* errPart;  // "" for success
  };
  const Component svc{"AB12", "/files/CorvaneService.exe", "CorvaneService.exe"};
  const Case cases[] = {
      {"whole document",
       R"({"version":"2.4.7","architecture":"amd64","publishedAt":"2026-01-02T03:04:05Z",
           "service":{"sha256":"AB12","url":"/files/CorvaneService.exe","filename":"CorvaneService.exe"},
           "tray":{"sha256":"cd","url":"https://cdn/t","filename":"CorvaneTray.exe","size":9},
           "update":{"sha256":"ef","url":"u","filename":"CorvaneUpdate.exe"},"notes":["x"]})",
       {"2.4.7",
        "amd64",
        svc,
        {"cd", "https://cdn/t", "CorvaneTray.exe"},
        Component{"ef", "u", "CorvaneUpdate.exe"},
        "2026-01-02T03:04:05Z"},
       ""},
      {"missing keys and update null",
       R"({"version":"2.5.0","service":{"url":"x"},"update":null})",
       {"2.5.0", "", {"", "x", ""}, {}, std::nullopt, ""},
       ""},
      {"no update key", R"({"tray":{"sha256":"1"}})", {"", "", {}, {"1", "", ""}, std::nullopt, ""}, ""},
      {"null document", "null", {}, ""},
      {"wrong kind names the key",
       R"({"version":2,"tray":{"sha256":"1"}})",
       {"", "", {}, {"1", "", ""}, {}, ""},
       "json: cannot unmarshal number into field version of type string"},
      {"component of the wrong kind", R"({"service":"x"})", {}, "cannot unmarshal string into field service"},
      {"nested wrong kind",
       R"({"update":{"url":true}})",
       {"", "", {}, {}, Component{}, ""},
       "cannot unmarshal bool into field update.url"},
      {"not an object", "[1,2]", {}, "cannot unmarshal array into Manifest"},
      {"not JSON", "<html>oops</html>", {}, "parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    auto err = decodeManifest(c.json, m);
    if (*c.errPart == 0) {
      ASSERT_FALSE(err) << err;
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.errPart));
    }
    if (std::string_view(c.errPart) == "parse" || std::string_view(c.name) == "not an object") continue;
    EXPECT_EQ(m.Version, c.want.Version);
    EXPECT_EQ(m.Architecture, c.want.Architecture);
    EXPECT_EQ(m.PublishedAt, c.want.PublishedAt);
    EXPECT_EQ(m.Service, c.want.Service);
    EXPECT_EQ(m.Tray, c.want.Tray);
    EXPECT_EQ(m.Update, c.want.Update);
  }
}

TEST(URLs, BaseComesFromAnAbsoluteManifestURLOnly) {
  struct Case {
    const char* url;
    const char* want;  // "" for the error
    const char* errPart;
  };
  const Case cases[] = {
      {"https://host:8443/a/b/version-v2.json", "https://host:8443", ""},
      {"HTTPS://Host.Example/public/downloads/version-v2.json?x=1#f", "https://Host.Example", ""},
      {"http://user:pw@127.0.0.1:8080/v.json", "http://127.0.0.1:8080", ""},
      {"https://[::1]:9/v.json", "https://[::1]:9", ""},
      {"/public/downloads/version-v2.json", "", "manifest-url deve ser absoluta (https://...)"},
      {"https:///version-v2.json", "", "manifest-url deve ser absoluta (https://...)"},
      {"host/version-v2.json", "", "manifest-url deve ser absoluta (https://...)"},
      {"", "", "manifest-url deve ser absoluta (https://...)"},
      {"://host/x", "", "missing protocol scheme"},
      {"https://host:x1/v.json", "", "invalid port \":x1\" after host"},
      {"https://host/\x01", "", "invalid control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = baseURLFromManifestURL(c.url);
    if (*c.want != 0) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.errPart));
    }
  }
}

TEST(URLs, ArtifactReferencesAreAbsoluteOnlyWithALowerCaseScheme) {
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"files/x.exe", "https://host:8443/files/x.exe"},
      {"/files/x.exe", "https://host:8443/files/x.exe"},
      {"  /files/x.exe \n", "https://host:8443/files/x.exe"},
      {"https://cdn.example/x.exe", "https://cdn.example/x.exe"},
      {"http://cdn.example/x.exe", "http://cdn.example/x.exe"},
      {"HTTPS://cdn.example/x.exe", "https://host:8443/HTTPS://cdn.example/x.exe"},
      {"x", "https://host:8443/x"},
      {"", "https://host:8443/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(resolveArtifactURL("https://host:8443", c.ref), c.want);
  }
}

TEST(Files, HashAndReplacementDecision) {
  testing::TempDir dir("cvt-au");
  std::string file = dir.File("CorvaneService.exe");
  writeFile(file, "abc");
  auto h = sha256HexFile(file);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(*h, kAbc);
  auto missing = sha256HexFile(dir.File("nope"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("no such file or directory"));

  struct Case {
    const char* name;
    std::optional<Component> c;
    std::string path;
    bool want;
  };
  std::string upper = " " + std::string(kAbc) + "\t";
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"no component", std::nullopt, file, false},
      {"no url, file missing", Component{kAbc, "", "x"}, dir.File("nope"), false},
      {"no sha256, file missing", Component{"", "/x", "x"}, dir.File("nope"), false},
      {"file missing", Component{kAbc, "/x", "x"}, dir.File("nope"), true},
      {"same hash", Component{kAbc, "/x", "x"}, file, false},
      {"case and blanks differ only", Component{upper, "/x", "x"}, file, false},
      {"other hash", Component{std::string(64, '0'), "/x", "x"}, file, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(componentNeedsReplace(c.c ? &*c.c : nullptr, c.path), c.want);
  }
}

TEST(Files, DownloadNamesAreTheLastPathElementAndNeverLeaveTheFolder) {
  struct Case {
    std::string filename;
    const char* want;  // "" for refused
  };
  const Case cases[] = {
      {"CorvaneService.exe", "CorvaneService.exe"},
      {"bin/x64/CorvaneService.exe", "CorvaneService.exe"},
      {"..\\..\\CorvaneTray.exe", "CorvaneTray.exe"},
      {"/etc/passwd", "passwd"},
      {"", ""},
      {"dir/", ""},
      {".", ""},
      {"../..", ""},
      {"a/..", ""},
      {std::string("x\0y.exe", 7), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    auto got = artifactFileName(c.filename);
    if (*c.want != 0) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr("nome de ficheiro inválido no manifesto"));
    }
  }
}

TEST(Checks, StopAndGoneChecksTurnTheOutcomeIntoErrors) {
  const base::Error failure = base::New("access denied");
  struct Case {
    const char* name;
    base::Error got;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"stopped despite a failure", checkServiceStopped(failure, false), ""},
      {"running after a failed stop", checkServiceStopped(failure, true),
       "não foi possível parar o serviço VarnholtCorvane: access denied"},
      {"running after a clean stop", checkServiceStopped({}, true),
       "o serviço VarnholtCorvane continua a correr depois do pedido de paragem"},
      {"gone", checkServiceProcessGone(failure, false), ""},
      {"not gone, wait failed", checkServiceProcessGone(failure, true),
       "CorvaneService.exe continua em execução: access denied"},
      {"not gone", checkServiceProcessGone({}, true), "CorvaneService.exe continua em execução"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.Message(), c.want);
  }
  EXPECT_TRUE(base::Is(checkServiceStopped(failure, true), failure));
  EXPECT_TRUE(base::Is(checkServiceProcessGone(failure, true), failure));
}

TEST(Checks, ReplacingTheAgentNeedsTheRightToControlIt) {
  testing::TempDir dir("cvt-au");
  std::shared_ptr<platform::ServiceManager> reg = platform::NewEmulatedServiceManager(dir.File("services"));
  ASSERT_FALSE(reg->Install({"VarnholtCorvane", "Corvane", "", {"/bin/true", {}, dir.Path()}}));
  auto full = corvanewinsvc::NewServiceControllerForUpdater("/opt/Corvane", nullptr, {reg, ""});
  auto query = corvanewinsvc::NewServiceControllerForUpdater("/opt/Corvane", nullptr,
                                                             {std::make_shared<testing::QueryOnlyServices>(reg), ""});
  ASSERT_FALSE(query->CanControl());
  EXPECT_FALSE(checkCanReplaceService(true, *full));
  EXPECT_FALSE(checkCanReplaceService(false, *query)) << "only the tray to replace";
  EXPECT_EQ(checkCanReplaceService(true, *query).Message(),
            "sem privilégios para parar o serviço VarnholtCorvane — a atualização tem de ser aplicada pelo serviço "
            "(2.3.2+) ou por um utilizador administrador");
}

}  // namespace
}  // namespace corvane::agentupdate
