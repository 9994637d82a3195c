// Stands in for the agent in the tests: runs until it is ended. Once it
// handles SIGTERM it appends "<pid>" to "agent-helper.ready" beside its
// file; every SIGTERM it gets then appends "TERM <pid>" to
// "agent-helper.signals" there (so a test sees that SIGTERM came before any
// SIGKILL), and it ends, unless "agent-helper.ignore-term" exists beside its
// file (an agent whose stop hangs).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

char signalsPath[PATH_MAX];
char line[64];
size_t lineSize = 0;
bool ignoreTerm = false;

void onTerm(int) {
  int fd = open(signalsPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd >= 0) {
    (void)!write(fd, line, lineSize);
    close(fd);
  }
  if (!ignoreTerm) _exit(0);
}

}  // namespace

int main() {
  char self[PATH_MAX - 64];  // room for the file names after it
  char ready[PATH_MAX] = "";
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    if (char* slash = strrchr(self, '/')) *slash = 0;
    std::snprintf(signalsPath, sizeof signalsPath, "%s/agent-helper.signals", self);
    char flag[PATH_MAX];
    std::snprintf(flag, sizeof flag, "%s/agent-helper.ignore-term", self);
    ignoreTerm = access(flag, F_OK) == 0;
    std::snprintf(ready, sizeof ready, "%s/agent-helper.ready", self);
  }
  lineSize = static_cast<size_t>(std::snprintf(line, sizeof line, "TERM %d\n", static_cast<int>(getpid())));
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  if (*ready != 0) {
    int fd = open(ready, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      char pid[32];
      int len = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
      (void)!write(fd, pid, static_cast<size_t>(len));
      close(fd);
    }
  }
  for (int i = 0; i < 600; ++i) sleep(1);  // ten minutes at most, should a test lose it
  return 0;
}
