#include "platform/proctable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "platform/dirs.h"
#include "platform/process.h"
#include "platform/session.h"
#include "testing/tempdir.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Keeps an environment variable for the test's span.
struct EnvVar {
  EnvVar(const char* n, const char* value) : name(n) {
    const char* old = std::getenv(n);
    had = old != nullptr;
    if (had) before = old;
    if (value != nullptr) {
      setenv(n, value, 1);
    } else {
      unsetenv(n);
    }
  }
  ~EnvVar() {
    if (had) {
      setenv(name, before.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  const char* name;
  bool had = false;
  std::string before;
};

bool contains(const base::Result<std::vector<int>>& pids, int pid) {
  return pids && std::find(pids->begin(), pids->end(), pid) != pids->end();
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A copy of sleep under a name longer than the kernel's 15-byte short name.
TEST(ProcessTable, FindsProgramsByTheirFullFileNameAndPathAndKillsThem) {
  testing::TempDir tmp{"cvt-ptab", 0755};
  std::string exe = tmp.Path() + "/Corvane-LongProgramName.bin";
  fs::copy_file("/bin/sleep", exe);
  auto pid = StartDetached({exe, {"30"}, ""}, {.Via = DetachVia::Direct});
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_TRUE(eventually([&] { return contains(FindProcessesByPath(exe), *pid); }));
  EXPECT_TRUE(contains(FindProcessesByName("corvane-longprogramname.BIN"), *pid));
  EXPECT_FALSE(contains(FindProcessesByName("Corvane-LongP"), *pid)) << "the short name does not count";
  EXPECT_FALSE(contains(FindProcessesByName("sleep"), *pid));
  EXPECT_TRUE(ProcessHasName(*pid, "corvane-longprogramname.BIN"));
  EXPECT_FALSE(ProcessHasName(*pid, "Corvane-LongP"));

  // Moved away (and the name taken by another file): the process keeps the
  // name it was started under.
  fs::rename(exe, exe + ".old");
  std::ofstream(exe) << "another file";
  EXPECT_TRUE(contains(FindProcessesByName("Corvane-LongProgramName.bin"), *pid));
  EXPECT_TRUE(contains(FindProcessesByName("Corvane-LongProgramName.bin.old"), *pid));
  EXPECT_TRUE(ProcessHasName(*pid, "Corvane-LongProgramName.bin"));
  EXPECT_TRUE(ProcessHasName(*pid, "Corvane-LongProgramName.bin.old"));
  EXPECT_FALSE(contains(FindProcessesByPath(exe), *pid)) << "the path is the file's";

  ASSERT_TRUE(KillProcess(*pid, SIGKILL).ok());
  EXPECT_TRUE(eventually([&] { return !contains(FindProcessesByName("Corvane-LongProgramName.bin"), *pid); }));
  EXPECT_FALSE(ProcessHasName(*pid, "Corvane-LongProgramName.bin"));
  EXPECT_FALSE(ProcessHasName(0, "Corvane-LongProgramName.bin"));
  EXPECT_TRUE(KillProcess(*pid, SIGKILL).ok()) << "a process that is gone";
  EXPECT_FALSE(KillProcess(0, SIGKILL).ok());
}

TEST(ProcessTable, AProcessRunsAnInstallsFileByPathOrByFolderAndStartName) {
  const std::string file = "/opt/Corvane/CorvaneService.exe";
  struct Case {
    const char* name;
    ProcessInfo p;
    bool want;
  };
  const Case cases[] = {
      {"the file itself", {1, file, file}, true},
      {"the file, started under another name", {1, file, "/usr/local/bin/agent"}, true},
      {"moved to .old since, started by path", {1, file + ".old", file}, true},
      {"moved to .old since, started by name", {1, file + ".old", "CorvaneService.exe"}, true},
      {"moved to .old since, no command line", {1, file + ".old", ""}, false},
      {"the same name in another folder", {1, "/srv/other/CorvaneService.exe", "/srv/other/CorvaneService.exe"}, false},
      {"another folder, started under this path", {1, "/srv/other/CorvaneService.exe", file}, false},
      {"a folder whose name starts alike", {1, "/opt/Corvane2/CorvaneService.exe.old", "CorvaneService.exe"}, false},
      {"a folder below", {1, "/opt/Corvane/sub/CorvaneService.exe", "CorvaneService.exe"}, false},
      {"another file of the folder", {1, "/opt/Corvane/CorvaneTray.exe", "/opt/Corvane/CorvaneTray.exe"}, false},
      {"the name in another case", {1, "/opt/Corvane/corvaneservice.exe", "corvaneservice.exe"}, false},
      {"an interpreter started under the name", {1, "/usr/bin/dash", file}, false},
      {"no executable", {1, "", file}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessRunsFile(c.p, file), c.want) << c.name;
  EXPECT_FALSE(ProcessRunsFile({1, file, file}, ""));
}

// Two installs' copies of sleep under the same name: each install finds its
// own only, also once its running file was moved away or replaced.
TEST(ProcessTable, FindsTheProcessesOfAnInstallsFileAndNoOtherFoldersCopy) {
  testing::TempDir tmp{"cvt-ptab", 0755};
  const std::string a = tmp.Path() + "/a", b = tmp.Path() + "/b";
  fs::create_directory(a);
  fs::create_directory(b);
  const std::string name = "/Corvane-LongProgramName.bin";
  fs::copy_file("/bin/sleep", a + name);
  fs::copy_file("/bin/sleep", b + name);
  auto pa = StartDetached({a + name, {"30"}, a}, {.Via = DetachVia::Direct});
  auto pb = StartDetached({b + name, {"30"}, b}, {.Via = DetachVia::Direct});
  ASSERT_TRUE(pa && pb);
  ASSERT_TRUE(eventually([&] { return contains(FindProcessesOfFile(a + name), *pa); }));
  ASSERT_TRUE(eventually([&] { return contains(FindProcessesOfFile(b + name), *pb); }));
  EXPECT_FALSE(contains(FindProcessesOfFile(a + name), *pb));
  EXPECT_FALSE(contains(FindProcessesOfFile(b + name), *pa));
  fs::create_directory_symlink(a, tmp.Path() + "/link");
  EXPECT_TRUE(contains(FindProcessesOfFile(tmp.Path() + "/link" + name), *pa)) << "links resolved";

  // Moved to ".old" and the name taken by another file, as an update does.
  fs::rename(a + name, a + name + ".old");
  EXPECT_TRUE(contains(FindProcessesOfFile(a + name), *pa)) << "no file under the name for a moment";
  fs::copy_file("/bin/sleep", a + name);
  EXPECT_TRUE(contains(FindProcessesOfFile(a + name), *pa));
  EXPECT_FALSE(contains(FindProcessesByPath(a + name), *pa)) << "the path alone no longer finds it";
  // Replaced by a rename over it: the executable shows "(deleted)".
  fs::copy_file("/bin/sleep", b + name + ".new");
  fs::rename(b + name + ".new", b + name);
  EXPECT_TRUE(contains(FindProcessesOfFile(b + name), *pb));
  EXPECT_FALSE(contains(FindProcessesOfFile(a + name), *pb));

  for (int pid : {*pa, *pb}) ASSERT_TRUE(KillProcess(pid, SIGKILL).ok());
  EXPECT_TRUE(eventually(
      [&] { return !contains(FindProcessesOfFile(a + name), *pa) && !contains(FindProcessesOfFile(b + name), *pb); }));
}

TEST(DelayedStart, TheProgramRunsOnlyAfterTheDelay) {
  testing::TempDir tmp{"cvt-ptab", 0755};
  std::string mark = tmp.Path() + "/it's done";
  auto began = std::chrono::steady_clock::now();
  auto pid = StartDelayed({"/bin/sh", {"-c", "echo \"$0\" >\"$1\"", "ran", mark}, tmp.Path()}, 1500ms,
                          {.Via = DetachVia::Direct});
  ASSERT_TRUE(pid) << pid.error().Message();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(mark)) << "too early";
  ASSERT_TRUE(eventually([&] { return fs::exists(mark) && fs::file_size(mark) > 0; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_EQ(*base::ReadFile(mark), "ran\n");
  EXPECT_FALSE(StartDelayed({"corvane-no-such-program", {}, ""}, 1s));
}

TEST(RunAndWait, GivesTheOutputAndExitCodeAndBoundsTheWait) {
  auto ok = RunAndWait({"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, "/"}, 10s);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Output, "out\n");
  EXPECT_EQ(ok->ExitCode, 3);
  auto began = std::chrono::steady_clock::now();
  auto slow = RunAndWait({"/bin/sh", {"-c", "exec sleep 30"}, ""}, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().Message(), HasSubstr("no end within"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_FALSE(RunAndWait({"corvane-no-such-program", {}, ""}, 1s));
}

TEST(Dirs, SystemInstallFoldersAndTheMappedBaseFolders) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/opt/Corvane/CorvaneTray.exe", true},
      {"/usr/lib/corvane", true},
      {"/opt", false},
      {"/optional/Corvane", false},
      {"/home/ana/opt/x", false},
      {"/opt/../home/ana/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSystemInstallDir(c.path), c.want) << c.path;

  {
    EnvVar pf("ProgramFiles", "/srv/pf"), ad("APPDATA", nullptr), lad("LOCALAPPDATA", nullptr);
    EnvVar home("HOME", "/home/ana"), cfg("XDG_CONFIG_HOME", nullptr), data("XDG_DATA_HOME", "/data/ana");
    EXPECT_EQ(ProgramFilesDir(), "/srv/pf");
    EXPECT_EQ(AppDataDir(), "/home/ana/.config");
    EXPECT_EQ(LocalAppDataDir(), "/data/ana");
  }
  {
    EnvVar pf("ProgramFiles", nullptr), ad("APPDATA", "/a"), lad("LOCALAPPDATA", "/l");
    EXPECT_EQ(ProgramFilesDir(), "/opt");
    EXPECT_EQ(AppDataDir(), "/a");
    EXPECT_EQ(LocalAppDataDir(), "/l");
  }
}

// The checks of the account's own folder, in a child of its own: 0 when they
// hold, else the number of the first that failed.
int checkPrivateTempDir(const std::string& want) {
  auto got = PrivateTempDir();
  if (!got || *got != want) return 1;
  struct stat st {};
  if (lstat(want.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700) return 2;
  // Opened up to others, it is refused rather than used.
  chmod(want.c_str(), 0777);
  if (PrivateTempDir()) return 3;
  chmod(want.c_str(), 0700);
  // Another account's is refused too.
  if (chown(want.c_str(), getuid() == 0 ? 65534 : 0, static_cast<gid_t>(-1)) == 0 && PrivateTempDir()) return 4;
  return 0;
}

TEST(Dirs, ThePrivateTemporaryFolderIsTheAccountsOwn) {
  {
    EnvVar rt("XDG_RUNTIME_DIR", "/run/user/1234");
    EXPECT_EQ(*PrivateTempDir(), "/run/user/1234");
  }
  EnvVar rt("XDG_RUNTIME_DIR", nullptr);
  if (getuid() != 0) {
    // Only a folder of the test's own making is opened up: another program
    // may be using it.
    const std::string dir = "/tmp/corvane-" + std::to_string(getuid());
    if (fs::exists(dir)) GTEST_SKIP() << dir << " exists already";
    EXPECT_EQ(checkPrivateTempDir(dir), 0);
    fs::remove(dir);
    return;
  }
  // Root's is in /run, where only root makes folders; an ordinary account's
  // in /tmp. Checked in a child with a /run of its own (the machine's stays
  // untouched), as root and then as nobody.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      _exit(100);
    }
    if (int failed = checkPrivateTempDir(kRootTempDir)) _exit(10 + failed);
    if (fs::exists("/tmp/corvane-65534")) _exit(0);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(101);
    if (int failed = checkPrivateTempDir("/tmp/corvane-65534")) _exit(20 + failed);
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10+n: root's check n failed, 20+n: nobody's";
  std::error_code ec;
  fs::remove_all("/tmp/corvane-65534", ec);
}

TEST(Dirs, ExecutablePermissionsAreReset) {
  testing::TempDir tmp{"cvt-ptab", 0755};
  std::ofstream(tmp.Path() + "/CorvaneService.exe") << "x";
  chmod((tmp.Path() + "/CorvaneService.exe").c_str(), 0600);
  ASSERT_TRUE(ResetExecutablePermissions(tmp.Path(), {"CorvaneService.exe", "CorvaneTray.exe"}).ok());
  EXPECT_EQ(fs::status(tmp.Path() + "/CorvaneService.exe").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(tmp.Path() + "/CorvaneTray.exe")) << "a missing one is left missing";
}

// A stand-in loginctl on PATH with a remote session, a closed one, a text
// console and the active desktop.
TEST(Session, TheActiveGraphicalSessionIsFoundAndAProgramRunsThereAsItsUser) {
  testing::TempDir tmp{"cvt-ptab", 0755};
  std::string fake = tmp.Path() + "/loginctl";
  std::ofstream(fake)
      << "#!/bin/sh\n"
         "if [ \"$1\" = list-sessions ]; then\n"
         "  printf '%s\\n' ' 3 0 root seat0 tty1' ' 7 65534 nobody' ' 8 65534 nobody seat0 tty2' "
         "' 9 65534 nobody seat0 tty7'\n"
         "  exit 0\nfi\n"
         "case \"$2\" in\n"
         "3) printf 'Type=tty\\nActive=yes\\nClass=user\\nRemote=no\\nUser=0\\nName=root\\n' ;;\n"
         "7) printf 'Type=x11\\nActive=yes\\nClass=user\\nRemote=yes\\nUser=65534\\nName=nobody\\n' ;;\n"
         "8) printf 'Type=x11\\nActive=no\\nClass=user\\nRemote=no\\nUser=65534\\nName=nobody\\n' ;;\n"
         "9) printf 'Type=x11\\nActive=yes\\nClass=user\\nRemote=no\\nUser=65534\\nName=nobody\\n"
         "Display=:1\\n' ;;\n"
         "*) exit 1 ;;\n"
         "esac\n";
  fs::permissions(fake, fs::perms(0755));
  std::string path = tmp.Path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  EnvVar p("PATH", path.c_str());
  auto s = ActiveGraphicalSession();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ID, "9");
  EXPECT_EQ(s->UID, 65534);
  EXPECT_EQ(s->User, "nobody");
  EXPECT_EQ(s->Display, ":1");
  auto env = SessionEnvironment(*s);
  EXPECT_THAT(env, ::testing::IsSupersetOf(
                       {"USER=nobody", "LOGNAME=nobody", "DISPLAY=:1", "XDG_SESSION_ID=9", "XDG_SESSION_TYPE=x11"}));

  if (geteuid() != 0) GTEST_SKIP() << "starting as another user needs root";
  fs::create_directory(tmp.Path() + "/open");
  chmod((tmp.Path() + "/open").c_str(), 0777);  // for the session's user to write in
  std::string out = tmp.Path() + "/open/seen";
  auto pid = StartInSession(*s, {"/bin/sh", {"-c", "{ id -u; echo \"$USER $DISPLAY\"; } >\"$0\"", out}, tmp.Path()});
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_TRUE(eventually([&] {
    auto t = base::ReadFile(out);
    return t && t->ends_with("\n") && t->find(':') != std::string::npos;
  }));
  EXPECT_EQ(*base::ReadFile(out), "65534\nnobody :1\n");
}

TEST(Session, NoGraphicalSessionIsItsOwnError) {
  testing::TempDir tmp{"cvt-ptab", 0755};
  std::string fake = tmp.Path() + "/loginctl";
  std::ofstream(fake) << "#!/bin/sh\n[ \"$1\" = list-sessions ] && echo ' 3 0 root seat0 tty1'\n"
                         "printf 'Type=tty\\nActive=yes\\nClass=user\\nUser=0\\n'\n";
  fs::permissions(fake, fs::perms(0755));
  std::string path = tmp.Path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  EnvVar p("PATH", path.c_str());
  auto s = ActiveGraphicalSession();
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrNoGraphicalSession));
}

}  // namespace
}  // namespace corvane::platform
