// Stands in for CorvaneTray.exe in the update installer's tests: records how
// it was started in "tray-records/<pid>" beside it (its account, working
// folder and whole environment, one "key=value" a line), then exits, or,
// while "tray-stay" exists beside it, runs until it is killed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

extern char** environ;

int main() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  std::string dir = exe.substr(0, exe.rfind('/'));
  char cwd[PATH_MAX];
  std::string wd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  std::string rec = dir + "/tray-records/" + std::to_string(getpid());
  // Whole records only: written aside, then renamed into place.
  if (FILE* f = std::fopen((rec + ".tmp").c_str(), "w")) {
    std::fprintf(f, "uid=%d\ncwd=%s\nexe=%s\n", static_cast<int>(getuid()), wd.c_str(), exe.c_str());
    for (char** e = environ; *e != nullptr; ++e) std::fprintf(f, "env %s\n", *e);
    std::fclose(f);
    std::rename((rec + ".tmp").c_str(), rec.c_str());
  }
  struct stat st {};
  for (int i = 0; i < 600 && stat((dir + "/tray-stay").c_str(), &st) == 0; ++i) sleep(1);
  return 0;
}
