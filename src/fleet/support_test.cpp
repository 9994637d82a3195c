#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "fleet/fleet.h"
#include "fleet/test_util.h"
#include "testing/http/httpfixture.h"

namespace corvane::fleet {
namespace {

using namespace testutil;

constexpr const char* kSupportPath = "/print-fleet/agent/support/session";

// A description of n code points, alternating ASCII and accented letters.
std::string mixed(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i % 2) ? "ç" : "a";
  return s;
}

// One well-formed request; each case changes what it tests.
struct Ask {
  std::string url;
  std::string token = "tok-1";
  std::optional<std::string> device{};
  std::string name = "Ana";
  std::string identifier = "ana@example.com";
  std::string category = "JAM";
  std::string description = "papel preso";
  std::optional<SupportMachine> machine{};

  base::Result<SupportSession> Send(base::Duration timeout = 10s) const {
    return RequestSupport(base::Context::WithTimeout(base::Context(), timeout), url, token, device, name, identifier,
                          category, description, machine);
  }
};

class SupportTest : public ::testing::Test {
 protected:
  Ask ask() const { return Ask{.url = srv_.URL("")}; }
  void serve(HttpReply reply) {
    srv_.Handle(kSupportPath, [reply](const HttpRequest&) { return reply; });
  }
  HttpFixture srv_{kLocal, 0};
};

TEST_F(SupportTest, InvalidRequestsAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(Ask&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"no token", [](Ask& a) { a.token = ""; }, "suporte indisponível: agente não registrado"},
      {"blank token", [](Ask& a) { a.token = " \t "; }, "suporte indisponível: agente não registrado"},
      {"no server", [](Ask& a) { a.url = "  //  "; }, "suporte indisponível: agente não registrado"},
      {"blank name", [](Ask& a) { a.name = "   "; }, "nome é obrigatório"},
      {"no identifier", [](Ask& a) { a.identifier = ""; }, "e-mail ou telefone é obrigatório"},
      {"lower-case category shows the untrimmed text", [](Ask& a) { a.category = " jam "; },
       "categoria inválida: \" jam \""},
      {"unknown category", [](Ask& a) { a.category = "PAPEL\n"; }, "categoria inválida: \"PAPEL\\n\""},
      {"empty category", [](Ask& a) { a.category = ""; }, "categoria inválida: \"\""},
      {"blank description", [](Ask& a) { a.description = " \n "; }, "descrição é obrigatória"},
      {"2001 code points", [](Ask& a) { a.description = mixed(2001); }, "descrição excede 2000 caracteres"},
      {"checks run in order",
       [](Ask& a) {
         a.name = "";
         a.category = "bad";
         a.description = "";
       },
       "nome é obrigatório"},
  };
  for (const auto& c : cases) {
    Ask a = ask();
    c.edit(a);
    auto got = a.Send();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  EXPECT_TRUE(srv_.Requests().empty());
}

TEST_F(SupportTest, PostsTheTrimmedPayload) {
  const std::string desc = mixed(2000);  // the longest allowed, 3000 bytes
  struct Case {
    const char* name;
    std::function<void(Ask&)> edit;
    int status;
    std::string wantBody;
  };
  const Case cases[] = {
      {"every part, trimmed; empty machine keys omitted",
       [&](Ask& a) {
         a.url += "/ ";
         a.device = " dev-1 ";
         a.name = " Ana Souza ";
         a.identifier = "\t+55 11 5555-0100 ";
         a.category = " JAM ";
         a.description = "  " + desc + "\n";
         a.machine = SupportMachine{.Hostname = "pc-01", .OS = "linux/amd64", .QueueError = "fila parada"};
       },
       201,
       R"({"deviceId":"dev-1","user":{"name":"Ana Souza","identifier":"+55 11 5555-0100"},"category":"JAM",)"
       R"("description":")" +
           desc + R"(","machine":{"hostname":"pc-01","os":"linux/amd64","queueError":"fila parada"}})"},
      {"blank device id and no machine send neither key",
       [](Ask& a) {
         a.device = "   ";
         a.category = "OTHER";
       },
       200, R"({"user":{"name":"Ana","identifier":"ana@example.com"},"category":"OTHER","description":"papel preso"})"},
      {"a machine record with nothing in it is still sent",
       [](Ask& a) {
         a.category = "NOT_PRINTING";
         a.machine = SupportMachine{};
       },
       201,
       R"({"user":{"name":"Ana","identifier":"ana@example.com"},"category":"NOT_PRINTING",)"
       R"("description":"papel preso","machine":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(HttpReply{c.status,
                    {{"Content-Type", "application/json"}},
                    R"({"url":"https://chat.example.invalid/s/1","ticketId":"T-1","protocol":"2024-0001","x":1})"});
    Ask a = ask();
    c.edit(a);
    auto got = a.Send();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (SupportSession{"https://chat.example.invalid/s/1", "T-1", "2024-0001"}));
    const HttpRequest req = srv_.Requests().back();
    EXPECT_EQ(req.Method, "POST");
    EXPECT_EQ(req.Target, kSupportPath);
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Body, c.wantBody);
  }
}

