#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/json.h"
#include "platform/process.h"
#include "testing/tempdir.h"
#include "traycore/traycore.h"

namespace corvane::traycore {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

std::vector<std::string> splitCRLF(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos) {
      lines.push_back(text.substr(pos) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol + 2;
  }
  return lines;
}

std::string slurp(const std::string& path) { return base::ReadFile(path).value_or("<unreadable>"); }

TEST(ScriptInput, BlankFieldsGetTheirDefaults) {
  struct Case {
    ScriptInput in;
    ScriptInput want;
  };
  const Case cases[] = {
      {{" 10.1.2.3 ", "", "", ""}, {"10.1.2.3", "Impressora 10.1.2.3", "", "IP_10.1.2.3"}},
      {{"", " ", " ", "\t"}, {"", "Impressora", "", "IP_impressora"}},
      {{"10.0.0.5", " Sala 2 ", " PCL 6 ", " P1 "}, {"10.0.0.5", "Sala 2", "PCL 6", "P1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.PrinterName);
    EXPECT_EQ(c.in.normalized(), c.want);
  }
  EXPECT_EQ(DefaultPortName(" "), "IP_impressora");
}

TEST(SafeFileName, ReplacesRunsOfReservedCharactersAndBoundsTheLength) {
  std::string accents;
  for (int i = 0; i < 61; ++i) accents += "é";
  std::string accents60;
  for (int i = 0; i < 60; ++i) accents60 += "é";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"leading blanks and a slash", "  Sala/2", "Sala-2"},
      {"only replaced characters collapse", "a - b", "a---b"},
      {"only question marks", "???", "impressora"},
      {"runs and leading ones", "//a <> b*", "a-b"},
      {"controls dropped",
       std::string("a\tb\x7f"
                   "c\x01"),
       "abc"},
      {"unicode white space", "a\u00a0\u2003b", "a-b"},
      {"dots and dashes trimmed", " .-x.- ", "x"},
      {"invalid byte",
       "a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"61 code points keep 60", accents, accents60},
      {"the cut leaves a dash", std::string(59, 'x') + " yz", std::string(59, 'x')},
      {"the cut leaves a dot", std::string(59, 'x') + ".yz", std::string(59, 'x')},
      {"empty", "", "impressora"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeFileName(c.in), c.want);
  }
  EXPECT_EQ(ScriptBaseName("Sala/2"), "Instalar-Sala-2");
}

TEST(PsQuote, DoublesEveryKindOfSingleQuote) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "''"},
      {"O'Brien", "'O''Brien'"},
      {"a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      {"$(x) \"y\" `z`", "'$(x) \"y\" `z`'"},
      {"\xff'", "'\xff'''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(psQuote(c.in), c.want);
  }
}

constexpr const char* kGoldenPS1 =
    "\xEF\xBB\xBF"
    "# Corvane — instalar a impressora Sala 2\r\n"
    "# Gerado pela bandeja do Corvane.\r\n"
    "# Para instalar: clique com o botão direito neste script e escolha \"Executar com o PowerShell\",\r\n"
    "# ou execute como administrador o ficheiro .bat que está ao lado.\r\n"
    "$ErrorActionPreference = 'Stop'\r\n"
    "\r\n"
    "$PrinterName = 'Sala 2'\r\n"
    "$PortName    = 'IP_10.0.0.5'\r\n"
    "$HostAddress = '10.0.0.5'\r\n"
    "$DriverName  = 'HP Universal Printing PCL 6'\r\n"
    "\r\n"
    "if (Get-PrinterPort -Name $PortName -ErrorAction SilentlyContinue) {\r\n"
    "    Write-Host \"Porta $PortName já existe\"\r\n"
    "} else {\r\n"
    "    Add-PrinterPort -Name $PortName -PrinterHostAddress $HostAddress\r\n"
    "    Write-Host \"Porta $PortName criada\"\r\n"
    "}\r\n"
    "\r\n"
    "if ([string]::IsNullOrWhiteSpace($DriverName)) {\r\n"
    "    Write-Host \"Sem o nome do driver não é possível concluir — nada foi alterado.\"\r\n"
    "    exit 1\r\n"
    "}\r\n"
    "\r\n"
    "if (Get-Printer -Name $PrinterName -ErrorAction SilentlyContinue) {\r\n"
    "    Write-Host \"Impressora '$PrinterName' já existe — nada a fazer\"\r\n"
    "} else {\r\n"
    "    Add-Printer -Name $PrinterName -DriverName $DriverName -PortName $PortName\r\n"
    "    Write-Host \"Impressora '$PrinterName' adicionada\"\r\n"
    "}\r\n";

