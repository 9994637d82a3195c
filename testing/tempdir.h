#pragma once

// A fresh folder under /tmp for one test, removed with everything in it when
// the test ends. Header-only: any test target that has the project root on
// its include path (corvane_testing gives it) can use it.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::testing {

class TempDir {
 public:
  // /tmp/<prefix>-XXXXXX with the given mode (0700 by default; 0755 for
  // tests whose children run as another user). A test cannot go on without
  // its folder, so failing to make one ends the test program.
  explicit TempDir(std::string_view prefix = "corvane-test", mode_t mode = 0700) {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr || ::chmod(tmpl.c_str(), mode) != 0) {
      std::perror("TempDir");
      std::abort();
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken its own write access away to see a write fail.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A copy of the built `program` in the folder `dir`, executable by every
// account; the copy's path, or "" when it could not be made. A program that
// another account runs (setpriv) is started from such a copy: the checkout
// may lie below a folder that account cannot enter.
inline std::string CopyProgram(const std::string& program, const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path to = fs::path(dir) / fs::path(program).filename();
  std::error_code ec;
  fs::copy_file(program, to, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(to, fs::perms(0755), ec);
  return ec ? std::string() : to.string();
}

}  // namespace corvane::testing
