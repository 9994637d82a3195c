// CorvaneTray.exe: the tray program of one desktop session.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/log.h"
#include "gui/render/render.h"
#include "platform/names.h"
#include "trayapp/trayapp.h"

namespace {

// The version the build stamps; "dev" when unstamped (the App then shows
// the application's metadata version).
#ifndef CORVANE_TRAY_VERSION
#define CORVANE_TRAY_VERSION "dev"
#endif
constexpr const char* kTrayVersion = CORVANE_TRAY_VERSION;

// Whole lines to one descriptor, each in one write.
class FDSink : public corvane::base::LogSink {
 public:
  explicit FDSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

struct Flags {
  std::string log, server;
};

void usage(const char* prog) {
  std::fprintf(stderr,
               "Usage of %s:\n  -log string\n    \tpath to log file (default: alongside executable)\n"
               "  -server string\n    \tserver URL (default: from config.json or built-in)\n",
               prog);
}

// -name value, -name=value, with one or two dashes.
bool parseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) a.erase(0, 1);
    if (a.empty() || a[0] != '-') {
      usage(argv[0]);
      return false;
    }
    std::string name = a.substr(1), value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    std::string* dst = name == "log" ? &f.log : name == "server" ? &f.server : nullptr;
    if (!dst) {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      usage(argv[0]);
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
        usage(argv[0]);
        return false;
      }
      value = argv[++i];
    }
    *dst = value;
  }
  return true;
}

std::string exeDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : p.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  Flags flags;
  if (!parseFlags(argc, argv, flags)) return 2;
  std::string dir = exeDir();

  int fd = -1;
  if (!flags.log.empty()) {
    fd = ::open(flags.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "failed to open log file: open %s: %s\n", flags.log.c_str(), base::ErrnoText(errno).c_str());
      return 1;
    }
  } else {
    fd = ::open((dir + "/tray.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  std::shared_ptr<base::LogSink> sink = fd >= 0 ? std::make_shared<FDSink>(fd) : base::StderrSink();
  base::SetDefaultSink(sink);
  base::Logger log("[tray] ", sink);
  trayapp::LogAt(log, fmt::format("Corvane Tray v{} starting", kTrayVersion));

  std::string server = trayapp::ChooseServerURL(flags.server, dir, trayapp::kBuiltInServerURL);
  trayapp::LogAt(log, fmt::format("Using server URL: {}", server));

  auto guard = trayapp::acquireTraySingleInstance();
  if (!guard.acquired) {
    trayapp::LogAt(log, "another tray instance is already running — exiting");
    if (fd >= 0) ::close(fd);
    return 0;
  }

  bool restart = false;
  {
    trayapp::Options opts;
    opts.ConfigDir = dir;
    opts.NewGUIApp = [](gui::AppInfo info) { return gui::render::NewApp(std::move(info)); };
    auto app = trayapp::App::New(kTrayVersion, server, log, std::move(opts));
    app->Run();
    restart = app->RestartRequested();
  }

  trayapp::LogAt(log, "Corvane Tray exiting");
  guard.release();
  if (restart) {
    // The new executable in this one's place, in this process: the same
    // account, session and display, and the guard free for it.
    std::string exe = dir + "/" + platform::kTrayExeName;
    trayapp::LogAt(log, fmt::format("a reiniciar a bandeja: {}", exe));
    ::execv(exe.c_str(), argv);
    trayapp::LogAt(log, fmt::format("não foi possível reiniciar a bandeja: exec {}: {}", exe, base::ErrnoText(errno)));
  }
  base::SetDefaultSink(nullptr);
  if (fd >= 0) ::close(fd);
  return restart ? 1 : 0;
}
