#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string sha(std::string_view data) {
  Sha256 d;
  d.Update(data);
  return d.Hex();
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// What the routines logged and the pauses they asked for, without waiting.
struct Recorder {
  LogFunc log() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  Net net(httpclient::Options o = quick()) {
    return Net{std::make_shared<const httpclient::Client>(o), [this](base::Duration d) {
                 std::lock_guard lock(mu);
                 pauses.push_back(base::FormatDuration(d));
               }};
  }
  static httpclient::Options quick() {
    httpclient::Options o;
    o.Timeout = 10s;
    o.MaxRedirects = 10;
    return o;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> pauses;
};

constexpr const char* kManifest =
    R"({"version":"2.4.8","service":{"sha256":"aa","url":"/files/CorvaneService.exe","filename":"CorvaneService.exe"}})";

TEST(FetchManifest, RetriesFailuresTwiceWithGrowingPausesThenGivesUp) {
  struct Case {
    const char* name;
    std::vector<testing::HttpReply> replies;  // the last one repeats
    const char* wantErr;                      // "" for success
    std::vector<std::string> wantLog;
    std::vector<std::string> wantPauses;
    size_t wantRequests;
  };
  const Case cases[] = {
      {"404 three times",
       {{404, {}, "no"}},
       "manifest: falhou após 3 tentativas: HTTP 404",
       {"manifest: tentativa 1 HTTP 404", "manifest: tentativa 2/3 (aguardar 5s)...", "manifest: tentativa 2 HTTP 404",
        "manifest: tentativa 3/3 (aguardar 10s)...", "manifest: tentativa 3 HTTP 404"},
       {"5s", "10s"},
       3},
      {"500 then the manifest",
       {{500, {}, ""}, {200, {}, kManifest}},
       "",
       {"manifest: tentativa 1 HTTP 500", "manifest: tentativa 2/3 (aguardar 5s)..."},
       {"5s"},
       2},
      {"bad JSON every time",
       {{200, {}, "{\"version\":"}},
       "manifest: falhou após 3 tentativas: manifest JSON: ",
       {},
       {"5s", "10s"},
       3},
      {"a redirect to the manifest", {{302, {{"Location", "/elsewhere/version-v2.json"}}, ""}}, "", {}, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpFixture srv("127.0.0.1", 0);
    std::atomic<size_t> served{0};
    srv.Handle("/public/downloads/version-v2.json", [&](const testing::HttpRequest&) {
      size_t i = served++;
      return c.replies[std::min(i, c.replies.size() - 1)];
    });
    srv.Handle("/elsewhere/version-v2.json", [](const testing::HttpRequest&) {
      return testing::HttpReply{200, {}, kManifest};
    });
    Recorder rec;
    Manifest m;
    std::string url = srv.URL("/public/downloads/version-v2.json");
    auto err = fetchManifestWithRetry(url, m, rec.log(), rec.net());
    std::vector<std::string> logged(rec.lines.begin() + 1, rec.lines.end());  // after the http warning
    EXPECT_EQ(rec.lines.at(0), "aviso: " + url + " não usa https (sem verificação do servidor)");
    if (*c.wantErr == 0) {
      ASSERT_FALSE(err) << err;
      EXPECT_EQ(m.Version, "2.4.8");
      EXPECT_EQ(m.Service.URL, "/files/CorvaneService.exe");
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), StartsWith(c.wantErr));
    }
    if (!c.wantLog.empty()) {
      EXPECT_EQ(logged, c.wantLog);
    }
    EXPECT_EQ(rec.pauses, c.wantPauses);
    EXPECT_EQ(srv.Requests().size(), c.wantRequests);
  }
}

TEST(FetchManifest, BadJSONIsLoggedWithTheDecoderErrorAndWrapped) {
  testing::HttpFixture srv("127.0.0.1", 0);
  srv.Handle("/v.json", [](const testing::HttpRequest&) { return testing::HttpReply{200, {}, "[1,"}; });
  Recorder rec;
  Manifest m;
  auto err = fetchManifestWithRetry(srv.URL("/v.json"), m, rec.log(), rec.net());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("manifest: falhou após 3 tentativas: manifest JSON: "));
  EXPECT_THAT(rec.lines.at(1), StartsWith("manifest: tentativa 1 decode falhou: "));
  EXPECT_THAT(rec.lines.at(1), ::testing::Not(HasSubstr("manifest JSON")));
}

TEST(FetchManifest, TransportFailuresAreRetriedAndHTTPSIsVerified) {
  testing::TempDir dir("cvt-au");
  auto id = testing::SelfSignedFor("127.0.0.1");
  std::ofstream(dir.File("ca.pem")) << id.CertPEM;
  testing::HttpFixture srv("127.0.0.1", 0, id);
  srv.Handle("/v.json", [](const testing::HttpRequest&) { return testing::HttpReply{200, {}, kManifest}; });

  {
    SCOPED_TRACE("untrusted certificate");
    Recorder rec;
    Manifest m;
    auto err = fetchManifestWithRetry(srv.URL("/v.json"), m, rec.log(), rec.net());
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith("manifest: falhou após 3 tentativas: Get \"https://127.0.0.1:"));
    EXPECT_THAT(rec.lines.at(0), StartsWith("manifest: tentativa 1 falhou: Get "));
    EXPECT_EQ(srv.Requests().size(), 0u) << "no request passes an unverified handshake";
  }
  {
    SCOPED_TRACE("trusted certificate: no warning");
    ASSERT_EQ(setenv("SSL_CERT_FILE", dir.File("ca.pem").c_str(), 1), 0);
    Recorder rec;
    Manifest m;
    auto err = fetchManifestWithRetry(srv.URL("/v.json"), m, rec.log(), rec.net());
    unsetenv("SSL_CERT_FILE");
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(m.Version, "2.4.8");
    EXPECT_TRUE(rec.lines.empty());
  }
}

