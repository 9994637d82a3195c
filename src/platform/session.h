#pragma once

// The logged-in user's graphical session, for programs that a service
// starts on the user's desktop (the tray after an update).

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace corvane::platform {

struct UserSession {
  std::string ID;  // logind's session id
  int UID = -1;
  std::string User;     // account name
  std::string Type;     // "x11", "wayland" or "mir"
  std::string Display;  // the X display (":0"); may be empty under Wayland
};

// There is no active graphical session.
extern const base::Error ErrNoGraphicalSession;

// The active graphical session of a user as logind (`loginctl`) knows it;
// ErrNoGraphicalSession when there is none.
base::Result<UserSession> ActiveGraphicalSession();

// The environment a program of that user's desktop expects: the account's
// HOME, USER, LOGNAME, SHELL, a default PATH, its runtime folder and
// session bus, the session's display and type.
std::vector<std::string> SessionEnvironment(const UserSession& s);

// Starts cmd detached as the session's user with SessionEnvironment.
base::Result<int> StartInSession(const UserSession& s, const Command& cmd);

}  // namespace corvane::platform
