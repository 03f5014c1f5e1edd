#include "main/setup/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/os.h"
#include "common/base/registry_helpers.h"
#include "common/base/resource.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/base/version.h"
#include "common/res/text_ids.h"
#include "main/event_log.h"
#include "main/main_hooks.h"
#include "main/res/text_ids.h"
#include "main/setup/res/text_ids.h"
#include "main/setup/setup_apply_config.h"
#include "main/taskbar/service.h"
#include "platform/cert_store_files.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folder_rule.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/service_manager.h"
#include "platform/shell.h"
#include "platform/system_log.h"

namespace {

constexpr size_t kValueSize = 164096;
constexpr size_t kNameSize = 65;  // section and key names up to 64 characters
constexpr size_t kCspSignatureBytes = 136;
constexpr size_t kLanguageNameLength = 255;
constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr const char* kLibraryExtension = ".so";

// Removed on uninstall, in this order: the browser plug-in's control under
// its second name with its two component categories, and the file
// manager's menu class.
constexpr const char* kClassKeys[] = {
    "VRN.VrnCtl.1\\CLSID",
    "VRN.VrnCtl.1",
    "CLSID\\{3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3}\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-"
    "00AA006C42C4}",
    "CLSID\\{3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3}\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-"
    "00AA006C42C4}",
    "CLSID\\{3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3}\\Implemented Categories",
    "CLSID\\{3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3}",
    "CLSID\\{C71F5E08-2B9D-4C36-A4E1-90D7B3F62C58}\\InprocServer32",
    "CLSID\\{C71F5E08-2B9D-4C36-A4E1-90D7B3F62C58}",
};

// The component categories the plug-in's control registers (safe for
// scripting, safe for initialising); its removal keeps them for others.
constexpr const char* kCategories[] = {"{7DD95801-9882-11CF-9FA9-00AA006C42C4}",
                                       "{7DD95802-9882-11CF-9FA9-00AA006C42C4}"};

// The first failure of a silent setup run on this thread: the run's one
// line on standard error and in the system log names it.
struct FailureRecord {
  uint32_t textId = 0;
  std::string path;
  std::string detail;  // the text's second value, when it has one
};
thread_local FailureRecord* currentFailure = nullptr;

// Keeps the run's failure record for as long as the run lasts.
class CFailureScope {
 public:
  CFailureScope() : before_(currentFailure) { currentFailure = &record_; }
  ~CFailureScope() { currentFailure = before_; }
  CFailureScope(const CFailureScope&) = delete;
  CFailureScope& operator=(const CFailureScope&) = delete;
  const FailureRecord& record() const { return record_; }

 private:
  FailureRecord record_;
  FailureRecord* before_;
};

// The run's line: the error text (with its " (E%d)"), then what failed.
// In the language of the run, read before it began: an uninstall has
// deleted the configuration that names it by now.
std::string FailureLine(bool install, const FailureRecord& failure, const std::string& language) {
  if (!language.empty()) Language().SelectLanguage(language.c_str());
  std::string line = LanguageText(install ? SetupText::kInstallFailed : SetupText::kUninstallFailed);
  if (failure.textId != 0) {
    // The path takes the text's place; it is never read as a format.
    line += " " + TextFillIn(LanguageText(failure.textId), "%s", {failure.path, failure.detail});
  }
  return line;
}

void ReportFailure(bool install, const FailureRecord& failure, const std::string& language) {
  const std::string line = FailureLine(install, failure, language);
  Trace("Setup - %s", line.c_str());
  std::fprintf(stderr, "%s: %s\n", Brand().prefix.c_str(), line.c_str());
  std::fflush(stderr);
  if (!platform::SystemLogSend(platform::kLogFacilityUser, platform::kLogSeverityError, Brand().productName,
                               line))
    Trace("Setup - Failed to report to the system log");
}

std::string MachineHivePath() {
  return platform::CRegistry(Brand().prefix).HivePath(platform::RegistryRoot::LocalMachine);
}

const char* OkOrFailed(bool ok) { return ok ? "OK" : "FAILED"; }
const char* Word(bool install) { return install ? "Install" : "Uninstall"; }

void Report(SetupProgress progress, void* context, int percent) {
  if (progress != nullptr) progress(context, percent);
}

std::string OwnPath() { return platform::OwnFilePath(); }

// The path with the extension after its last '.' (in the file name)
// replaced; a name without one gets it appended.
std::string WithExtension(const std::string& path, std::string_view extension) {
  const size_t name = path.rfind('/') + 1;
  const size_t dot = path.rfind('.');
  std::string base = dot != std::string::npos && dot > name ? path.substr(0, dot) : path;
  return base + std::string(extension);
}

bool EndsWithNoCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && StringCompareNoCaseN(text.data() + text.size() - end.size(),
                                                           std::string(end).c_str(), end.size()) == 0;
}

bool StartsWithNoCase(std::string_view text, const std::string& start) {
  return text.size() >= start.size() && StringCompareNoCaseN(text.data(), start.c_str(), start.size()) == 0;
}

