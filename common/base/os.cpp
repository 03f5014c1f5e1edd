/*
 * Answers where the suite's folders are and whether it runs as root, mapping Windows-style folder
 * ids to XDG and system locations. Paths are worked out afresh on each call from the environment,
 * the brand prefix and the machine configuration, then copied whole into the caller's buffer or
 * not at all. Return conventions differ: OSGetFolderPath gives 0 for success, while the install
 * and module lookups give 1 in every case.
 */
#include "common/base/os.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/trace.h"
#include "platform/folder_rule.h"
#include "platform/folders.h"
#include "platform/module.h"

namespace {

// $XDG_DATA_HOME, default ~/.local/share: where per-user menu entries live.
std::string UserDataFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is ignored, as the XDG rules demand, and the default applies.
  if (data != nullptr && data[0] == '/') return platform::WithoutSeparator(data);
  return platform::WithSeparator(platform::UserHomeFolder()) + ".local/share";
}

// The user's application-data folder: the XDG configuration home.
std::string ApplicationDataFolder() { return platform::WithoutSeparator(platform::UserConfigFolder("")); }

std::string FolderFor(int32_t id) {
  std::string home = platform::WithoutSeparator(platform::UserHomeFolder());
  switch (id) {
    case CSIDL_APPDATA:
      return ApplicationDataFolder();
    case CSIDL_LOCAL_APPDATA:
      return UserDataFolder();
    case CSIDL_PERSONAL:
      return home;
    case CSIDL_DESKTOPDIRECTORY:
      return platform::WithSeparator(home) + "Desktop";
    case CSIDL_PROGRAMS:
      return UserDataFolder() + "/applications";
    case CSIDL_STARTUP:
      return ApplicationDataFolder() + "/autostart";
    case CSIDL_COMMON_PROGRAMS:
      return platform::MachinePath("/usr/share/applications");
    case CSIDL_COMMON_STARTUP:
      return platform::MachinePath("/etc/xdg/autostart");
    case CSIDL_WINDOWS:
      return platform::WithoutSeparator(platform::MachineConfigFolder(Brand().prefix));
    case CSIDL_SYSTEM:
      return platform::WithoutSeparator(platform::DefaultInstallFolder(Brand().prefix));
    default:
      return {};
  }
}

bool CopyFits(const std::string& text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  // A shortened path would name a different folder, so one that does not fit gives an empty string
  // instead.
  if (text.size() >= size) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

int32_t OSGetFolderPath(void* /*window*/, int32_t folder, void* /*token*/, uint32_t /*flags*/, char* buffer) {
  // Only the low byte selects the folder: 0x801a, with the create flag, is read as 0x1a. The
  // folder is not created.
  std::string path = FolderFor(folder & 0xFF);
  // On failure the buffer is left as it was, so callers must look at the result before reading it.
  if (path.empty() || buffer == nullptr || path.size() >= kOSPathSize) return -1;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  Trace("OS - Folder: '%s'", buffer);
  return 0;
}

bool OSGetConfigDirectory(bool user, char* buffer, size_t size) {
  std::string prefix = Brand().prefix;
  std::string folder;
  if (user) {
    // Only a missing folder is created, with access for its owner alone; one that exists is
    // returned as it is. The machine folder below is reported without being created.
    folder = platform::UserConfigFolder(prefix);
    // Root makes nothing in another user's folders.
    if (!platform::PathExists(folder) &&
        (platform::FolderIsAUsersForRoot(folder) || !platform::CreateFolders(folder, 0700)))
      return false;
  } else {
    folder = platform::MachineConfigFolder(prefix);
  }
  return CopyFits(folder, buffer, size);
}

int32_t OSGetInstallDirectory(char* buffer, size_t size) {
  // Libraries are loaded from this folder, so only the machine file may
  // name it, and only by an absolute path.
  char configured[kOSPathSize] = {};
  std::string folder = platform::DefaultInstallFolder(Brand().prefix);
  if (ConfigGetStringFromMachine("Install", "Directory", configured, sizeof configured) == kConfigOk &&
      configured[0] == platform::kSeparator) {
    folder = platform::WithSeparator(configured);
  }
  // The result of the copy is dropped, so an empty buffer is the caller's only sign that the
  // folder did not fit.
  CopyFits(folder, buffer, size);
  return 1;
}

int32_t OSGetModuleDirectory(char* buffer, size_t size) {
  std::string folder = platform::FolderOf(platform::OwnFilePath());
  // Without a known file the current folder stands in, and "./" when even that cannot be read.
  if (folder.empty()) {
    char current[PATH_MAX];
    folder =
        getcwd(current, sizeof current) != nullptr ? platform::WithSeparator(current) : std::string("./");
  }
  CopyFits(folder, buffer, size);
  return 1;
}

// The effective user counts, so a set-user-ID root program is the system user whoever started it.
bool OSIsSystemUser() { return geteuid() == 0; }