TEST_F(SupportTest, ServerAnswersAreClassified) {
  const std::string x8191 = std::string(8191, 'x');
  struct Case {
    const char* name;
    HttpReply reply;
    const base::Error* wantErr;  // a fixed error, or null
    std::string want;            // else the message (or its start)
    bool prefix = false;
  };
  const Case cases[] = {
      {"409 with the rate-limit code", {409, {}, R"({"code":"SUPPORT_RATE_LIMIT"})"}, &ErrSupportRateLimit, ""},
      {"409 with the code inside message",
       {409, {}, R"({"message":{"code":"SUPPORT_RATE_LIMIT"}})"},
       &ErrSupportRateLimit,
       ""},
      {"409 empty top-level code falls back to message",
       {409, {}, R"({"code":"","message":{"code":"SUPPORT_RATE_LIMIT"}})"},
       &ErrSupportRateLimit,
       ""},
      {"409 with a text message beside the code",
       {409, {}, R"({"statusCode":409,"code":"SUPPORT_RATE_LIMIT","message":"Limite atingido"})"},
       &ErrSupportRateLimit,
       ""},
      {"409 not configured", {409, {}, R"({"code":"SUPPORT_NOT_CONFIGURED"})"}, &ErrSupportNotConfigured, ""},
      {"409 codes compare exactly", {409, {}, R"({"code":"support_rate_limit"})"}, &ErrSupportNotConfigured, ""},
      {"409 empty body", {409, {}, ""}, &ErrSupportNotConfigured, ""},
      {"409 not JSON", {409, {}, "<html>Conflict</html>"}, &ErrSupportNotConfigured, ""},
      {"429", {429, {}, ""}, &ErrSupportRateLimit, ""},
      {"429 whatever its code", {429, {}, R"({"code":"SUPPORT_NOT_CONFIGURED"})"}, &ErrSupportRateLimit, ""},
      {"201 without a URL",
       {201, {}, R"({"url":"","ticketId":"T"})"},
       nullptr,
       "suporte: servidor não devolveu a URL do chat"},
      {"200 with a blank URL", {200, {}, R"({"url":" \t"})"}, nullptr, "suporte: servidor não devolveu a URL do chat"},
      {"200 not JSON", {200, {}, "ok"}, nullptr, "suporte: resposta inválida: ", true},
      {"200 with a number for the URL",
       {200, {}, R"({"url":5})"},
       nullptr,
       "suporte: resposta inválida: json: cannot unmarshal number into field SupportSession.url of type string"},
      {"500 word between blanks", {500, {}, "  boom \n"}, nullptr, "suporte HTTP 500: boom"},
      {"at most 8192 bytes are read",
       {502, {}, std::string(10000, 'x')},
       nullptr,
       "suporte HTTP 502: " + std::string(8192, 'x')},
      {"the cut drops a split character", {503, {}, x8191 + "é tail"}, nullptr, "suporte HTTP 503: " + x8191},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.reply);
    auto got = ask().Send();
    ASSERT_FALSE(got);
    base::Error err = got.error();
    if (c.wantErr) {
      EXPECT_EQ(err, *c.wantErr);
      EXPECT_EQ(err.Message(), c.wantErr->Message());
      EXPECT_TRUE(base::Is(base::Wrap(err, "support request failed"), *c.wantErr)) << "recognised when wrapped";
      const base::Error& other = c.wantErr == &ErrSupportRateLimit ? ErrSupportNotConfigured : ErrSupportRateLimit;
      EXPECT_FALSE(base::Is(err, other));
    } else if (c.prefix) {
      EXPECT_THAT(err.Message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
  EXPECT_EQ(ErrSupportNotConfigured.Message(), "SUPPORT_NOT_CONFIGURED");
  EXPECT_EQ(ErrSupportRateLimit.Message(), "SUPPORT_RATE_LIMIT");
}

TEST_F(SupportTest, TransportFailuresComeBackUnchanged) {
  serve(HttpReply{201, {}, R"({"url":"u"})", /*StallAfter=*/0});
  auto got = ask().Send(300ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error();

  Ask a = ask();
  {
    HttpFixture gone(kLocal, 0);
    a.url = gone.URL("");
  }
  got = a.Send();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("Post \"" + a.url + kSupportPath + "\": "));
  EXPECT_FALSE(base::Is(got.error(), ErrSupportNotConfigured));
  EXPECT_FALSE(base::Is(got.error(), ErrSupportRateLimit));
}

// A 307 or 308 sends the request again, payload and all, where the server
// points; the bearer token goes to the same host only.
TEST_F(SupportTest, RedirectsRepeatThePostWithTheTokenOnTheSameHostOnly) {
  HttpFixture other("127.0.0.2", 0);
  const HttpReply session{201, {}, R"({"url":"https://chat.example.invalid/s/3","ticketId":"t"})"};
  other.Handle("/session", [&](const HttpRequest&) { return session; });
  srv_.Handle("/v2/session", [&](const HttpRequest&) { return session; });
  struct Case {
    const char* name;
    int status;
    std::string location;
    const HttpFixture* at;
    std::string wantAuthorization;
  };
  const Case cases[] = {
      {"307 on the same host", 307, "/v2/session", &srv_, "Bearer tok-1"},
      {"308 to another host", 308, other.URL("/session"), &other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(HttpReply{c.status, {{"Location", c.location}}, ""});
    auto got = ask().Send();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->URL, "https://chat.example.invalid/s/3");
    const HttpRequest req = c.at->Requests().back();
    EXPECT_EQ(req.Method, "POST");
    EXPECT_THAT(req.Body, StartsWith(R"({"user":{"name":"Ana")"));
    EXPECT_EQ(req.Header("Authorization"), c.wantAuthorization);
  }
}

TEST_F(SupportTest, RequestsRunSideBySide) {
  serve(HttpReply{201, {}, R"({"url":"https://chat.example.invalid/s/2","ticketId":"t"})"});
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (ask().Send()) ++ok;
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(srv_.Requests().size(), 8u);
}

TEST(BodyCode, ReadsTheTopLevelCodeElseTheMessagesCode) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"code":"A"})", "A"},
      {R"({"code":"A","message":{"code":"B"}})", "A"},
      {R"({"code":"","message":{"code":"B"}})", "B"},
      {R"({"message":{"code":"B"}})", "B"},
      {R"({"message":"texto","code":"A"})", "A"},
      {R"({"message":"texto"})", ""},
      {R"({"code":7,"message":{"code":"B"}})", "B"},
      {R"({})", ""},
      {R"([])", ""},
      {"", ""},
      {"not json", ""},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(detail::BodyCode(body), want) << body;
}

}  // namespace
}  // namespace corvane::fleet
