#include "httpclient/httpclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "testing/http/httpfixture.h"

namespace corvane::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::HttpFixture;
using testing::HttpReply;
using testing::HttpRequest;

// Ports of these tests: 127.0.0.1:31000-31999, one block of ten per test.
constexpr const char* kLocal = "127.0.0.1";

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(Client, SendsTheRequestAndReadsTheAnswer) {
  HttpFixture srv(kLocal, 31000);
  srv.Handle("/thing", [](const HttpRequest& r) {
    return HttpReply{201, {{"X-Echo", r.Header("X-Mine")}, {"Content-Type", "text/plain"}}, "made " + r.Target};
  });
  Client c({.Timeout = 5s});
  auto resp = c.Get(base::Context(), srv.URL("/thing?a=1"), {{"X-Mine", "olá"}});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(resp->Body, "made /thing?a=1");
  EXPECT_EQ(resp->Header("x-echo"), "olá");
  EXPECT_EQ(resp->Header("content-type"), "text/plain");
  EXPECT_EQ(resp->Header("absent"), "");
  EXPECT_FALSE(resp->Truncated);
  EXPECT_EQ(resp->Redirects, 0);
  EXPECT_EQ(resp->URL, srv.URL("/thing?a=1"));
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].Method, "GET");
  EXPECT_EQ(srv.Requests()[0].Header("Accept-Encoding"), "") << "no transparent compression";
}

TEST(Client, PostsTheBodyAsItIsWithoutWaitingForContinue) {
  HttpFixture srv(kLocal, 31010);
  srv.Handle("/ipp/print", [](const HttpRequest&) { return HttpReply{200, {}, "ok"}; });
  std::string body = std::string("\x01\x01\x00\x0b", 4) + std::string(70000, '\0');  // binary, above 1 KiB
  auto resp = Client({.Timeout = 5s}).Post(base::Context(), srv.URL("/ipp/print"), "application/ipp", body);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto got = srv.Requests().at(0);
  EXPECT_EQ(got.Method, "POST");
  EXPECT_EQ(got.Body, body);
  EXPECT_EQ(got.Header("Content-Type"), "application/ipp");
  EXPECT_EQ(got.Header("Expect"), "");

  Request put;
  put.Method = "PUT";
  put.URL = srv.URL("/ipp/print");
  put.Body = "x";
  ASSERT_TRUE(Client({.Timeout = 5s}).Do(base::Context(), put));
  EXPECT_EQ(srv.Requests().at(1).Method, "PUT");
  EXPECT_EQ(srv.Requests().at(1).Body, "x");
}

TEST(Client, BodyCapCutsCleanly) {
  constexpr size_t kCap = 262144;
  HttpFixture srv(kLocal, 31020);
  srv.Handle("*", [](const HttpRequest& r) { return HttpReply{200, {}, Pattern(std::stoul(r.Path.substr(1)))}; });
  struct Case {
    size_t size;
    bool sink;
  };
  const Case cases[] = {{kCap - 1, false},   {kCap, false},      {kCap + 1, false},
                        {300 * 1024, false}, {300 * 1024, true}, {0, false}};
  Client c({.Timeout = 10s});
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.size << (tc.sink ? " into a sink" : ""));
    Request req;
    req.URL = srv.URL("/" + std::to_string(tc.size));
    req.MaxBody = kCap;
    std::string sunk;
    int pieces = 0;
    if (tc.sink) {
      req.OnBody = [&](std::string_view p) {
        sunk += p;
        ++pieces;
        return true;
      };
    }
    auto resp = c.Do(base::Context(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    const std::string& got = tc.sink ? sunk : resp->Body;
    EXPECT_EQ(got, Pattern(std::min(tc.size, kCap)));
    EXPECT_EQ(resp->Truncated, tc.size > kCap);
    if (tc.sink) {
      EXPECT_TRUE(resp->Body.empty());
      EXPECT_GT(pieces, 1) << "a sink sees the body in pieces";
    }
  }
}