std::string InstallFolder(const char* folder) {
  if (folder != nullptr && folder[0] != '\0') return platform::WithSeparator(folder);
  char buffer[kOSPathSize];
  OSGetInstallDirectory(buffer, sizeof buffer);
  return buffer;
}

std::string VersionText(const std::string& path, bool specialBuild) {
  return VersionTextOfFile(path.c_str(), specialBuild);
}

bool IsRegularFile(const std::string& path, struct stat* info) {
  return lstat(path.c_str(), info) == 0 && S_ISREG(info->st_mode);
}

// The bytes of an open file, read from its start.
bool ReadDescriptor(int fd, std::string* bytes) {
  bytes->clear();
  char buffer[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes->append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

// The copy of CopyIfNewer from an open file: the version texts decide
// whether, the descriptor what is written.
bool CopyIfNewerFrom(int fd, const std::string& source, const std::string& target, bool* restart) {
  if (restart != nullptr) *restart = false;
  if (SetupCompareVersions(source.c_str(), target.c_str()) == 0) return true;
  SetupClearReadOnly(source.c_str());
  struct stat info {};
  std::string bytes;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !ReadDescriptor(fd, &bytes)) {
    SetupNoteFailure(SetupText::kFailRead, source);
    return false;
  }
  // Installed files are written by their owner only.
  if (!platform::ReplaceFileIfChanged(target, bytes, info.st_mode & 0755)) {
    Trace("Setup - Failed to copy '%s' to '%s' (%s)", source.c_str(), target.c_str(),
          HelperGetLastErrorText(false));
    SetupNoteFailure(SetupText::kFailWrite, target);
    return false;
  }
  return true;
}

// Verified copy: the file's signature checked on the descriptor the bytes
// are then copied from.
bool CopyVerified(const std::string& source, const std::string& target, bool* restart) {
  const int fd = SetupOpenVerified(source.c_str());
  if (fd < 0) return false;
  const bool ok = CopyIfNewerFrom(fd, source, target, restart);
  close(fd);
  return ok;
}

// The value when it differs from the entry-0 file's, so an unchanged
// file is never rewritten.
void SetIfChanged(CConfig& config, const char* section, const char* key, const char* value) {
  std::vector<char> current(kValueSize, '\0');
  if (config.GetStringFrom(true, section, key, current.data(), current.size()) == kConfigOk &&
      std::strcmp(current.data(), value) == 0)
    return;
  config.SetString(section, key, value);
}

std::string ConfigPath(ConfigFile which) {
  char path[kOSPathSize] = {};
  ConfigGetPath(which, path, sizeof path);
  return path;
}

// The string-table name of the language of the user's locale; the first
// row's (as the texts are when none is chosen) when the locale names none
// of the suite's languages.
std::string LocaleLanguageName() {
  const char* locale = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') {
      locale = value;
      break;
    }
  }
  const std::string code = locale != nullptr ? std::string(locale, std::strcspn(locale, "_.@")) : "";
  for (const SetupLocale& row : SetupLocales())
    if (StringCompareNoCase(code.c_str(), row.code) == 0)
      return SetupTextIn(row.table, CommonText::kLanguageName, kLanguageNameLength);
  char first[kLanguageNameLength + 1] = {};
  int index = 0;
  Language().EnumLanguages(first, sizeof first, &index);
  return first;
}

// A folder the component commands can carry is absolute, without a double
// quote (it ends the quoted value) or a control character: 0, else the
// failure text that says which it is not.
uint32_t UnusableFolderText(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return SetupText::kFailFolderRelative;
  for (char c : folder)
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return SetupText::kFailFolderCharacters;
  return 0;
}

// A refused folder traced with its reason and noted for the failure line.
bool Accepted(const platform::FolderJudgement& judged, bool installFolder) {
  if (judged.Safe()) return true;
  const std::string shown = platform::WithSeparator(judged.folder);
  Trace("Setup - %s '%s' refused: %s", installFolder ? "Install folder" : "Folder", shown.c_str(),
        judged.Reason().c_str());
  SetupNoteFolderRefusal(judged);
  return false;
}

// Every folder the install writes into, judged before anything is written:
// a refused one fails the install with its reason, where the step that
// writes there later would only skip it. Root leaves a user's own folders
// to that user.
bool TargetFoldersAccepted(const std::string& install) {
  const BrandInfo brand = Brand();
  const bool administrator = HelperIsAdministrator();
  if (!Accepted(platform::FolderJudge(install), true)) return false;
  std::vector<std::string> folders = {
      platform::MachineConfigFolder(brand.prefix),
      SetupStartMenuFolder(),
      platform::IconThemeFolder(administrator),
      // Both starts: which one is used is decided once the setup folder's
      // configuration is merged.
      platform::UserUnitFolder(brand.prefix),
      platform::FolderOf(ServiceRunEntryPath()),
      platform::P11KitModuleFolder(administrator),
  };
  const std::string user = platform::UserConfigFolder(brand.prefix);
  if (!platform::FolderIsAUsersForRoot(user)) folders.push_back(user);
  for (const std::string& folder : folders)
    if (!folder.empty() && !Accepted(platform::FolderJudge(folder), false)) return false;
  return true;
}

