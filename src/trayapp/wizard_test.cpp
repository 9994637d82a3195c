#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "gui/driver.h"
#include "testing/tempdir.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {
namespace {

using gui::Driver;
using gui::Kind;
using ::testing::HasSubstr;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

uid_t ownerOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_uid : 0;
}

// Names left in the folder besides config.json (a save's temporary files).
std::vector<std::string> othersIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != "config.json") out.push_back(e.path().filename().string());
  }
  return out;
}

constexpr uid_t kNobody = 65534;

// Runs fn in a child process as the account nobody; its exit code (100 when
// the child could not become nobody).
int asNobody(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(100);
    }
    ::_exit(fn());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ConfigPath, TheProgramsFolderFirstThenProgramFilesThenAppData) {
  struct Case {
    const char* name;
    std::string exe;
    std::vector<std::string> existing;
    std::string want;
  };
  const Case cases[] = {
      {"program folder, file or not", "/opt/c", {}, "/opt/c/config.json"},
      {"system install", "", {"/pf/Corvane/config.json", "/ad/Corvane/config.json"}, "/pf/Corvane/config.json"},
      {"user install", "", {"/ad/Corvane/config.json"}, "/ad/Corvane/config.json"},
      {"neither: the user's", "", {}, "/ad/Corvane/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exists = [&](const std::string& p) {
      return std::find(c.existing.begin(), c.existing.end(), p) != c.existing.end();
    };
    EXPECT_EQ(detail::configPathFor(c.exe, "/pf", "/ad", exists), c.want);
  }
  EXPECT_EQ(detail::configPathFor("", "", "", [](const std::string&) { return false; }), "");
}

TEST(LoadConfig, DecodesTheSixKeysAndDecidesOnTheWizard) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: none
    bool wantErr;
    bool wantWizard;
    ConfigFile want;
  };
  const Case cases[] = {
      {"missing", nullptr, true, true, {}},
      {"token, no code",
       R"({"serverUrl":"https://s","agentToken":"tok","extra":[1]})",
       false,
       false,
       {"https://s", "", "", "", "", "tok"}},
      {"code, no token",
       R"({"installCode":"ABC-1234","logLevel":"debug","logFile":"/l"})",
       false,
       false,
       {"", "ABC-1234", "", "debug", "/l", ""}},
      {"neither", R"({"serverUrl":"https://s","displayName":"PC"})", false, true, {"https://s", "", "PC", "", "", ""}},
      {"blank code still counts", R"({"installCode":" "})", false, false, {"", " ", "", "", "", ""}},
      {"number where a text goes", R"({"installCode":1234,"agentToken":"tok"})", true, true, {}},
      {"null values are absent",
       R"({"installCode":null,"agentToken":"tok"})",
       false,
       false,
       {"", "", "", "", "", "tok"}},
      {"null document", "null", false, true, {}},
      {"not an object", R"(["x"])", true, true, {}},
      {"not JSON", "{", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir{"wizard"};
    std::string path = dir.File("config.json");
    if (c.file) put(path, c.file);
    auto cfg = LoadConfig(path);
    EXPECT_EQ(!cfg, c.wantErr);
    if (cfg) {
      EXPECT_EQ(*cfg, c.want);
    } else {
      EXPECT_FALSE(base::Is(cfg.error(), ErrConfigUnreadable)) << cfg.error();
    }
    EXPECT_EQ(NeedsConfiguration(path), c.wantWizard);
  }
  EXPECT_TRUE(NeedsConfiguration(""));
}

TEST(NormalizeInstallCode, ThreeLettersAndFourDigitsInOneForm) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"ktr3517", "KTR-3517"},
      {" ktr 3517 ", "KTR-3517"},
      {"KtR-3517", "KTR-3517"},
      {"abc\t1234", "ABC-1234"},
      {"ABC-1234", "ABC-1234"},
      {"ktr_3517", "ktr_3517"},
      {"kt35170", "kt35170"},
      {"ktr  3517", "ktr  3517"},
      {"ktr-35171", "ktr-35171"},
      {"\u212Atr3517", "\u212Atr3517"},  // the Kelvin sign is no K
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeInstallCode(c.in), c.want);
  }
}

