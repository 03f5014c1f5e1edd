// Where the Netscape-family browsers are installed, as their registry
// entries under HKEY_LOCAL_MACHINE name it: the browser plug-in's installer
// and the PKCS #11 module's browser installation look there.
#pragma once

#include <cstddef>

enum class BrowserRegistryKind {
  kNetscapeNavigator = 0,
  kNetscape = 1,
  kNetscapeBrowser = 2,
  kMozilla = 3,
  kFirefox = 4
};
inline constexpr int kBrowserKindCount = 5;
inline constexpr size_t kBrowserFolderSize = 257;

// The kind's key under HKEY_LOCAL_MACHINE.
const char* BrowserRegistryKey(int kind);
// The install folder of the kind ("<key>\<CurrentVersion>\Main", value
// "Install Directory"), ending with '/' (a '\' at its end counts as one);
// false with an empty folder when the kind is unknown or not installed.
// The folder has at most 256 bytes; the buffer holds kBrowserFolderSize.
bool GetBrowserInstallDir(int kind, char* folder);
