#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "config/config.h"
#include "base/text.h"
#include "platform/dirs.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {

void LogAt(const base::Logger& logger, std::string_view text, std::source_location loc) {
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  logger.Print(fmt::format("{}:{}: {}", file, loc.line(), text));
}

base::Result<std::string> readServerURL(const std::string& path) {
  auto data = base::ReadFile(path, config::kMaxConfigBytes);
  if (!data) return data.error();
  auto doc = base::ParseJSON(*data);
  if (!doc) return base::Wrap(doc.error(), "config.json");
  if (!doc->is_object()) return base::New("config.json: não é um objeto JSON");
  std::string url;
  if (auto err = base::JSONFields(*doc, "config").Text("serverUrl", url).Err()) return err;
  return url;
}

std::string loadServerURLFromConfig(const std::string& dir) {
  auto stored = readServerURL(dir + "/config.json");
  if (!stored) return "";
  std::string url = std::move(*stored);
  auto rewrite = [&](std::string_view from, std::string_view to) -> bool {
    if (url.size() > from.size() && url.compare(0, from.size(), from) == 0) {
      url = std::string(to) + url.substr(from.size());
      return true;
    }
    return false;
  };
  if (!rewrite("wss://", "https://")) rewrite("ws://", "http://");
  return url;
}

std::string ChooseServerURL(const std::string& flag, const std::string& exeDir, std::string_view builtIn) {
  if (!flag.empty()) return flag;
  if (auto u = loadServerURLFromConfig(exeDir); !u.empty()) return u;
  if (auto b = base::TrimSpace(builtIn); !b.empty()) return std::string(b);
  return "http://localhost:4001";
}

InstanceGuard acquireTraySingleInstance(const std::string& runtimeDir) {
  InstanceGuard unguarded{true, [] {}};
  std::string dir = runtimeDir;
  if (dir.empty()) {
    auto d = platform::PrivateTempDir();
    if (!d) return unguarded;
    dir = *d;
  }
  std::string path = dir + "/" + kInstanceLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return unguarded;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool held = errno == EWOULDBLOCK;
    ::close(fd);
    if (held) return InstanceGuard{false, [] {}};
    return unguarded;
  }
  return InstanceGuard{true, [fd] { ::close(fd); }};
}

}  // namespace corvane::trayapp
