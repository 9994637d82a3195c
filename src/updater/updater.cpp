#include "updater/updater.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "platform/host.h"
#include "platform/names.h"

namespace corvane::updater {

namespace {

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string errnoText(const std::string& op, const std::string& path, int e) {
  return op + " " + path + ": " + base::ErrnoText(e);
}

// Staged files in use by an Apply of this process. A path stays claimed
// after a swap was scheduled: the script will move that file once the
// agent has exited, so no later Apply may replace it.
std::mutex claimsMu;
std::set<std::string> claims;  // guarded by claimsMu

bool claim(const std::string& staged) {
  std::lock_guard<std::mutex> lock(claimsMu);
  return claims.insert(staged).second;
}

void unclaim(const std::string& staged) {
  std::lock_guard<std::mutex> lock(claimsMu);
  claims.erase(staged);
}

}  // namespace

base::Result<Payload> DecodePayload(std::string_view raw) {
  auto j = base::ParseJSON(raw);
  if (!j) return j.error();
  if (!j->is_object()) return base::Errorf("update payload is a JSON {}, not an object", base::JSONTypeName(*j));
  Payload p;
  const std::pair<const char*, std::string*> fields[] = {
      {"version", &p.version}, {"url", &p.url}, {"sha256", &p.sha256}};
  for (const auto& [key, out] : fields) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string())
      return base::Errorf("update payload field {} is a JSON {}, not a string", key, base::JSONTypeName(*it));
    *out = it->get<std::string>();
  }
  return p;
}

base::Error Apply(const std::string& version, const std::string& url, const std::string& sha256,
                  const base::Logger& log) {
  return detail::apply(detail::DefaultEnv(), version, url, sha256, log);
}