TEST(Client, BodySinkCanStopTheExchange) {
  HttpFixture srv(kLocal, 31030);
  srv.Handle("/", [](const HttpRequest&) { return HttpReply{200, {}, Pattern(100000)}; });
  Request req;
  req.URL = srv.URL("/");
  req.OnBody = [](std::string_view) { return false; };
  auto resp = Client({.Timeout = 5s}).Do(base::Context(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), ErrAborted)) << resp.error().Message();
}

// /r<n> redirects to /r<n-1>; /r0 is the page. Locations alternate between
// relative and absolute forms.
void ServeRedirectChain(HttpFixture& srv, int status = 302) {
  srv.Handle("*", [&srv, status](const HttpRequest& r) {
    int n = std::stoi(r.Path.substr(2));
    if (n == 0) return HttpReply{200, {}, "page via " + r.Method + " body=" + r.Body};
    std::string next = "/r" + std::to_string(n - 1);
    return HttpReply{status, {{"Location", n % 2 ? next : srv.URL(next)}}, "moved"};
  });
}

TEST(Client, FollowsRedirectsByHandUpToTheLimit) {
  HttpFixture srv(kLocal, 31040);
  ServeRedirectChain(srv);
  struct Case {
    int max;
    int status;
    int redirects;
    std::string path;
  };
  // A chain of three redirects before the page.
  const Case cases[] = {
      {0, 302, 0, "/r3"}, {1, 302, 1, "/r2"}, {2, 302, 2, "/r1"}, {3, 200, 3, "/r0"}, {10, 200, 3, "/r0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "at most " << tc.max);
    auto resp = Client({.Timeout = 5s, .MaxRedirects = tc.max}).Get(base::Context(), srv.URL("/r3"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->Status, tc.status);
    EXPECT_EQ(resp->Redirects, tc.redirects);
    EXPECT_EQ(resp->URL, srv.URL(tc.path));
    if (tc.status == 302) {
      EXPECT_EQ(resp->Body, "moved") << "the redirect answer is returned as it is";
      EXPECT_FALSE(resp->Header("Location").empty());
    }
  }
}

TEST(Client, RedirectsChangeThePostAsBrowsersDo) {
  struct Case {
    int status;
    std::string want;
  };
  const Case cases[] = {
      {301, "page via GET body="},      {302, "page via GET body="},      {303, "page via GET body="},
      {307, "page via POST body=data"}, {308, "page via POST body=data"},
  };
  int port = 31050;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    HttpFixture srv(kLocal, static_cast<uint16_t>(port++));
    ServeRedirectChain(srv, tc.status);
    auto resp = Client({.Timeout = 5s, .MaxRedirects = 1}).Post(base::Context(), srv.URL("/r1"), "text/plain", "data");
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->Body, tc.want);
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].Header("Content-Type").empty(), tc.status < 307);
  }
}

TEST(Client, SameHostRedirectsStayOnTheRequestsHost) {
  HttpFixture srv(kLocal, 31300);
  srv.Handle("/to", [](const HttpRequest& r) { return HttpReply{302, {{"Location", r.Header("X-To")}}, "moved"}; });
  HttpFixture samePort(kLocal, 31301);
  samePort.Handle("*", [](const HttpRequest&) { return HttpReply{200, {}, "own page"}; });
  HttpFixture elsewhere("127.0.0.2", 31302);
  elsewhere.Handle("*", [](const HttpRequest&) { return HttpReply{200, {}, "not the printer's"}; });
  struct Case {
    std::string to;
    int status;
  };
  const Case cases[] = {
      {"http://127.0.0.1:31301/page", 200},   {"/relative", 404},
      {"http://127.0.0.2:31302/secret", 302}, {"http://127.0.0.1@127.0.0.2:31302/secret", 302},
      {"http://localhost:31301/page", 302},
  };
  Client c({.Timeout = 5s, .MaxRedirects = 3, .SameHostRedirects = true});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.to);
    auto resp = c.Get(base::Context(), srv.URL("/to"), {{"X-To", tc.to}});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->Status, tc.status);
    if (tc.status == 302) EXPECT_EQ(resp->URL, srv.URL("/to")) << "the redirect is the answer";
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_EQ(samePort.Requests().size(), 1u);
}

