#include "tunnel/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "testing/http/httpfixture.h"

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;
using detail::RunnerAccess;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using testing::HttpFixture;
using testing::HttpReply;
using testing::HttpRequest;

// Printers of these tests live on 127.0.0.200-209 (kernel-chosen ports).
constexpr const char* kPrinterIP = "127.0.0.200";
constexpr const char* kOtherIP = "127.0.0.201";
constexpr const char* kSilentIP = "127.0.0.202";

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

// One frame as the link would have written it; a chunk's data decoded.
struct Frame {
  std::string event;
  json data;  // without dataB64
  std::string body;
  base::Clock::time_point at;
};

// Records every frame; optionally fails the frame with a given number.
class RecordingSender : public Sender {
 public:
  base::Error SendCtx(const base::Context& ctx, const std::string& event, const json& data) override {
    if (auto err = ctx.Err()) return err;
    std::lock_guard<std::mutex> lock(mu_);
    if (attempts_++ == failAt) return base::New("link down");
    Frame f{event, data, "", base::Clock::now()};
    if (f.data.contains("dataB64")) {
      auto body = detail::decodeBase64(f.data["dataB64"].get<std::string>());
      EXPECT_TRUE(body) << body.error().Message();
      maxChunk_ = std::max(maxChunk_, body ? body->size() : 0);
      f.body = body ? *body : "";
      f.data.erase("dataB64");
    }
    frames_.push_back(std::move(f));
    return {};
  }

  std::vector<Frame> Of(const std::string& reqId) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Frame> out;
    for (const auto& f : frames_) {
      if (f.data.value("reqId", "") == reqId) out.push_back(f);
    }
    return out;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_.size();
  }
  size_t MaxChunk() const {
    std::lock_guard<std::mutex> lock(mu_);
    return maxChunk_;
  }

  int failAt = -1;  // set before use

 private:
  mutable std::mutex mu_;
  std::vector<Frame> frames_;
  int attempts_ = 0;
  size_t maxChunk_ = 0;
};

// What the server would rebuild from one request's frames.
struct Reply {
  int status = 0;
  json headers;
  std::string error;  // "" when left out
  bool hasError = false;
  std::string body;
  std::vector<size_t> chunkSizes;
  bool ordered = true;  // response first, then seq 0, 1, ... with last only at the end
};

Reply Rebuild(const std::vector<Frame>& frames) {
  Reply r;
  if (frames.empty() || frames[0].event != kResponseEvent) {
    r.ordered = false;
    return r;
  }
  r.status = frames[0].data["status"].get<int>();
  r.headers = frames[0].data["headers"];
  r.hasError = frames[0].data.contains("error");
  if (r.hasError) r.error = frames[0].data["error"].get<std::string>();
  for (size_t i = 1; i < frames.size(); ++i) {
    const auto& f = frames[i];
    bool last = f.data["last"].get<bool>();
    if (f.event != kChunkEvent || f.data["seq"].get<int>() != static_cast<int>(i - 1) ||
        last != (i + 1 == frames.size())) {
      r.ordered = false;
    }
    r.body += f.body;
    r.chunkSizes.push_back(f.body.size());
  }
  if (frames.size() < 2) r.ordered = false;
  return r;
}

// A printer with a plain and a TLS web server on one address, and a
// runner that reaches them on their ports.
struct Bench {
  Bench() : http(kPrinterIP, 0), https(kPrinterIP, 0, testing::SelfSignedFor(kPrinterIP)) {
    sender = std::make_shared<RecordingSender>();
    logs = std::make_shared<base::MemorySink>();
    runner = New(sender, logs);
    RunnerAccess::setPorts(*runner, http.Port(), https.Port());
    RunnerAccess::allowLoopback(*runner, true);
  }

  Reply Get(const std::string& reqId, const std::string& url, const std::string& sid = "s1",
            const Headers& headers = {}) {
    runner->Serve(base::Context(), reqId, sid, kPrinterIP, "GET", url, headers, "");
    return Rebuild(sender->Of(reqId));
  }

