// The HTTP transport against HTTP fixture servers on the ports the transport
// uses (80 and 443) of addresses of these tests' own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "action/action.h"
#include "action/test_util.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/http/httpfixture.h"
#include "testing/peers.h"

namespace corvane::action {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::HttpFixture;
using testing::HttpReply;
using testing::HttpRequest;

// One address per test for each fixed port (tests run in parallel); the
// IPP and SNMP tests use other ports of some of them.
constexpr const char* kTableIP = "127.0.0.190";     // :80
constexpr const char* kRedirectIP = "127.0.0.191";  // :80 and :443
constexpr const char* kStallIP = "127.0.0.192";     // :80
constexpr const char* kHeadersIP = "127.0.0.196";   // :80
constexpr const char* kSmuggleIP = "127.0.0.197";   // :80

Command HTTPCmd(const std::string& ip, json request, int64_t timeoutMs = 5000) {
  Command c;
  c.ActionID = "http-1";
  c.IP = ip;
  c.TimeoutMs = timeoutMs;
  c.Action = {"page", "Página", "HTTP", std::move(request), 0};
  return c;
}

TEST(HTTPTransport, AgainstTheFixture) {
  HttpFixture srv(kTableIP, 80);
  srv.Handle("/status", [](const HttpRequest& r) {
    return HttpReply{200, {{"Content-Type", "text/html; charset=utf-8"}}, "ok " + r.Target};
  });
  srv.Handle("/form", [](const HttpRequest& r) { return HttpReply{201, {}, r.Body}; });
  srv.Handle("/big", [](const HttpRequest&) { return HttpReply{200, {}, std::string(5000, 'b')}; });
  srv.Handle("/exact", [](const HttpRequest&) { return HttpReply{200, {}, std::string(4096, 'e')}; });
  srv.Handle("/moved", [](const HttpRequest&) { return HttpReply{302, {{"Location", "http://127.0.0.190/x"}}, ""}; });
  srv.Handle("/latin1", [](const HttpRequest&) {
    return HttpReply{200,
                     {{"Content-Type", "text/plain; charset=iso-8859-1"}},
                     "Configura\xe7\xf5"
                     "es \xff"};
  });

  struct Case {
    const char* name;
    json request;
    const char* status;
    const char* error;
    int httpStatus;
    std::string body;
    bool truncated;
  };
  const Case cases[] = {
      {"lower-case get", {{"method", "get"}, {"path", "/status?x=1"}}, "DONE", "", 200, "ok /status?x=1", false},
      {"post with content type",
       {{"method", "POST"}, {"path", "/form"}, {"body", "a=1"}, {"contentType", "text/plain"}},
       "DONE",
       "",
       201,
       "a=1",
       false},
      {"5000-byte body", {{"method", "GET"}, {"path", "/big"}}, "DONE", "", 200, std::string(4096, 'b'), true},
      {"4096-byte body", {{"method", "GET"}, {"path", "/exact"}}, "DONE", "", 200, std::string(4096, 'e'), false},
      {"expected 302", {{"method", "GET"}, {"path", "/moved"}, {"expectStatus", {302}}}, "DONE", "", 302, "", false},
      {"unexpected 200",
       {{"method", "GET"}, {"path", "/status"}, {"expectStatus", {302}}},
       "FAILED",
       "printer answered HTTP 200",
       200,
       "ok /status",
       false},
      {"3xx not followed",
       {{"method", "GET"}, {"path", "/moved"}},
       "FAILED",
       "printer answered HTTP 302",
       302,
       "",
       false},
      {"404", {{"method", "GET"}, {"path", "/none"}}, "FAILED", "printer answered HTTP 404", 404, "", false},
      {"non-UTF-8 body",
       {{"method", "GET"}, {"path", "/latin1"}},
       "DONE",
       "",
       200,
       "Configura\xe7\xf5"
       "es \xff",
       false},
  };
  Runner runner = LoopbackRunner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runner.Run(base::Context(), HTTPCmd(kTableIP, c.request));
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Output["httpStatus"], c.httpStatus);
    EXPECT_EQ(r.Output["scheme"], "http");
    ASSERT_TRUE(r.Output.contains("body"));
    // The /404 page of the fixture has its own text.
    if (c.httpStatus != 404) {
      EXPECT_EQ(r.Output["body"].get<std::string>(), c.body);
    }
    EXPECT_EQ(r.Output.contains("bodyTruncated"), c.truncated);
    if (c.truncated) {
      EXPECT_EQ(r.Output["bodyTruncated"], true);
    }
    std::string text;
    ASSERT_NO_THROW(text = base::DumpJSON(r.ToJSON()));
    EXPECT_TRUE(base::ValidUTF8(text));
  }
  Result page = runner.Run(base::Context(), HTTPCmd(kTableIP, cases[0].request));
  EXPECT_EQ(page.Output["contentType"], "text/html; charset=utf-8");

  // What the printer saw.
  auto reqs = srv.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Target, "/status?x=1");
  EXPECT_EQ(reqs[0].Header("Host"), kTableIP);
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "");
  EXPECT_EQ(reqs[1].Method, "POST");
  EXPECT_EQ(reqs[1].Body, "a=1");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "text/plain");
}

