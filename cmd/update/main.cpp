// CorvaneUpdate.exe: applies one published update to the install folder and
// exits. Exit codes: 0 done (or nothing to do, or -version, or -help), 1 a
// fatal error, 2 an unusable command line.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agentupdate/agentupdate.h"
#include "base/version.h"
#include "platform/host.h"

namespace {

namespace au = corvane::agentupdate;

// The installer's logger: its bracketed name, no date or time, one write
// per line on standard error.
void logLine(std::string_view message) {
  std::string line = "[CorvaneUpdate] " + std::string(message);
  if (!line.ends_with('\n')) line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void printStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

[[noreturn]] void fatal(std::string_view message) {
  std::fflush(stderr);
  logLine(message);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string program = argc > 0 ? argv[0] : "CorvaneUpdate.exe";
  if (auto slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cl = au::ParseCommandLine(args);
  if (!cl) {
    if (corvane::base::Is(cl.error(), au::ErrHelp)) {
      printStderr(au::Usage(program));
      return 0;
    }
    printStderr(cl.error().Message() + "\n");
    printStderr(au::Usage(program));
    return 2;
  }
  if (cl->Version) {
    std::printf("%s\n", corvane::base::kVersion);
    return 0;
  }
  if (cl->ManifestURL.empty()) {
    printStderr(au::Usage(program));
    fatal("obrigatório: -manifest-url");
  }
  std::string installDir = cl->InstallDir;
  if (installDir.empty()) {
    auto dir = corvane::platform::ExecutableDir();
    if (!dir) fatal("executable: " + dir.error().Message());
    installDir = *dir;
  }
  if (auto err = au::RunWithOptions(cl->ManifestURL, installDir, au::LaunchedByService(cl->LaunchedBy), logLine)) {
    fatal(err.Message());
  }
  return 0;
}
