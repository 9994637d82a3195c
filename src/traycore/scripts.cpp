// Driver install scripts: a PowerShell installer with the batch file that
// runs it, and the same installation for CUPS as a sh script.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "base/text.h"
#include "platform/process.h"
#include "traycore/traycore.h"

namespace corvane::traycore {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr size_t kMaxNameRunes = 60;

// Trims "-", "." and blanks from both ends.
std::string_view trimDashDot(std::string_view s) {
  auto drop = [](char c) { return c == '-' || c == '.' || c == ' '; };
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

// The first n code points of s (invalid bytes count one each).
std::string_view firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < s.size(); ++count) i += base::DecodeRune(s, i).Width;
  return s.substr(0, i);
}

bool isReservedInFileName(char32_t r) {
  switch (r) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return base::IsSpaceRune(r);
  }
}

// Names on one line: CR and LF become blanks.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& lines, std::string_view eol) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += eol;
  }
  return out;
}

// Latin-1 letters without their accents ("ç" → "c"); 0 for the signs of
// that block, which have no ASCII form.
char asciiFold(char32_t r) {
  static constexpr char kFold[] =  // U+00C0 to U+00FF
      "AAAAAAACEEEEIIII"
      "DNOOOOO\0OUUUUYTs"
      "aaaaaaaceeeeiiii"
      "dnooooo\0ouuuuyty";
  if (r < 0xC0 || r > 0xFF) return 0;
  return kFold[r - 0xC0];
}