TEST(HTTPTransport, HeadersAreCanonicalAndContentTypeWins) {
  HttpFixture srv(kHeadersIP, 80);
  srv.Handle("/h", [](const HttpRequest&) { return HttpReply{204, {}, ""}; });
  Runner runner = LoopbackRunner();
  Result r = runner.Run(base::Context(), HTTPCmd(kHeadersIP, {{"method", "POST"},
                                                              {"path", "/h"},
                                                              {"body", "{}"},
                                                              {"contentType", "application/json"},
                                                              {"headers",
                                                               {{"content-type", "text/plain"},
                                                                {"x-auth-token", "abc"},
                                                                {"Host", "evil.example"},
                                                                {"Content-Length", "99"}}}}));
  EXPECT_EQ(r.Status, "DONE") << r.Error;
  ASSERT_EQ(srv.Requests().size(), 1u);
  const HttpRequest got = srv.Requests()[0];
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("X-Auth-Token"), "abc");
  EXPECT_EQ(got.Header("Host"), kHeadersIP);
  EXPECT_EQ(got.Header("Content-Length"), "2");
  EXPECT_EQ(got.Body, "{}");
  int contentTypes = 0;
  for (const auto& [name, value] : got.Headers) {
    if (base::ToLowerASCII(name) == "content-type") ++contentTypes;
    if (base::ToLowerASCII(name) == "x-auth-token") {
      EXPECT_EQ(name, "X-Auth-Token");
    }
  }
  EXPECT_EQ(contentTypes, 1);

  Result bare = runner.Run(base::Context(), HTTPCmd(kHeadersIP, {{"method", "POST"}, {"path", "/h"}}));
  EXPECT_EQ(bare.Status, "DONE") << bare.Error;
  ASSERT_EQ(srv.Requests().size(), 2u);
  EXPECT_EQ(srv.Requests()[1].Header("Content-Length"), "0");
  EXPECT_EQ(srv.Requests()[1].Header("Content-Type"), "") << "a body without a type goes without one";
}

