#include "agentupdate/agentupdate.h"
#include "base/text.h"

namespace corvane::agentupdate {

const base::Error ErrHelp = base::New("flag: help requested");

namespace {

enum class Kind { Switch, Text };

struct Flag {
  const char* name;
  Kind kind;
  const char* help;
  const char* defaultText;  // shown in the usage when not null
};

// Sorted by name, as the usage lists them.
constexpr Flag kFlags[] = {
    {"install-dir", Kind::Text, "Pasta de instalação (default: pasta do CorvaneUpdate.exe)", nullptr},
    {"launched-by", Kind::Text, "Quem lançou o atualizador: tray ou service", "tray"},
    {"manifest-url", Kind::Text, "URL absoluta do version-v2.json (https://host/.../version-v2.json)", nullptr},
    {"version", Kind::Switch, "mostrar versão e sair", nullptr},
};

base::Result<bool> parseBool(const std::string& v, const std::string& name) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return base::Errorf("invalid boolean value {} for -{}: parse error", base::Quote(v), name);
}

}  // namespace

base::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first word that is no flag ends them
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Errorf("bad flag syntax: {}", arg);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) flag = &f;
    }
    if (flag == nullptr) {
      if (name == "h" || name == "help") return ErrHelp;
      return base::Errorf("flag provided but not defined: -{}", name);
    }
    if (flag->kind == Kind::Switch) {
      bool on = true;
      if (value) {
        auto b = parseBool(*value, name);
        if (!b) return b.error();
        on = *b;
      }
      cl.Version = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: -{}", name);
      value = args[++i];
    }
    if (name == "manifest-url") cl.ManifestURL = *value;
    if (name == "install-dir") cl.InstallDir = *value;
    if (name == "launched-by") cl.LaunchedBy = *value;
  }
  return cl;
}

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    out += fmt::format("  -{}", f.name);
    if (f.kind == Kind::Text) out += " string";
    out += fmt::format("\n    \t{}", f.help);
    if (f.defaultText != nullptr) out += fmt::format(" (default {})", base::Quote(f.defaultText));
    out += "\n";
  }
  return out;
}

bool LaunchedByService(std::string_view launchedBy) {
  return base::ToLowerASCII(base::TrimSpace(launchedBy)) == "service";
}

}  // namespace corvane::agentupdate
