#include "main/browsers/pkcs11_install.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/base/brand.h"
#include "common/base/browser_folder.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/os.h"
#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/setup/setup.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folder_rule.h"
#include "platform/folders.h"
#include "platform/library.h"

namespace {

// NSS's public mechanism flag "friendly": the token's certificates are
// read without a login.
constexpr unsigned long kPublicMechFriendly = 0x10000000UL;

// Where the system's packages put the browsers that bring their own NSS.
constexpr const char* kFirefoxFolders[] = {"/usr/lib/firefox-esr/", "/usr/lib/firefox/"};
constexpr const char* kMozillaFolders[] = {"/usr/lib/mozilla/", "/usr/lib/seamonkey/"};
constexpr const char* kChromiumFolders[] = {"/usr/lib/chromium/"};
constexpr const char* kNetscapeBrowserProfiles = "Netscape/NSB/Profiles";
constexpr const char* kSystemNssFolders[] = {"/usr/lib/x86_64-linux-gnu/", "/usr/lib64/", "/usr/lib/"};

// The NSS functions bound from the loaded library.
using InitReadWrite = int (*)(const char*);
using Shutdown = int (*)();
using AddNewModule = int (*)(const char*, const char*, unsigned long, unsigned long);
using DeleteModule = int (*)(const char*, int*);
using FindModule = void* (*)(const char*);
using DestroyModule = void (*)(void*);
using GetError = int (*)();

// The process's NSS: loaded once and kept (NSS is not made to be unloaded
// and loaded again in one process), initialised for one profile at a time.
struct NssRecord {
  std::mutex lock;
  bool tried = false;
  std::string folder;
  void* util = nullptr;
  void* nss = nullptr;
  InitReadWrite initReadWrite = nullptr;
  Shutdown shutdown = nullptr;
  AddNewModule addNewModule = nullptr;
  DeleteModule deleteModule = nullptr;
  FindModule findModule = nullptr;
  DestroyModule destroyModule = nullptr;
  GetError getError = nullptr;
};

NssRecord& Nss() {
  static NssRecord record;
  return record;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string FirstFolderWith(const char* const* folders, size_t count, const char* file) {
  for (size_t i = 0; i < count; ++i)
    if (IsFile(std::string(folders[i]) + file)) return folders[i];
  return {};
}

template <size_t N>
std::string FirstFolderWith(const char* const (&folders)[N], const char* file) {
  return FirstFolderWith(folders, N, file);
}

// The entries of a folder other than "." and "..", sorted.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

template <typename F>
bool Bind(void* library, const char* name, F* function) {
  *function = reinterpret_cast<F>(platform::LibrarySymbol(library, name));
  return *function != nullptr;
}

// Loads the folder's NSS: its own utility library first, by path, so its
// NSS does not bind to the system's older one; then NSS itself. The NSS a
// process loaded first serves all later folders (a second NSS in the same
// process would bind to the first one's libraries).
bool LoadNss(NssRecord& n, const std::string& folder) {
  if (n.nss != nullptr) {
    if (n.folder != folder)
      Trace("Install PKCS11 - NSS of '%s' in use for '%s' (one NSS a process)", n.folder.c_str(),
            folder.c_str());
    return true;
  }
  if (n.tried) {
    Trace("Install PKCS11 - No NSS for '%s' (the NSS of '%s' did not load)", folder.c_str(),
          n.folder.c_str());
    return false;
  }
  n.tried = true;
  n.folder = folder;
  if (IsFile(folder + "libnssutil3.so")) n.util = platform::LibraryLoad(folder + "libnssutil3.so");
  n.nss = platform::LibraryLoad(folder + "libnss3.so");
  if (n.nss == nullptr) {
    Trace("Install PKCS11 - Failed to load NSS from '%s'", folder.c_str());
    return false;
  }
  if (!Bind(n.nss, "NSS_InitReadWrite", &n.initReadWrite) || !Bind(n.nss, "NSS_Shutdown", &n.shutdown) ||
      !Bind(n.nss, "SECMOD_AddNewModule", &n.addNewModule) ||
      !Bind(n.nss, "SECMOD_DeleteModule", &n.deleteModule) ||
      !Bind(n.nss, "SECMOD_FindModule", &n.findModule) ||
      !Bind(n.nss, "SECMOD_DestroyModule", &n.destroyModule)) {
    Trace("Install PKCS11 - NSS of '%s' lacks a function", folder.c_str());
    n.nss = nullptr;
    return false;
  }
  Bind(n.nss, "PORT_GetError", &n.getError);
  Trace("Install PKCS11 - NSS loaded from '%s'", folder.c_str());
  return true;
}

int LastError(const NssRecord& n) { return n.getError != nullptr ? n.getError() : 0; }

// NSS's name for a profile folder: the SQL database when it holds one.
std::string DatabaseName(const std::string& profile) {
  std::string folder = profile;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return IsFile(folder + "/cert9.db") ? "sql:" + folder : folder;
}

// Hands each profile of a walk to the module step; last: the result of
// the last profile handled.
void InstallProfiles(bool install, const std::string& library, const std::string& browserFolder,
                     const std::vector<std::string>& profiles, bool* last) {
  const std::string name = Brand().productName;
  for (const std::string& profile : profiles) {
    // NSS would write the user's database as root: left to that user.
    if (platform::FolderIsAUsersForRoot(profile)) {
      Trace("Install PKCS11 - '%s' is a user's: left to that user", profile.c_str());
      continue;
    }
    Trace("Install PKCS11 - Found '%s'", profile.c_str());
    *last = Pkcs11InstallModule(install, name, library, browserFolder, profile);
  }
}

// Single sign-on stays off in this process while NSS runs the module here;
// the configuration files are not touched.
class CNoSingleSignOn {
 public:
  CNoSingleSignOn() : before_(WrapperSuppressSingleSignOn(true)) {}
  ~CNoSingleSignOn() { WrapperSuppressSingleSignOn(before_); }
  CNoSingleSignOn(const CNoSingleSignOn&) = delete;
  CNoSingleSignOn& operator=(const CNoSingleSignOn&) = delete;

 private:
  bool before_;
};

bool InstallInProfiles(bool install) {
  Trace("Install PKCS11 - %s ...", install ? "Install" : "Remove");
  CNoSingleSignOn noSingleSignOn;
  if (install) InstallInProfiles(false);
  const std::string library = Pkcs11InstallLibraryPath();
  const std::string home = platform::UserHomeFolder();
  const std::string mozilla = platform::WithSeparator(home) + ".mozilla/";
  bool last = true;
  std::string folder;
  if (Pkcs11InstallBrowserFolder(BrowserKind::kNetscape, &folder) ||
      Pkcs11InstallBrowserFolder(BrowserKind::kMozilla, &folder))
    InstallProfiles(install, library, folder, Pkcs11InstallSaltProfiles(mozilla), &last);
  if (Pkcs11InstallBrowserFolder(BrowserKind::kFirefox, &folder))
    InstallProfiles(install, library, folder, Pkcs11InstallFirefoxProfiles(), &last);
  // Netscape Browser keeps its plain profiles in the application-data folder.
  char appData[kOSPathSize] = {};
  if (Pkcs11InstallBrowserFolder(BrowserKind::kNetscapeBrowser, &folder) &&
      OSGetFolderPath(nullptr, CSIDL_APPDATA, nullptr, 0, appData) == 0) {
    InstallProfiles(install, library, folder,
                    Pkcs11InstallPlainProfiles(platform::WithSeparator(appData) + kNetscapeBrowserProfiles),
                    &last);
  }
  // The shared database of Chromium and the system's other NSS programs,
  // through the system's NSS.
  const std::string shared = platform::WithSeparator(home) + ".pki/nssdb";
  const std::string system = Pkcs11InstallSystemNssFolder();
  if (Pkcs11InstallIsProfile(shared) && !system.empty())
    InstallProfiles(install, library, system, {shared}, &last);
  Trace("Install PKCS11 - %s ... %s", install ? "Install" : "Remove", last ? "OK" : "FAILED");
  return last;
}

}  // namespace

bool Pkcs11InstallBrowserFolder(BrowserKind kind, std::string* folder) {
  folder->clear();
  char registered[kBrowserFolderSize] = {};
  if (GetBrowserInstallDir(static_cast<int>(kind), registered)) {
    *folder = registered;
    return true;
  }
  switch (kind) {
    case BrowserKind::kFirefox:
      *folder = FirstFolderWith(kFirefoxFolders, "libnss3.so");
      break;
    case BrowserKind::kMozilla:
      *folder = FirstFolderWith(kMozillaFolders, "libnss3.so");
      break;
    case BrowserKind::kChromium:
      for (const char* candidate : kChromiumFolders)
        if (IsFolder(candidate)) *folder = candidate;
      break;
    default:
      break;
  }
  return !folder->empty();
}

std::string Pkcs11InstallSystemNssFolder() { return FirstFolderWith(kSystemNssFolders, "libnss3.so"); }

std::string Pkcs11InstallLibraryPath() {
  char folder[kOSPathSize] = {};
  OSGetInstallDirectory(folder, sizeof folder);
  int32_t singleSignOn = 0;
  const BrandInfo brand = Brand();
  if (ConfigGetInt("Pkcs11", "SingleSignOn", &singleSignOn) == kConfigOk && singleSignOn != 0)
    return platform::WithSeparator(folder) + brand.prefix + "xsso.so";
  return platform::WithSeparator(folder) + brand.pkcs11Module;
}

bool Pkcs11InstallIsProfile(const std::string& folder) {
  const std::string base = platform::WithSeparator(folder);
  return IsFile(base + "cert9.db") || IsFile(base + "cert8.db");
}

std::vector<std::string> Pkcs11InstallPlainProfiles(const std::string& root) {
  const std::string base = platform::WithSeparator(root);
  std::vector<std::string> candidates;
  CConfig profiles;
  if (IsFile(base + "profiles.ini") && profiles.Open(false, (base + "profiles.ini").c_str()) == kConfigOk) {
    // Each [Profile<n>] names its folder, relative to the root unless
    // IsRelative=0.
    std::string section, key, value;
    std::string path;
    bool relative = true;
    std::string current;
    auto take = [&] {
      if (!path.empty()) candidates.push_back(relative ? base + path : path);
      path.clear();
      relative = true;
    };
    for (int32_t index = 0; profiles.EnumEntries(true, &section, &key, &value, &index) == kConfigOk;) {
      if (section != current) {
        take();
        current = section;
      }
      if (section.rfind("Profile", 0) != 0) continue;
      if (key == "Path") path = value;
      if (key == "IsRelative") relative = value != "0";
    }
    take();
    profiles.Close();
  } else {
    for (const std::string& entry : Entries(base)) candidates.push_back(base + entry);
  }
  std::vector<std::string> found;
  for (const std::string& candidate : candidates)
    if (Pkcs11InstallIsProfile(candidate)) found.push_back(candidate);
  return found;
}

std::vector<std::string> Pkcs11InstallFirefoxProfiles() {
  // Firefox's old place and today's: it makes a new user's profiles under
  // the configuration folder, each place with a profiles.ini of its own.
  // A place that leads to the other (a link) is walked once.
  const std::string roots[] = {platform::WithSeparator(platform::UserHomeFolder()) + ".mozilla/firefox",
                               platform::UserConfigFolder("mozilla") + "firefox"};
  std::vector<std::string> found;
  std::vector<std::string> seen;
  for (const std::string& root : roots) {
    for (const std::string& profile : Pkcs11InstallPlainProfiles(root)) {
      char* real = realpath(profile.c_str(), nullptr);
      const std::string resolved = real != nullptr ? real : profile;
      std::free(real);
      if (std::find(seen.begin(), seen.end(), resolved) != seen.end()) continue;
      seen.push_back(resolved);
      found.push_back(profile);
    }
  }
  return found;
}

std::vector<std::string> Pkcs11InstallSaltProfiles(const std::string& root) {
  const std::string base = platform::WithSeparator(root);
  std::vector<std::string> found;
  for (const std::string& entry : Entries(base)) {
    const std::string folder = base + entry + "/";
    std::vector<std::string> salts;
    for (const std::string& inside : Entries(folder))
      if (EndsWith(inside, ".slt") && IsFolder(folder + inside)) salts.push_back(folder + inside);
    if (salts.empty()) salts.push_back(base + entry);
    for (const std::string& salt : salts)
      if (Pkcs11InstallIsProfile(salt)) found.push_back(salt);
  }
  return found;
}

bool Pkcs11InstallModule(bool add, const std::string& name, const std::string& library,
                         const std::string& browserFolder, const std::string& profile) {
  NssRecord& n = Nss();
  std::lock_guard<std::mutex> guard(n.lock);
  if (!LoadNss(n, browserFolder)) return false;
  const std::string database = DatabaseName(profile);
  if (n.initReadWrite(database.c_str()) != 0) {
    Trace("Install PKCS11 - Failed to open '%s' (%d)", database.c_str(), LastError(n));
    return false;
  }
  bool done = false;
  void* module = n.findModule(name.c_str());
  if (add) {
    if (module != nullptr) {
      Trace("Install PKCS11 - Already added (%s - %s)", name.c_str(), library.c_str());
    } else if (n.addNewModule(name.c_str(), library.c_str(), kPublicMechFriendly, 0) != 0) {
      Trace("Install PKCS11 - Failed to add (%s - %s) (%d)", name.c_str(), library.c_str(), LastError(n));
    } else {
      done = true;
    }
  } else if (module == nullptr) {
    Trace("Install PKCS11 - Not added (%s - %s)", name.c_str(), library.c_str());
  } else {
    int type = 0;
    if (n.deleteModule(name.c_str(), &type) != 0) {
      Trace("Install PKCS11 - Failed to delete (%s - %s) (%d)", name.c_str(), library.c_str(), LastError(n));
    } else {
      done = true;
    }
  }
  // The found module holds a reference: without giving it back NSS cannot
  // shut down, and the next step on this profile fails.
  if (module != nullptr) n.destroyModule(module);
  if (n.shutdown() != 0) {
    Trace("Install PKCS11 - Failed to close '%s' (%d)", database.c_str(), LastError(n));
    return false;
  }
  return done;
}

std::string Pkcs11InstallModuleFilePath() {
  return platform::P11KitModuleFolder(HelperIsAdministrator()) + Brand().prefix + ".module";
}

std::string Pkcs11InstallModuleFileText() { return "module: " + Pkcs11InstallLibraryPath() + "\n"; }

bool Pkcs11Install(bool install) {
  const bool done = InstallInProfiles(install);
  // Written after the profiles' remove step, so an install that finds the
  // same text leaves the file as it is.
  const std::string path = Pkcs11InstallModuleFilePath();
  const std::string text = Pkcs11InstallModuleFileText();
  if (install) {
    // One line: a path with a line break would add settings of its own.
    if (text.find_first_of("\r\n") + 1 != text.size() || !SetupPrepareFolder(platform::FolderOf(path)) ||
        !platform::ReplaceFileIfChanged(path, text, 0644))
      Trace("Install PKCS11 - Failed to write '%s' (%s)", path.c_str(), HelperGetLastErrorText(false));
    else
      Trace("Install PKCS11 - p11-kit module file '%s'", path.c_str());
  } else if ((platform::PathExists(path) || platform::IsSymbolicLink(path)) && !platform::RemoveFile(path)) {
    Trace("Install PKCS11 - Failed to delete '%s' (%s)", path.c_str(), HelperGetLastErrorText(false));
  }
  return done;
}