  bool Logged(const std::string& part) const {
    for (const auto& l : logs->Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string Logs() const {
    std::string s;
    for (const auto& l : logs->Lines()) s += l + "\n";
    return s;
  }

  HttpFixture http, https;
  std::shared_ptr<RecordingSender> sender;
  std::shared_ptr<base::MemorySink> logs;
  std::unique_ptr<Runner> runner;
};

TEST(Tunnel, BodyIsFramedInFullChunksWithTheLastOneMarked) {
  Bench b;
  // 33 MiB through the sanitizer build on a loaded 2-core machine took more
  // than the 30 s one exchange may take, which cut the body short.
  RunnerAccess::setFetchLimit(*b.runner, 180s);
  b.http.Handle("*", [](const HttpRequest& r) {
    return HttpReply{200, {{"Content-Type", "application/octet-stream"}}, Pattern(std::stoul(r.Path.substr(1)))};
  });
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  std::vector<size_t> capped(128, kChunkSize);
  capped.push_back(0);
  const Case cases[] = {
      {0, {0}},
      {1000, {1000}},
      {kChunkSize, {kChunkSize, 0}},
      {kChunkSize + 1, {kChunkSize, 1}},
      {3 * kChunkSize - 5, {kChunkSize, kChunkSize, kChunkSize - 5}},
      {33 * 1024 * 1024, capped},  // stops at 32 MiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string id = "size-" + std::to_string(c.size);
    Reply r = b.Get(id, "/" + std::to_string(c.size));
    EXPECT_TRUE(r.ordered);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.value("Content-Type", ""), "application/octet-stream");
    EXPECT_FALSE(r.hasError);
    EXPECT_EQ(r.chunkSizes, c.chunks);
    size_t want = std::min(c.size, kMaxBody);
    ASSERT_EQ(r.body.size(), want);
    EXPECT_TRUE(r.body == Pattern(c.size).substr(0, want)) << "body bytes differ";
  }
  EXPECT_EQ(b.sender->MaxChunk(), kChunkSize);
}

TEST(Tunnel, PrinterHeadersAndStatusPassThroughFlattened) {
  Bench b;
  b.http.Handle("/missing", [](const HttpRequest&) {
    return HttpReply{404,
                     {{"Set-Cookie", "a=1; Path=/"},
                      {"vary", "Accept"},
                      {"Set-Cookie", "b=2"},
                      {"Vary", "Cookie"},
                      {"x-printer-model", "M1"}},
                     "no such page"};
  });
  Reply r = b.Get("h", "/missing");
  ASSERT_TRUE(r.ordered);
  EXPECT_EQ(r.status, 404) << "a printer's own error status is an answer";
  EXPECT_EQ(r.body, "no such page");
  EXPECT_EQ(r.headers.value("Set-Cookie", ""), "a=1; Path=/\nb=2");
  EXPECT_EQ(r.headers.value("Vary", ""), "Accept, Cookie");
  EXPECT_EQ(r.headers.value("X-Printer-Model", ""), "M1");
  EXPECT_EQ(r.headers.value("Content-Length", ""), "12");
  EXPECT_FALSE(r.headers.contains("vary"));
}

TEST(Tunnel, RequestReachesThePrinterWithoutHopHeaders) {
  Bench b;
  b.http.Handle("/form", [](const HttpRequest&) { return HttpReply{200, {}, "saved"}; });
  Headers headers = {{"content-type", "application/x-www-form-urlencoded"},
                     {"Host", "server.example"},
                     {"CONTENT-LENGTH", "999"},
                     {"accept-encoding", "gzip, br"},
                     {"Connection", "keep-alive"},
                     {"Upgrade", "h2c"},
                     {"TE", "trailers"},
                     {"Proxy-Authorization", "Basic eA=="},
                     {"x-csrf-token", "tok"},
                     {"Cookie", "session=1"}};
  std::string body = "name=ab&value=%C3%A9";
  b.runner->Serve(base::Context(), "post", "s", kPrinterIP, "POST", "/form?lang=pt", headers,
                  detail::encodeBase64(body));
  Reply r = Rebuild(b.sender->Of("post"));
  ASSERT_TRUE(r.ordered);
  EXPECT_EQ(r.body, "saved");
  ASSERT_EQ(b.http.Requests().size(), 1u);
  HttpRequest got = b.http.Requests()[0];
  EXPECT_EQ(got.Method, "POST");
  EXPECT_EQ(got.Target, "/form?lang=pt");
  EXPECT_EQ(got.Body, body);
  EXPECT_EQ(got.Header("Host"), kPrinterIP) << "the bare address, no port";
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(got.Header("Accept-Encoding"), "identity");
  for (const char* gone : {"Connection", "Upgrade", "TE", "Proxy-Authorization"}) {
    EXPECT_EQ(got.Header(gone), "") << gone;
  }
  std::vector<std::string> names;
  for (const auto& [n, v] : got.Headers) names.push_back(n);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"Content-Type", "X-Csrf-Token", "Cookie"}));
  EXPECT_EQ(got.Header("X-Csrf-Token"), "tok");
  EXPECT_EQ(got.Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST(Tunnel, ValidationRefusesTargetsAndTextsThatAreNotSafe) {
  auto runner = New(std::make_shared<RecordingSender>(), std::make_shared<base::MemorySink>());
  struct Case {
    std::string ip, url, method;
    Headers headers;
    std::string want;  // "" = accepted
  };
  const Case cases[] = {
      {"192.168.1.20", "/", "GET", {}, ""},
      {"10.0.0.5", "/a?b=c", "GET", {}, ""},
      {"172.16.4.4", "/", "POST", {}, ""},
      {"8.8.8.8", "/", "GET", {}, ""},
      {"2001:db8::1", "/", "GET", {}, ""},
      {"127.0.0.1", "/", "GET", {}, R"(ip "127.0.0.1" is not a unicast address)"},
      {"::1", "/", "GET", {}, R"(ip "::1" is not a unicast address)"},
      {"0.0.0.0", "/", "GET", {}, R"(ip "0.0.0.0" is not a unicast address)"},
      {"::", "/", "GET", {}, R"(ip "::" is not a unicast address)"},
      {"224.0.0.251", "/", "GET", {}, R"(ip "224.0.0.251" is not a unicast address)"},
      {"239.1.2.3", "/", "GET", {}, R"(ip "239.1.2.3" is not a unicast address)"},
      {"ff02::1", "/", "GET", {}, R"(ip "ff02::1" is not a unicast address)"},
      {"169.254.10.1", "/", "GET", {}, R"(ip "169.254.10.1" is not a unicast address)"},
      {"fe80::1", "/", "GET", {}, R"(ip "fe80::1" is not a unicast address)"},
      {"255.255.255.255", "/", "GET", {}, R"(ip "255.255.255.255" is not a unicast address)"},
      {"printer.local", "/", "GET", {}, R"(ip "printer.local" is not a unicast address)"},
      {"", "/", "GET", {}, R"(ip "" is not a unicast address)"},
      {"010.0.0.1", "/", "GET", {}, R"(ip "010.0.0.1" is not a unicast address)"},
      {"127.0.0.1", "//x", "", {}, R"(ip "127.0.0.1" is not a unicast address)"},  // the ip is checked first
      {"10.0.0.5", "//x", "GET", {}, R"(url "//x" must be a path starting with /)"},
      {"10.0.0.5", "x", "GET", {}, R"(url "x" must be a path starting with /)"},
      {"10.0.0.5", "", "GET", {}, R"(url "" must be a path starting with /)"},
      {"10.0.0.5", "http://evil/", "GET", {}, R"(url "http://evil/" must be a path starting with /)"},
      {"10.0.0.5", "/", "", {}, "method is required"},
      {"10.0.0.5", "//", "", {}, R"(url "//" must be a path starting with /)"},
      {"10.0.0.5", "/", "GET /x HTTP/1.1\r\nX:", {}, R"(method "GET /x HTTP/1.1\r\nX:" is not a valid HTTP method)"},
      {"10.0.0.5", "/a\r\nX-Injected: 1", "GET", {}, R"(url "/a\r\nX-Injected: 1" has a control character)"},
      {"10.0.0.5", "/a\x01", "GET", {}, R"(url "/a\x01" has a control character)"},
      {"10.0.0.5", "/", "GET", {{"X-A\r\nX-B", "1"}}, R"(header name "X-A\r\nX-B" is not valid)"},
      {"10.0.0.5", "/", "GET", {{"", "1"}}, R"(header name "" is not valid)"},
      {"10.0.0.5",
       "/",
       "GET",
       {{"Cookie", "s=secret\r\nX-B: 1"}},
       R"(header "Cookie" has a control character in its value)"},
      {"10.0.0.5",
       "/",
       "GET",
       {{"X-A", std::string("a\0b", 3)}},
       R"(header "X-A" has a control character in its value)"},
      {"10.0.0.5", "/", "GET", {{"X-A", "tab\tis fine"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.url + " " + c.method);
    auto err = RunnerAccess::validate(*runner, c.ip, c.url, c.method, c.headers);
    EXPECT_EQ(err.Message(), c.want);
  }
  RunnerAccess::allowLoopback(*runner, true);
  EXPECT_TRUE(RunnerAccess::validate(*runner, "127.0.0.1", "/", "GET").ok());
  EXPECT_TRUE(RunnerAccess::validate(*runner, "::1", "/", "GET").ok());
}

TEST(Tunnel, RefusedRequestsGet400AndNothingReachesThePrinter) {
  Bench b;
  b.http.Handle("*", [](const HttpRequest&) { return HttpReply{200, {}, "x"}; });
  struct Case {
    std::string url, method;
    Headers headers;
    std::string error;
  };
  const Case cases[] = {
      {"//x", "GET", {}, R"(url "//x" must be a path starting with /)"},
      {"/", "", {}, "method is required"},
      {"/", "GET", {{"X-A", "1\r\nX-Injected: yes"}}, R"(header "X-A" has a control character in its value)"},
      {"/p\nq", "GET", {}, R"(url "/p\nq" has a control character)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string id = "bad-" + std::to_string(n++);
    b.runner->Serve(base::Context(), id, "s", kPrinterIP, c.method, c.url, c.headers, "");
    auto frames = b.sender->Of(id);
    Reply r = Rebuild(frames);
    EXPECT_TRUE(r.ordered);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.headers, json::object());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].data, (json{{"reqId", id}, {"seq", 0}, {"last", true}}));
    EXPECT_EQ(frames[1].body, "");
    EXPECT_TRUE(b.Logged("reqId=" + id + " rejected: " + c.error)) << b.Logs();
  }
  EXPECT_TRUE(b.http.Requests().empty());
  EXPECT_TRUE(b.Logged("[tunnel] "));
}

TEST(Tunnel, SameHostRedirectToHTTPSSwitchesThatSessionForGood) {
  Bench b;
  b.http.Handle("*", [](const HttpRequest& r) {
    // Any port and any path of the https URL: the request is repeated as it was.
    return HttpReply{301, {{"Location", std::string("https://") + kPrinterIP + ":8443/elsewhere"}}, ""};
  });
  b.https.Handle("*", [](const HttpRequest& r) {
    return HttpReply{200, {{"Content-Type", "text/html"}}, "secure " + r.Target};
  });

  Reply first = b.Get("r1", "/index.html?x=1", "s1");
  ASSERT_TRUE(first.ordered);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "secure /index.html?x=1");
  EXPECT_TRUE(b.Logged(std::string("reqId=r1 ") + kPrinterIP + " redirects to https — switching for sid=s1"))
      << b.Logs();
  EXPECT_EQ(b.http.Requests().size(), 1u);

  Reply later = b.Get("r2", "/status.html", "s1");
  EXPECT_EQ(later.body, "secure /status.html");
  EXPECT_EQ(b.http.Requests().size(), 1u) << "the session goes straight to https";

  Reply other = b.Get("r3", "/status.html", "s2");
  EXPECT_EQ(other.body, "secure /status.html");
  EXPECT_EQ(b.http.Requests().size(), 2u) << "another session still starts on http";
  EXPECT_TRUE(b.Logged("switching for sid=s2"));
  EXPECT_EQ(b.https.Requests().size(), 3u);
  EXPECT_EQ(b.https.Requests()[0].Header("Host"), kPrinterIP);
}

TEST(Tunnel, SecondAnswerOverHTTPSIsRelayedEvenWhenItRedirectsAgain) {
  Bench b;
  std::string loop = std::string("https://") + kPrinterIP + "/again";
  b.http.Handle("*", [&](const HttpRequest&) { return HttpReply{302, {{"Location", loop}}, ""}; });
  b.https.Handle("*", [&](const HttpRequest&) { return HttpReply{302, {{"Location", loop}}, ""}; });
  Reply r = b.Get("loop", "/", "s");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location", ""), loop);
  EXPECT_EQ(b.http.Requests().size() + b.https.Requests().size(), 2u);
}

TEST(Tunnel, OtherRedirectsReachTheBrowserAsTheyAre) {
  Bench b;
  const std::string locations[] = {
      std::string("http://") + kPrinterIP + "/login",  // plain http
      std::string("https://") + kOtherIP + "/",        // another host
      "https://printer.local/",                        // a host name
      "/login",                                        // relative
      std::string("ftp://") + kPrinterIP + "/",
  };
  int n = 0;
  for (const auto& loc : locations) {
    SCOPED_TRACE(loc);
    b.http.Handle("/", [&](const HttpRequest&) { return HttpReply{302, {{"Location", loc}}, "moved"}; });
    std::string id = "redir-" + std::to_string(n++);
    Reply r = b.Get(id, "/", "sid-" + id);
    EXPECT_TRUE(r.ordered);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.value("Location", ""), loc);
    EXPECT_EQ(r.body, "moved");
  }
  EXPECT_TRUE(b.https.Requests().empty());
}

TEST(Tunnel, FailedFetchesGet502WithTheErrorCutTo500Bytes) {
  Bench b;
  RunnerAccess::setPorts(*b.runner, 9, 9);  // nothing listens there
  std::string longUrl = "/" + std::string(600, 'p');
  b.runner->Serve(base::Context(), "refused", "s", kSilentIP, "GET", longUrl, {}, "");
  Reply r = Rebuild(b.sender->Of("refused"));
  EXPECT_TRUE(r.ordered);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error.size(), kMaxErrorText);
  EXPECT_THAT(r.error, ::testing::StartsWith(std::string("Get \"http://") + kSilentIP + ":9/ppp"));
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(b.Logged(std::string("reqId=refused GET ") + kSilentIP + longUrl + ": Get ")) << b.Logs();

  b.runner->Serve(base::Context(), "b64", "s", kPrinterIP, "POST", "/", {}, "ab$d");
  Reply bad = Rebuild(b.sender->Of("b64"));
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.error, "bodyB64: illegal base64 data at input byte 2");
}

TEST(Tunnel, BodyCutByTheDeadlineEndsWithWhatWasRead) {
  Bench b;
  std::string body = Pattern(kChunkSize + 10000);
  b.http.Handle("/slow", [&](const HttpRequest&) {
    HttpReply r{200, {}, body};
    r.StallAfter = 200 + kChunkSize + 4000;  // headers and part of the body, then silence
    return r;
  });
  auto ctx = base::Context::WithTimeout(base::Context(), 1500ms);
  b.runner->Serve(ctx, "cut", "s", kPrinterIP, "GET", "/slow", {}, "");
  auto frames = b.sender->Of("cut");
  Reply r = Rebuild(frames);
  ASSERT_TRUE(r.ordered);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.chunkSizes.size(), 2u);
  EXPECT_EQ(r.chunkSizes[0], kChunkSize);
  EXPECT_GT(r.chunkSizes[1], 0u);
  EXPECT_TRUE(body.starts_with(r.body));
  // The body never ended: the response and the full chunk were streamed.
  EXPECT_TRUE(b.Logged("reqId=cut read error after 1 chunk(s): ")) << b.Logs();
}

