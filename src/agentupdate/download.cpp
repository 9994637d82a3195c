#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "agentupdate/agentupdate.h"
#include "agentupdate/sha256.h"
#include "base/text.h"

namespace corvane::agentupdate {

namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 3;
constexpr auto kRetryStep = 5s;  // the pause before attempt n is (n-1) times this
// A manifest is a few hundred bytes; far more is not a manifest.
constexpr size_t kManifestMax = 1 << 20;

void logf(const LogFunc& log, std::string line) {
  if (log) log(line);
}

// Plain http is what some sites' servers speak; it is allowed but said.
void warnIfNotHTTPS(const LogFunc& log, const std::string& url) {
  if (!base::ToLowerASCII(base::TrimSpace(url)).starts_with("https://")) {
    logf(log, fmt::format("aviso: {} não usa https (sem verificação do servidor)", url));
  }
}

// The pause before attempt 2 and 3: "<what>: tentativa 2/3 (aguardar 5s)...".
void pauseBefore(int attempt, std::string_view what, const LogFunc& log, const Net& net) {
  base::Duration pause = (attempt - 1) * kRetryStep;
  logf(log, fmt::format("{}: tentativa {}/{} (aguardar {})...", what, attempt, kAttempts, base::FormatDuration(pause)));
  net.sleep(pause);
}

}  // namespace

const Net& DefaultNet() {
  static const Net net = [] {
    httpclient::Options o;
    o.Timeout = 90s;
    o.MaxRedirects = 10;
    o.LowSpeedBytesPerSecond = 1024;
    o.LowSpeedTime = 60s;
    return Net{std::make_shared<const httpclient::Client>(o), [](base::Duration d) { std::this_thread::sleep_for(d); }};
  }();
  return net;
}

base::Error fetchManifestWithRetry(const std::string& manifestURL, Manifest& dst, const LogFunc& log, const Net& net) {
  warnIfNotHTTPS(log, manifestURL);
  base::Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) pauseBefore(attempt, "manifest", log, net);
    httpclient::Request req;
    req.URL = manifestURL;
    req.MaxBody = kManifestMax;
    auto resp = net.client->Do(net.ctx, req);
    if (!resp) {
      last = resp.error();
      logf(log, fmt::format("manifest: tentativa {} falhou: {}", attempt, last));
      continue;
    }
    if (resp->Status != 200) {
      last = base::Errorf("HTTP {}", resp->Status);
      logf(log, fmt::format("manifest: tentativa {} HTTP {}", attempt, resp->Status));
      continue;
    }
    base::Error err =
        resp->Truncated ? base::Errorf("manifest larger than {} bytes", kManifestMax) : decodeManifest(resp->Body, dst);
    if (!err) return {};
    last = base::Wrapf(err, "manifest JSON: {}", err.Message());
    logf(log, fmt::format("manifest: tentativa {} decode falhou: {}", attempt, err));
  }
  return base::Wrapf(last, "manifest: falhou após {} tentativas: {}", kAttempts, last.Message());
}

base::Error downloadWithRetry(const std::string& url, const std::string& dest, const std::string& expectedSHA256,
                              const LogFunc& log, const Net& net) {
  warnIfNotHTTPS(log, url);
  base::Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      pauseBefore(attempt, "download", log, net);
      unlink(dest.c_str());
    }
    last = downloadAndVerify(url, dest, expectedSHA256, net);
    if (!last) return {};
    logf(log, fmt::format("download tentativa {} falhou: {}", attempt, last));
  }
  return base::Wrapf(last, "download falhou após {} tentativas: {}", kAttempts, last.Message());
}

base::Error downloadAndVerify(const std::string& url, const std::string& dest, const std::string& expectedSHA256,
                              const Net& net) {
  int status = 0;
  int fd = -1;
  base::Error fileErr;
  Sha256 digest;
  httpclient::Request req;
  req.URL = url;
  // The file is made only once the answer is known to be the artifact.
  req.OnHeaders = [&](int st, const httpclient::Headers&) {
    status = st;
    if (st != 200) return false;
    fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      fileErr = base::Errorf("open {}: {}", dest, base::ErrnoText(errno));
      return false;
    }
    return true;
  };
  req.OnBody = [&](std::string_view piece) {
    if (fd < 0) return false;
    digest.Update(piece);
    while (!piece.empty()) {
      ssize_t n = write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fileErr = base::Errorf("write {}: {}", dest, base::ErrnoText(errno));
        return false;
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  auto resp = net.client->Do(net.ctx, req);
  auto closeFile = [&]() -> base::Error {
    if (fd < 0) return {};
    int rc = close(fd);
    fd = -1;
    if (rc != 0) return base::Errorf("close {}: {}", dest, base::ErrnoText(errno));
    return {};
  };
  if (fileErr) {
    (void)closeFile();
    return fileErr;
  }
  if (status != 0 && status != 200) {
    (void)closeFile();
    return base::Errorf("HTTP {}", status);
  }
  if (!resp) {
    (void)closeFile();
    return resp.error();
  }
  if (resp->Status != 200) {
    (void)closeFile();
    return base::Errorf("HTTP {}", resp->Status);
  }
  if (fd < 0) {
    // A 200 without any header callback cannot happen; an empty body still
    // makes the file.
    fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return base::Errorf("open {}: {}", dest, base::ErrnoText(errno));
  }
  if (auto err = closeFile()) return err;
  std::string got = digest.Hex();
  if (base::ToLowerASCII(got) != base::ToLowerASCII(expectedSHA256)) {
    return base::Errorf("SHA256 inválido got={} want={}", got, expectedSHA256);
  }
  return {};
}

}  // namespace corvane::agentupdate
