/*
 * Finds a browser's install folder in two registry reads: the product key names the current
 * version, and that version's Main key names the folder. The result is given a closing '/' and
 * copied out with its NUL.
 */
#include "common/base/browser_folder.h"

#include <cstring>
#include <string>

#include "common/base/registry_helpers.h"

namespace {

constexpr const char* kKeys[kBrowserKindCount] = {
    "SOFTWARE\\Netscape\\Netscape Navigator", "SOFTWARE\\Netscape\\Netscape",
    "SOFTWARE\\Netscape\\Netscape Browser", "SOFTWARE\\mozilla.org\\Mozilla",
    "SOFTWARE\\Mozilla\\Mozilla Firefox"};

constexpr size_t kTextSize = 256;

bool ReadText(const std::string& key, const char* name, std::string* text) {
  char buffer[kTextSize] = {};
  size_t size = sizeof buffer;
  if (RegistryQueryValue(HKEY_LOCAL_MACHINE, key.c_str(), name, buffer, &size) != 0) return false;
  *text = buffer;
  return true;
}

}  // namespace

const char* BrowserRegistryKey(int kind) { return kind >= 0 && kind < kBrowserKindCount ? kKeys[kind] : ""; }

bool GetBrowserInstallDir(int kind, char* folder) {
  if (folder == nullptr) return false;
  folder[0] = '\0';
  if (kind < 0 || kind >= kBrowserKindCount) return false;
  const std::string key = kKeys[kind];
  std::string version;
  if (!ReadText(key, "CurrentVersion", &version) || version.empty()) return false;
  std::string path;
  if (!ReadText(key + "\\" + version + "\\Main", "Install Directory", &path) || path.empty()) return false;
  // Just the last backslash is turned: "C:\Nav\" gives "C:\Nav/".
  if (path.back() == '\\') path.back() = '/';
  if (path.back() != '/') path += '/';
  // A path of 256 bytes and its NUL exactly fill the buffer; a longer one fails with the folder
  // still empty.
  if (path.size() >= kBrowserFolderSize) return false;
  std::memcpy(folder, path.c_str(), path.size() + 1);
  return true;
}