TEST(Client, SpeaksOnlyHttpAndHttps) {
  HttpFixture srv(kLocal, 31060);
  srv.Handle("/to", [](const HttpRequest& r) { return HttpReply{302, {{"Location", r.Header("X-To")}}, ""}; });
  const char* urls[] = {"file:///etc/hostname", "ftp://127.0.0.1:31061/", "gopher://127.0.0.1:31061/",
                        "dict://127.0.0.1:31061/"};
  Client c({.Timeout = 5s, .MaxRedirects = 3});
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    auto direct = c.Get(base::Context(), url);
    ASSERT_FALSE(direct);
    EXPECT_TRUE(base::Is(direct.error(), ErrUnsupportedScheme)) << direct.error().Message();
    auto via = c.Get(base::Context(), srv.URL("/to"), {{"X-To", url}});
    ASSERT_FALSE(via);
    EXPECT_TRUE(base::Is(via.error(), ErrUnsupportedScheme)) << via.error().Message();
  }
  EXPECT_FALSE(c.Get(base::Context(), "no url at all"));
}

TEST(Client, RefusesMethodsAndHeadersThatWouldAddLines) {
  HttpFixture srv(kLocal, 31130);
  srv.Handle("*", [](const HttpRequest&) { return HttpReply{200, {}, "ok"}; });
  struct Case {
    const char* name;
    std::string method;
    Headers headers;
  };
  const Case cases[] = {
      {"CRLF in a value", "GET", {{"X-A", "1\r\nX-Injected: yes"}}},
      {"LF in a value", "GET", {{"X-A", "1\nX-Injected: yes"}}},
      {"NUL in a value", "GET", {{"X-A", std::string("1\0", 2)}}},
      {"colon in a name", "GET", {{"X-A: b", "1"}}},
      {"empty name", "GET", {{"", "1"}}},
      {"space in the method", "GET / HTTP/1.0\r\n", {}},
  };
  Client c({.Timeout = 5s});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req;
    req.Method = tc.method;
    req.URL = srv.URL("/");
    req.Headers = tc.headers;
    EXPECT_FALSE(c.Do(base::Context(), req));
  }
  EXPECT_TRUE(srv.Requests().empty());
  Request fine;
  fine.URL = srv.URL("/");
  fine.Headers = {{"X-Empty", ""}, {"X-Utf8", "Configurações"}};
  ASSERT_TRUE(c.Do(base::Context(), fine));
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].Header("X-Utf8"), "Configurações");
}

TEST(Client, TimeoutBoundsTheWholeExchange) {
  HttpFixture srv(kLocal, 31070);
  srv.Handle("/silent", [](const HttpRequest&) {
    HttpReply r{200, {}, "never"};
    r.StallAfter = 0;
    return r;
  });
  srv.Handle("/half", [](const HttpRequest&) {
    HttpReply r{200, {}, Pattern(5000)};
    r.StallAfter = 300;  // headers and the start of the body
    return r;
  });
  // Each hop answers in time, but the chain as a whole does not.
  srv.Handle("*", [&srv](const HttpRequest& r) {
    std::this_thread::sleep_for(150ms);
    return HttpReply{302, {{"Location", r.Path + "x"}}, ""};
  });
  Client c({.Timeout = 500ms, .MaxRedirects = 20});
  for (const char* path : {"/silent", "/half", "/chain"}) {
    SCOPED_TRACE(path);
    auto resp = c.Get(base::Context(), srv.URL(path));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), ErrTimeout)) << resp.error().Message();
    EXPECT_THAT(resp.error().Message(), ::testing::StartsWith("Get \"http://127.0.0.1:31070/"));
  }
}