constexpr const char* kGoldenBat =
    "@echo off\r\n"
    "title Corvane - instalar Sala 2\r\n"
    "powershell -NoProfile -ExecutionPolicy Bypass -File \"%~dpn0.ps1\"\r\n"
    "pause\r\n";

TEST(BuildInstallScript, GoldenTextsWithAndWithoutADriver) {
  auto with = BuildInstallScript({"10.0.0.5", "Sala 2", "HP Universal Printing PCL 6", ""});
  EXPECT_EQ(with.PowerShell, kGoldenPS1);
  EXPECT_EQ(with.Batch, kGoldenBat);
  EXPECT_EQ(splitCRLF(with.PowerShell.substr(3)).size(), 29u);

  auto without = BuildInstallScript({"10.0.0.5", "Sala 2", " ", ""});
  ASSERT_THAT(without.PowerShell, StartsWith("\xEF\xBB\xBF"));
  auto lines = splitCRLF(without.PowerShell.substr(3));
  ASSERT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines[9], "$DriverName  = ''");
  EXPECT_EQ(lines[21],
            "Write-Host \"Instale o driver do fabricante e edite a linha `$DriverName neste script antes de "
            "continuar.\"");
  EXPECT_EQ(lines[22], "");
  // The rest is the driver script's, line for line.
  auto golden = splitCRLF(std::string(kGoldenPS1).substr(3));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 23, lines.end()),
            std::vector<std::string>(golden.begin() + 18, golden.end()));
  for (const auto& text : {with.PowerShell, without.PowerShell, with.Batch}) {
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        ASSERT_EQ(text[i - 1], '\r') << "bare LF at " << i;
      }
    }
  }
  EXPECT_EQ(with.Batch.find("\xEF\xBB\xBF"), std::string::npos);
}

TEST(BuildInstallScript, ServerSetNamesStayInsideTheirLiterals) {
  auto s = BuildInstallScript({"10.0.0.5", "O'Brien\r\n\u2019; rm 50% & \"x\" | <y> ^z", "", ""});
  auto ps = splitCRLF(s.PowerShell.substr(3));
  ASSERT_EQ(ps.size(), 35u) << "the name's own line break stays inside its literal";
  EXPECT_EQ(ps[0], "# Corvane — instalar a impressora O'Brien  \u2019; rm 50% & \"x\" | <y> ^z");
  EXPECT_EQ(ps[6] + "\r\n" + ps[7], "$PrinterName = 'O''Brien\r\n\u2019\u2019; rm 50% & \"x\" | <y> ^z'");
  auto bat = splitCRLF(s.Batch);
  ASSERT_EQ(bat.size(), 4u);
  EXPECT_EQ(bat[1], "title Corvane - instalar O'Brien; rm 50%%  x  y z");
  EXPECT_EQ(bat[2], "powershell -NoProfile -ExecutionPolicy Bypass -File \"%~dpn0.ps1\"");
}