enum class FileKind { Library, Program, RegistryFile, Plain };

// By name and mode: a library first (libraries carry the exec bit too).
FileKind KindOf(const std::string& path, const struct stat& info) {
  std::string_view name = platform::FileNameOf(path);
  if (EndsWithNoCase(name, kLibraryExtension)) return FileKind::Library;
  if ((info.st_mode & S_IXUSR) != 0) return FileKind::Program;
  if (EndsWithNoCase(name, ".reg")) return FileKind::RegistryFile;
  return FileKind::Plain;
}

// ---- what uninstall leaves of the user's and removes of its own ----

// A category that no class implements any more goes: in the suite's own
// registry nothing else registered it.
void RemoveUnusedCategories() {
  const platform::CRegistry registry(Brand().prefix);
  std::vector<std::string> classes;
  registry.EnumSubkeys(platform::RegistryRoot::ClassesRoot, "CLSID", &classes);
  for (const char* category : kCategories) {
    bool used = false;
    for (const std::string& name : classes)
      used = used || registry.OpenKey(platform::RegistryRoot::ClassesRoot,
                                      "CLSID\\" + name + "\\Implemented Categories\\" + category) ==
                         platform::kRegistryOk;
    if (!used)
      registry.DeleteTree(platform::RegistryRoot::ClassesRoot,
                          std::string("Component Categories\\") + category);
  }
}

void DeleteWithLock(const std::string& path) {
  for (const std::string& file : {path, path + ".lock"})
    if (platform::PathExists(file) || platform::IsSymbolicLink(file)) HelperDeleteFile(file.c_str(), nullptr);
}

// The user file holds the user's own settings and soft-token list, which
// outlive the suite as the token files do: only the key setup wrote there
// goes, and the file when nothing else is left in it.
void KeepUsersFile(const std::string& path) {
  if (!platform::PathExists(path)) {
    DeleteWithLock(path);
    return;
  }
  CConfig user;
  bool left = true;
  if (user.OpenOne(true, ConfigFile::User) == kConfigOk) {
    user.DeleteKey("Language", "Current");
    std::string section, key, value;
    int32_t index = 0;
    left = user.EnumEntries(true, &section, &key, &value, &index) == kConfigOk;
  }
  user.Close();
  if (!left) {
    Trace("Setup - Nothing of the user's is left in '%s'", path.c_str());
    HelperDeleteFile(path.c_str(), nullptr);
  }
  const std::string lock = path + ".lock";
  if (platform::PathExists(lock)) HelperDeleteFile(lock.c_str(), nullptr);
}

// Whether the key or one below it holds a value (depth bounded as the
// registry bounds its paths).
bool HoldsValues(const platform::CRegistry& registry, platform::RegistryRoot root, const std::string& path,
                 int depth = 0) {
  std::vector<std::string> names;
  if (registry.EnumValues(root, path, &names) == platform::kRegistryOk && !names.empty()) return true;
  if (depth >= 512 || registry.EnumSubkeys(root, path, &names) != platform::kRegistryOk) return false;
  for (const std::string& name : names)
    if (HoldsValues(registry, root, path.empty() ? name : path + "\\" + name, depth + 1)) return true;
  return false;
}

// What the install made that the steps leave: the machine's registry files
// once no value is left in them, the certificate stores' lock files, and
// the folders that are empty now (the install folder, the machine's and
// the user's configuration folders), so the machine no longer counts as
// one with an install for all users.
void RemoveWhatIsLeft(const std::string& install) {
  const BrandInfo brand = Brand();
  const platform::CRegistry registry(brand.prefix);
  for (platform::RegistryRoot root :
       {platform::RegistryRoot::LocalMachine, platform::RegistryRoot::ClassesRoot}) {
    const std::string hive = registry.HivePath(root);
    if (!hive.empty() && platform::PathExists(hive) && !HoldsValues(registry, root, "")) {
      Trace("Setup - No value left in '%s'", hive.c_str());
      DeleteWithLock(hive);
    }
  }
  const std::string stores = platform::CertStoreRootFolder(brand.prefix);
  if (!platform::FolderIsAUsersForRoot(stores)) {
    std::vector<std::string> names;
    platform::FindNames(stores, "*", names);
    for (const std::string& store : names) {
      const std::string lock = stores + store + "/.lock";
      if (platform::PathExists(lock)) HelperDeleteFile(lock.c_str(), nullptr);
      rmdir((stores + store).c_str());
    }
    // The stores' folder and the product's data folder above it.
    rmdir(platform::WithoutSeparator(stores).c_str());
    rmdir(platform::WithoutSeparator(platform::FolderOf(platform::WithoutSeparator(stores))).c_str());
  }
  for (const std::string& folder :
       {install, platform::MachineConfigFolder(brand.prefix), platform::UserConfigFolder(brand.prefix)})
    if (!folder.empty() && !platform::FolderIsAUsersForRoot(folder) &&
        rmdir(platform::WithoutSeparator(folder).c_str()) == 0)
      Trace("Setup - Removed the empty folder '%s'", folder.c_str());
}

}  // namespace

