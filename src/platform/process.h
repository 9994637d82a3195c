#pragma once

// Starting programs that must outlive the one that starts them (the update
// installer, the restart helper, swap scripts, an agent in process mode).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/context.h"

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
  // The program's environment ("NAME=value" each); empty keeps this
  // process's.
  std::vector<std::string> Env{};
  // The account to run it as (only root may choose another); -1 keeps ours.
  // With a user id, the groups become that account's.
  int UID = -1;
  int GID = -1;
  // The program stays this process's child (no intermediate process), so
  // that its end can be waited for: the caller must reap it (waitpid).
  bool Child = false;
};

// Starts cmd detached: in a new session, standard streams on /dev/null, no
// descriptor of this process other than InheritFD, default signal
// handling, this process's environment unless opts.Env gives one. Unless
// opts.Child, it is never left as a child of this process, so no zombie
// remains and the caller may exit at once. Returns the
// program's process id once it has been executed (through systemd-run: the
// id of systemd-run, which becomes the program); an error when the program
// cannot be found or executed.
base::Result<int> StartDetached(const Command& cmd, const DetachOptions& opts = {});

// Starts cmd detached (as StartDetached) after `delay`: a POSIX sh waits
// and then becomes the program, so the caller may exit meanwhile (the
// restart helper). Returns the waiting shell's process id, which is the
// program's once the delay has passed.
base::Result<int> StartDelayed(const Command& cmd, base::Duration delay, const DetachOptions& opts = {});

// What a program that was waited for gave.
struct RunResult {
  int ExitCode = -1;   // -1 when it ended by a signal
  std::string Output;  // its standard output (standard error is dropped)
};

// Runs cmd to its end, standard input on /dev/null; when it has not ended
// within `limit` it is killed and an error returned. An error too when it
// cannot be started. A non-zero exit is not an error: see ExitCode.
base::Result<RunResult> RunAndWait(const Command& cmd, base::Duration limit);

// The program `name` names: itself when it holds a "/", else the first
// executable regular file of that name in a folder of $PATH (an empty
// entry is the working folder). An error when name is empty or not found.
base::Result<std::string> LookPath(const std::string& name);

// Puts every signal back to its default handling and unblocks them all, in
// a child between fork and exec: ignored and blocked signals would carry
// over exec into the new program. Async-signal-safe and allocates nothing,
// as a forked child of a threaded process requires.
void ResetSignalsInChild();

// True when the machine was booted with systemd (/run/systemd/system).
bool UnderSystemd();

// `s` as one word for a POSIX shell: single-quoted, each ' written '\''.
std::string ShellQuote(std::string_view s);

}  // namespace corvane::platform
