#pragma once

// Starting programs that must outlive the one that starts them (the update
// installer, the restart helper, swap scripts, an agent in process mode).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::platform {

// A program to start.
struct Command {
  std::string Path;               // absolute path, or a name looked up on PATH
  std::vector<std::string> Args;  // the arguments after the program's name
  std::string Dir;                // working folder; "" keeps the caller's
};

// How StartDetached reaches the program.
enum class DetachVia {
  // systemd-run when this process runs as root on a machine booted with
  // systemd (stopping the agent's service would otherwise kill the program
  // with the service's control group); Direct otherwise.
  Auto,
  Direct,      // a new session forked from this process
  SystemdRun,  // `systemd-run --scope`, in a scope of its own
};

struct DetachOptions {
  DetachVia Via = DetachVia::Auto;
  // A descriptor the program inherits as its descriptor 3 (a lock it must
  // go on holding); -1 for none.
  int InheritFD = -1;
};

// Starts cmd detached: in a new session, standard streams on /dev/null, no
// descriptor of this process other than InheritFD, default signal
// handling, this process's environment. It is never left as a child of this
// process, so no zombie remains and the caller may exit at once. Returns the
// program's process id once it has been executed (through systemd-run: the
// id of systemd-run, which becomes the program); an error when the program
// cannot be found or executed.
base::Result<int> StartDetached(const Command& cmd, const DetachOptions& opts = {});

// True when the machine was booted with systemd (/run/systemd/system).
bool UnderSystemd();

// `s` as one word for a POSIX shell: single-quoted, each ' written '\''.
std::string ShellQuote(std::string_view s);

}  // namespace corvane::platform
