#include "base/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/text.h"

namespace corvane::base {

namespace {

template <typename Json>
std::string dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

struct Entry {
  std::mutex mu;  // held by the path's current writer
  int users = 0;  // guarded by PathLocks's mu_
};

// One mutex per path written through WriteFileAtomic, so that two saves of
// one file never share its ".tmp". Entries live while a writer holds them.
class PathLocks {
 public:
  static PathLocks& Get() {
    // Leaked on purpose: saves may still run while statics are destroyed.
    static PathLocks* p = new PathLocks();
    return *p;
  }

  class Held {
   public:
    Held(PathLocks& owner, const std::string& path) : owner_(owner) {
      {
        std::lock_guard lk(owner_.mu_);
        it_ = owner_.locks_.try_emplace(path).first;
        ++it_->second.users;
      }
      it_->second.mu.lock();
    }
    ~Held() {
      it_->second.mu.unlock();
      std::lock_guard lk(owner_.mu_);
      if (--it_->second.users == 0) owner_.locks_.erase(it_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    PathLocks& owner_;
    std::map<std::string, Entry>::iterator it_;
  };

 private:
  std::mutex mu_;
  std::map<std::string, Entry> locks_;  // guarded by mu_ (the entries' users count too)
};

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return New(ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

const Error ErrNotExist = New("file does not exist");

std::string DumpJSON(const nlohmann::json& j, int indent) { return dump(j, indent); }
std::string DumpJSON(const nlohmann::ordered_json& j, int indent) { return dump(j, indent); }

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  PathLocks::Held held(PathLocks::Get(), path);
  const std::string tmp = path + ".tmp";
  auto fail = [&](std::string_view step, const std::string& why, bool remove_tmp) {
    if (remove_tmp) ::unlink(tmp.c_str());
    return Errorf("write {}: {}: {}", path, step, why);
  };

  // O_NOFOLLOW: a link planted at the temporary name must not redirect the
  // write elsewhere.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail("open " + tmp, ErrnoText(errno), false);
  // The umask may have narrowed the mode, and a stale temporary file keeps
  // its old one.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return fail("chmod " + tmp, ErrnoText(err), true);
  }
  if (Error err = writeAll(fd, data)) {
    ::close(fd);
    return fail("write " + tmp, err.Message(), true);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail("sync " + tmp, ErrnoText(err), true);
  }
  if (::close(fd) != 0) return fail("close " + tmp, ErrnoText(errno), true);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename " + tmp, ErrnoText(errno), true);

  // The rename is durable only once the directory entry is on disk.
  const std::string dir = dirOf(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail("open directory " + dir, ErrnoText(errno), false);
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  // Some file systems cannot sync a directory (EINVAL); the file itself is.
  if (rc != 0 && err != EINVAL) return fail("sync directory " + dir, ErrnoText(err), false);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const std::string message = fmt::format("open {}: {}", path, ErrnoText(err));
    return err == ENOENT ? Wrapped(message, ErrNotExist) : New(message);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Errorf("read {}: {}", path, ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

template <typename Json>
std::string_view typeName(const Json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::string: return "string";
    case T::boolean: return "bool";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return "number";
    case T::array: return "array";
    case T::object: return "object";
    default: return "null";
  }
}

}  // namespace

std::string_view JSONTypeName(const nlohmann::json& v) { return typeName(v); }
std::string_view JSONTypeName(const nlohmann::ordered_json& v) { return typeName(v); }

}  // namespace corvane::base