TEST(Download, WrongHashIsRetriedFromAnEmptyFileAndRightBytesLand) {
  testing::TempDir dir("cvt-au");
  std::string body(5 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string good = sha(body);
  const std::string dest = dir.File("CorvaneService.exe");
  testing::HttpFixture srv("127.0.0.1", 0);
  std::mutex mu;
  std::vector<bool> existedAtRequest;
  srv.Handle("/files/CorvaneService.exe", [&](const testing::HttpRequest&) {
    std::lock_guard lock(mu);
    existedAtRequest.push_back(exists(dest));
    return testing::HttpReply{200, {}, body};
  });
  std::string wrong(64, 'f');

  Recorder rec;
  auto err = downloadWithRetry(srv.URL("/files/CorvaneService.exe"), dest, wrong, rec.log(), rec.net());
  ASSERT_TRUE(err);
  std::string mismatch = "SHA256 inválido got=" + good + " want=" + wrong;
  EXPECT_EQ(err.Message(), "download falhou após 3 tentativas: " + mismatch);
  EXPECT_THAT(std::vector<std::string>(rec.lines.begin() + 1, rec.lines.end()),
              ElementsAre("download tentativa 1 falhou: " + mismatch, "download: tentativa 2/3 (aguardar 5s)...",
                          "download tentativa 2 falhou: " + mismatch, "download: tentativa 3/3 (aguardar 10s)...",
                          "download tentativa 3 falhou: " + mismatch));
  EXPECT_EQ(rec.pauses, (std::vector<std::string>{"5s", "10s"}));
  EXPECT_THAT(existedAtRequest, ElementsAre(false, false, false)) << "deleted before each retry";
  EXPECT_TRUE(exists(dest)) << "the last unverified file is the caller's to remove";

  std::string upper = base::ToUpperASCII(good);
  Recorder ok;
  ASSERT_FALSE(downloadWithRetry(srv.URL("/files/CorvaneService.exe"), dest, upper, ok.log(), ok.net()));
  EXPECT_EQ(*base::ReadFile(dest), body);
  EXPECT_TRUE(ok.pauses.empty());
}

TEST(Download, EachAttemptFailsOnStatusHashTimeOrFile) {
  testing::TempDir dir("cvt-au");
  const std::string body = "the agent";
  testing::HttpFixture srv("127.0.0.1", 0);
  srv.Handle("/ok", [&](const testing::HttpRequest&) { return testing::HttpReply{200, {}, body}; });
  srv.Handle("/moved", [](const testing::HttpRequest&) { return testing::HttpReply{301, {{"Location", "/ok"}}, ""}; });
  srv.Handle("/gone", [](const testing::HttpRequest&) { return testing::HttpReply{404, {}, "not here"}; });
  srv.Handle("/stall", [&](const testing::HttpRequest&) {
    testing::HttpReply r{200, {}, std::string(100000, 'x')};
    r.StallAfter = 2000;
    return r;
  });
  httpclient::Options shortLimit = Recorder::quick();
  shortLimit.Timeout = 300ms;
  httpclient::Options lowSpeed = Recorder::quick();
  lowSpeed.Timeout = 60s;
  lowSpeed.LowSpeedBytesPerSecond = 1024;
  lowSpeed.LowSpeedTime = 1s;
  struct Case {
    const char* name;
    std::string path;
    std::string hash;
    httpclient::Options opts;
    std::string dest;
    const char* wantErr;  // "" for success
    bool wantFile;
  };
  const Case cases[] = {
      {"redirect followed", "/ok", sha(body), Recorder::quick(), dir.File("a"), "", true},
      {"redirect, then the file", "/moved", sha(body), Recorder::quick(), dir.File("b"), "", true},
      {"404 makes no file", "/gone", sha(body), Recorder::quick(), dir.File("c"), "HTTP 404", false},
      {"expected hash is not trimmed", "/ok", " " + sha(body), Recorder::quick(), dir.File("d"),
       "SHA256 inválido got=", true},
      {"slower than the whole-request limit", "/stall", sha(body), shortLimit, dir.File("e"),
       "httpclient: timeout exceeded", true},
      {"stalled below the low-speed floor", "/stall", sha(body), lowSpeed, dir.File("f"),
       "httpclient: timeout exceeded", true},
      {"destination folder missing", "/ok", sha(body), Recorder::quick(), dir.File("no/such"),
       "no such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto err = downloadAndVerify(srv.URL(c.path), c.dest, c.hash, rec.net(c.opts));
    if (*c.wantErr == 0) {
      ASSERT_FALSE(err) << err;
      EXPECT_EQ(*base::ReadFile(c.dest), body);
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.wantErr));
    }
    EXPECT_EQ(exists(c.dest), c.wantFile);
  }
}

}  // namespace
}  // namespace corvane::agentupdate