TEST(SaveConfig, MergesIntoTheGoldenFile) {
  testing::TempDir dir{"wizard"};
  std::string path = dir.File("config.json");
  put(path, R"({"serverUrl":"https://old","walkMaxOids":3000,"deactivated":true,"logLevel":""})");
  ::chmod(path.c_str(), 0640);
  ASSERT_FALSE(saveConfig(path, {"https://new.example.com", "KTR-3517", "PC-7"}));
  std::string golden = slurp(std::string(TRAYAPP_TESTDATA) + "/config-merged.golden.json");
  golden.replace(golden.find("@DIR@"), 5, dir.Path());
  EXPECT_EQ(slurp(path), golden);
  EXPECT_EQ(modeOf(path), 0640u) << "an existing file keeps its mode";
  EXPECT_TRUE(othersIn(dir.Path()).empty());
}

TEST(SaveConfig, KeepsEveryOtherValueAndReplacesWhatIsNotAnObject) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: none
    nlohmann::json want;
  };
  const nlohmann::json base = {{"serverUrl", "u"}, {"installCode", "c"}, {"displayName", " "}};
  auto with = [&](nlohmann::json extra) {
    nlohmann::json j = base;
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  };
  const Case cases[] = {
      {"values of every kind",
       R"({"agentToken":"t","instanceId":"i","n":1.5,"big":12345678901234567890,"z":null,"l":[1,"a",{"b":[]}],)"
       R"("o":{"p":{"q":true}},"logLevel":"debug","logFile":"/var/log/a.log","serverUrl":"old"})",
       with({{"agentToken", "t"},
             {"instanceId", "i"},
             {"n", 1.5},
             {"big", 12345678901234567890ull},
             {"z", nullptr},
             {"l", nlohmann::json::parse(R"([1,"a",{"b":[]}])")},
             {"o", nlohmann::json::parse(R"({"p":{"q":true}})")},
             {"logLevel", "debug"},
             {"logFile", "/var/log/a.log"}})},
      {"defaults replace non-texts", R"({"logLevel":3,"logFile":null})",
       with({{"logLevel", "info"}, {"logFile", "@"}})},
      {"not JSON", "{broken", with({{"logLevel", "info"}, {"logFile", "@"}})},
      {"null", "null", with({{"logLevel", "info"}, {"logFile", "@"}})},
      {"a list", "[1,2]", with({{"logLevel", "info"}, {"logFile", "@"}})},
      {"missing", nullptr, with({{"logLevel", "info"}, {"logFile", "@"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir{"wizard"};
    // A new file lands in a folder made for it.
    std::string path = dir.File("Corvane/config.json");
    if (c.file) {
      std::filesystem::create_directory(dir.File("Corvane"));
      put(path, c.file);
    }
    ASSERT_FALSE(saveConfig(path, {"u", "c", " "}));
    nlohmann::json want = c.want;
    if (want["logFile"] == "@") want["logFile"] = dir.File("Corvane/agent.log");
    std::string text = slurp(path);
    EXPECT_EQ(nlohmann::json::parse(text), want);
    EXPECT_NE(text.back(), '\n');
    if (!c.file) {
      EXPECT_EQ(modeOf(path), 0600u) << "a new file holds a token: only its owner reads it";
    }
  }
}

// The names of the kept-aside copies in dir.
std::vector<std::string> badCopiesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("config.json.bad-", 0) == 0) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SaveConfig, AFileThatDoesNotDecodeIsKeptAsideFirst) {
  struct Case {
    const char* name;
    std::string file;
    bool kept;
    // The keys the saved file still holds, with their values, when the old
    // file's bytes were only mended.
    nlohmann::json repairedKeeps;
  };
  const Case cases[] = {
      {"a byte that is not UTF-8 in the name the wizard replaces (written by another tool)",
       "{\"agentToken\":\"secret\",\"instanceId\":\"i-1\",\"customerName\":\"Padaria\",\"walkMaxOids\":3000,"
       "\"displayName\":\"Recep\xe7\xe3o\"}",
       true,
       {{"agentToken", "secret"},
        {"instanceId", "i-1"},
        {"customerName", "Padaria"},
        {"walkMaxOids", 3000},
        {"displayName", "m"}}},
      {"bytes that are not UTF-8 in a key the wizard does not own, and in a key's name",
       "{\"agentToken\":\"secret\",\"customerName\":\"Jo\xe3o \xff\xfe Lda\",\"n\xe3o\":[1,{\"a\":null}]}",
       true,
       {{"agentToken", "secret"}, {"customerName", "Jo\uFFFDo \uFFFD Lda"}, {"n\uFFFDo", {1, {{"a", nullptr}}}}}},
      {"a byte that is not UTF-8 in a file cut short: nothing to mend", "{\"agentToken\":\"secret\",\"a\":\"\xe7", true,
       nullptr},
      {"cut short", R"({"agentToken":"secret","instanceId")", true, nullptr},
      {"a list", R"(["agentToken","secret"])", true, nullptr},
      {"JSON null: nothing to keep", "null", false, nullptr},
      {"blank: nothing to keep", " \n", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir{"wizard"};
    std::string path = dir.File("config.json");
    put(path, c.file);
    ::chmod(path.c_str(), 0640);
    std::vector<std::string> logged;
    SaveNotes notes;
    ASSERT_FALSE(saveConfig(
        path, {"u", "KTR-3517", "m"}, [&](std::string_view l) { logged.emplace_back(l); }, &notes));
    auto saved = nlohmann::json::parse(slurp(path));
    EXPECT_EQ(saved["installCode"], "KTR-3517") << "written as before";
    EXPECT_EQ(notes.Repaired, !c.repairedKeeps.is_null());
    for (const auto& [key, value] : c.repairedKeeps.items()) EXPECT_EQ(saved[key], value) << key;
    if (c.repairedKeeps.is_null()) {
      EXPECT_FALSE(saved.contains("agentToken")) << "nothing could be read: a new object";
    }
    auto copies = badCopiesIn(dir.Path());
    if (!c.kept) {
      EXPECT_TRUE(copies.empty());
      EXPECT_TRUE(logged.empty());
      EXPECT_EQ(notes.KeptAside, "");
      continue;
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(notes.KeptAside, copies[0]);
    EXPECT_THAT(copies[0], ::testing::MatchesRegex(".*/config\\.json\\.bad-[0-9]{8}T[0-9]{6}Z"));
    EXPECT_EQ(slurp(copies[0]), c.file) << "the original bytes";
    EXPECT_EQ(modeOf(copies[0]), 0640u) << "and its mode";
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr(copies[0]));
    EXPECT_THAT(logged[0], ::testing::Not(HasSubstr("secret")));
    // A second save of a broken file within the same second keeps both.
    put(path, c.file);
    ASSERT_FALSE(saveConfig(path, {"u", "KTR-3517", "m"}));
    copies = badCopiesIn(dir.Path());
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(slurp(copies[1]), c.file);
  }
}

TEST(SaveConfig, ErrorsLoseNothing) {
  testing::TempDir dir{"wizard"};
  // A folder where config.json should be, and a file where its folder should be.
  std::filesystem::create_directory(dir.File("config.json"));
  EXPECT_TRUE(saveConfig(dir.File("config.json"), {"u", "c", "m"}));
  put(dir.File("f"), "x");
  EXPECT_TRUE(saveConfig(dir.File("f/config.json"), {"u", "c", "m"}));
  EXPECT_EQ(slurp(dir.File("f")), "x");
  EXPECT_TRUE(saveConfig("", {"u", "c", "m"}));
}

// As the desktop user of a machine where the agent runs as a service.
class OtherAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  }
};

