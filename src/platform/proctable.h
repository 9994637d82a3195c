#pragma once

// The process table, by executable: the agent and the tray are found by
// their file names, which are longer than the 15 bytes the kernel keeps as
// a process's short name, so that name is never used.

#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::platform {

struct ProcessInfo {
  int PID = 0;
  std::string Exe;    // the executable's path now (/proc/<pid>/exe), without " (deleted)"
  std::string Argv0;  // the name it was started under (first word of its command line)
};

// Every process whose executable can be read (other accounts' processes
// only when this process may look at them); an error when /proc cannot be
// read at all.
base::Result<std::vector<ProcessInfo>> ListProcesses();

// Processes whose executable's file name is `name`, ASCII case ignored.
// Both the executable's current name and the name it was started under
// count, so a process whose file was renamed since (an update moves the
// running agent to ".old") is still found; a script run by an interpreter
// is not, as its executable is the interpreter.
base::Result<std::vector<int>> FindProcessesByName(const std::string& name);

// Whether the process `pid` runs now under the file name `name`, by the same
// rule: one process looked at instead of the whole table.
bool ProcessHasName(int pid, const std::string& name);

// Processes whose executable is the file at `path` (compared after
// resolving symbolic links).
base::Result<std::vector<int>> FindProcessesByPath(const std::string& path);

// Whether `p` runs the install's file `file` (a resolved path): its
// executable is that file, or lies in the file's folder and `p` was started
// under the file's name. So a running file renamed since (an update moved it
// to ".old", or renamed another file over it) still counts, and a file of
// that name in another folder never does.
bool ProcessRunsFile(const ProcessInfo& p, const std::string& file);

// Processes that run the install's file at `path` by that rule (symbolic
// links resolved).
base::Result<std::vector<int>> FindProcessesOfFile(const std::string& path);

// Sends `signal` to the process; a process that is gone already is no error.
base::Error KillProcess(int pid, int signal);

}  // namespace corvane::platform
