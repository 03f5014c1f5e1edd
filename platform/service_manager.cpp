/*
 * Builds the name, folder, text and enabling link of a systemd user unit, runs systemctl with
 * given words, and sends state datagrams to the socket named by $NOTIFY_SOCKET. The link's path is
 * derived from the unit name alone: the prefix is cut back out of it and picks the folder, so
 * enabling and disabling reach the same link. Nothing is kept between calls, and the environment
 * variable is read anew each time. The text functions refuse by returning an empty string, which a
 * caller has to test before using the result.
 */
#include "platform/service_manager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/file_ops.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace platform {
namespace {

bool HasControl(std::string_view text) {
  // The cast keeps UTF-8 text legal: where char is signed, a byte such as 0xC3 would compare as
  // negative, below 0x20, and be refused.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// The prefix a unit's name was made from (UserUnitName).
std::string_view PrefixOfUnit(std::string_view unitName) {
  const size_t dot = unitName.rfind(".service");
  return dot == std::string_view::npos ? unitName : unitName.substr(0, dot);
}

std::string WantsFolder(std::string_view unitName) {
  return UserUnitFolder(PrefixOfUnit(unitName)) + kUserUnitTarget + ".wants/";
}

}  // namespace

std::string UserUnitFolder(std::string_view prefix) {
  if (MachineFolderIsUsers(prefix)) return UserConfigFolder("systemd") + "user/";
  return MachinePath("/etc/systemd/user/");
}

std::string UserUnitName(std::string_view prefix) { return std::string(prefix) + ".service"; }

std::string UserUnitWantsLink(std::string_view unitName) {
  return WantsFolder(unitName) + std::string(unitName);
}

bool UserUnitEnable(std::string_view unitName) {
  const std::string link = UserUnitWantsLink(unitName);
  // The link sits in the ".wants" folder one level below the unit, so "../" leads back to it.
  const std::string target = "../" + std::string(unitName);
  char current[4096];
  ssize_t n = readlink(link.c_str(), current, sizeof current - 1);
  if (n >= 0 && std::string_view(current, static_cast<size_t>(n)) == target) return true;
  if (!CreateFolders(WantsFolder(unitName), 0755)) return false;
  if (n >= 0 || errno != ENOENT) RemoveFile(link);
  return symlink(target.c_str(), link.c_str()) == 0;
}

bool UserUnitDisable(std::string_view unitName) { return RemoveFile(UserUnitWantsLink(unitName)); }

std::string UnitExecValue(const std::vector<std::string>& words) {
  std::string value;
  for (size_t i = 0; i < words.size(); ++i) {
    // One bad word refuses the whole line. An empty word list also ends in an empty value, so
    // UserUnitText refuses both cases with one test.
    if (HasControl(words[i])) return {};
    if (i > 0) value += ' ';
    value += '"';
    for (char c : words[i]) {
      // Adds the character once here and once more below: "50%" becomes "50%%", and "$HOME"
      // becomes "$$HOME" as an argument but stays "$HOME" as the program.
      if (c == '\\' || c == '"') value += '\\';
      // Variables are expanded in the arguments only, never in the program.
      if (c == '%' || (c == '$' && i > 0)) value += c;
      value += c;
    }
    value += '"';
  }
  return value;
}

std::string UserUnitText(const std::string& description, const std::vector<std::string>& command) {
  const std::string exec = UnitExecValue(command);
  if (exec.empty() || HasControl(description)) return {};
  std::string escaped;
  for (char c : description) {
    if (c == '%') escaped += c;
    escaped += c;
  }
  // Part of the user's graphical session: the taskbar needs the display,
  // and it ends with the session.
  return "[Unit]\nDescription=" + escaped + "\nPartOf=" + kUserUnitTarget + "\nAfter=" + kUserUnitTarget +
         "\n\n[Service]\nType=notify\nExecStart=" + exec + "\n\n[Install]\nWantedBy=" + kUserUnitTarget +
         "\n";
}

std::string SystemctlPath() { return MachinePath("/usr/bin/systemctl"); }

bool SystemctlRun(const std::vector<std::string>& words, int* exitCode) {
  std::vector<std::string> arguments = {"--user", "--quiet"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  CProcess process;
  if (!process.Start(SystemctlPath(), arguments)) return false;
  int status = 0;
  if (!process.Wait(-1, &status)) return false;
  if (exitCode != nullptr) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

namespace {

// The manager's socket: a path, or '@' for the abstract namespace.
bool NotifyAddress(sockaddr_un* address, socklen_t* length) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return false;
  const size_t size = std::strlen(name);
  // A lone '/' or '@' names nothing, and a name that fills sun_path would leave no room for its
  // closing zero.
  if (size < 2 || size >= sizeof address->sun_path) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, name, size);
  // The length covers exactly the name's bytes, because in the abstract namespace trailing zeros
  // would count as part of the name: "@abc" gives four bytes, the first of them zero.
  if (name[0] == '@') address->sun_path[0] = '\0';
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
  return true;
}

}  // namespace

bool ServiceNotifyAvailable() {
  sockaddr_un address;
  socklen_t length = 0;
  return NotifyAddress(&address, &length);
}

bool ServiceNotify(std::string_view state) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!NotifyAddress(&address, &length)) return false;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent;
  while ((sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                        length)) < 0 &&
         errno == EINTR) {
  }
  // close may change errno; the caller should see the one sendto left.
  const int saved = errno;
  close(fd);
  errno = saved;
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace platform