TEST_F(OtherAccount, ARootOnlyFileNeitherOpensTheWizardNorIsOverwritten) {
  testing::TempDir dir{"wizard", 0755};
  std::string path = dir.File("config.json");
  const std::string text = R"({"serverUrl":"https://s","agentToken":"secret"})";
  put(path, text);
  ::chmod(path.c_str(), 0600);
  int code = asNobody([&] {
    int bad = 0;
    if (NeedsConfiguration(path)) bad |= 1;
    auto cfg = LoadConfig(path);
    if (cfg || !base::Is(cfg.error(), ErrConfigUnreadable)) bad |= 2;
    if (!saveConfig(path, {"u", "c", "m"})) bad |= 4;
    return bad;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(slurp(path), text);
}

TEST_F(OtherAccount, AFileThatCannotBeReplacedIsWrittenInPlace) {
  struct Case {
    const char* name;
    mode_t dirMode;
    uid_t fileOwner;
    mode_t fileMode;
  };
  const Case cases[] = {
      {"its folder is not writable", 0755, kNobody, 0600},
      {"it belongs to another account", 0777, 0, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir{"wizard", c.dirMode};
    std::string path = dir.File("config.json");
    put(path, R"({"agentToken":"secret","installCode":"OLD-0000","padding":")" + std::string(200, 'x') + "\"}");
    ASSERT_EQ(::chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
    EXPECT_EQ(asNobody([&] { return saveConfig(path, {"u", "NEW-1111", "m"}) ? 1 : 0; }), 0);
    auto doc = nlohmann::json::parse(slurp(path));
    EXPECT_EQ(doc["agentToken"], "secret");
    EXPECT_EQ(doc["installCode"], "NEW-1111");
    EXPECT_EQ(ownerOf(path), c.fileOwner);
    EXPECT_EQ(modeOf(path), c.fileMode);
    EXPECT_TRUE(othersIn(dir.Path()).empty());
  }
}

TEST_F(OtherAccount, AFileThatDoesNotDecodeAndCannotBeKeptAsideIsNotOverwritten) {
  // The folder is the administrator's; the broken file is this account's.
  testing::TempDir dir{"wizard", 0755};
  std::string path = dir.File("config.json");
  const std::string text = "{\"agentToken\":\"secret\",\"displayName\":\"Recep\xe7\xe3o\"}";
  put(path, text);
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(asNobody([&] {
              auto err = saveConfig(path, {"u", "NEW-1111", "m"});
              if (!err) return 1;
              return err.Message().find("não foi possível guardar o config.json ilegível") == 0 ? 0 : 2;
            }),
            0);
  EXPECT_EQ(slurp(path), text);
  EXPECT_TRUE(othersIn(dir.Path()).empty());
}

// ---- the window ----

struct Wizard {
  testing::TempDir dir{"wizard"};
  std::string path = dir.File("config.json");
  std::shared_ptr<gui::App> app = gui::NewApp(gui::AppInfo{});
  Driver d{app};
  int calls = 0;
  std::optional<WizardResult> got;
  gui::WindowPtr win;

  Wizard() {
    win = ShowSetupWizard(*app, path, [this](std::optional<WizardResult> r) {
      ++calls;
      got = std::move(r);
    });
    d.Pump();
  }
  gui::WidgetPtr entry(const std::string& placeholder) { return d.Find(win, Kind::Entry, placeholder); }
  void Fill(const std::string& url, const std::string& code, const std::string& name) {
    ASSERT_TRUE(d.SetText(win, d.FindAll(win, Kind::Entry)[0], url));
    ASSERT_TRUE(d.SetText(win, entry("KTR-3517"), code));
    ASSERT_TRUE(d.SetText(win, entry("Escritório Principal"), name));
  }
  // The window's elements top to bottom: the fields, inset inside the
  // scroll area (a separator inset for room above and below), then the
  // foot: the last separator, the message and the button row on the right;
  // empty when the tree is not of that shape.
  std::vector<gui::WidgetPtr> elements() {
    auto unpad = [](gui::WidgetPtr w) {
      while (auto p = Driver::As<gui::Padded>(w)) w = p->Content();
      return w;
    };
    auto scroll = Driver::As<gui::Scroll>(win->Content());
    if (!scroll || scroll->Direction() != gui::ScrollDirection::Both) return {};
    auto frame = Driver::As<gui::Border>(unpad(scroll->Content()));
    if (!frame) return {};
    auto fields = Driver::As<gui::Box>(frame->Centre());
    auto foot = Driver::As<gui::Box>(frame->Bottom());
    if (!fields || !foot) return {};
    std::vector<gui::WidgetPtr> out;
    for (const auto& it : fields->Children()) out.push_back(unpad(it));
    for (const auto& it : foot->Children()) out.push_back(unpad(it));
    if (auto right = Driver::As<gui::Border>(out.back())) out.back() = right->Right();
    return out;
  }
  // The message line, above the buttons.
  std::shared_ptr<gui::Label> message() {
    auto items = elements();
    return items.size() == 17 ? Driver::As<gui::Label>(items[15]) : nullptr;
  }
};

TEST(Wizard, WindowAndItsSeventeenElements) {
  Wizard w;
  EXPECT_EQ(w.win->Title(), "Configuração Inicial - Corvane");
  EXPECT_EQ(w.win->GetSize().W, 450);
  EXPECT_EQ(w.win->GetSize().H, 500);
  EXPECT_TRUE(w.win->CenterRequested());
  EXPECT_TRUE(w.win->Shown());
  auto items = w.elements();
  ASSERT_EQ(items.size(), 17u);
  std::vector<std::string> texts;
  for (const auto& it : items) texts.push_back(it->kind() == Kind::Entry ? "[" + it->Placeholder() + "]" : it->Text());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Bem-vindo ao Corvane", "Configure o agente para conectar ao servidor.", "", "URL do Servidor:",
                       "[https://corvane.example.com]", "O endereço do servidor fornecido pelo seu administrador.", "",
                       "Chave de Cliente:", "[KTR-3517]",
                       "Chave obtida no painel em Coleta → Chaves de cliente (ex.: KTR-3517 — tanto faz maiúsculas ou "
                       "o hífen).",
                       "", "Nome desta Máquina:", "[Escritório Principal]",
                       "Um apelido para identificar este computador (ex: Recepção, TI).", "", "", ""}));
  auto title = Driver::As<gui::Label>(items[0]);
  EXPECT_TRUE(title->Bold());
  EXPECT_EQ(title->Alignment(), gui::Align::Center);
  EXPECT_EQ(items[4]->Text(), "https://corvane.varnholt.com.br") << "the built-in URL, trimmed";
  EXPECT_EQ(items[8]->Text(), "");
  auto row = Driver::As<gui::Box>(items[16]);
  ASSERT_TRUE(row);
  auto buttons = row->Children();
  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_EQ(buttons[0]->Text(), "Cancelar");
  EXPECT_EQ(buttons[1]->kind(), Kind::Label);
  EXPECT_EQ(buttons[1]->Text(), "");
  EXPECT_EQ(buttons[2]->Text(), "Conectar");
  EXPECT_EQ(Driver::ImportanceOf(buttons[2]), gui::Importance::High);
}