// ---- the single steps ----

int SetupCompareVersions(const char* a, const char* b) {
  const std::string first = VersionText(a != nullptr ? a : "", true);
  const std::string second = VersionText(b != nullptr ? b : "", true);
  return VersionCompareTexts(first, second).value_or(-1);
}

bool SetupClearReadOnly(const char* path) {
  struct stat info {};
  if (path == nullptr || !IsRegularFile(path, &info)) return false;
  if ((info.st_mode & S_IWUSR) != 0) return true;
  return chmod(path, (info.st_mode & 07777) | S_IWUSR) == 0;
}

bool SetupCopyIfNewer(const char* source, const char* target, bool* restart) {
  if (restart != nullptr) *restart = false;
  if (source == nullptr || target == nullptr) return false;
  const int fd = open(source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    Trace("Setup - Failed to open '%s' (%s)", source, HelperGetLastErrorText(false));
    return false;
  }
  const bool ok = CopyIfNewerFrom(fd, source, target, restart);
  close(fd);
  return ok;
}

bool SetupMergeConfig(const char* target, const char* source) {
  CConfig into;
  CConfig from;
  into.Open(true, target);
  from.Open(false, source);
  char section[kNameSize];
  char key[kNameSize];
  std::vector<char> value(kValueSize, '\0');
  for (int32_t index = 0;
       from.EnumEntries(true, section, sizeof section, key, sizeof key, &index) == kConfigOk;) {
    value[0] = '\0';
    if (from.GetStringFrom(true, section, key, value.data(), value.size()) != kConfigOk) continue;
    SetIfChanged(into, section, key, value.data());
  }
  from.Close();
  into.Close();
  return true;
}

bool SetupIsInstalled(const char* folder, const char* fileName, const char* version, bool mustEqual) {
  if (fileName == nullptr) return false;
  std::string name(platform::FileNameOf(fileName));
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  const std::string path = InstallFolder(folder) + name + kLibraryExtension;
  const std::string installed = VersionText(path, false);
  if (installed.empty()) return false;
  if (version == nullptr) return true;
  return (VersionCompareTexts(installed, version) == 0) == mustEqual;
}