// cmd reads a batch file in the OEM code page: a UTF-8 name inside it would
// name another file. The .bat finds its .ps1 through its own path, which
// works only while both carry the same base name.
TEST(WriteInstallScripts, TheBatchFileIsASCIIAndNamesItsScriptThroughItsOwnPath) {
  struct Case {
    const char* name;
    const char* title;
  };
  const Case cases[] = {
      {"Recepção", "Recepcao"},
      {"Ãção Ø×ÿ", "Acao Oy"},
      {"Sala 50% — 2º andar", "Sala 50%%  2 andar"},
      {"打印机 \xff", " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::testing::TempDir dir("traycore-scripts");
    auto paths = WriteInstallScripts(dir.Path(), {"10.0.0.5", c.name, "PCL 6", ""});
    ASSERT_TRUE(paths) << paths.error();
    const std::string base = ScriptBaseName(c.name);
    EXPECT_EQ(paths->PowerShell, dir.File(base + ".ps1"));
    EXPECT_EQ(paths->Batch, dir.File(base + ".bat"));
    const std::string bat = slurp(paths->Batch);
    for (unsigned char ch : bat) ASSERT_LT(ch, 0x80) << bat;
    EXPECT_THAT(splitCRLF(bat),
                ElementsAre("@echo off", std::string("title Corvane - instalar ") + c.title,
                            "powershell -NoProfile -ExecutionPolicy Bypass -File \"%~dpn0.ps1\"", "pause"));
    // %~dpn0 is the .bat's path without ".bat".
    EXPECT_EQ(paths->Batch.substr(0, paths->Batch.size() - 4) + ".ps1", paths->PowerShell);
  }
}

TEST(WriteInstallScripts, WritesBothOrReportsThePath) {
  corvane::testing::TempDir dir("traycore-scripts");
  ScriptInput in{"10.0.0.5", "Sala 2", "PCL 6", ""};
  auto paths = WriteInstallScripts(" " + dir.Path() + " ", in);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->PowerShell, dir.File("Instalar-Sala-2.ps1"));
  EXPECT_EQ(paths->Batch, dir.File("Instalar-Sala-2.bat"));
  auto texts = BuildInstallScript(in);
  EXPECT_EQ(slurp(paths->PowerShell), texts.PowerShell);
  EXPECT_EQ(slurp(paths->Batch), texts.Batch);
  struct stat st {};
  ASSERT_EQ(::stat(paths->PowerShell.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A second write replaces them.
  ASSERT_TRUE(WriteInstallScripts(dir.Path(), ScriptInput{"10.0.0.5", "Sala 2", "", ""}));
  EXPECT_EQ(slurp(paths->PowerShell), BuildInstallScript({"10.0.0.5", "Sala 2", "", ""}).PowerShell);

  EXPECT_EQ(WriteInstallScripts("  ", in).error().Message(), "pasta de destino não definida");

  const std::string missing = dir.File("no-such-folder");
  auto err = WriteInstallScripts(missing, in).error();
  EXPECT_THAT(err.Message(), StartsWith("não foi possível gravar " + missing + "/Instalar-Sala-2.ps1: "));
  EXPECT_FALSE(fs::exists(missing));

  // The .bat cannot be written: the .ps1 stays.
  corvane::testing::TempDir other("traycore-scripts");
  fs::create_directory(other.File("Instalar-Sala-2.bat"));
  auto bat = WriteInstallScripts(other.Path(), in).error();
  EXPECT_THAT(bat.Message(), StartsWith("não foi possível gravar " + other.File("Instalar-Sala-2.bat") + ": "));
  EXPECT_EQ(slurp(other.File("Instalar-Sala-2.ps1")), texts.PowerShell);
}

TEST(DesktopDir, FirstExistingCandidateUnderHome) {
  struct Case {
    const char* name;
    std::string home;
    std::set<std::string> dirs;
    std::string want;
  };
  const Case cases[] = {
      {"Desktop before OneDrive", "/h", {"/h/Desktop", "/h/OneDrive/Desktop", "/h"}, "/h/Desktop"},
      {"OneDrive", "/h", {"/h/OneDrive/Desktop", "/h"}, "/h/OneDrive/Desktop"},
      {"Portuguese desktop", " /h ", {"/h/Área de Trabalho", "/h"}, "/h/Área de Trabalho"},
      {"home itself", "/h", {"/h"}, "/h"},
      {"no folder at all", "/h", {}, "/tmpdir"},
      {"blank home", "  ", {"/h"}, "/tmpdir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto isDir = [&](const std::string& p) { return c.dirs.count(p) != 0; };
    EXPECT_EQ(detail::desktopDirFor(c.home, isDir, "/tmpdir"), c.want);
  }
  EXPECT_FALSE(DesktopDir().empty());
}

// A folder of stand-ins for the CUPS commands: each records its arguments,
// one a line, in <dir>/<name>.args (lpadmin appends, one call after the
// other); lpstat exits with $FAKE_LPSTAT_EXIT, lpinfo prints $FAKE_LPINFO
// and lpoptions prints $FAKE_LPOPTIONS.
class FakeCups {
 public:
  FakeCups() {
    write("lpadmin", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >>\"$0.args\"\n");
    write("lpoptions", "printf '%s\\n' \"${FAKE_LPOPTIONS-printer-make-and-model='Fake Model' printer-state=3}\"\n");
    write("lpstat", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >\"$0.args\"\nexit \"${FAKE_LPSTAT_EXIT:-1}\"\n");
    write("lpinfo",
          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >\"$0.args\"\n"
          "[ -n \"${FAKE_LPINFO:-}\" ] && printf '%s\\n' \"$FAKE_LPINFO\"\nexit 0\n");
  }
  std::string Bin() const { return dir_.File("bin"); }
  std::vector<std::string> Args(const std::string& name) const {
    std::ifstream in(dir_.File("bin/" + name + ".args"));
    if (!in) return {"<not run>"};
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Runs the script with the stand-ins first on PATH; Output holds its
  // standard output and error.
  platform::RunResult Run(const std::string& script, std::vector<std::string> env) const {
    platform::Command cmd{"/usr/bin/env", {"PATH=" + Bin() + ":/usr/bin:/bin"}, dir_.Path()};
    cmd.Args.insert(cmd.Args.end(), env.begin(), env.end());
    cmd.Args.insert(cmd.Args.end(), {"sh", "-c", "exec sh \"$0\" 2>&1", script});
    auto r = platform::RunAndWait(cmd, 20s);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : platform::RunResult{};
  }
  std::string Dir() const { return dir_.Path(); }

 private:
  void write(const std::string& name, const std::string& body) {
    fs::create_directories(dir_.File("bin"));
    std::ofstream(dir_.File("bin/" + name)) << "#!/bin/sh\n" << body;
    fs::permissions(dir_.File("bin/" + name), fs::perms(0755));
  }
  corvane::testing::TempDir dir_{"traycore-cups"};
};

// The script with its wait for the make and model cut to `seconds`.
std::string withWait(std::string text, int seconds) {
  const std::string line = "\nWAIT_SECONDS=30\n";
  const size_t at = text.find(line);
  EXPECT_NE(at, std::string::npos) << "no WAIT_SECONDS line";
  if (at != std::string::npos) text.replace(at, line.size(), "\nWAIT_SECONDS=" + std::to_string(seconds) + "\n");
  return text;
}

TEST(InstallScriptShell, AddsTheQueueWithEveryValueAsOneWord) {
  FakeCups cups;
  // The script runs in cups.Dir(): a command in the name would leave "pwned" there.
  const std::string pwned = cups.Dir() + "/pwned";
  const std::string name = "O'Brien $(touch pwned) `touch pwned` \"x\" ; \\";
  struct Case {
    const char* name;
    std::string driver;
    std::vector<std::string> env;
    std::vector<std::string> lpadmin;
    const char* output;
    int exitCode;
  };
  const std::string queue = "O-Brien-touch-pwned-touch-pwned-x";
  const std::vector<std::string> everywhere = {"-p", queue,        "-D", name, "-v", "ipp://10.0.0.5/ipp/print",
                                               "-m", "everywhere", "-E"};
  auto then = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"the driver's own make and model, in another case, after one that only looks alike",
       "HP Universal $(id)",
       {"FAKE_LPINFO=drv:///hp.drv/pcl6.ppd HP Universal PCL 6\ndrv:///hp.drv/hp.ppd hp universal $(ID) "},
       {"-p", queue, "-D", name, "-v", "socket://10.0.0.5:9100", "-m", "drv:///hp.drv/hp.ppd", "-E"},
       "Impressora 'NAME' adicionada\n",
       0},
      {"only drivers that look alike",
       "HP",
       {"FAKE_LPINFO=lsb/usr/cupsfilters/HP-Color_LaserJet_CM3530_MFP-PDF.ppd HP Color LaserJet CM3530 MFP PDF\n"
        "drv:///sample.drv/laserjet.ppd HP LaserJet Series PCL 4/5"},
       everywhere,
       "Driver 'HP' não encontrado no CUPS — a usar IPP Everywhere\nImpressora 'NAME' adicionada\n",
       0},
      {"driver unknown to CUPS",
       "HP Universal",
       {},
       everywhere,
       "Driver 'HP Universal' não encontrado no CUPS — a usar IPP Everywhere\nImpressora 'NAME' adicionada\n",
       0},
      {"no driver", "", {"FAKE_LPINFO=never asked"}, everywhere, "Impressora 'NAME' adicionada\n", 0},
      {"the queue stays raw",
       "",
       {"FAKE_LPOPTIONS=copies=1 printer-make-and-model='Local Raw Printer' printer-state=3"},
       then(everywhere, {"-x", queue}),
       "Impressora 'NAME' não adicionada: em 2 s o CUPS não obteve de ipp://10.0.0.5/ipp/print o fabricante e o "
       "modelo (a impressora está desligada ou não tem IPP Everywhere); a fila foi removida.\n",
       1},
      {"the queue is gone", "", {"FAKE_LPOPTIONS="}, then(everywhere, {"-x", queue}), nullptr, 1},
      {"queue exists", "", {"FAKE_LPSTAT_EXIT=0"}, {"<not run>"}, "Impressora 'NAME' já existe — nada a fazer\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cups.Bin() + "/lpadmin.args");
    fs::remove(cups.Bin() + "/lpinfo.args");
    auto text = BuildInstallScriptShell({" 10.0.0.5 ", name, c.driver, ""});
    ASSERT_TRUE(text) << text.error();
    ASSERT_THAT(*text, StartsWith("#!/bin/sh\n"));
    EXPECT_EQ(text->find('\r'), std::string::npos);
    const std::string path = cups.Dir() + "/Instalar.sh";
    ASSERT_FALSE(base::WriteFileAtomic(path, withWait(*text, 2), 0644));

    auto syntax = platform::RunAndWait({"/bin/sh", {"-n", path}, ""}, 20s);
    ASSERT_TRUE(syntax);
    EXPECT_EQ(syntax->ExitCode, 0);

    auto run = cups.Run(path, c.env);
    EXPECT_EQ(run.ExitCode, c.exitCode) << run.Output;
    if (c.output != nullptr) {
      std::string want = c.output;
      want.replace(want.find("NAME"), 4, name);
      EXPECT_EQ(run.Output, want);
    }
    EXPECT_EQ(cups.Args("lpadmin"), c.lpadmin);
    EXPECT_THAT(cups.Args("lpstat"), ElementsAre("-p", queue));
    if (!c.driver.empty()) {
      EXPECT_THAT(cups.Args("lpinfo"), ElementsAre("--make-and-model", c.driver, "-m"));
    }
    EXPECT_FALSE(fs::exists(pwned)) << "a command in the name ran";
  }
}

TEST(InstallScriptShell, RefusesAnAddressThatIsNoUnicastIPv4) {
  for (const char* ip : {"", "printer.local", "10.0.0.5/x", "127.0.0.1", "10.0.0.5:9100"}) {
    SCOPED_TRACE(ip);
    EXPECT_FALSE(BuildInstallScriptShell({ip, "Sala", "", ""}));
  }
  corvane::testing::TempDir dir("traycore-scripts");
  auto path = WriteInstallScriptShell(dir.Path(), {"10.0.0.5", "Sala/2", "", ""});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir.File("Instalar-Sala-2.sh"));
  EXPECT_EQ(slurp(*path), *BuildInstallScriptShell({"10.0.0.5", "Sala/2", "", ""}));
  EXPECT_FALSE(WriteInstallScriptShell(dir.Path(), {"nope", "Sala", "", ""}));
  EXPECT_EQ(WriteInstallScriptShell("", {"10.0.0.5", "Sala", "", ""}).error().Message(),
            "pasta de destino não definida");
}

TEST(CupsQueueName, OnlyPortableCharacters) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Sala 2", "Sala-2"},
      {"Impressão #1 'A'", "Impressao-1-A"},
      {"???", "impressora"},
      {"a_b.c-d", "a_b.c-d"},
      {"ção", "cao"},
      {"Ãção Ø×ÿ", "Acao-O-y"},
      {"打印机 \xff", "impressora"},
  };
  for (const auto& c : cases) EXPECT_EQ(CupsQueueName(c.in), c.want) << c.in;
}

// The queue a person finds in CUPS and the title of the .bat written for
// the same printer spell its name alike.
TEST(CupsQueueName, FoldsAccentsAsTheBatchTitleDoes) {
  for (const char* name : {"Recepção", "Sala Técnica", "Escritório Ângela"}) {
    SCOPED_TRACE(name);
    const std::string bat = BuildInstallScript({"10.0.0.5", name, "PCL 6", ""}).Batch;
    std::string title = bat.substr(bat.find("title Corvane - instalar ") + 25);
    title = title.substr(0, title.find('\r'));
    std::string dashed = title;
    std::replace(dashed.begin(), dashed.end(), ' ', '-');
    EXPECT_EQ(CupsQueueName(name), dashed);
  }
  EXPECT_EQ(CupsQueueName("Recepção"), "Recepcao");
}

}  // namespace
}  // namespace corvane::traycore
