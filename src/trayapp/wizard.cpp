// The first-run setup: where config.json lives, how the tray reads it, the
// merge-write of the wizard's three values, and the wizard window.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "platform/dirs.h"
#include "platform/host.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {

const base::Error ErrConfigUnreadable = base::New("config.json não pode ser lido por esta conta");

namespace {

bool isFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Whether opening the file for reading is refused to this account (as
// opposed to the file being missing or broken).
bool accessDenied(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EACCES || errno == EPERM;
}

bool inGroup(gid_t gid) {
  if (gid == ::getegid()) return true;
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = ::getgroups(n, groups.data());
  for (int i = 0; i < n; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

// Overwrites the file's bytes without replacing the file, for when a
// replacement could not keep it: never truncated before the new text is in.
base::Error writeInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Errorf("write {}: {}", path, base::ErrnoText(errno));
  auto fail = [&](std::string_view step) {
    int err = errno;
    ::close(fd);
    return base::Errorf("write {}: {}: {}", path, step, base::ErrnoText(err));
  };
  off_t at = 0;
  while (at < static_cast<off_t>(data.size())) {
    ssize_t n = ::pwrite(fd, data.data() + at, data.size() - static_cast<size_t>(at), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    at += n;
  }
  if (::ftruncate(fd, at) != 0) return fail("truncate");
  if (::fsync(fd) != 0) return fail("sync");
  ::close(fd);
  return {};
}

// config.json holds the agent's token: a new file is 0600, an existing one
// keeps its mode and owner, and a failed write never leaves it cut.
base::Error writeConfigFile(const std::string& path, std::string_view data) {
  std::error_code ec;
  std::string target = path;
  if (std::filesystem::is_symlink(path, ec)) {
    auto real = std::filesystem::weakly_canonical(path, ec);
    if (!ec) target = real.string();
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::Errorf("write {}: not a regular file", target);
    const bool root = ::geteuid() == 0;
    const bool keepsOwner = root || (st.st_uid == ::geteuid() && inGroup(st.st_gid));
    const bool folderWritable = ::access(base::DirOf(target).c_str(), W_OK | X_OK) == 0;
    if (!keepsOwner || !folderWritable) return writeInPlace(target, data);
  }
  return base::WriteFileAtomic(path, data, {.Mode = 0600, .KeepOwnerAndMode = true, .FollowSymlink = true});
}

// Copies a config.json that does not decode to path + ".bad-<UTC time>",
// its mode kept (and its owner, as root), before the save replaces it: the
// agent's token and instance id may still be read from the bytes. The
// copy's name, or why none could be made.
base::Result<std::string> keepAside(const std::string& path, std::string_view data) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
  const std::string stamp = base::Time::Now().UTC().RFC3339();  // "2024-05-01T10:20:30Z"
  std::string compact;
  for (char c : stamp) {
    if (c != '-' && c != ':') compact += c;
  }
  for (int n = 0; n < 100; ++n) {
    std::string aside = path + ".bad-" + compact + (n == 0 ? "" : "-" + std::to_string(n));
    int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return base::PathError("open", aside, errno);
    auto fail = [&](std::string_view op) {
      auto err = base::PathError(op, aside, errno);
      ::close(fd);
      ::unlink(aside.c_str());
      return err;
    };
    for (size_t at = 0; at < data.size();) {
      ssize_t w = ::write(fd, data.data() + at, data.size() - at);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("write");
      at += static_cast<size_t>(w);
    }
    if (::geteuid() == 0 && ::fchown(fd, st.st_uid, st.st_gid) != 0) return fail("chown");
    if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("chmod");
    if (::fsync(fd) != 0) return fail("sync");
    ::close(fd);
    // The copy's name is on disk before the file it keeps is replaced.
    if (int dir = ::open(base::DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
    return aside;
  }
  return base::Errorf("open {}.bad-{}: too many kept copies", path, compact);
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isCodeSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '-'; }

std::shared_ptr<gui::Label> wrappedLabel(std::string text) {
  auto l = gui::NewLabel(std::move(text));
  l->SetWrap(true);
  return l;
}

std::shared_ptr<gui::Entry> entry(std::string text, std::string placeholder) {
  auto e = gui::NewEntry();
  e->SetText(std::move(text));
  e->SetPlaceholder(std::move(placeholder));
  return e;
}

}  // namespace

namespace detail {

std::string configPathFor(const std::string& exeDir, const std::string& programFiles, const std::string& appData,
                          const std::function<bool(const std::string&)>& exists) {
  if (!exeDir.empty()) return exeDir + "/config.json";
  const std::string system = programFiles + "/Corvane/config.json";
  if (!programFiles.empty() && exists(system)) return system;
  const std::string user = appData + "/Corvane/config.json";
  if (appData.empty()) return "";
  return user;
}

}  // namespace detail

std::string getConfigPath() {
  auto dir = platform::ExecutableDir();
  return detail::configPathFor(dir ? *dir : "", platform::ProgramFilesDir(), platform::AppDataDir(), isFile);
}

base::Result<ConfigFile> LoadConfig(const std::string& path) {
  auto data = base::ReadFile(path, config::kMaxConfigBytes);
  if (!data) {
    if (accessDenied(path)) return base::Wrapped(data.error().Message(), ErrConfigUnreadable);
    return data.error();
  }
  auto doc = base::ParseJSON(*data);
  if (!doc) return base::Wrap(doc.error(), "config.json");
  ConfigFile cfg;
  if (doc->is_null()) return cfg;
  if (!doc->is_object())
    return base::Errorf("config.json: json: cannot unmarshal {} into ConfigFile", base::JSONTypeName(*doc));
  base::JSONFields f(*doc, "ConfigFile");
  f.Text("serverUrl", cfg.ServerURL)
      .Text("installCode", cfg.InstallCode)
      .Text("displayName", cfg.DisplayName)
      .Text("logLevel", cfg.LogLevel)
      .Text("logFile", cfg.LogFile)
      .Text("agentToken", cfg.AgentToken);
  if (auto err = f.Err()) return base::Wrap(err, "config.json");
  return cfg;
}

bool NeedsConfiguration(const std::string& path) {
  if (path.empty()) return true;
  auto cfg = LoadConfig(path);
  if (!cfg) return !base::Is(cfg.error(), ErrConfigUnreadable);
  return cfg->InstallCode.empty() && cfg->AgentToken.empty();
}

std::string normalizeInstallCode(std::string_view code) {
  std::string t(base::TrimSpace(code));
  // Three ASCII letters, at most one separator, four ASCII digits; a
  // case-folding pattern would also let the Kelvin sign pass for a K.
  bool match = (t.size() == 7 || (t.size() == 8 && isCodeSeparator(t[3])));
  for (size_t i = 0; match && i < 3; ++i) match = isASCIILetter(t[i]);
  for (size_t i = t.size() - 4; match && i < t.size(); ++i) match = isASCIIDigit(t[i]);
  if (!match) return t;
  std::string out;
  for (size_t i = 0; i < 3; ++i) out += static_cast<char>(t[i] >= 'a' ? t[i] - ('a' - 'A') : t[i]);
  return out + "-" + t.substr(t.size() - 4);
}

base::Error saveConfig(const std::string& path, const WizardResult& result,
                       const std::function<void(std::string_view)>& log, SaveNotes* notes) {
  if (path.empty()) return base::New("caminho de config.json desconhecido");
  const std::string dir = base::DirOf(path);
  if (auto err = base::MkdirAll(dir, 0755)) return err;

  nlohmann::json doc = nlohmann::json::object();
  auto data = base::ReadFile(path, config::kMaxConfigBytes);
  if (data) {
    auto parsed = base::ParseJSON(*data);
    // A byte that is not UTF-8 (a name another tool wrote in Latin-1) must
    // not cost the agent its token and instance id: such a file is read
    // with each invalid run replaced by U+FFFD, and every key kept.
    bool repaired = false;
    if (!parsed && !base::ValidUTF8(*data)) {
      auto lenient = base::ParseJSON(base::ToValidUTF8(*data));
      if (lenient && lenient->is_object()) {
        parsed = std::move(lenient);
        repaired = true;
      }
    }
    const bool object = parsed && parsed->is_object();
    const bool nothing = (parsed && parsed->is_null()) || base::TrimSpace(*data).empty();
    if (object) doc = std::move(*parsed);
    // Repaired, not JSON, or not an object: its bytes are kept aside before
    // it is replaced (JSON null and a blank file hold nothing to keep).
    if (repaired || (!object && !nothing)) {
      auto aside = keepAside(path, *data);
      if (!aside)
        return base::Wrapf(aside.error(), "não foi possível guardar o config.json ilegível: {}", aside.error());
      // Only the names: the decoder's message may quote the file's bytes.
      if (log) {
        log(repaired ? fmt::format("{} tinha bytes que não são UTF-8; foram substituídos por U+FFFD, as outras "
                                   "chaves mantidas, e o original foi guardado em {}",
                                   path, *aside)
                     : fmt::format("{} não é um objeto JSON legível; o original foi guardado em {}", path, *aside));
      }
      if (notes) {
        notes->KeptAside = *aside;
        notes->Repaired = repaired;
      }
    }
  } else if (!base::Is(data.error(), base::ErrNotExist)) {
    // Writing over a file we could not read would lose what it holds.
    return data.error();
  }

  doc["serverUrl"] = result.ServerURL;
  doc["installCode"] = result.InstallCode;
  doc["displayName"] = result.DisplayName;
  auto blankText = [&](const char* key) {
    auto it = doc.find(key);
    return it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty();
  };
  if (blankText("logLevel")) doc["logLevel"] = "info";
  if (blankText("logFile")) doc["logFile"] = (std::filesystem::path(dir) / "agent.log").string();

  // nlohmann::json keeps object keys in a std::map: ascending byte order.
  std::string text;
  try {
    text = base::DumpJSON(doc, 2);
  } catch (const std::exception& e) {
    return base::Errorf("encode config.json: {}", e.what());
  }
  return writeConfigFile(path, text);
}

// ---- the window ----

gui::WindowPtr ShowSetupWizard(gui::App& app, const std::string& configPath,
                               std::function<void(std::optional<WizardResult>)> done,
                               std::function<void(std::string_view)> log) {
  auto win = app.NewWindow("Configuração Inicial - Corvane");
  std::weak_ptr<gui::Window> weak = win;

  auto title = gui::NewLabel("Bem-vindo ao Corvane");
  title->SetBold(true);
  title->SetAlignment(gui::Align::Center);
  std::string builtIn(base::TrimSpace(kBuiltInServerURL));
  auto server = entry(builtIn.empty() ? "http://localhost:4001" : builtIn, "https://corvane.example.com");
  auto code = entry("", "KTR-3517");
  auto host = platform::HostName();
  auto machine = entry(host ? *host : "", "Escritório Principal");
  auto message = wrappedLabel("");

  auto cancel = gui::NewButton("Cancelar", [weak, done] {
    auto w = weak.lock();
    if (!w) return;
    gui::ShowConfirm(
        "Cancelar Configuração",
        "Se você cancelar, o agente não funcionará corretamente.\n\nDeseja realmente cancelar?",
        [weak, done](bool confirmed) {
          if (!confirmed) return;
          if (auto w = weak.lock()) w->Close();
          if (done) done(std::nullopt);
        },
        w);
  });
  auto connect = gui::NewButton("Conectar", [weak, done, log, configPath, server, code, machine, message] {
    auto fail = [&](const std::string& text) {
      message->SetText(text);
      message->SetImportance(gui::Importance::Danger);
    };
    // Checked as typed: a name of blanks is a name.
    if (server->Text().empty()) return fail("A URL do servidor é obrigatória");
    if (code->Text().empty()) return fail("A chave de cliente é obrigatória");
    if (machine->Text().empty()) return fail("O nome desta máquina é obrigatório");
    WizardResult r{server->Text(), normalizeInstallCode(code->Text()), machine->Text()};
    SaveNotes notes;
    if (auto err = saveConfig(configPath, r, log, &notes))
      return fail("Erro ao salvar a configuração: " + err.Message());
    message->SetText("Configuração salva");
    message->SetImportance(gui::Importance::Success);
    auto finish = [weak, done, r] {
      if (auto w = weak.lock()) w->Close();
      if (done) done(r);
    };
    auto w = weak.lock();
    if (!notes.Repaired || !w) return finish();
    // The user learns that the old file was mended, and where it is kept,
    // before the window goes.
    auto d = gui::NewInformation(
        "config.json reparado",
        fmt::format("O config.json tinha caracteres inválidos (não UTF-8), que foram substituídos por \"�\"; "
                    "as outras definições, incluindo a identidade do agente, foram mantidas.\n\nO original foi "
                    "guardado em {}",
                    notes.KeptAside),
        w);
    d->SetOnClosed(finish);
    d->Show();
  });
  connect->SetImportance(gui::Importance::High);

  // Every text wraps at the window's width, so nothing scrolls sideways at
  // the window's size; the groups stand apart; the last separator, the
  // message and the buttons (on the right) sit at the window's foot, as a
  // dialog's do, the message beside the button that brings it; the content
  // is inset as the main window's tabs are. The whole still scrolls in a
  // smaller window.
  auto gap = [] { return gui::NewPadded(gui::NewSeparator()); };
  title->SetWrap(true);
  auto fields = gui::NewVBox({
      title,
      wrappedLabel("Configure o agente para conectar ao servidor."),
      gap(),
      wrappedLabel("URL do Servidor:"),
      server,
      wrappedLabel("O endereço do servidor fornecido pelo seu administrador."),
      gap(),
      wrappedLabel("Chave de Cliente:"),
      code,
      wrappedLabel("Chave obtida no painel em Coleta → Chaves de cliente (ex.: KTR-3517 — tanto faz maiúsculas ou o "
                   "hífen)."),
      gap(),
      wrappedLabel("Nome desta Máquina:"),
      machine,
      wrappedLabel("Um apelido para identificar este computador (ex: Recepção, TI)."),
  });
  auto foot = gui::NewVBox({
      gap(),
      message,
      gui::NewBorder(nullptr, nullptr, nullptr, gui::NewHBox({cancel, gui::NewLabel(""), connect}), nullptr),
  });
  win->SetContent(
      gui::NewScroll(gui::NewPadded(gui::NewPadded(gui::NewBorder(nullptr, foot, nullptr, nullptr, fields)))));
  win->Resize(450, 500);
  win->CenterOnScreen();
  win->Show();
  return win;
}

}  // namespace corvane::trayapp