TEST(Wizard, ConnectChecksTheFieldsAsTypedInOrder) {
  struct Case {
    const char* name;
    std::string url, code, machine;
    std::string want;
  };
  const Case cases[] = {
      {"all empty", "", "", "", "A URL do servidor é obrigatória"},
      {"no code", "https://s", "", "", "A chave de cliente é obrigatória"},
      {"no machine", "https://s", "ktr3517", "", "O nome desta máquina é obrigatório"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wizard w;
    w.Fill(c.url, c.code, c.machine);
    ASSERT_TRUE(w.d.Tap(w.win, w.d.Find(w.win, Kind::Button, "Conectar")));
    EXPECT_EQ(w.message()->Text(), c.want);
    EXPECT_EQ(w.message()->GetImportance(), gui::Importance::Danger);
    EXPECT_EQ(w.calls, 0);
    EXPECT_TRUE(w.win->Shown());
    EXPECT_FALSE(std::filesystem::exists(w.path));
  }
}

TEST(Wizard, ConnectSavesTheNormalisedCodeAndCloses) {
  Wizard w;
  put(w.path, R"({"agentToken":"tok"})");
  w.Fill("https://s.example.com", " ktr 3517 ", "  ");
  ASSERT_TRUE(w.d.Tap(w.win, w.d.Find(w.win, Kind::Button, "Conectar")));
  EXPECT_EQ(w.calls, 1);
  ASSERT_TRUE(w.got);
  EXPECT_EQ(*w.got, (WizardResult{"https://s.example.com", "KTR-3517", "  "}));
  EXPECT_TRUE(w.win->Closed());
  auto doc = nlohmann::json::parse(slurp(w.path));
  EXPECT_EQ(doc["installCode"], "KTR-3517");
  EXPECT_EQ(doc["displayName"], "  ") << "a name of blanks passes and is kept as typed";
  EXPECT_EQ(doc["agentToken"], "tok");
}

TEST(Wizard, ASaveFailureStaysInTheWindow) {
  Wizard w;
  std::filesystem::create_directory(w.path);  // config.json cannot be a file
  w.Fill("https://s", "ktr3517", "PC");
  ASSERT_TRUE(w.d.Tap(w.win, w.d.Find(w.win, Kind::Button, "Conectar")));
  EXPECT_THAT(w.message()->Text(), ::testing::StartsWith("Erro ao salvar a configuração: "));
  EXPECT_EQ(w.message()->GetImportance(), gui::Importance::Danger);
  EXPECT_EQ(w.calls, 0);
  EXPECT_TRUE(w.win->Shown());
}

TEST(Wizard, CancelAsksFirst) {
  Wizard w;
  ASSERT_TRUE(w.d.Tap(w.win, w.d.Find(w.win, Kind::Button, "Cancelar")));
  auto dlg = Driver::TopDialog(w.win);
  ASSERT_TRUE(dlg);
  EXPECT_EQ(dlg->kind(), gui::DialogKind::Confirm);
  EXPECT_EQ(dlg->Title(), "Cancelar Configuração");
  EXPECT_TRUE(Driver::FindIn(dlg->Body(), Kind::Label,
                             "Se você cancelar, o agente não funcionará corretamente.\n\nDeseja realmente cancelar?"));
  // Declined: the window stays, nothing is called or saved.
  ASSERT_TRUE(w.d.AnswerDialog(w.win, false));
  EXPECT_TRUE(w.win->Shown());
  EXPECT_EQ(w.calls, 0);
  EXPECT_FALSE(std::filesystem::exists(w.path));
  // Confirmed: closed, done without a result.
  ASSERT_TRUE(w.d.Tap(w.win, w.d.Find(w.win, Kind::Button, "Cancelar")));
  ASSERT_TRUE(w.d.AnswerDialog(w.win, true));
  EXPECT_TRUE(w.win->Closed());
  EXPECT_EQ(w.calls, 1);
  EXPECT_FALSE(w.got);
  EXPECT_FALSE(std::filesystem::exists(w.path));
}

TEST(Wizard, ClosingTheWindowCallsNothing) {
  Wizard w;
  w.d.CloseWindow(w.win);
  EXPECT_TRUE(w.win->Closed());
  EXPECT_EQ(w.calls, 0);
}

}  // namespace
}  // namespace corvane::trayapp