TEST(HTTPTransport, RequestsThatCouldSmuggleLinesSendNothing) {
  HttpFixture srv(kSmuggleIP, 80);
  srv.Handle("*", [](const HttpRequest&) { return HttpReply{200, {}, "x"}; });
  struct Case {
    const char* name;
    json request;
    const char* error;
  };
  const Case cases[] = {
      {"CRLF in a header value",
       {{"method", "GET"}, {"path", "/"}, {"headers", {{"X-A", "1\r\nX-Injected: 1"}}}},
       R"(http request: header "X-A" has a control character in its value)"},
      {"LF alone",
       {{"method", "GET"}, {"path", "/"}, {"headers", {{"X-A", "1\nB"}}}},
       R"(http request: header "X-A" has a control character in its value)"},
      {"NUL",
       {{"method", "GET"}, {"path", "/"}, {"headers", {{"X-A", std::string("1\0", 2)}}}},
       R"(http request: header "X-A" has a control character in its value)"},
      {"CRLF in a header name",
       {{"method", "GET"}, {"path", "/"}, {"headers", {{"X-A\r\nX-B", "1"}}}},
       R"(http request: header name "X-A\r\nX-B" is not a valid field name)"},
      {"space in a header name",
       {{"method", "GET"}, {"path", "/"}, {"headers", {{"X A", "1"}}}},
       R"(http request: header name "X A" is not a valid field name)"},
      {"CRLF in the content type",
       {{"method", "POST"}, {"path", "/"}, {"contentType", "text/plain\r\nX: 1"}},
       "http request: contentType has a control character in its value"},
      {"CRLF in the path",
       {{"method", "GET"}, {"path", "/a\r\nX-Injected: 1"}},
       R"(http request: path "/a\r\nX-Injected: 1" must not contain spaces or control characters)"},
      {"space in the path",
       {{"method", "GET"}, {"path", "/a HTTP/1.0"}},
       R"(http request: path "/a HTTP/1.0" must not contain spaces or control characters)"},
      {"LF in the method", {{"method", "GET\n"}, {"path", "/"}}, R"(http request: method "GET\n" must be GET or POST)"},
      {"PUT", {{"method", "PUT"}, {"path", "/"}}, R"(http request: method "PUT" must be GET or POST)"},
      {"double slash", {{"method", "GET"}, {"path", "//x"}}, R"(http request: path "//x" must start with /)"},
      {"relative", {{"method", "GET"}, {"path", "x"}}, R"(http request: path "x" must start with /)"},
      {"empty path", {{"method", "GET"}}, R"(http request: path "" must start with /)"},
      {"ftp",
       {{"method", "GET"}, {"path", "/"}, {"scheme", "FTP"}},
       R"(http request: scheme "FTP" must be http, https or auto)"},
      {"not a record", "GET /", "http request: json: cannot decode string into an HTTP request"},
      {"header not text",
       {{"method", "GET"}, {"path", "/"}, {"headers", {{"X-A", 1}}}},
       R"(http request: json: cannot decode number into header "X-A" of type string)"},
  };
  auto sink = std::make_shared<base::MemorySink>();
  Runner runner = LoopbackRunner(sink);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runner.Run(base::Context(), HTTPCmd(kSmuggleIP, c.request));
    EXPECT_EQ(r.Status, "FAILED");
    EXPECT_EQ(r.Error, c.error);
    EXPECT_TRUE(r.Output.is_null());
  }
  EXPECT_TRUE(srv.Requests().empty()) << "the fixture saw a request";
  // The refused texts are quoted: no log line is split or forged.
  for (const auto& line : sink->Lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_THAT(line, ::testing::StartsWith("[action] "));
  }
}

// A self-signed certificate for the HTTPS fixture, trusted through
// SSL_CERT_FILE as the platform's store would trust it.
std::string TrustCertificate(const testing::TlsIdentity& id) {
  std::string path = testing::PeersDir() + "/action-https-" + std::to_string(getpid()) + ".pem";
  std::ofstream(path) << id.CertPEM;
  setenv("SSL_CERT_FILE", path.c_str(), 1);
  return path;
}

