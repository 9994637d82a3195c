#include "logbuf/logbuf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "base/json.h"
#include "base/text.h"

namespace corvane::logbuf {
namespace {

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> markers) {
  for (auto m : markers) {
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// agent.log at 2024-05-01 10:20:30.123 UTC -> agent-2024-05-01T10-20-30.123.log
std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string ext;
  if (auto dot = base.rfind('.'); dot != std::string::npos) {
    ext = base.substr(dot);
    base.resize(dot);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", dir, base, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000, ext);
}

}  // namespace

// ---- ring ----

void Buffer::Write(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\r') {
      s += '\n';
      if (k + 1 < text.size() && text[k + 1] == '\n') ++k;  // CR LF is one break
    } else {
      s += text[k];
    }
  }
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    std::string_view piece(s.data() + start, end - start);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) pieces.emplace_back(piece);
    start = end + 1;
  }
  if (pieces.empty()) return;

  std::lock_guard lock(mu_);
  for (auto& p : pieces) lines_.push_back(std::move(p));
  if (lines_.size() > kCapacity) {
    size_t drop = lines_.size() - kCapacity;
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(drop));
    lastSent_ = lastSent_ > drop ? lastSent_ - drop : 0;
  }
}

std::vector<std::string> Buffer::NewLines() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out(lines_.begin() + static_cast<std::ptrdiff_t>(lastSent_), lines_.end());
  lastSent_ = lines_.size();
  return out;
}

std::vector<std::string> Buffer::AllLines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

// ---- levels ----

std::string classifyLogLevel(std::string_view text) {
  const std::string u = base::ToUpperASCII(text);
  if (ContainsAny(u, {"[ERROR]", " ERROR:", " FATAL", "FATAL:", "FAILED", "MALFORMED"})) return "ERROR";
  if (ContainsAny(u, {"[WARN]", " WARN ", "WARNING", "FALLBACK"})) return "WARN";
  if (ContainsAny(u, {"[DEBUG]", " DEBUG "})) return "DEBUG";
  const std::string l = base::ToLowerASCII(text);
  if (ContainsAny(l, {"server error", "desativado", "failed to"})) return "ERROR";
  return "INFO";
}

int logLevelRank(std::string_view name) {
  const std::string n = base::ToLowerASCII(base::TrimSpace(name));
  if (n == "debug") return 0;
  if (n == "error") return 3;
  if (n == "warn" || n == "warning") return 2;
  return 1;
}

// ---- chain members ----

void SafeWriter::Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void LevelWriter::Write(std::string_view text) {
  if (logLevelRank(classifyLogLevel(text)) < min_) return;
  w_->Write(text);
}

void MultiWriter::Write(std::string_view text) {
  for (const auto& m : members_) m->Write(text);
}

// ---- rotating file ----

RotatingFile::RotatingFile(std::string path, int64_t maxBytes) : path_(std::move(path)), max_(maxBytes) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error RotatingFile::Append(std::string_view text) {
  std::lock_guard lock(mu_);
  const int64_t len = static_cast<int64_t>(text.size());
  if (len > max_) return base::Errorf("write length {} exceeds maximum file size {}", len, max_);
  if (fd_ < 0) {
    if (auto err = openExistingOrNew(text.size())) return err;
  } else if (size_ + len > max_) {
    if (auto err = rotate()) return err;
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path_, errno);
    }
    size_ += n;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error RotatingFile::openExistingOrNew(size_t writeLen) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return base::PathError("stat", path_, errno);
  }
  if (st.st_size + static_cast<int64_t>(writeLen) >= max_) return rotate();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be opened for appending is moved aside, not lost.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

base::Error RotatingFile::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return openNew();
}

base::Error RotatingFile::openNew() {
  std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Errorf("can't make directories for new logfile: {}", ec.message());
  }
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    // Two rotations within one millisecond must not overwrite a backup:
    // take the next free millisecond instead.
    auto t = std::chrono::system_clock::now();
    for (int tries = 0;; ++tries) {
      const std::string backup = BackupName(path_, t);
      if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno != EEXIST || tries >= 1000) return base::PathError("can't rename log file", path_, errno);
      t += std::chrono::milliseconds(1);
    }
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("can't open new logfile", path_, errno);
  if (::fchmod(fd, 0600) != 0) {
    base::Error err = base::PathError("can't set mode of new logfile", path_, errno);
    ::close(fd);
    return err;
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

// ---- the agent's sink ----

Sink NewSink(const SinkOptions& opts) {
  Sink s;
  s.ring = std::make_shared<Buffer>();
  std::vector<std::shared_ptr<base::LogSink>> members = {std::make_shared<SafeWriter>(opts.stdoutFd), s.ring};
  if (!opts.logFile.empty()) {
    members.push_back(std::make_shared<RotatingFile>(opts.logFile));
    base::Logger("", opts.stdLogger ? opts.stdLogger : base::StderrSink())
        .Printf("[agent] logging to file: {} (max 5 MB)", opts.logFile);
  }
  s.writer = std::make_shared<MultiWriter>(std::move(members));
  if (int rank = logLevelRank(opts.logLevel); rank > logLevelRank("info")) {
    s.writer = std::make_shared<LevelWriter>(s.writer, rank);
  }
  return s;
}

bool SendLogs(Buffer& ring, Sender& sender, const std::string& instanceId) {
  std::vector<std::string> lines = ring.NewLines();
  if (lines.empty()) return false;
  std::vector<std::string> batch;
  size_t bytes = 0;
  auto flush = [&] {
    sender.Send("agent:log", nlohmann::json{{"instanceId", instanceId}, {"lines", std::move(batch)}});
    batch.clear();
    bytes = 0;
  };
  for (auto& line : lines) {
    // As the link encodes it (escapes, invalid bytes replaced), and a comma.
    const size_t size = base::DumpJSON(nlohmann::json(line)).size() + 1;
    if (!batch.empty() && bytes + size > kMaxUploadLineBytes) flush();
    bytes += size;
    batch.push_back(std::move(line));
  }
  flush();
  return true;
}

}  // namespace corvane::logbuf
