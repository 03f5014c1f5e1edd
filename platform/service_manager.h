// The service manager here: a systemd user unit, installed for every user
// of the machine and started in each user's graphical session, readiness
// and stopping told to the manager through $NOTIFY_SOCKET, and the
// manager's own client (systemctl) for starting and asking.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"

namespace platform {

// The folder of the machine's user units: /etc/systemd/user/ (under the
// test root); for a user's own install (MachineFolderIsUsers) the user's
// ~/.config/systemd/user/.
std::string UserUnitFolder(std::string_view prefix = kSharedPrefix);

// "<prefix>.service": a product name may hold blanks, a prefix never does.
std::string UserUnitName(std::string_view prefix);

// The target that starts the unit, and the link in its ".wants" folder that
// enables the unit for every user.
inline constexpr const char* kUserUnitTarget = "graphical-session.target";
std::string UserUnitWantsLink(std::string_view unitName);
// Makes the link (relative, to "../<unit>") unless it is there already;
// removes it.
bool UserUnitEnable(std::string_view unitName);
bool UserUnitDisable(std::string_view unitName);

// An ExecStart value: every word in double quotes with the unit format's
// escapes ('\' and '"' escaped, '%' doubled, and '$' in the arguments,
// where variables are expanded). Empty when a word holds a control
// character (no unit line can carry it).
std::string UnitExecValue(const std::vector<std::string>& words);

// The unit's text: Type=notify, the description (its '%' doubled) and the
// command; empty when either cannot be written.
std::string UserUnitText(const std::string& description, const std::vector<std::string>& command);

// The manager's client, /usr/bin/systemctl (under the test root, so tests
// never reach the machine's manager).
std::string SystemctlPath();

// Runs "systemctl --user --quiet <words>" and waits; true when it started,
// with its exit code (-1 when it did not end normally).
bool SystemctlRun(const std::vector<std::string>& words, int* exitCode);

// True when $NOTIFY_SOCKET names a socket: the process runs as a unit of
// Type=notify.
bool ServiceNotifyAvailable();
// Sends one state datagram ("READY=1", "STOPPING=1", ...) to $NOTIFY_SOCKET;
// false without the variable or when it cannot be sent.
bool ServiceNotify(std::string_view state);

}  // namespace platform
