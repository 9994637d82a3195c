// The support form's rules: categories, checks, the request body, the texts
// of the outcome and the user's display name.

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.h"
#include "traycore/traycore.h"

namespace corvane::traycore {
namespace {

// The codes in form order; the labels come from categoryLabels.
constexpr std::string_view kCategoryCodes[] = {"NOT_PRINTING", "JAM", "TONER", "SCAN", "OTHER"};

const std::map<std::string, std::string, std::less<>>& categoryLabels() {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"NOT_PRINTING", "Não imprime"}, {"JAM", "Papel encravado"}, {"TONER", "Toner/tinta"},
      {"SCAN", "Digitalização"},       {"OTHER", "Outro"},
  };
  return labels;
}

// The words of s between runs of Unicode white space.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (size_t i = 0; i < s.size();) {
    const auto d = base::DecodeRune(s, i);
    if (base::IsSpaceRune(d.Rune) && d.Width > 0) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.append(s.substr(i, d.Width));
    }
    i += d.Width;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// The word in lower case with its first character in upper case.
std::string capitalised(std::string_view word) {
  std::string lower = base::ToLowerUnicode(word);
  const auto first = base::DecodeRune(lower, 0);
  if (first.Width == 1 && first.Rune == 0xFFFD && static_cast<unsigned char>(lower[0]) >= 0x80) return lower;
  std::string out;
  base::AppendRune(out, base::ToUpperRune(first.Rune));
  out.append(lower, first.Width);
  return out;
}

}  // namespace

std::vector<CategoryOption> SupportCategoryOptions() {
  std::vector<CategoryOption> out;
  for (auto code : kCategoryCodes) {
    auto it = categoryLabels().find(code);
    out.push_back(CategoryOption{std::string(code), it != categoryLabels().end() ? it->second : std::string(code)});
  }
  return out;
}

std::vector<std::string> SupportCategoryLabels() {
  std::vector<std::string> out;
  for (const auto& o : SupportCategoryOptions()) out.push_back(o.Label);
  return out;
}

std::string SupportCategoryCode(std::string_view label) {
  std::string_view l = base::TrimSpace(label);
  for (const auto& o : SupportCategoryOptions()) {
    if (o.Label == l) return o.Code;
  }
  return "";
}

std::string SupportCategoryLabel(std::string_view code) {
  std::string_view c = base::TrimSpace(code);
  for (const auto& o : SupportCategoryOptions()) {
    if (o.Code == c) return o.Label;
  }
  return "";
}

base::Error ValidateSupportForm(const SupportFormInput& in) {
  if (base::TrimSpace(in.UserName).empty()) return base::New("diga o seu nome");
  if (base::TrimSpace(in.UserIdentifier).empty()) {
    return base::New("informe um ramal, e-mail ou setor para o técnico o encontrar");
  }
  if (SupportCategoryLabel(in.CategoryCode).empty()) return base::New("escolha o tipo de problema");
  std::string_view description = base::TrimSpace(in.Description);
  if (description.empty()) return base::New("descreva o problema");
  if (base::RuneCount(description) > size_t(kMaxDescription)) {
    return base::Errorf("a descrição tem mais de {} caracteres", kMaxDescription);
  }
  return {};
}

api::SupportRequestBody SupportFormInput::SupportRequestBody(std::string_view queueError) const {
  return api::SupportRequestBody{base::Trimmed(DeviceID),     base::Trimmed(UserName),    base::Trimmed(UserIdentifier),
                                 base::Trimmed(CategoryCode), base::Trimmed(Description), base::Trimmed(queueError)};
}

std::string SupportFailureMessage(std::string_view code, std::string_view message) {
  std::string_view c = base::TrimSpace(code);
  if (c == api::kCodeRateLimit) return "Limite de chamados atingido — aguarde uma hora";
  if (c == api::kCodeNotConfigured) return "Suporte ainda não configurado pela empresa";
  if (std::string m = base::Trimmed(message); !m.empty()) return m;
  return "Não foi possível abrir o chamado. Tente novamente.";
}

std::string SupportSuccessMessage(std::string_view protocol, std::string_view ticketId) {
  std::string id = base::Trimmed(protocol);
  if (id.empty()) id = base::Trimmed(ticketId);
  if (id.empty()) return "Chamado aberto — o chat abriu no navegador";
  return "Chamado " + id + " aberto — o chat abriu no navegador";
}

std::string SanitizeUserName(std::string_view name) {
  std::string s = base::Trimmed(name);
  if (s.empty()) return "";
  if (auto slash = s.rfind('\\'); slash != std::string::npos) s.erase(0, slash + 1);
  if (auto at = s.find('@'); at != std::string::npos && at > 0) s.erase(at);
  for (char& c : s) {
    if (c == '.' || c == '_' || c == '-') c = ' ';
  }
  std::string out;
  for (const auto& w : fields(s)) {
    if (!out.empty()) out += ' ';
    out += capitalised(w);
  }
  return out;
}

namespace detail {

std::string currentUserNameFrom(const Account& account, const std::function<std::string(const char*)>& getenv) {
  if (account.Found) {
    if (std::string n = SanitizeUserName(account.FullName); !n.empty()) return n;
    if (std::string n = SanitizeUserName(account.Name); !n.empty()) return n;
  }
  for (const char* var : {"USERNAME", "USER"}) {
    if (std::string n = SanitizeUserName(getenv(var)); !n.empty()) return n;
  }
  return "";
}

}  // namespace detail

std::string CurrentUserName() {
  detail::Account account;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    account.Found = true;
    if (pw.pw_gecos != nullptr) {
      std::string_view gecos = pw.pw_gecos;
      account.FullName = std::string(gecos.substr(0, gecos.find(',')));
    }
    if (pw.pw_name != nullptr) account.Name = pw.pw_name;
  }
  return detail::currentUserNameFrom(account, [](const char* var) {
    const char* v = std::getenv(var);
    return std::string(v != nullptr ? v : "");
  });
}

}  // namespace corvane::traycore
