/*
 * Finds a Qt platform that this process can use, without starting Qt's own platform code.
 * DisplayEnvironmentOfProcess takes a snapshot of the variables, DisplayCandidates makes an
 * ordered list from it, and DisplayProbe passes each bare platform name to a check until one
 * succeeds. DisplayCanConnect is such a check: it looks for the plugin file first and only then
 * contacts a server.
 */
#include "main/ui/display_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <cstdlib>
#include <cstring>

namespace {

// An unset variable becomes an empty string, so unset and empty are treated alike from here on.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    // Empty parts are dropped: "a;;b" gives "a" and "b", and an empty text gives no parts.
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The plugin files a platform may come in.
QStringList PluginFiles(const std::string& name) {
  QString plugin = QString::fromStdString(name);
  // Either of the two files is enough for plain "wayland"; a name such as "wayland-egl" takes the
  // general rule below.
  if (name == "wayland") return {"libqwayland-generic.so", "libqwayland-egl.so"};
  return {"libq" + plugin + ".so"};
}

bool PluginInstalled(const std::string& name) {
  QStringList folders;
  for (const std::string& folder : Split(Variable("QT_QPA_PLATFORM_PLUGIN_PATH"), ':')) {
    folders << QString::fromStdString(folder);
  }
  for (const QString& path : QCoreApplication::libraryPaths()) folders << path + "/platforms";
  for (const QString& folder : folders) {
    for (const QString& file : PluginFiles(name)) {
      if (QFileInfo(QDir(folder), file).isFile()) return true;
    }
  }
  return false;
}

bool X11Answers(const DisplayEnvironment& environment) {
  if (environment.display.empty()) return false;
  xcb_connection_t* connection = xcb_connect(environment.display.c_str(), nullptr);
  // xcb_connect hands back a connection object even when it fails, so the error state has to be
  // asked for, and the object released in both cases.
  bool answers = connection != nullptr && xcb_connection_has_error(connection) == 0;
  if (connection != nullptr) xcb_disconnect(connection);
  return answers;
}

bool WaylandAnswers(const DisplayEnvironment& environment) {
  std::string name = environment.waylandDisplay.empty() ? "wayland-0" : environment.waylandDisplay;
  // An absolute name is used as it is; other names are sockets in the runtime folder and cannot be
  // found without one.
  std::string path = name.front() == '/' ? name : environment.runtimeDir + "/" + name;
  if (name.front() != '/' && environment.runtimeDir.empty()) return false;
  sockaddr_un address{};
  // Equality is refused too: the zeroed address must keep at least one zero byte behind the copied
  // path.
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answers;
}

}  // namespace

DisplayEnvironment DisplayEnvironmentOfProcess() {
  return {Variable("QT_QPA_PLATFORM"), Variable("DISPLAY"), Variable("WAYLAND_DISPLAY"),
          Variable("XDG_RUNTIME_DIR")};
}

std::vector<std::string> DisplayCandidates(const DisplayEnvironment& environment) {
  // A set QT_QPA_PLATFORM replaces the other variables entirely; if it holds only separators,
  // there are no candidates.
  if (!environment.qpaPlatform.empty()) return Split(environment.qpaPlatform, ';');
  std::vector<std::string> candidates;
  // With both variables set, Wayland is tried before X11.
  if (!environment.waylandDisplay.empty()) candidates.push_back("wayland");
  if (!environment.display.empty()) candidates.push_back("xcb");
  return candidates;
}

std::string DisplayPlatformName(const std::string& candidate) {
  return candidate.substr(0, candidate.find(':'));
}

std::string DisplayProbe(const DisplayEnvironment& environment, const DisplayCheck& check) {
  for (const std::string& candidate : DisplayCandidates(environment)) {
    // The check sees the name without options, but the caller gets the full candidate, such as
    // "xcb:nograb".
    if (check(DisplayPlatformName(candidate), environment)) return candidate;
  }
  return "";
}

bool DisplayCanConnect(const std::string& name, const DisplayEnvironment& environment) {
  if (name.empty() || !PluginInstalled(name)) return false;
  if (name == "xcb") return X11Answers(environment);
  // Searching backwards from position 0 is a prefix test, so "wayland-egl" counts as well.
  if (name.rfind("wayland", 0) == 0) return WaylandAnswers(environment);
  // Other platforms pass on their installed plugin alone; no connection is tried for them.
  return true;
}
