// The environment's trace lines of the main library: the system (the
// distribution's name and the kernel) and the browsers found installed.
#include <sys/utsname.h>

#include <string>
#include <vector>

#include "common/base/trace.h"
#include "main/taskbar/taskbar.h"
#include "platform/file_ops.h"

namespace {

struct BrowserFolder {
  const char* trace;  // the line's format: version and folder
  const char* folder;
};

// Where Debian installs them, in the order they are traced.
constexpr BrowserFolder kBrowsers[] = {
    {"Info - FireFox %s, '%s'", "/usr/lib/firefox-esr/"},
    {"Info - FireFox %s, '%s'", "/usr/lib/firefox/"},
    {"Info - Mozilla %s, '%s'", "/usr/lib/thunderbird/"},
};

// Small system files; anything longer than a page of text is not one.
std::string ReadText(const std::string& path) {
  std::vector<uint8_t> data;
  if (!platform::ReadWholeFile(path, data) || data.size() > 65536) return {};
  return std::string(data.begin(), data.end());
}

// A key's value in a "KEY=value" text, its double quotes removed.
std::string Value(const std::string& text, const std::string& key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

}  // namespace

std::string InfoSystemName(const std::string& osRelease, const std::string& kernelRelease) {
  std::string name = Value(osRelease, "PRETTY_NAME");
  if (name.empty()) name = Value(osRelease, "NAME");
  if (name.empty()) name = "Linux";
  if (!kernelRelease.empty()) name += " (Linux " + kernelRelease + ")";
  return name;
}

std::string InfoApplicationVersion(const std::string& applicationIni) {
  return Value(applicationIni, "Version");
}

void InfoWindowsVersion() {
  utsname system{};
  const std::string kernel = uname(&system) == 0 ? system.release : "";
  std::string osRelease = ReadText("/etc/os-release");
  if (osRelease.empty()) osRelease = ReadText("/usr/lib/os-release");
  Trace("Info - %s", InfoSystemName(osRelease, kernel).c_str());
  InfoBrowserVersions();
}

void InfoBrowserVersions() {
  for (const BrowserFolder& browser : kBrowsers) {
    const std::string version =
        InfoApplicationVersion(ReadText(std::string(browser.folder) + "application.ini"));
    if (!version.empty()) Trace(browser.trace, version.c_str(), browser.folder);
  }
}