namespace detail {

Env DefaultEnv() {
  Env env;
  env.resolveExe = resolveExe;
  env.oldPid = static_cast<int>(getpid());
  // The new agent needs the configuration this one was started with.
  env.args = platform::OwnArguments().value_or(std::vector<std::string>{});
  std::error_code ec;
  env.workDir = std::filesystem::current_path(ec).string();
  env.services = platform::NewSystemServiceManager();
  env.service = platform::kServiceName;
  return env;
}

base::Result<std::string> resolveExe() {
  auto exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  char buf[PATH_MAX];
  if (realpath(exe->c_str(), buf) == nullptr) return base::New(errnoText("realpath", *exe, errno));
  return std::string(buf);
}

base::Error apply(const Env& env, const std::string& version, const std::string& url, const std::string& sha256,
                  const base::Logger& log) {
  auto exe = env.resolveExe();
  if (!exe) return base::Wrapf(exe.error(), "updater: cannot locate executable: {}", exe.error().Message());
  std::string staged = *exe + ".new";
  if (!claim(staged)) return base::Errorf("updater: an update is already in progress for {}", *exe);
  unlink(staged.c_str());  // a leftover of an earlier attempt

  log.Printf("updater: downloading v{} → {}", version, url);
  if (auto err = download(url, staged, env.downloadLimit)) {
    unclaim(staged);
    return base::Wrapf(err, "updater: download failed: {}", err.Message());
  }

  log.Print("updater: verifying SHA-256");
  if (auto err = verifySHA256(staged, sha256)) {
    unlink(staged.c_str());
    unclaim(staged);
    return base::Wrapf(err, "updater: integrity check failed: {}", err.Message());
  }

  log.Print("updater: scheduling hot-swap");
  if (auto err = scheduleSwap(env, *exe, staged)) {
    unlink(staged.c_str());
    unclaim(staged);
    return base::Wrapf(err, "updater: swap scheduling failed: {}", err.Message());
  }
  log.Printf("updater: swap scheduled — shutting down for upgrade to v{}", version);
  return {};
}

base::Error download(const std::string& url, const std::string& dest, base::Duration limit) {
  httpclient::Client client({.Timeout = limit, .MaxRedirects = 10, .ProxyFromEnvironment = true});
  httpclient::Request req;
  req.URL = url;
  int status = 0;
  int fd = -1;
  base::Error fileErr;
  req.OnHeaders = [&](int s, const httpclient::Headers&) {
    status = s;
    if (s != 200) return false;
    fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) {
      fileErr = base::New(errnoText("open", dest, errno));
      return false;
    }
    return true;
  };
  req.OnBody = [&](std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fileErr = base::New(errnoText("write", dest, errno));
        return false;
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  auto resp = client.Do(base::Context(), req);
  base::Error err;
  if (fd >= 0) {
    // The mode is the executable's whatever the umask.
    if (fchmod(fd, 0755) != 0 && !fileErr) fileErr = base::New(errnoText("chmod", dest, errno));
    if (close(fd) != 0 && !fileErr) fileErr = base::New(errnoText("close", dest, errno));
  }
  if (fileErr) return fileErr;
  if (status != 0 && status != 200) return base::Errorf("HTTP {} from {}", status, url);
  if (!resp) return resp.error();
  return {};
}

base::Error verifySHA256(const std::string& path, const std::string& expected) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::New(errnoText("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    close(fd);
    return base::New("sha256: cannot start a digest");
  }
  std::string buf(64 * 1024, '\0');
  while (true) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return base::New(errnoText("read", path, e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string got;
  for (unsigned int i = 0; i < len; ++i) {
    got += kHex[digest[i] >> 4];
    got += kHex[digest[i] & 15];
  }
  std::string want = base::ToLowerASCII(base::TrimSpace(expected));
  if (!want.empty() && want == got) return {};
  return base::Errorf("sha256 mismatch: got {}, want {}", got, expected);
}

std::string swapScript(const Env& env, const std::string& exe, const std::string& staged, bool asService) {
  using platform::ShellQuote;
  std::string dir = folderOf(exe);
  std::string script = dir + "/" + kSwapScriptName;
  auto seconds = [](base::Duration d) { return fmt::format("{:g}", std::chrono::duration<double>(d).count()); };
  long exitPolls = std::max<long>(1, static_cast<long>(env.exitWait / std::chrono::milliseconds(500)));

  std::string start;
  if (asService) {
    start = env.services->StartScript(env.service);
  } else {
    // The old agent's arguments, in its working folder (a relative -config
    // is read from there), marked as its successor.
    std::string args;
    for (const auto& a : env.args) args += " " + ShellQuote(a);
    start = "(cd \"$wd\" 2>/dev/null || cd \"$dir\" || exit 1\n export " + std::string(platform::kRelaunchEnv) +
            "=1\n exec setsid \"$dst\"" + args + " </dev/null >/dev/null 2>&1) &\n";
  }
  std::string stop = asService ? env.services->StopScript(env.service) : "";

  std::string s;
  s += "#!/bin/sh\n";
  s += "# Corvane hidden auto-update script: replaces the agent's executable once the\n";
  s += "# old agent has exited and starts the agent again.\n";
  s += "old_pid=" + std::to_string(env.oldPid) + "\n";
  s += "dir=" + ShellQuote(dir) + "\n";
  s += "wd=" + ShellQuote(env.workDir.empty() ? dir : env.workDir) + "\n";
  s += "src=" + ShellQuote(staged) + "\n";
  s += "dst=" + ShellQuote(exe) + "\n";
  s += "self=" + ShellQuote(script) + "\n";
  s += "\n";
  s += "# The old agent runs while its process still runs our executable.\n";
  s += "old_agent_runs() {\n";
  s += "  exe=$(readlink \"/proc/$old_pid/exe\" 2>/dev/null) || return 1\n";
  s += "  [ \"$exe\" = \"$dst\" ] || [ \"$exe\" = \"$dst (deleted)\" ]\n";
  s += "}\n";
  s += "start_agent() {\n";
  std::istringstream lines(start);
  for (std::string line; std::getline(lines, line);) s += "  " + line + "\n";
  s += "  :\n";
  s += "}\n";
  s += "\n";
  s += "n=0\n";
  s += "while old_agent_runs && [ \"$n\" -lt " + std::to_string(exitPolls) + " ]; do\n";
  s += "  sleep 0.5\n";
  s += "  n=$((n + 1))\n";
  s += "done\n";
  if (asService) {
    s += "# Whatever still runs as the service is stopped, forcibly if need be.\n";
    s += stop;
  }
  s += "if old_agent_runs; then\n";
  s += "  # It never exited: leave it running on the old executable.\n";
  s += "  rm -f \"$src\"\n";
  if (asService) s += "  start_agent\n";
  s += "  rm -f \"$self\"\n";
  s += "  exit 1\n";
  s += "fi\n";
  s += "\n";
  s += "chmod 0755 \"$src\" 2>/dev/null\n";
  s += "moved=0\n";
  s += "n=0\n";
  s += "while [ \"$n\" -lt " + std::to_string(env.moveTries) + " ]; do\n";
  s += "  if mv -f \"$src\" \"$dst\" 2>/dev/null; then\n";
  s += "    moved=1\n";
  s += "    break\n";
  s += "  fi\n";
  s += "  n=$((n + 1))\n";
  s += "  [ \"$n\" -lt " + std::to_string(env.moveTries) + " ] && sleep " + seconds(env.moveWait) + "\n";
  s += "done\n";
  s += "if [ \"$moved\" -ne 1 ]; then\n";
  s += "  # The old executable is intact: bring the old agent back.\n";
  s += "  rm -f \"$src\" 2>/dev/null\n";
  s += "  start_agent\n";
  s += "  rm -f \"$self\"\n";
  s += "  exit 1\n";
  s += "fi\n";
  s += "chmod 0755 \"$dst\" 2>/dev/null\n";
  s += "start_agent\n";
  s += "rm -f \"$self\"\n";
  s += "exit 0\n";
  return s;
}

base::Error scheduleSwap(const Env& env, const std::string& exe, const std::string& staged) {
  std::string dir = folderOf(exe);
  std::string script = dir + "/" + kSwapScriptName;
  unlink(script.c_str());  // a leftover of an earlier attempt

  bool asService = false;
  if (env.services) {
    auto state = env.services->State(env.service);
    asService = state && *state != platform::ServiceState::NotInstalled;
  }
  if (auto err = base::WriteFileAtomic(script, swapScript(env, exe, staged, asService), 0755)) return err;
  auto pid = platform::StartDetached({"/bin/sh", {script}, dir}, {.Via = env.via});
  if (!pid) {
    unlink(script.c_str());
    return pid.error();
  }
  return {};
}

}  // namespace detail

}  // namespace corvane::updater
