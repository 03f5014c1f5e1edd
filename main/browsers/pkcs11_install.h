// The browsers' PKCS #11 module lists: the suite's module (or the
// single-sign-on module in its place) added to, or removed from, every NSS
// profile of the user's browsers, through the NSS of the browser's own
// folder. Trace word "Install PKCS11".
#pragma once

#include <string>
#include <vector>

// The browser kinds; the first five keep their registry keys, Chromium has
// none (its shared database is found in the user's home).
enum class BrowserKind {
  kNavigator = 0,
  kNetscape = 1,
  kNetscapeBrowser = 2,
  kMozilla = 3,
  kFirefox = 4,
  kChromium = 5
};

// The browser's install folder, ending with "/": the one its registry key
// names (GetBrowserInstallDir), else the folder the system's package
// installs it to. False (empty output) when the browser is not installed.
bool Pkcs11InstallBrowserFolder(BrowserKind kind, std::string* folder);

// Adds (install) or removes the module in every profile of every installed
// browser, and p11-kit's module file of the suite. The result of the last
// profile handled; true when none was.
bool Pkcs11Install(bool install);

// p11-kit's module file of the suite: <prefix>.module in the machine's
// module folder for an administrator, else in the user's; and its text,
// which names the library the browsers' entries name.
std::string Pkcs11InstallModuleFilePath();
std::string Pkcs11InstallModuleFileText();

// One profile: true when the entry was added or deleted.
bool Pkcs11InstallModule(bool add, const std::string& name, const std::string& library,
                         const std::string& browserFolder, const std::string& profile);

// The library the entry names: the install folder's single-sign-on module
// with [Pkcs11] SingleSignOn non-zero, else the PKCS #11 module.
std::string Pkcs11InstallLibraryPath();

// A folder that holds an NSS database (cert9.db or cert8.db).
bool Pkcs11InstallIsProfile(const std::string& folder);
// The profiles of the two layouts under a root: the plain layout from the
// root's profiles.ini (every folder of the root without one); the salted
// layout with the "*.slt" folders inside each entry, else the entry. Only
// folders that hold an NSS database.
std::vector<std::string> Pkcs11InstallPlainProfiles(const std::string& root);
std::vector<std::string> Pkcs11InstallSaltProfiles(const std::string& root);
// Firefox's plain profiles in both places it keeps them: ~/.mozilla/firefox/
// and $XDG_CONFIG_HOME/mozilla/firefox/ (default ~/.config/mozilla/firefox/,
// where today's Firefox makes a new user's profile); each place by its own
// profiles.ini. A profile both places lead to counts once.
std::vector<std::string> Pkcs11InstallFirefoxProfiles();

// The folder of the system's NSS, which serves browsers without their own.
std::string Pkcs11InstallSystemNssFolder();