// The batch file's window title. cmd reads a batch file in the console's
// OEM code page, so only ASCII goes in: accents come off Latin letters and
// every other non-ASCII character goes. What cmd would read as an operator
// or a line break goes too; % is doubled so no variable expands.
std::string batchTitle(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const auto d = base::DecodeRune(name, i);
    i += std::max<size_t>(d.Width, 1);
    if (d.Rune >= 0x80) {
      if (char c = asciiFold(d.Rune); c != 0) out += c;
      continue;
    }
    const char c = static_cast<char>(d.Rune);
    switch (c) {
      case '"':
      case '&':
      case '|':
      case '<':
      case '>':
      case '^':
      case '\r':
      case '\n':
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Error writeScript(const std::string& path, std::string_view text) {
  if (auto err = base::WriteFileAtomic(path, text, 0644)) {
    return base::Wrapf(err, "não foi possível gravar {}: {}", path, err);
  }
  return {};
}

// dir joined with name; an error for a blank dir.
base::Result<std::string> scriptPath(std::string_view dir, std::string_view name) {
  std::string d = base::Trimmed(dir);
  if (d.empty()) return base::New("pasta de destino não definida");
  return (std::filesystem::path(d) / std::string(name)).string();
}

}  // namespace

ScriptInput ScriptInput::normalized() const {
  ScriptInput n{base::Trimmed(IP), base::Trimmed(PrinterName), base::Trimmed(DriverName), base::Trimmed(PortName)};
  if (n.PrinterName.empty()) n.PrinterName = n.IP.empty() ? "Impressora" : "Impressora " + n.IP;
  if (n.PortName.empty()) n.PortName = DefaultPortName(n.IP);
  return n;
}

std::string DefaultPortName(std::string_view ip) {
  std::string a = base::Trimmed(ip);
  return a.empty() ? "IP_impressora" : "IP_" + a;
}

std::string SafeFileName(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  std::string out;
  bool lastReplaced = false;  // the last character written is a replacement "-"
  for (size_t i = 0; i < s.size();) {
    const auto d = base::DecodeRune(s, i);
    i += d.Width;
    const char32_t r = d.Rune;
    if (r < 0x20 || r == 0x7F) continue;
    if (isReservedInFileName(r)) {
      if (!out.empty() && !lastReplaced) {
        out += '-';
        lastReplaced = true;
      }
      continue;
    }
    base::AppendRune(out, r);
    lastReplaced = false;
  }
  std::string_view t = trimDashDot(out);
  if (base::RuneCount(t) > kMaxNameRunes) t = trimDashDot(firstRunes(t, kMaxNameRunes));
  if (t.empty()) return "impressora";
  return std::string(t);
}

std::string ScriptBaseName(std::string_view printerName) { return "Instalar-" + SafeFileName(printerName); }

std::string psQuote(std::string_view s) {
  // PowerShell ends a single-quoted literal at any of these; doubling one
  // keeps it as a character.
  static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  for (size_t i = 0; i < s.size();) {
    const size_t w = std::max<size_t>(base::DecodeRune(s, i).Width, 1);
    std::string_view ch = s.substr(i, w);
    out += ch;
    for (auto q : kQuotes) {
      if (ch == q) out += ch;
    }
    i += w;
  }
  return out + "'";
}

InstallScripts BuildInstallScript(const ScriptInput& input) {
  const ScriptInput in = input.normalized();
  std::vector<std::string> ps = {
      "# Corvane — instalar a impressora " + oneLine(in.PrinterName),
      "# Gerado pela bandeja do Corvane.",
      "# Para instalar: clique com o botão direito neste script e escolha \"Executar com o PowerShell\",",
      "# ou execute como administrador o ficheiro .bat que está ao lado.",
      "$ErrorActionPreference = 'Stop'",
      "",
      "$PrinterName = " + psQuote(in.PrinterName),
      "$PortName    = " + psQuote(in.PortName),
      "$HostAddress = " + psQuote(in.IP),
      "$DriverName  = " + psQuote(in.DriverName),
      "",
      "if (Get-PrinterPort -Name $PortName -ErrorAction SilentlyContinue) {",
      "    Write-Host \"Porta $PortName já existe\"",
      "} else {",
      "    Add-PrinterPort -Name $PortName -PrinterHostAddress $HostAddress",
      "    Write-Host \"Porta $PortName criada\"",
      "}",
      "",
  };
  if (in.DriverName.empty()) {
    ps.insert(ps.end(), {
                            "# O servidor ainda não conhece o nome exato do driver desta impressora.",
                            "# Instale primeiro o driver do fabricante e depois edite a linha $DriverName acima",
                            "# com o nome que aparece em \"Impressoras e scanners\".",
                            "Write-Host \"Instale o driver do fabricante e edite a linha `$DriverName neste script "
                            "antes de continuar.\"",
                            "",
                        });
  }
  ps.insert(ps.end(), {
                          "if ([string]::IsNullOrWhiteSpace($DriverName)) {",
                          "    Write-Host \"Sem o nome do driver não é possível concluir — nada foi alterado.\"",
                          "    exit 1",
                          "}",
                          "",
                          "if (Get-Printer -Name $PrinterName -ErrorAction SilentlyContinue) {",
                          "    Write-Host \"Impressora '$PrinterName' já existe — nada a fazer\"",
                          "} else {",
                          "    Add-Printer -Name $PrinterName -DriverName $DriverName -PortName $PortName",
                          "    Write-Host \"Impressora '$PrinterName' adicionada\"",
                          "}",
                      });
  // The .ps1 is found through the batch file's own path (its folder and
  // name without ".bat"): a name written into the file would be read in
  // the OEM code page and miss an accented file name.
  std::vector<std::string> bat = {
      "@echo off",
      "title Corvane - instalar " + batchTitle(in.PrinterName),
      "powershell -NoProfile -ExecutionPolicy Bypass -File \"%~dpn0.ps1\"",
      "pause",
  };
  return InstallScripts{std::string(kBOM) + joinLines(ps, "\r\n"), joinLines(bat, "\r\n")};
}

std::string CupsQueueName(std::string_view printerName) {
  std::string out;
  const std::string safe = SafeFileName(printerName);
  for (size_t i = 0; i < safe.size();) {
    // Accents come off as in the batch file's title: "Recepção" is queue
    // Recepcao, as its .bat says.
    const auto d = base::DecodeRune(safe, i);
    i += std::max<size_t>(d.Width, 1);
    const char c = d.Rune >= 0x80 ? asciiFold(d.Rune) : static_cast<char>(d.Rune);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (keep) {
      out += c;
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
  }
  std::string_view t = trimDashDot(out);
  return t.empty() ? "impressora" : std::string(t);
}

base::Result<std::string> BuildInstallScriptShell(const ScriptInput& input) {
  const ScriptInput in = input.normalized();
  // The address goes into a device URI: only a unicast IPv4 address will do.
  auto ip = api::ParsePrinterIP(in.IP);
  if (!ip) return ip.error();
  using platform::ShellQuote;
  std::vector<std::string> sh = {
      "#!/bin/sh",
      "# Corvane — instalar a impressora " + oneLine(in.PrinterName),
      "# Gerado pela bandeja do Corvane.",
      "# Para instalar, execute como administrador: sudo sh " +
          ShellQuote(oneLine(ScriptBaseName(in.PrinterName)) + ".sh"),
      "set -eu",
      "",
      "PRINTER_NAME=" + ShellQuote(in.PrinterName),
      "QUEUE_NAME=" + ShellQuote(CupsQueueName(in.PrinterName)),
      "HOST_ADDRESS=" + ShellQuote(*ip),
      "DRIVER_NAME=" + ShellQuote(in.DriverName),
      "",
      "if ! command -v lpadmin >/dev/null 2>&1; then",
      "    echo 'lpadmin não encontrado: instale o CUPS e tente de novo.' >&2",
      "    exit 1",
      "fi",
      "if lpstat -p \"$QUEUE_NAME\" >/dev/null 2>&1; then",
      "    printf \"Impressora '%s' já existe — nada a fazer\\n\" \"$PRINTER_NAME\"",
      "    exit 0",
      "fi",
      "",
      "# Só um driver do CUPS cujo fabricante e modelo são o nome do driver (sem contar",
      "# maiúsculas nem espaços nas pontas): a procura do lpinfo aceita nomes só parecidos.",
      "MODEL=''",
      "if [ -n \"$DRIVER_NAME\" ]; then",
      "    MODEL=$(lpinfo --make-and-model \"$DRIVER_NAME\" -m 2>/dev/null | WANT=$DRIVER_NAME awk '",
      "        function norm(s) { gsub(/^[ \\t]+|[ \\t]+$/, \"\", s); return tolower(s) }",
      "        { mm = $0; sub(/^[^ ]+ /, \"\", mm); if (norm(mm) == norm(ENVIRON[\"WANT\"])) { print $1; exit } }'",
      "    ) || MODEL=''",
      "fi",
      "if [ -n \"$MODEL\" ]; then",
      "    DEVICE_URI=\"socket://$HOST_ADDRESS:9100\"",
      "else",
      "    if [ -n \"$DRIVER_NAME\" ]; then",
      "        printf \"Driver '%s' não encontrado no CUPS — a usar IPP Everywhere\\n\" \"$DRIVER_NAME\"",
      "    fi",
      "    DEVICE_URI=\"ipp://$HOST_ADDRESS/ipp/print\"",
      "    MODEL=everywhere",
      "fi",
      "lpadmin -p \"$QUEUE_NAME\" -D \"$PRINTER_NAME\" -v \"$DEVICE_URI\" -m \"$MODEL\" -E",
      "",
      "# Com IPP Everywhere o lpadmin termina logo e o CUPS só depois pede à impressora o",
      "# fabricante e o modelo; até lá, e para sempre se ela não responder, a fila é",
      "# \"Local Raw Printer\" e não imprime.",
      "WAIT_SECONDS=30",
      "has_model() {",
      "    case $(lpoptions -p \"$QUEUE_NAME\" 2>/dev/null) in",
      "    *\"printer-make-and-model='Local Raw Printer'\"*) return 1 ;;",
      "    *printer-make-and-model=*) return 0 ;;",
      "    *) return 1 ;;",
      "    esac",
      "}",
      "waited=0",
      "until has_model; do",
      "    if [ \"$waited\" -ge \"$WAIT_SECONDS\" ]; then",
      "        lpadmin -x \"$QUEUE_NAME\" 2>/dev/null || true",
      "        printf \"Impressora '%s' não adicionada: em %s s o CUPS não obteve de %s o fabricante e o modelo "
      "(a impressora está desligada ou não tem IPP Everywhere); a fila foi removida.\\n\" \\",
      "            \"$PRINTER_NAME\" \"$WAIT_SECONDS\" \"$DEVICE_URI\" >&2",
      "        exit 1",
      "    fi",
      "    sleep 1",
      "    waited=$((waited + 1))",
      "done",
      "printf \"Impressora '%s' adicionada\\n\" \"$PRINTER_NAME\"",
  };
  return joinLines(sh, "\n");
}

base::Result<ScriptPaths> WriteInstallScripts(std::string_view dir, const ScriptInput& input) {
  const ScriptInput in = input.normalized();
  const std::string base = ScriptBaseName(in.PrinterName);
  auto ps1 = scriptPath(dir, base + ".ps1");
  if (!ps1) return ps1.error();
  auto bat = scriptPath(dir, base + ".bat");
  if (!bat) return bat.error();
  const InstallScripts texts = BuildInstallScript(in);
  if (auto err = writeScript(*ps1, texts.PowerShell)) return err;
  if (auto err = writeScript(*bat, texts.Batch)) return err;
  return ScriptPaths{*ps1, *bat};
}

base::Result<std::string> WriteInstallScriptShell(std::string_view dir, const ScriptInput& input) {
  const ScriptInput in = input.normalized();
  auto path = scriptPath(dir, ScriptBaseName(in.PrinterName) + ".sh");
  if (!path) return path.error();
  auto text = BuildInstallScriptShell(in);
  if (!text) return text.error();
  if (auto err = writeScript(*path, *text)) return err;
  return *path;
}

namespace detail {

std::string desktopDirFor(std::string_view home, const std::function<bool(const std::string&)>& isDir,
                          const std::string& temp) {
  std::string h = base::Trimmed(home);
  if (h.empty()) return temp;
  const std::filesystem::path p(h);
  for (const auto& candidate : {p / "Desktop", p / "OneDrive" / "Desktop", p / "Área de Trabalho", p}) {
    if (isDir(candidate.string())) return candidate.string();
  }
  return temp;
}

}  // namespace detail

std::string DesktopDir() {
  std::error_code ec;
  std::string temp = std::filesystem::temp_directory_path(ec).string();
  if (ec || temp.empty()) temp = "/tmp";
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr) home = h;
  if (base::TrimSpace(home).empty()) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir != nullptr) {
      home = pw.pw_dir;
    }
  }
  if (base::TrimSpace(home).empty()) return temp;
  return detail::desktopDirFor(
      home,
      [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      },
      temp);
}

}  // namespace corvane::traycore
