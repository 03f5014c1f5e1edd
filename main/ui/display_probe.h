// Whether this process can show windows, decided before Qt is started: Qt
// ends the process when its platform cannot connect, so the probe connects
// first and names the platform that works.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct DisplayEnvironment {
  std::string qpaPlatform;     // QT_QPA_PLATFORM
  std::string display;         // DISPLAY
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string runtimeDir;      // XDG_RUNTIME_DIR
};

DisplayEnvironment DisplayEnvironmentOfProcess();

// The platforms to try, in order: those QT_QPA_PLATFORM lists (each as
// given, options included), else Wayland and X11 for the variables set.
std::vector<std::string> DisplayCandidates(const DisplayEnvironment& environment);

// The platform name of a candidate ("xcb" of "xcb:nograb").
std::string DisplayPlatformName(const std::string& candidate);

// True when the platform can run here.
using DisplayCheck = std::function<bool(const std::string& name, const DisplayEnvironment&)>;

// The first candidate whose check passes; empty when there is none.
std::string DisplayProbe(const DisplayEnvironment& environment, const DisplayCheck& check);

// The real check: the platform's plugin is installed and, for X11 and
// Wayland, the display server answers a connection.
bool DisplayCanConnect(const std::string& name, const DisplayEnvironment& environment);