std::string SetupComponentCommand(bool install, const char* path, const char* folder) {
  if (!install) return "-uninstall -silent";
  std::string command = "-install -path \"" + platform::WithoutSeparator(InstallFolder(folder)) + "\"";
  const std::string cspName = Brand().cspLibrary;
  if (path != nullptr && StartsWithNoCase(platform::FileNameOf(path), cspName)) {
    // The provider's 136-byte signature file beside it, as lower-case hex.
    const int fd = open(WithExtension(path, ".sig").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      unsigned char bytes[kCspSignatureBytes] = {};
      size_t got = 0;
      while (got < sizeof bytes) {
        ssize_t n = read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      close(fd);
      command += " -signature ";
      char digits[3];
      for (unsigned char b : bytes) {
        std::snprintf(digits, sizeof digits, "%.2x", b);
        command += digits;
      }
    }
    int32_t winLogon = 1;
    if (!(ConfigGetInt("Admin Utility", "WinLogon", &winLogon) == kConfigOk && winLogon == 0))
      command += " -addcardsregistry";
  }
  return command + " -silent";
}

bool SetupInstallComponent(bool install, const char* path, const char* folder, bool* restart) {
  if (restart != nullptr) *restart = false;
  if (path == nullptr) return false;
  Trace("Setup - Component %s '%s'", Word(install), path);
  const std::string target = InstallFolder(folder);
  const std::string name(platform::FileNameOf(path));
  const BrandInfo brand = Brand();
  const bool mainLibrary = StartsWithNoCase(name, brand.prefix + ".");
  const bool library = mainLibrary || EndsWithNoCase(name, kLibraryExtension);
  bool ok = true;
  int fd = -1;
  void* module = nullptr;
  if (library) {
    // Checked on the descriptor it is then loaded and copied from: no code
    // of a file that does not verify ever runs.
    fd = SetupOpenVerified(path);
    ok = fd >= 0;
    if (ok && !mainLibrary) {
      module = platform::LibraryLoadDescriptor(fd);
      if (module == nullptr) {
        Trace("Setup - Failed to load library '%s'", path);
        SetupNoteFailure(SetupText::kFailRead, path);
        ok = false;
      }
    }
  }
  if (ok && install) {
    bool waits = false;
    const std::string into = target + name;
    ok = library ? CopyIfNewerFrom(fd, path, into, &waits) : SetupCopyIfNewer(path, into.c_str(), &waits);
    if (waits && restart != nullptr) *restart = true;
  }
  using Entry = int (*)(void*, void*, const char*, int);
  Entry entry =
      module != nullptr ? reinterpret_cast<Entry>(platform::LibrarySymbol(module, "EntryAdmin")) : nullptr;
  if (ok && entry != nullptr) {
    const std::string command = SetupComponentCommand(install, path, folder);
    if (entry(nullptr, module, command.c_str(), 0) != 0) {
      Trace("Setup - Failed to install library '%s'", path);
      SetupNoteFailure(SetupText::kFailRegister, path);
      ok = false;
    }
  }
  if (module != nullptr) platform::LibraryFree(module);
  if (fd >= 0) close(fd);
  if (!install) {
    bool deferred = false;
    if (!HelperDeleteFile(path, &deferred)) {
      SetupNoteFailure(SetupText::kFailDelete, path);
      ok = false;
    }
    if (deferred && restart != nullptr) *restart = true;
  }
  Trace("Setup - Component %s %s", Word(install), OkOrFailed(ok));
  return ok;
}

bool SetupExecutable(bool install, const char* path, const char* folder, bool* restart) {
  if (restart != nullptr) *restart = false;
  if (path == nullptr) return false;
  Trace("Setup - Executable %s '%s'", Word(install), path);
  bool ok = std::strchr(path, '/') != nullptr;
  const std::string program = InstallFolder(folder) + std::string(platform::FileNameOf(path));
  if (ok && install) ok = CopyVerified(path, program, restart);
  if (ok) {
    // The installed copy is what runs: checked once more where it lies.
    const int fd = SetupOpenVerified(program.c_str());
    ok = fd >= 0;
    if (fd >= 0) close(fd);
  }
  if (ok) {
    platform::CProcess process;
    ok = process.Start(program, {install ? "-install" : "-uninstall"});
    if (ok) {
      process.Wait(-1);
    } else {
      Trace("Setup - Failed to start '%s' (%s)", program.c_str(), HelperGetLastErrorText(false));
      SetupNoteFailure(SetupText::kFailRead, program);
    }
  }
  if (!install) {
    bool deferred = false;
    if (!HelperDeleteFile(program.c_str(), &deferred)) {
      SetupNoteFailure(SetupText::kFailDelete, program);
      ok = false;
    }
    if (deferred && restart != nullptr) *restart = true;
  }
  Trace("Setup - Executable %s %s", Word(install), OkOrFailed(ok));
  return ok;
}

bool SetupCopyFiles(const char* folder, bool* restart) {
  Trace("Setup - CopyFiles ...");
  if (restart != nullptr) *restart = false;
  const std::string target = InstallFolder(folder);
  // Judged once it is there too, so a folder another user made first is
  // seen: nobody else may later swap what every user runs.
  if (!SetupPrepareFolder(target, true)) {
    Trace("Setup - CopyFiles ... FAILED");
    return false;
  }
  const std::string own = OwnPath();
  const std::string setup = platform::FolderOf(own);

  // The setup folder's configuration: the machine file when there is none,
  // else merged into it. Not a reason to fail.
  const std::string source = WithExtension(own, ".ini");
  if (platform::PathExists(source)) {
    SetupClearReadOnly(source.c_str());
    const std::string machine =
        platform::MachineConfigFolder(Brand().prefix) + std::string(platform::FileNameOf(source));
    if (!platform::PathExists(machine)) {
      std::vector<uint8_t> text;
      if (!SetupPrepareFolder(platform::FolderOf(machine)) || !platform::ReadWholeFile(source, text) ||
          !platform::ReplaceFileIfChanged(machine, std::string(text.begin(), text.end()), 0644))
        Trace("Setup - Failed to copy '%s' (%s)", source.c_str(), HelperGetLastErrorText(false));
    } else {
      SetupMergeConfig(machine.c_str(), source.c_str());
    }
  }

  bool waits = false;
  bool ok = CopyVerified(own, target + std::string(platform::FileNameOf(own)), &waits);
  if (ok && restart != nullptr && waits) *restart = true;
  const std::string host = WithExtension(own, "");
  ok = ok && CopyVerified(host, target + std::string(platform::FileNameOf(host)), &waits);
  if (ok && restart != nullptr && waits) *restart = true;

  const BrandInfo brand = Brand();
  const std::string patterns[] = {brand.prefix + "p11" + kLibraryExtension,
                                  brand.prefix + "csp" + kLibraryExtension,
                                  brand.prefix + "plg" + kLibraryExtension, brand.prefix + "x*"};
  for (const std::string& pattern : patterns) {
    if (!ok) break;
    HelperList files;
    HelperFindFiles(setup.c_str(), pattern.c_str(), &files);
    for (const std::string& file : files) {
      struct stat info {};
      if (!IsRegularFile(file, &info)) continue;
      waits = false;
      switch (KindOf(file, info)) {
        case FileKind::Library:
          ok = SetupInstallComponent(true, file.c_str(), target.c_str(), &waits);
          break;
        case FileKind::Program:
          ok = SetupExecutable(true, file.c_str(), target.c_str(), &waits);
          break;
        case FileKind::RegistryFile:
          Trace("Setup - Registry file '%s' not imported: it carries no signature", file.c_str());
          break;
        case FileKind::Plain:
          ok = SetupCopyIfNewer(file.c_str(), (target + std::string(platform::FileNameOf(file))).c_str(),
                                &waits);
          break;
      }
      if (waits && restart != nullptr) *restart = true;
      if (!ok) break;
    }
  }
  Trace("Setup - CopyFiles ... %s", OkOrFailed(ok));
  return ok;
}

bool SetupSetConfig(const char* language, const char* folder) {
  Trace("Setup - SetConfig ...");
  const bool withLanguage = language != nullptr && language[0] != '\0';
  const bool withFolder = folder != nullptr && folder[0] != '\0';
  CConfig machine;
  bool machineOk = SetupPrepareFolder(platform::MachineConfigFolder(Brand().prefix)) &&
                   machine.OpenOne(true, ConfigFile::Machine) == kConfigOk;
  if (machineOk) {
    SetIfChanged(machine, "Install", "Version", VersionText(OwnPath(), false).c_str());
    if (withFolder) SetIfChanged(machine, "Install", "Directory", folder);
    if (withLanguage) SetIfChanged(machine, "Language", "Current", language);
  }
  machineOk = machine.Close() == kConfigOk && machineOk;
  // Root makes nothing in a user's folders (run with the user's
  // environment, as sudo -E does): the machine file names the language.
  const std::string userFolder = platform::UserConfigFolder(Brand().prefix);
  bool userOk = false;
  if (platform::FolderIsAUsersForRoot(userFolder)) {
    Trace("Setup - '%s' is a user's: left to that user", userFolder.c_str());
  } else if (SetupPrepareFolder(userFolder)) {
    CConfig user;
    userOk = user.OpenOne(true, ConfigFile::User) == kConfigOk;
    if (userOk && withLanguage) SetIfChanged(user, "Language", "Current", language);
    userOk = user.Close() == kConfigOk && userOk;
  }
  const bool ok = machineOk || userOk;
  if (!ok) SetupNoteFailure(SetupText::kFailWrite, ConfigPath(ConfigFile::Machine));
  Trace("Setup - SetConfig ... %s", OkOrFailed(ok));
  return ok;
}

bool SetupUpdateRegistry(bool install, bool noUninstallEntry, const char* folder) {
  Trace("Setup - UpdateRegistry ...");
  const BrandInfo brand = Brand();
  const std::string key = kUninstallKey + brand.productName;
  bool ok = true;
  if (install) {
    if (!noUninstallEntry) {
      const std::string target = InstallFolder(folder);
      char version[128] = {};
      HelperGetFileVersion((target + brand.mainLibrary).c_str(), 3, true, true, true, version,
                           sizeof version);
      const std::string program = target + brand.hostProgram;
      const std::string name = brand.productName + " " + version;
      const std::string uninstall = "\"" + program + "\" -uninstall";
      const std::string icon = program + ",0";
      ok = RegistrySetString(HKEY_LOCAL_MACHINE, key.c_str(), "DisplayName", name.c_str()) == 0 &&
           RegistrySetString(HKEY_LOCAL_MACHINE, key.c_str(), "UninstallString", uninstall.c_str()) == 0 &&
           RegistrySetString(HKEY_LOCAL_MACHINE, key.c_str(), "DisplayIcon", icon.c_str()) == 0;
    }
    if (ok) ok = EventLogRegister(true);
    if (!ok) SetupNoteFailure(SetupText::kFailWrite, MachineHivePath());
    // The uninstall key's icon for the desktop: the product's icon in the
    // icon theme, which the desktop entries name.
    if (ok) SetupInstallIcons(true);
  } else {
    RegistryDelete(HKEY_LOCAL_MACHINE, key.c_str(), nullptr);
    SetupRemoveCardsRegistry();
    for (const char* classKey : kClassKeys) RegistryDelete(HKEY_CLASSES_ROOT, classKey, nullptr);
    RemoveUnusedCategories();
    ok = EventLogRegister(false);
    if (!ok) SetupNoteFailure(SetupText::kFailWrite, MachineHivePath());
    SetupInstallIcons(false);
  }
  Trace("Setup - UpdateRegistry ... %s", OkOrFailed(ok));
  return ok;
}

bool SetupDeleteFiles(bool* restart) {
  Trace("Setup - DeleteFiles ...");
  if (restart != nullptr) *restart = false;
  const std::string folder = InstallFolder(nullptr);
  const BrandInfo brand = Brand();
  bool ok = true;
  for (const std::string& name : {brand.hostProgram, brand.mainLibrary}) {
    bool deferred = false;
    if (!HelperDeleteFile((folder + name).c_str(), &deferred)) {
      SetupNoteFailure(SetupText::kFailDelete, folder + name);
      ok = false;
    }
    if (deferred && restart != nullptr) *restart = true;
  }
  for (const char* part : {"p11", "csp", "plg", "x", "c0", "v0"}) {
    const std::string pattern =
        brand.prefix + part + "*" + (std::strcmp(part, "x") == 0 ? "" : kLibraryExtension);
    HelperList files;
    HelperFindFiles(folder.c_str(), pattern.c_str(), &files);
    for (const std::string& file : files) {
      struct stat info {};
      if (lstat(file.c_str(), &info) != 0) continue;
      bool waits = false;
      bool done;
      if (!S_ISREG(info.st_mode)) {
        done = HelperDeleteFile(file.c_str(), &waits);
        if (!done) SetupNoteFailure(SetupText::kFailDelete, file);
      } else {
        switch (KindOf(file, info)) {
          case FileKind::Library:
            done = SetupInstallComponent(false, file.c_str(), nullptr, &waits);
            break;
          case FileKind::Program:
            done = SetupExecutable(false, file.c_str(), nullptr, &waits);
            break;
          default:
            done = HelperDeleteFile(file.c_str(), &waits);
            if (!done) SetupNoteFailure(SetupText::kFailDelete, file);
            break;
        }
      }
      if (!done) ok = false;
      if (waits && restart != nullptr) *restart = true;
    }
  }
  Trace("Setup - DeleteFiles ... %s", OkOrFailed(ok));
  return ok;
}

bool SetupDeleteConfig() {
  Trace("Setup - DeleteConfig ...");
  // The machine file is setup's; its lock file goes with it: nothing writes
  // the configuration of a suite that is being removed.
  const std::string machine = ConfigPath(ConfigFile::Machine);
  if (!machine.empty()) DeleteWithLock(machine);
  const std::string user = ConfigPath(ConfigFile::User);
  if (!user.empty() && platform::FolderIsAUsersForRoot(user)) {
    Trace("Setup - '%s' is a user's: left to that user", user.c_str());
  } else if (!user.empty()) {
    KeepUsersFile(user);
    rmdir(platform::WithoutSeparator(platform::FolderOf(user)).c_str());
  }
  Trace("Setup - DeleteConfig ... OK");
  return true;
}

// ---- the sequences ----

bool SetupInstall(bool noUninstallEntry, const char* language, const char* folder, bool* restart,
                  SetupProgress progress, void* context) {
  Trace("Setup - Install ...");
  bool waits = false;
  Report(progress, context, 3);
  ServiceEndTaskbar();
  Report(progress, context, 30);
  const std::string target = InstallFolder(folder);
  bool ok = TargetFoldersAccepted(target) && SetupCopyFiles(target.c_str(), &waits);
  if (ok) {
    Report(progress, context, 70);
    ok = SetupSetConfig(language, target.c_str());
  }
  if (ok) {
    Report(progress, context, 80);
    ok = SetupUpdateRegistry(true, noUninstallEntry, target.c_str());
  }
  if (ok) {
    Report(progress, context, 85);
    ok = ServiceInstall() == 0;
    if (!ok)
      SetupNoteFailure(SetupText::kFailWrite,
                       ServiceIsUsed() ? platform::UserUnitFolder(Brand().prefix) : ServiceRunEntryPath());
  }
  if (ok) {
    Report(progress, context, 90);
    SetupApplyConfig();
    Report(progress, context, 95);
    ServiceStart();
    Report(progress, context, 100);
  }
  if (restart != nullptr) *restart = waits;
  Trace("Setup - Install ... %s", OkOrFailed(ok));
  return ok;
}

bool SetupUninstall(bool* restart, SetupProgress progress, void* context) {
  Trace("Setup - Uninstall ...");
  SetupRemoveStartMenu();
  Report(progress, context, 3);
  // Whatever its state: a taskbar in its first seconds would go on from the
  // removed folder.
  ServiceEndTaskbar();
  Report(progress, context, 30);
  MainPkcs11Install(false);
  // The file manager's menu too: its handler would name a class that is
  // gone.
  MainShellRegister(false);
  SetupCallPluginEntry("-uninstall");
  SetupCallGinaEntry("-uninstall -silent");
  const std::string install = InstallFolder(nullptr);
  bool ok = SetupUpdateRegistry(false, false, nullptr);
  Report(progress, context, 40);
  ServiceUninstall();
  Report(progress, context, 50);
  bool waits = false;
  if (!SetupDeleteFiles(&waits)) ok = false;
  Report(progress, context, 90);
  SetupDeleteConfig();
  RemoveWhatIsLeft(install);
  Report(progress, context, 100);
  if (restart != nullptr) *restart = waits;
  Trace("Setup - Uninstall ... %s", OkOrFailed(ok));
  return ok;
}

bool SetupMain(const char* commandLine) {
  const char* line = commandLine != nullptr ? commandLine : "";
  // Defaults: the language from the setup folder's configuration, then
  // from the normal configuration; the folder only from the machine file,
  // as every library look-up takes it.
  std::string language;
  {
    CConfig beside;
    beside.Open(false, WithExtension(OwnPath(), ".ini").c_str());
    char value[256] = {};
    if (beside.GetStringFrom(true, "Language", "Current", value, sizeof value) == kConfigOk) language = value;
  }
  char value[kOSPathSize] = {};
  if (ConfigGetString("Language", "Current", value, sizeof value) == kConfigOk) language = value;
  std::string folder;
  value[0] = '\0';
  if (ConfigGetStringFromMachine("Install", "Directory", value, sizeof value) == kConfigOk) folder = value;

  bool noUninstallEntry = false;
  const bool install = HelperGetOption(line, "-install", nullptr, 0);
  if (install) {
    noUninstallEntry = HelperGetOption(line, "-nouninstall", nullptr, 0);
    std::vector<char> option(kOSPathSize * 4, '\0');
    if (HelperGetOption(line, "-directory", option.data(), option.size()) && option[0] != '\0')
      folder = option.data();
    if (HelperGetOption(line, "-language", option.data(), option.size()) && option[0] != '\0')
      language = option.data();
  }
  const bool silent = HelperGetOption(line, "-silent", nullptr, 0);
  // A silent install names no language when none is given or configured:
  // it takes the locale's, as "-language auto" does, so what it writes (the
  // menu, the autostart entry, the configuration) and its failure line are
  // in the user's language.
  if (StringCompareNoCase(language.c_str(), "auto") == 0 || (install && silent && language.empty()))
    language = LocaleLanguageName();
  if (StringCompareNoCase(folder.c_str(), "%system%") == 0) folder = platform::DefaultInstallFolder();
  if (folder.empty()) folder = InstallFolder(nullptr);
  CFailureScope failure;
  if (const uint32_t unusable = UnusableFolderText(folder); unusable != 0) {
    Trace("Setup - Install folder '%s' refused: %s", folder.c_str(),
          unusable == SetupText::kFailFolderRelative ? "it is not an absolute path"
                                                     : "it holds a quotation mark or a control character");
    SetupNoteFailure(unusable, folder);
    if (silent) ReportFailure(install, failure.record(), language);
    return false;
  }
  folder = platform::WithSeparator(folder);

  if (!silent) {
    Language().SelectLanguage(language.c_str());
    // A user without an install for all users installs for that user
    // alone, as the silent form does: only an install for all users needs
    // an administrator.
    if (!HelperIsAdministrator() && !platform::MachineFolderIsUsers(Brand().prefix) &&
        !HelperIsWinNtAtLeast(6, 0)) {
      MessageBoxError(nullptr, MainText::kNeedAdministrator);
      return false;
    }
    return MainSetupRunWizard(folder.c_str(), language.c_str(), !install);
  }
  bool restart = false;
  const bool ok =
      install ? SetupInstall(noUninstallEntry, language.c_str(), folder.c_str(), &restart, nullptr, nullptr)
              : SetupUninstall(&restart, nullptr, nullptr);
  if (!ok) ReportFailure(install, failure.record(), language);
  return ok;
}

bool SetupRunNoting(bool install, const std::string& language, const std::function<bool()>& steps,
                    std::string* line) {
  CFailureScope failure;
  const bool ok = steps();
  if (!ok && line != nullptr) *line = FailureLine(install, failure.record(), language);
  return ok;
}

void SetupNoteFailure(uint32_t textId, const std::string& path, const std::string& detail) {
  if (currentFailure != nullptr && currentFailure->textId == 0) *currentFailure = {textId, path, detail};
}

bool SetupPrepareFolder(const std::string& folder, bool installFolder) {
  return Accepted(platform::FolderMakeJudged(folder, 0755), installFolder);
}

void SetupNoteFolderRefusal(const platform::FolderJudgement& judged) {
  static constexpr struct {
    platform::FolderVerdict verdict;
    uint32_t textId;
  } kTexts[] = {
      {platform::FolderVerdict::kRelative, SetupText::kFailFolderRelative},
      {platform::FolderVerdict::kMissing, SetupText::kFailFolderMissing},
      {platform::FolderVerdict::kNotFolder, SetupText::kFailFolderNotFolder},
      {platform::FolderVerdict::kOwner, SetupText::kFailFolderOwner},
      {platform::FolderVerdict::kWritable, SetupText::kFailFolderWritable},
  };
  for (const auto& row : kTexts)
    if (row.verdict == judged.verdict) SetupNoteFailure(row.textId, judged.folder, judged.part);
}

void SetupInstallHooks(MainHooks* hooks) {
  hooks->setupMain = SetupMain;
  hooks->setupApplyConfig = SetupApplyConfig;
  hooks->serviceStart = ServiceStart;
  hooks->serviceStop = ServiceStop;
  hooks->serviceMainCommand = ServiceMainCommand;
  hooks->eventLogCommand = EventLogCommand;
}