TEST(HTTPTransport, AutoFollowsARedirectToHTTPSOnTheSameAddressOnce) {
  auto id = testing::SelfSignedFor(kRedirectIP);
  std::string ca = TrustCertificate(id);
  HttpFixture plain(kRedirectIP, 80);
  HttpFixture tls(kRedirectIP, 443, id);
  plain.Handle("/same", [](const HttpRequest&) {
    return HttpReply{301, {{"Location", "HTTPS://127.0.0.191/login"}}, ""};
  });
  plain.Handle("/other-host", [](const HttpRequest&) {
    return HttpReply{301, {{"Location", "https://127.0.0.5/"}}, ""};
  });
  plain.Handle("/to-http", [](const HttpRequest&) {
    return HttpReply{301, {{"Location", "http://127.0.0.191/"}}, ""};
  });
  plain.Handle("/relative", [](const HttpRequest&) { return HttpReply{301, {{"Location", "/login"}}, ""}; });
  tls.Handle("*", [](const HttpRequest& r) { return HttpReply{200, {}, "secure " + r.Target}; });
  tls.Handle("/again", [](const HttpRequest&) {
    return HttpReply{301, {{"Location", "https://127.0.0.191/again"}}, ""};
  });

  struct Case {
    const char* name;
    json request;
    const char* status;
    int httpStatus;
    const char* scheme;
    const char* body;
  };
  const Case cases[] = {
      {"followed once, same path", {{"method", "GET"}, {"path", "/same"}}, "DONE", 200, "https", "secure /same"},
      {"another host", {{"method", "GET"}, {"path", "/other-host"}}, "FAILED", 301, "http", ""},
      {"to http", {{"method", "GET"}, {"path", "/to-http"}}, "FAILED", 301, "http", ""},
      {"relative", {{"method", "GET"}, {"path", "/relative"}}, "FAILED", 301, "http", ""},
      {"listed 301 is still followed",
       {{"method", "GET"}, {"path", "/same"}, {"expectStatus", {301}}},
       "FAILED",
       200,
       "https",
       "secure /same"},
      {"explicit http is not upgraded",
       {{"method", "GET"}, {"path", "/same"}, {"scheme", "http"}},
       "FAILED",
       301,
       "http",
       ""},
      {"explicit HTTPS",
       {{"method", "GET"}, {"path", "/direct"}, {"scheme", "HTTPS"}},
       "DONE",
       200,
       "https",
       "secure /direct"},
      {"https redirect on https is not followed",
       {{"method", "GET"}, {"path", "/again"}, {"scheme", "https"}},
       "FAILED",
       301,
       "https",
       ""},
  };
  Runner runner = LoopbackRunner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runner.Run(base::Context(), HTTPCmd(kRedirectIP, c.request));
    EXPECT_EQ(r.Status, c.status) << r.Error;
    EXPECT_EQ(r.Output["httpStatus"], c.httpStatus);
    EXPECT_EQ(r.Output["scheme"], c.scheme);
    EXPECT_EQ(r.Output["body"], c.body);
  }
  size_t onTls = tls.Requests().size();
  EXPECT_EQ(onTls, 4u) << "same (twice), direct, again";
  for (const auto& req : tls.Requests()) EXPECT_EQ(req.Header("Host"), kRedirectIP);
  std::remove(ca.c_str());
}

TEST(HTTPTransport, TheTimeLimitBoundsTheExchange) {
  HttpFixture srv(kStallIP, 80);
  srv.Handle("/slow", [](const HttpRequest&) {
    HttpReply r{200, {}, "never"};
    r.StallAfter = 0;
    return r;
  });
  auto sink = std::make_shared<base::MemorySink>();
  Runner runner = LoopbackRunner(sink);
  Command c = HTTPCmd(kStallIP, {{"method", "GET"}, {"path", "/slow"}}, 0);
  c.Action.TimeoutMs = 500;  // raised to 1 s
  Result r = runner.Run(base::Context(), c);
  EXPECT_EQ(r.Status, "FAILED");
  EXPECT_THAT(r.Error, HasSubstr("context deadline exceeded"));
  EXPECT_GE(r.DurationMs, 1000);
  EXPECT_EQ(r.Output, json({{"scheme", "http"}}));
  EXPECT_THAT(sink->Lines().at(0), HasSubstr("timeout=1s"));

  // The caller's own end stops it too.
  auto parent = base::Context::WithCancel(base::Context());
  std::thread cancel([&] {
    std::this_thread::sleep_for(200ms);
    parent.Cancel();
  });
  Result cancelled = runner.Run(parent, HTTPCmd(kStallIP, {{"method", "GET"}, {"path", "/slow"}}, 60000));
  cancel.join();
  EXPECT_EQ(cancelled.Status, "FAILED");
  EXPECT_THAT(cancelled.Error, HasSubstr("context canceled"));
  EXPECT_LT(cancelled.DurationMs, 60000);
}

TEST(HTTPTransport, NoAnswerKeepsTheFirstScheme) {
  Runner runner = LoopbackRunner();
  Result r = runner.Run(base::Context(), HTTPCmd(kNobodyIP, {{"method", "GET"}, {"path", "/"}}));
  EXPECT_EQ(r.Status, "FAILED");
  EXPECT_THAT(r.Error, HasSubstr(R"(Get "http://127.0.0.199/": )"));
  EXPECT_EQ(r.Output, json({{"scheme", "http"}}));
}

}  // namespace
}  // namespace corvane::action