TEST(Tunnel, FailedSendsEndTheRequest) {
  struct Case {
    int failAt;
    size_t frames;
    std::string log;
  };
  const Case cases[] = {
      {0, 0, "reqId=f response not sent: link down"},
      {1, 1, "reqId=f body aborted: link down"},
      {2, 2, "reqId=f body aborted: link down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failAt);
    Bench b;
    b.http.Handle("/", [](const HttpRequest&) { return HttpReply{200, {}, Pattern(3 * kChunkSize)}; });
    b.sender->failAt = c.failAt;
    b.Get("f", "/");
    EXPECT_EQ(b.sender->Of("f").size(), c.frames);
    EXPECT_TRUE(b.Logged(c.log)) << b.Logs();
  }
}

// Six fetches run at once across printers (one printer holds at most
// kPrinterFetches of them); the seventh waits for one of the six to end.
TEST(Tunnel, SeventhRequestWaitsForOneOfTheSixToEnd) {
  Bench b;
  HttpFixture other(kOtherIP, b.http.Port());  // the runner's one port, on another address
  std::mutex mu;
  std::vector<base::Clock::time_point> arrivals;
  auto slow = [&](const HttpRequest&) {
    {
      std::lock_guard<std::mutex> lock(mu);
      arrivals.push_back(base::Clock::now());
    }
    HttpReply r{200, {}, "done"};
    r.Delay = 2s;
    return r;
  };
  b.http.Handle("*", slow);
  other.Handle("*", slow);
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 7; ++i) {
      // Three for one printer, four for the other.
      tasks.emplace_back([&, i] {
        b.runner->Serve(base::Context(), "slow-" + std::to_string(i), "s", i < 3 ? kOtherIP : kPrinterIP, "GET",
                        "/" + std::to_string(i), {}, "");
      });
    }
  }
  base::Clock::time_point firstEnd = base::Clock::time_point::max();
  for (int i = 0; i < 7; ++i) {
    auto frames = b.sender->Of("slow-" + std::to_string(i));
    Reply r = Rebuild(frames);
    EXPECT_EQ(r.status, 200) << b.Logs();
    EXPECT_EQ(r.body, "done");
    if (!frames.empty()) firstEnd = std::min(firstEnd, frames.back().at);
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(arrivals.size(), 7u);
  std::sort(arrivals.begin(), arrivals.end());
  EXPECT_LT(arrivals[5], firstEnd) << "six fetches run at once";
  EXPECT_GE(arrivals[6], firstEnd) << "the seventh starts only after one has ended";
}