TEST(Client, TheContextEndsTheExchange) {
  HttpFixture srv(kLocal, 31080);
  srv.Handle("/", [](const HttpRequest&) {
    HttpReply r{200, {}, "never"};
    r.StallAfter = 0;
    return r;
  });
  Client c;  // no time-out of its own
  {
    auto ctx = base::Context::WithCancel(base::Context());
    std::jthread canceller([ctx] {
      std::this_thread::sleep_for(100ms);
      ctx.Cancel();
    });
    auto resp = c.Get(ctx, srv.URL("/"));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled)) << resp.error().Message();
  }
  {
    auto ctx = base::Context::WithTimeout(base::Context(), 200ms);
    auto resp = c.Get(ctx, srv.URL("/"));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded)) << resp.error().Message();
  }
  {
    auto ctx = base::Context::WithCancel(base::Context());
    ctx.Cancel();
    auto resp = c.Get(ctx, srv.URL("/"));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled));
  }
}

TEST(Client, RefusedConnectionIsAnErrorNamingTheRequest) {
  auto resp = Client({.Timeout = 5s}).Post(base::Context(), "http://127.0.0.1:31099/ipp", "application/ipp", "x");
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), ::testing::StartsWith("Post \"http://127.0.0.1:31099/ipp\": "));
}

// TLS fixtures live on the identification range: 127.0.0.160 and .161.
TEST(Client, CertificatesAreCheckedUnlessTheRequestSaysNot) {
  auto id = testing::SelfSignedFor("127.0.0.160");
  HttpFixture srv("127.0.0.160", 31100, id);
  HttpFixture other("127.0.0.161", 31100, id);  // a certificate for another address
  for (auto* s : {&srv, &other}) s->Handle("/", [](const HttpRequest&) { return HttpReply{200, {}, "secret"}; });
  std::string ca = ::testing::TempDir() + "/httpclient_ca.pem";
  std::ofstream(ca) << id.CertPEM;

  Client c({.Timeout = 5s});
  auto get = [&](const HttpFixture& s, bool verify) {
    Request req;
    req.URL = s.URL("/");
    req.VerifyTLS = verify;
    return c.Do(base::Context(), req);
  };
  unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(get(srv, true)) << "self-signed, not trusted";
  auto insecure = get(srv, false);
  ASSERT_TRUE(insecure) << insecure.error().Message();
  EXPECT_EQ(insecure->Body, "secret");

  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  auto trusted = get(srv, true);
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(trusted->Status, 200);
  EXPECT_FALSE(get(other, true)) << "trusted certificate, wrong address";
  EXPECT_TRUE(get(other, false));
  unsetenv("SSL_CERT_FILE");
}

TEST(Client, ProxyOnlyFromTheEnvironmentWhenAsked) {
  HttpFixture target(kLocal, 31110);
  HttpFixture proxy(kLocal, 31111);
  target.Handle("/", [](const HttpRequest&) { return HttpReply{200, {}, "direct"}; });
  proxy.Handle("*", [](const HttpRequest&) { return HttpReply{200, {}, "proxied"}; });
  setenv("http_proxy", proxy.URL("").c_str(), 1);
  setenv("no_proxy", "", 1);
  auto direct = Client({.Timeout = 5s}).Get(base::Context(), target.URL("/"));
  auto proxied = Client({.Timeout = 5s, .ProxyFromEnvironment = true}).Get(base::Context(), target.URL("/"));
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  ASSERT_TRUE(direct && proxied);
  EXPECT_EQ(direct->Body, "direct");
  EXPECT_EQ(proxied->Body, "proxied");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].Target, target.URL("/")) << "a proxy gets the absolute form";
}

TEST(Client, OneClientServesManyThreads) {
  HttpFixture srv(kLocal, 31120);
  srv.Handle("*", [](const HttpRequest& r) { return HttpReply{200, {}, r.Path}; });
  Client c({.Timeout = 10s});
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
          auto resp = c.Get(base::Context(), srv.URL(path));
          if (resp && resp->Body == path) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 40);
}

