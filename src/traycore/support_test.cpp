#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "traycore/traycore.h"

namespace corvane::traycore {
namespace {

using ::testing::ElementsAre;

TEST(SupportCategories, CodesAndLabelsInFormOrder) {
  EXPECT_THAT(SupportCategoryLabels(),
              ElementsAre("Não imprime", "Papel encravado", "Toner/tinta", "Digitalização", "Outro"));
  EXPECT_EQ(SupportCategoryOptions().front(), (CategoryOption{"NOT_PRINTING", "Não imprime"}));
  EXPECT_EQ(SupportCategoryCode(" Papel encravado "), "JAM");
  EXPECT_EQ(SupportCategoryCode("papel encravado"), "");
  EXPECT_EQ(SupportCategoryLabel(" TONER "), "Toner/tinta");
  EXPECT_EQ(SupportCategoryLabel("toner"), "");
}

TEST(ValidateSupportForm, FirstFailingCheckInOrder) {
  std::string d2000, d2001;
  for (int i = 0; i < 2000; ++i) d2000 += "ã";
  d2001 = d2000 + "a";
  const SupportFormInput ok{"Ana", "ramal 12", "JAM", "papel preso", ""};
  auto with = [&](auto change) {
    SupportFormInput in = ok;
    change(in);
    return in;
  };
  struct Case {
    const char* name;
    SupportFormInput in;
    const char* want;  // "" for valid
  };
  const Case cases[] = {
      {"valid", ok, ""},
      {"everything blank names the name first", SupportFormInput{" ", "", "", "", ""}, "diga o seu nome"},
      {"no contact", with([](auto& in) { in.UserIdentifier = "\t"; }),
       "informe um ramal, e-mail ou setor para o técnico o encontrar"},
      {"unknown category", with([](auto& in) { in.CategoryCode = "PAPER"; }), "escolha o tipo de problema"},
      {"no category", with([](auto& in) { in.CategoryCode = ""; }), "escolha o tipo de problema"},
      {"no description", with([](auto& in) { in.Description = " \n "; }), "descreva o problema"},
      {"2000 accented characters pass", with([&](auto& in) { in.Description = "  " + d2000 + "  "; }), ""},
      {"2001 characters do not", with([&](auto& in) { in.Description = d2001; }),
       "a descrição tem mais de 2000 caracteres"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = ValidateSupportForm(c.in);
    if (*c.want == 0) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST(SupportRequestBody, TrimsEveryFieldAndLeavesEmptyOnesOut) {
  SupportFormInput in{" Ana ", " ramal 12 ", " JAM ", " preso \n", "  "};
  auto body = in.SupportRequestBody("");
  EXPECT_EQ(body, (api::SupportRequestBody{"", "Ana", "ramal 12", "JAM", "preso", ""}));
  EXPECT_EQ(api::ToJSON(body).dump(),
            R"({"userName":"Ana","userIdentifier":"ramal 12","category":"JAM","description":"preso"})");
  in.DeviceID = " d1 ";
  EXPECT_EQ(in.SupportRequestBody(" fila parada ").QueueError, "fila parada");
  EXPECT_EQ(in.SupportRequestBody("").DeviceID, "d1");
}

TEST(SupportMessages, FixedTextsForKnownCodes) {
  struct Case {
    const char* code;
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {" SUPPORT_RATE_LIMIT ", "anything", "Limite de chamados atingido — aguarde uma hora"},
      {"SUPPORT_NOT_CONFIGURED", "", "Suporte ainda não configurado pela empresa"},
      {"", " request failed: refused ", "request failed: refused"},
      {"OTHER", "  ", "Não foi possível abrir o chamado. Tente novamente."},
  };
  for (const auto& c : cases) EXPECT_EQ(SupportFailureMessage(c.code, c.message), c.want) << c.code;
  EXPECT_EQ(SupportSuccessMessage(" P-77 ", "t-1"), "Chamado P-77 aberto — o chat abriu no navegador");
  EXPECT_EQ(SupportSuccessMessage(" ", " t-1 "), "Chamado t-1 aberto — o chat abriu no navegador");
  EXPECT_EQ(SupportSuccessMessage("", ""), "Chamado aberto — o chat abriu no navegador");
}

TEST(SanitizeUserName, AccountNamesBecomePersonNames) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"joao.silva", "Joao Silva"},
      {"MARIA_SANTOS", "Maria Santos"},
      {"DOMAIN\\ana.lima", "Ana Lima"},
      {"EMPRESA\\sub\\jose-carlos", "Jose Carlos"},
      {"ana@empresa.pt", "Ana"},
      {"@ana", "@ana"},
      {"  élio   ÁLVARES  ", "Élio Álvares"},
      {"", ""},
      {" ._- ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeUserName(c.in), c.want) << c.in;
}

TEST(CurrentUserName, FullNameThenAccountThenEnvironment) {
  std::map<std::string, std::string> env;
  auto getenv = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  struct Case {
    const char* name;
    detail::Account account;
    std::map<std::string, std::string> env;
    const char* want;
  };
  const Case cases[] = {
      {"full name", {true, "ana lima", "alima"}, {{"USERNAME", "x"}}, "Ana Lima"},
      {"account name", {true, " ", "DOMAIN\\ana.lima"}, {}, "Ana Lima"},
      {"USERNAME", {true, "", ""}, {{"USERNAME", "carlos"}, {"USER", "root"}}, "Carlos"},
      {"USER", {false, "ignored", "ignored"}, {{"USERNAME", " "}, {"USER", "rita"}}, "Rita"},
      {"nothing", {false, "", ""}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env = c.env;
    EXPECT_EQ(detail::currentUserNameFrom(c.account, getenv), c.want);
  }
  // The real lookup answers something for the account that runs the tests.
  EXPECT_FALSE(CurrentUserName().empty());
}

}  // namespace
}  // namespace corvane::traycore