// Printers whose web server takes the connection and never answers. Their
// fetches hold the runner's slots until the runner's limits for one
// exchange and one request end them; a test that counts what they hold
// lifts those limits, so that they end when the printers close at the end
// of the test (a loaded machine took longer than 30 s to get to the
// counting).
void HoldSilentFetches(Runner& r) {
  RunnerAccess::setFetchLimit(r, 1h);
  RunnerAccess::setRequestLimit(r, 1h);
}

struct SilentPrinters {
  SilentPrinters() : a(kPrinterIP, 0), b(kOtherIP, a.Port()) {
    for (auto* f : {&a, &b}) {
      f->Handle("*", [](const HttpRequest&) {
        HttpReply r{200, {}, "never"};
        r.StallAfter = 0;
        return r;
      });
    }
  }
  HttpFixture a, b;
};

TEST(Tunnel, NoSlotBeforeTheDeadlineGives503AgentBusy) {
  Bench b;
  SilentPrinters silent;
  RunnerAccess::setPorts(*b.runner, silent.a.Port(), 9);
  std::vector<std::jthread> holders;
  for (int i = 0; i < kPrinterFetches; ++i) {
    holders.emplace_back([&, i] {
      auto ctx = base::Context::WithTimeout(base::Context(), 6s);
      b.runner->Serve(ctx, "hold-" + std::to_string(i), "s", kPrinterIP, "GET", "/", {}, "");
    });
  }
  for (int i = 0; i < 500 && silent.a.Requests().size() < static_cast<size_t>(kPrinterFetches); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(silent.a.Requests().size(), static_cast<size_t>(kPrinterFetches));
  // The printer holds its part: another request of it waits, in vain.
  auto ctx = base::Context::WithTimeout(base::Context(), 500ms);
  b.runner->Serve(ctx, "late", "s", kPrinterIP, "GET", "/", {}, "");
  auto frames = b.sender->Of("late");
  Reply r = Rebuild(frames);
  EXPECT_TRUE(r.ordered);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error, "agent busy");
  EXPECT_EQ(frames.size(), 2u);
  holders.clear();
  EXPECT_EQ(silent.a.Requests().size(), static_cast<size_t>(kPrinterFetches))
      << "the late one never reached the printer";
  // The holders ran into their own deadline while waiting for the printer:
  // their 502 still closes each stream.
  Reply held = Rebuild(b.sender->Of("hold-0"));
  EXPECT_TRUE(held.ordered);
  EXPECT_EQ(held.status, 502);
  EXPECT_THAT(held.error, HasSubstr("context deadline exceeded"));
}