TEST(Client, OnHeadersSeesTheFinalAnswerBeforeItsBody) {
  HttpFixture srv(kLocal, 0);
  srv.Handle("/old", [](const HttpRequest&) { return HttpReply{302, {{"Location", "/page"}}, "moved"}; });
  srv.Handle("/page", [](const HttpRequest&) {
    return HttpReply{404, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, Pattern(100000)};
  });
  Client c({.Timeout = 5s, .MaxRedirects = 1});
  std::vector<std::string> events;
  Request req;
  req.URL = srv.URL("/old");
  req.OnHeaders = [&](int status, const Headers& h) {
    int cookies = 0;
    for (const auto& x : h) cookies += x.Name == "Set-Cookie";
    events.push_back("headers " + std::to_string(status) + " cookies=" + std::to_string(cookies));
    return true;
  };
  req.OnBody = [&](std::string_view piece) {
    if (events.back() != "body") events.push_back("body");
    return true;
  };
  auto resp = c.Do(base::Context(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(events, (std::vector<std::string>{"headers 404 cookies=2", "body"})) << "once, for the followed answer";

  // Refusing the answer ends the exchange before any body is read.
  bool bodySeen = false;
  req.OnHeaders = [](int, const Headers&) { return false; };
  req.OnBody = [&](std::string_view) { return bodySeen = true; };
  auto refused = c.Do(base::Context(), req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrAborted)) << refused.error().Message();
  EXPECT_FALSE(bodySeen);
}

// Told to keep idle connections, a client sends one exchange after another
// on one connection per target, keeps at most MaxIdlePerHost of them idle
// when exchanges ran at once, and closes each once it was idle too long.
TEST(Client, KeepsABoundedNumberOfIdleConnectionsPerTarget) {
  HttpFixture srv(kLocal, 31140);
  HttpFixture other("127.0.0.162", 31140);
  for (auto* f : {&srv, &other}) {
    f->KeepAlive(true);
    f->Handle("*", [](const HttpRequest& r) {
      HttpReply reply{200, {}, "page " + r.Path};
      if (r.Path == "/slow") reply.Delay = 500ms;
      return reply;
    });
  }
  Client c({.Timeout = 5s, .MaxIdlePerHost = 2, .IdleTimeout = 1s});
  for (int i = 0; i < 3; ++i) {
    auto resp = c.Get(base::Context(), srv.URL("/" + std::to_string(i)));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->Body, "page /" + std::to_string(i));
  }
  ASSERT_TRUE(c.Post(base::Context(), srv.URL("/form"), "text/plain", "a=1"));
  ASSERT_TRUE(c.Get(base::Context(), other.URL("/")));
  EXPECT_EQ(srv.Connections(), 1) << "one after another on one connection";
  for (const auto& r : srv.Requests()) EXPECT_EQ(r.Connection, 1);
  EXPECT_EQ(other.Connections(), 1) << "another target, a connection of its own";

  // Four at once need four connections; two stay open afterwards.
  {
    std::vector<std::jthread> all;
    for (int i = 0; i < 4; ++i) all.emplace_back([&] { EXPECT_TRUE(c.Get(base::Context(), srv.URL("/slow"))); });
  }
  EXPECT_EQ(srv.Connections(), 4);
  for (int i = 0; i < 6000 && srv.OpenConnections() > 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.OpenConnections(), 2);

  // Unused, they close after their idle time, without a further exchange.
  for (int i = 0; i < 3000 && (srv.OpenConnections() > 0 || other.OpenConnections() > 0); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(srv.OpenConnections(), 0);
  EXPECT_EQ(other.OpenConnections(), 0);

  // Without the option every exchange has its own connection.
  Client plain({.Timeout = 5s});
  const int before = srv.Connections();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(plain.Get(base::Context(), srv.URL("/")));
  EXPECT_EQ(srv.Connections(), before + 2);
  for (int i = 0; i < 6000 && srv.OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.OpenConnections(), 0);
}

}  // namespace
}  // namespace corvane::httpclient
