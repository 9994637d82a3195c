#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

namespace corvane::base {

namespace {

struct Entry {
  std::mutex mu;  // held by the path's current writer
  int users = 0;  // guarded by PathLocks's mu_
};

// One mutex per path written through WriteFileAtomic, so that a save never
// takes another save's temporary file for a stale one. Entries live while a
// writer holds them.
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

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a save replaces: a link's target when following links, so that
// the link itself stays in place (a dangling link is replaced).
std::string targetOf(const std::string& path, bool follow) {
  if (!follow) return path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  std::free(real);
  return out;
}

constexpr std::string_view kTempInfix = ".tmp-";

// Creates "<path>.tmp-XXXXXX" exclusively (O_EXCL also refuses a link at the
// name) and locks it, so that RemoveStaleTempFiles of another process leaves
// it alone. It is made with mode 0 and gets its mode once locked: until then
// an empty file of mode 0 tells the cleaner that a save is starting.
int createTemp(const std::string& path, std::string& tmp) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      for (auto& b : random) b = static_cast<unsigned char>(std::rand());
    }
    tmp = path;
    tmp += kTempInfix;
    for (unsigned char b : random) tmp += kLetters[b % (sizeof kLetters - 1)];
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// An empty temporary file of mode 0 made in the last minute: a save between
// creating its file and locking it. Older ones are leftovers.
bool startingSave(const struct stat& st) {
  return (st.st_mode & 07777) == 0 && st.st_size == 0 && ::time(nullptr) - st.st_mtime < 60;
}

// Removes the stale temporary files of the file `name` in the folder `dir`.
int removeStale(const std::string& dir, const std::string& name) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  const std::string prefix = name + std::string(kTempInfix);
  const std::string legacy = name + ".tmp";
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    if (entry != legacy && !(entry.starts_with(prefix) && entry.size() > prefix.size())) continue;
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // A link is removed, never followed.
      if (errno == ELOOP && ::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
      continue;
    }
    struct stat st {};
    // A save in progress holds its lock until the rename; one that has only
    // just created its file has no lock yet, but no content either.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !startingSave(st) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
    }
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

}  // namespace

const Error ErrNotExist = New("file does not exist");
const Error ErrNotReplaced = New("file not replaced");

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return path;
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s.empty() ? "." : s;
}

int RemoveStaleTempFiles(const std::string& path) {
  int removed = 0;
  {
    PathLocks::Held held(PathLocks::Get(), path);
    removed += removeStale(DirOf(path), baseOf(path));
  }
  if (const std::string target = targetOf(path, true); target != path) {
    PathLocks::Held held(PathLocks::Get(), target);
    removed += removeStale(DirOf(target), baseOf(target));
  }
  return removed;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, WriteOptions{.Mode = mode});
}

Error WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& options) {
  const std::string target = targetOf(path, options.FollowSymlink);
  PathLocks::Held held(PathLocks::Get(), target);
  std::string tmp;
  auto fail = [&](std::string_view step, const std::string& why, bool removeTmp) {
    if (removeTmp) ::unlink(tmp.c_str());
    return Errorf("write {}: {}: {}", target, step, why);
  };

  mode_t mode = options.Mode;
  struct stat old {};
  bool chownOld = false;
  if (options.KeepOwnerAndMode) {
    if (::stat(target.c_str(), &old) == 0) {
      if (!S_ISREG(old.st_mode)) return Errorf("write {}: not a regular file", target);
      mode = old.st_mode & 07777;
      chownOld = old.st_uid != ::geteuid() || old.st_gid != ::getegid();
    } else if (errno != ENOENT) {
      return fail("stat", ErrnoText(errno), false);
    }
  }

  const std::string dir = DirOf(target);
  removeStale(dir, baseOf(target));
  int fd = createTemp(target, tmp);
  if (fd < 0) return fail("create temporary file", ErrnoText(errno), false);
  auto failClose = [&](std::string_view step, const std::string& why) {
    ::close(fd);
    return fail(step, why, true);
  };
  // Owner first: a change of owner may clear mode bits.
  if (chownOld && ::fchown(fd, old.st_uid, old.st_gid) != 0) return failClose("keep owner", ErrnoText(errno));
  // The umask may have narrowed the mode.
  if (::fchmod(fd, mode) != 0) return failClose("chmod " + tmp, ErrnoText(errno));
  if (Error err = writeAll(fd, data)) return failClose("write " + tmp, err.Message());
  if (::fsync(fd) != 0) return failClose("sync " + tmp, ErrnoText(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error err = failClose("rename " + tmp, ErrnoText(errno));
    return Wrapped(err.Message(), ErrNotReplaced);
  }
  // Closed after the rename, so the lock covers the whole save.
  ::close(fd);

  // The rename is durable only once the directory entry is on disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail("open directory " + dir, ErrnoText(errno), false);
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  // Some file systems cannot sync a directory (EINVAL); the file itself is.
  if (rc != 0 && err != EINVAL) return fail("sync directory " + dir, ErrnoText(err), false);
  return {};
}

Result<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    const std::string message = fmt::format("open {}: {}", path, ErrnoText(err));
    return err == ENOENT ? Wrapped(message, ErrNotExist) : New(message);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Errorf("stat {}: {}", path, ErrnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("read {}: {}", path, S_ISDIR(st.st_mode) ? ErrnoText(EISDIR) : "not a regular file");
  }
  std::string out;
  // Files of /proc say 0 and grow as they are read.
  if (st.st_size > 0) out.reserve(std::min(static_cast<size_t>(st.st_size), maxBytes) + 1);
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
    if (static_cast<size_t>(n) > maxBytes - out.size()) {
      ::close(fd);
      return Errorf("read {}: larger than {} bytes", path, maxBytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errorf("mkdir {}: {}", dir, ErrnoText(ENOTDIR));
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
    return Errorf("mkdir {}: {}", dir, ErrnoText(e));
  }
  return {};
}

}  // namespace corvane::base
