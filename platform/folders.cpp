#include "platform/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/files.h"

#ifndef VRN_INSTALL_DIR
#define VRN_INSTALL_DIR "/usr/local/lib/vrn"
#endif

namespace platform {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] == '/') ? std::string(value) : fallback;
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd* entry = getpwuid(getuid());
  return (entry != nullptr && entry->pw_dir != nullptr) ? entry->pw_dir : "/";
}

constexpr const char* kTempNameFile = "temp-folder.key";
constexpr size_t kTempNameDigits = 16;
// New keys in a row before the folder under the secret name is given up.
constexpr int kTempKeyAttempts = 4;

std::atomic<NewTempKeyReport> newTempKeyReport{nullptr};

// A folder we may keep private files in: a real folder (no link), ours, and
// closed to everybody else.
bool IsPrivateFolder(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// A real folder of ours that nobody else may change.
bool IsOwnFolder(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 022) == 0;
}

enum class Made { kOurs, kTaken, kFailed };

// A private folder of ours at the path, made when missing; kTaken when
// something that is not one holds the name.
Made MakePrivate(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Made::kFailed;
  if (IsPrivateFolder(path)) return Made::kOurs;
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? Made::kTaken : Made::kFailed;
}

bool MakePrivateFolder(const std::string& path) { return MakePrivate(path) == Made::kOurs; }

}  // namespace

std::string WithSeparator(std::string path) {
  if (path.empty() || path.back() != kSeparator) path.push_back(kSeparator);
  return path;
}

std::string WithoutSeparator(std::string path) {
  while (path.size() > 1 && path.back() == kSeparator) path.pop_back();
  return path;
}

std::string FolderOf(std::string_view path) {
  size_t cut = path.rfind(kSeparator);
  if (cut == std::string_view::npos) return {};
  return std::string(path.substr(0, cut + 1));
}

std::string_view FileNameOf(std::string_view path) {
  size_t cut = path.rfind(kSeparator);
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::string MachinePath(std::string_view absolutePath) {
  const char* root = std::getenv(kRootVariable);
  std::string result = (root != nullptr && root[0] == '/') ? std::string(root) : std::string();
  while (!result.empty() && result.back() == kSeparator) result.pop_back();
  result.append(absolutePath);
  return result;
}

std::string UserHomeFolder() { return HomeFolder(); }

namespace {

std::string SystemConfigFolder(std::string_view prefix) { return MachinePath("/etc/") + std::string(prefix); }

// The folder, or the nearest folder above it that exists, lets this process
// make entries.
bool WritableOrCreatable(std::string path) {
  for (;;) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
      return S_ISDIR(info.st_mode) && faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    }
    const size_t cut = path.find_last_of(kSeparator);
    if (cut == std::string::npos || cut == 0) return false;
    path.resize(cut);
  }
}

}  // namespace

bool MachineFolderIsUsers(std::string_view prefix) {
  if (geteuid() == 0) return false;
  const std::string system = SystemConfigFolder(prefix);
  return !PathExists(system) && !WritableOrCreatable(system);
}

bool MayWriteMachineFolder(std::string_view prefix) {
  return geteuid() == 0 || WritableOrCreatable(SystemConfigFolder(prefix));
}

std::string MachineConfigFolder(std::string_view prefix) {
  if (MachineFolderIsUsers(prefix)) return UserConfigFolder(prefix) + "machine/";
  return WithSeparator(SystemConfigFolder(prefix));
}

std::string UserConfigFolder(std::string_view prefix) {
  std::string base = EnvOr("XDG_CONFIG_HOME", WithSeparator(HomeFolder()) + ".config");
  return WithSeparator(WithSeparator(base) + std::string(prefix));
}

std::string DefaultInstallFolder(std::string_view prefix) {
  if (MachineFolderIsUsers(prefix)) return UserInstallFolder();
  return WithSeparator(MachinePath(VRN_INSTALL_DIR));
}

std::string UserInstallFolder() {
  return WithSeparator(HomeFolder()) + ".local/lib/" + std::string(FileNameOf(VRN_INSTALL_DIR)) + "/";
}

std::string P11KitModuleFolder(bool allUsers) {
  if (allUsers) return MachinePath("/etc/pkcs11/modules/");
  return UserConfigFolder("pkcs11") + "modules/";
}

bool CreateFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  size_t start = path[0] == kSeparator ? 1 : 0;
  for (size_t cut = path.find(kSeparator, start);; cut = path.find(kSeparator, cut + 1)) {
    std::string part = path.substr(0, cut);
    if (!part.empty() && mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (cut == std::string::npos) break;
  }
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string UserRuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && IsPrivateFolder(runtime)) return runtime;
  std::string folder = MachinePath("/run/user/" + std::to_string(geteuid()));
  return IsPrivateFolder(folder) ? folder : std::string();
}

namespace {

// Without a runtime folder, a folder of our own in the shared folder under
// a name nobody else knows: its key lies in the user's configuration
// folder, so every process of the user finds the same folder. The name
// still shows in a listing, and a cleaner may remove the folder; when
// another user then makes it first, only the name is lost: the first
// process of ours that finds it taken writes a new key, under the key
// file's lock, and every other one reads that.
std::string KeyedTempFolder(std::string_view prefix, const std::string& stem) {
  const std::string keys = UserConfigFolder(prefix);
  if (!CreateFolders(keys, 0700) || !IsOwnFolder(keys)) return {};
  for (int attempt = 0; attempt < kTempKeyAttempts; ++attempt) {
    const std::string key = ReadOrMakeKeyFile(keys, kTempNameFile, kTempNameDigits);
    if (key.empty()) return {};
    const std::string named = stem + key;
    const Made made = MakePrivate(named);
    if (made == Made::kOurs) return WithSeparator(named);
    if (made == Made::kFailed) return {};
    bool replaced = false;
    const std::string next = ReplaceKeyFile(keys, kTempNameFile, kTempNameDigits, key, &replaced);
    if (next.empty()) return {};
    const NewTempKeyReport report = newTempKeyReport.load();
    if (replaced && report != nullptr) report(named, WithSeparator(stem + next));
  }
  return {};
}

}  // namespace

std::string PrivateTempFolder(std::string_view prefix, std::string* refused) {
  const std::string uid = std::to_string(geteuid());
  const std::string shared = WithSeparator(EnvOr("TMPDIR", "/tmp"));
  std::string folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && IsPrivateFolder(runtime)) {
    folder = WithSeparator(runtime) + std::string(prefix);
  } else {
    folder = shared + std::string(prefix) + "-" + uid;
  }
  if (MakePrivateFolder(folder)) return WithSeparator(folder);
  if (refused != nullptr) *refused = folder;
  // Another user may take a name in a shared folder first; nobody else can
  // make anything in the user's runtime folder.
  const std::string base = UserRuntimeFolder();
  if (!base.empty()) {
    const std::string fallback = WithSeparator(base) + std::string(prefix) + "-" + uid;
    if (fallback != folder && MakePrivateFolder(fallback)) return WithSeparator(fallback);
  }
  return KeyedTempFolder(prefix, shared + std::string(prefix) + "-" + uid + "-");
}

void PrivateTempFolderOnNewKey(NewTempKeyReport report) { newTempKeyReport.store(report); }

}  // namespace platform
