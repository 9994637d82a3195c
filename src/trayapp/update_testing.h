#pragma once

// What the updater's and the update dialogs' tests share besides the tray's
// (trayapp/tray_testing.h): small file helpers.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentupdate/sha256.h"
#include "base/file.h"
#include "trayapp/tray_testing.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp::testbed {

using namespace std::chrono_literals;

inline std::string slurp(const std::string& path) { return base::ReadFile(path).value_or(""); }

inline void spit(const std::string& path, const std::string& data, mode_t mode = 0755) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  chmod(path.c_str(), mode);
}

inline std::string sha(const std::string& data) {
  agentupdate::Sha256 d;
  d.Update(data);
  return d.Hex();
}

inline bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
inline bool executable(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && (st.st_mode & 0777) == 0755;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 250; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A program that writes its arguments, one a line, to `out` (atomically).
inline std::string recorder(const std::string& out) {
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'\n";
}

}  // namespace corvane::trayapp::testbed