// Live threads of this process.
int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The highest thread count of this process while it lives, sampled.
class ThreadPeak {
 public:
  ThreadPeak()
      : t_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            int n = Threads();
            peak_ = std::max(peak_.load(), n);
            std::this_thread::sleep_for(1ms);
          }
        }) {
    while (peak_ == 0) std::this_thread::sleep_for(1ms);
  }
  int Peak() const { return peak_; }

 private:
  std::atomic<int> peak_{0};
  std::jthread t_;
};

std::string Payload(const std::string& reqId, const std::string& ip = kPrinterIP, const std::string& bodyB64 = "") {
  json j{{"reqId", reqId}, {"sid", "s"}, {"ip", ip}, {"method", bodyB64.empty() ? "GET" : "POST"}, {"url", "/"}};
  if (!bodyB64.empty()) j["bodyB64"] = bodyB64;
  return j.dump();
}

// Waits until `n` requests of `prefix` 0 .. count-1 were answered (their
// last frame sent); false after three minutes.
bool WaitAnswered(const RecordingSender& s, const std::string& prefix, int count, int n) {
  const auto until = std::chrono::steady_clock::now() + 180s;
  for (;;) {
    int done = 0;
    for (int i = 0; i < count; ++i) {
      auto frames = s.Of(prefix + std::to_string(i));
      done += !frames.empty() && frames.back().event == kChunkEvent && frames.back().data.value("last", false);
    }
    if (done >= n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A flood of requests for a printer that never answers: it fetches its part
// of the slots, its part of the waiting places wait, and every other one is
// answered 503 "agent busy" at once, from a fixed set of the runner's
// tasks however many come and however slowly the machine runs them.
TEST(Tunnel, SubmitTakesInABoundedNumberAndAnswersTheRestBusyAtOnce) {
  Bench b;
  SilentPrinters silent;
  RunnerAccess::setPorts(*b.runner, silent.a.Port(), 9);
  HoldSilentFetches(*b.runner);
  constexpr int kFlood = 1000;
  constexpr int kTaken = kPrinterFetches + kPrinterWaiting;
  // The process's timer for deadlines runs from the first one on.
  auto timerStarted = base::Context::WithTimeout(base::Context(), 1h);
  const int before = Threads() + 1;  // and the sampler's
  int peak = 0;
  {
    ThreadPeak threads;
    for (int i = 0; i < kFlood; ++i) b.runner->Submit(Payload("r" + std::to_string(i)));
    ASSERT_TRUE(WaitAnswered(*b.sender, "r", kFlood, kFlood - kTaken)) << b.Logs();
    peak = threads.Peak();
  }
  for (int i = 0; i < 500 && silent.a.Requests().size() < static_cast<size_t>(kPrinterFetches); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  int busy = 0, open = 0;
  for (int i = 0; i < kFlood; ++i) {
    SCOPED_TRACE(i);
    auto frames = b.sender->Of("r" + std::to_string(i));
    if (frames.empty()) {
      ++open;
      continue;
    }
    Reply r = Rebuild(frames);
    EXPECT_TRUE(r.ordered);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error, "agent busy");
    ++busy;
  }
  EXPECT_EQ(busy, kFlood - kTaken);
  EXPECT_EQ(open, kTaken) << "fetching or waiting until their deadline";
  EXPECT_EQ(silent.a.Requests().size(), static_cast<size_t>(kPrinterFetches));
  EXPECT_EQ(peak, before + kMaxFetches + kRefusalTasks) << "the runner's tasks and no more";

  // A request that fails validation is answered 400 from those tasks too;
  // a malformed one is dropped as Handle drops it.
  b.runner->Submit(Payload("bad0", "224.0.0.1"));
  ASSERT_TRUE(WaitAnswered(*b.sender, "bad", 1, 1));
  Reply bad = Rebuild(b.sender->Of("bad0"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error, "ip \"224.0.0.1\" is not a unicast address");
  b.logs->Clear();
  b.runner->Submit("not json");
  ASSERT_EQ(b.logs->Lines().size(), 1u);
  EXPECT_THAT(b.logs->Lines()[0], HasSubstr("malformed request: "));
  EXPECT_EQ(Threads(), before - 1 + kMaxFetches + kRefusalTasks);
}

// A printer that never answers holds its part of the slots and of the
// waiting places, and no more: another printer's page is served meanwhile,
// and so are 30 requests at once of a printer that takes a while for each.
TEST(Tunnel, ASilentPrinterLeavesTheOthersTheirPart) {
  Bench b;
  SilentPrinters silent;
  RunnerAccess::setPorts(*b.runner, silent.a.Port(), 9);
  HoldSilentFetches(*b.runner);
  constexpr int kFlood = 300;
  for (int i = 0; i < kFlood; ++i) b.runner->Submit(Payload("s" + std::to_string(i)));
  ASSERT_TRUE(WaitAnswered(*b.sender, "s", kFlood, kFlood - kPrinterFetches - kPrinterWaiting));

  HttpFixture good(kSilentIP, silent.a.Port());
  good.Handle("*", [&](const HttpRequest& r) {
    HttpReply reply{200, {}, "page " + r.Path};
    reply.Delay = 300ms;
    return reply;
  });
  constexpr int kPage = 30;
  for (int i = 0; i < kPage; ++i) b.runner->Submit(Payload("g" + std::to_string(i), kSilentIP));
  ASSERT_TRUE(WaitAnswered(*b.sender, "g", kPage, kPage)) << b.Logs();
  for (int i = 0; i < kPage; ++i) {
    SCOPED_TRACE(i);
    Reply r = Rebuild(b.sender->Of("g" + std::to_string(i)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "page /");
  }
  EXPECT_EQ(good.Requests().size(), static_cast<size_t>(kPage));
  EXPECT_EQ(silent.a.Requests().size(), static_cast<size_t>(kPrinterFetches));
}

// Requests are held by their bytes too: a printer's bodies fill its part of
// the room, the rest are answered busy at once, and another printer still
// has room of its own; the room is the whole tunnel's too. (Smaller rooms
// than the agent's, so that a sanitized build decodes the bodies in time.)
TEST(Tunnel, LargeBodiesAreHeldWithinTheirPrinterPartOfTheBytes) {
  Bench b;
  SilentPrinters silent;
  RunnerAccess::setPorts(*b.runner, silent.a.Port(), 9);
  HoldSilentFetches(*b.runner);
  constexpr size_t kBody = 1 << 20;
  RunnerAccess::setHeldBytes(*b.runner, 9 * kBody, 6 * kBody);
  const std::string body = detail::encodeBase64(Pattern(kBody));
  struct Case {
    const char* prefix;
    const char* ip;
    int sent, busy;
  };
  const Case cases[] = {
      {"a", kPrinterIP, 8, 3},  // five fit its part with the rest of each request
      {"b", kOtherIP, 5, 2},    // three fit in what is left of the whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    for (int i = 0; i < c.sent; ++i) b.runner->Submit(Payload(c.prefix + std::to_string(i), c.ip, body));
    ASSERT_TRUE(WaitAnswered(*b.sender, c.prefix, c.sent, c.busy));
    int busy = 0;
    for (int i = 0; i < c.sent; ++i) {
      Reply r = Rebuild(b.sender->Of(c.prefix + std::to_string(i)));
      if (r.status == 0) continue;  // still held
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.error, "agent busy");
      ++busy;
    }
    EXPECT_EQ(busy, c.busy) << b.Logs();
  }
  // The bodies that reached the printer arrived whole.
  for (int i = 0; i < 500 && silent.a.Requests().size() < static_cast<size_t>(kPrinterFetches); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(silent.a.Requests().size(), static_cast<size_t>(kPrinterFetches));
  EXPECT_TRUE(silent.a.Requests()[0].Body == Pattern(kBody));
}

// A printer's pages go one after another over one connection, which the
// runner keeps open for the next request.
TEST(Tunnel, RequestsOfAPrinterReuseItsConnection) {
  Bench b;
  b.http.KeepAlive(true);
  b.http.Handle("*", [](const HttpRequest& r) { return HttpReply{200, {}, "page " + r.Path}; });
  for (int i = 0; i < 5; ++i) {
    Reply r = b.Get("k" + std::to_string(i), "/" + std::to_string(i));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "page /" + std::to_string(i));
  }
  EXPECT_EQ(b.http.Connections(), 1);
  EXPECT_EQ(b.http.OpenConnections(), 1) << "kept for the next request";
}

TEST(Tunnel, HandleDecodesThePayloadAndDropsMalformedOnes) {
  Bench b;
  b.http.Handle("/echo", [](const HttpRequest& r) {
    return HttpReply{200, {}, r.Method + " " + r.Body + " " + r.Header("X-Kind")};
  });
  std::string payload = json{{"reqId", "h1"},
                             {"sid", "s"},
                             {"ip", kPrinterIP},
                             {"method", "PUT"},
                             {"url", "/echo"},
                             {"headers", {{"x-kind", "config"}}},
                             {"bodyB64", detail::encodeBase64("v=1")}}
                            .dump();
  b.runner->Handle(payload);
  EXPECT_EQ(Rebuild(b.sender->Of("h1")).body, "PUT v=1 config");

  struct Case {
    std::string payload, log;
  };
  const Case cases[] = {
      {"not json", "malformed request: "},
      {R"({"sid":"s","ip":"10.0.0.1","method":"GET","url":"/"})", "malformed request: <nil>"},
      {R"({"reqId":"","url":"/"})", "malformed request: <nil>"},
      {R"({"reqId":7})", "malformed request: request field reqId is a JSON number, not a string"},
      {R"({"reqId":"x","headers":{"A":1}})", "malformed request: request header \"A\" is a JSON number, not a string"},
      {R"({"reqId":"x","headers":"A"})", "malformed request: request field headers is a JSON string, not an object"},
      {R"(["reqId"])", "malformed request: request is a JSON array, not an object"},
  };
  size_t before = b.sender->Count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    b.logs->Clear();
    b.runner->Handle(c.payload);
    ASSERT_EQ(b.logs->Lines().size(), 1u);
    EXPECT_THAT(b.logs->Lines()[0], HasSubstr(c.log));
  }
  EXPECT_EQ(b.sender->Count(), before) << "no reply to a malformed request";
}

TEST(TunnelHelpers, Base64IsGoStandardEncoding) {
  for (size_t n : {0, 1, 2, 3, 4, 5, 100, 1000}) {
    std::string data = Pattern(n);
    auto back = detail::decodeBase64(detail::encodeBase64(data));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data);
  }
  EXPECT_EQ(detail::encodeBase64("hello"), "aGVsbG8=");
  EXPECT_EQ(detail::encodeBase64("hi"), "aGk=");
  struct Case {
    std::string in;
    std::string out;  // or the error
    bool ok;
  };
  const Case cases[] = {
      {"aGVsbG8=", "hello", true},
      {"aGVs\r\nbG8=\n", "hello", true},
      {"aGk=", "hi", true},
      {"aA==", "h", true},
      {"", "", true},
      {"aGVsbG8", "illegal base64 data at input byte 7", false},
      {"aGk", "illegal base64 data at input byte 3", false},
      {"a===", "illegal base64 data at input byte 1", false},
      {"aA=", "illegal base64 data at input byte 3", false},
      {"aA==x", "illegal base64 data at input byte 4", false},
      {"aGk=aGk=", "illegal base64 data at input byte 4", false},
      {"aG-k", "illegal base64 data at input byte 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = detail::decodeBase64(c.in);
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.out);
  }
}

TEST(TunnelHelpers, NamesTargetsAndRedirects) {
  const std::pair<const char*, const char*> names[] = {
      {"content-type", "Content-Type"},         {"SET-COOKIE", "Set-Cookie"}, {"x-a-b", "X-A-B"},
      {"www-authenticate", "Www-Authenticate"}, {"bad name", "bad name"},     {"etag", "Etag"}};
  for (const auto& [in, want] : names) EXPECT_EQ(httpclient::CanonicalHeaderKey(in), want);

  auto runner = New(std::make_shared<RecordingSender>());
  struct Target {
    int http, https;
    std::string ip, scheme, want;
  };
  const Target targets[] = {
      {80, 443, "10.0.0.1", "http", "10.0.0.1"},         {80, 443, "10.0.0.1", "https", "10.0.0.1"},
      {8080, 443, "10.0.0.1", "http", "10.0.0.1:8080"},  {80, 8443, "10.0.0.1", "https", "10.0.0.1:8443"},
      {80, 443, "2001:db8::1", "http", "[2001:db8::1]"}, {8080, 443, "2001:db8::1", "http", "[2001:db8::1]:8080"},
  };
  for (const auto& t : targets) {
    RunnerAccess::setPorts(*runner, t.http, t.https);
    EXPECT_EQ(RunnerAccess::hostPort(*runner, t.ip, t.scheme), t.want);
  }

  struct Redirect {
    int status;
    std::string location;
    bool want;
  };
  const Redirect redirects[] = {
      {301, "https://10.0.0.1/", true},
      {302, "HTTPS://10.0.0.1:8443/x?y", true},
      {307, "https://user@10.0.0.1/", true},
      {300, "https://10.0.0.1", true},
      {399, "https://10.0.0.1/", true},
      {200, "https://10.0.0.1/", false},
      {400, "https://10.0.0.1/", false},
      {301, "http://10.0.0.1/", false},
      {301, "https://10.0.0.2/", false},
      {301, "https://10.0.0.10/", false},
      {301, "https://printer/", false},
      {301, "/https://10.0.0.1/", false},
      {301, "", false},
  };
  for (const auto& r : redirects) {
    SCOPED_TRACE(r.location);
    EXPECT_EQ(detail::redirectsToHTTPS(r.status, {{"location", r.location}}, "10.0.0.1"), r.want);
  }
  EXPECT_TRUE(detail::redirectsToHTTPS(301, {{"Location", "https://[2001:db8::1]:443/"}}, "2001:db8::1"));
}

}  // namespace
}  // namespace corvane::tunnel
