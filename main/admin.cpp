/*
 * Turns the configuration into one settings record for the process and carries out the steps of
 * the library's load. AdminReadSettings builds a fresh record from an open configuration,
 * AdminInitialize puts it in place under the lock, and AdminSettings hands out copies, so readers
 * hold no lock while they use the values. AdminLoad runs AdminInitialize first because its later
 * steps write to the trace that is set up there.
 */
#include "main/admin.h"

#include <mutex>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/os.h"
#include "common/base/resource.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "main/main_hooks.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "platform/module.h"

namespace {

// The longest value a configuration line holds.
constexpr size_t kValueSize = 164096;

// Built at first use, as is the record below, so both are ready even when the library's load code
// runs before other static objects are constructed.
std::mutex& SettingsLock() {
  static std::mutex lock;
  return lock;
}

AdminSettingsRecord& TheSettings() {
  static AdminSettingsRecord settings;
  return settings;
}

// "= 1" fields: the value 1 gives true, any other value false, none the default.
bool ReadFlag(CConfig& config, const char* section, const char* key, bool fallback) {
  int32_t value = 0;
  if (config.GetInt(section, key, &value) != kConfigOk) return fallback;
  return value == 1;
}

// The main library of the install folder carries a version record.
bool MainLibraryInstalled() {
  char folder[kOSPathSize];
  OSGetInstallDirectory(folder, sizeof folder);
  if (folder[0] != '/') return false;
  std::string path = std::string(folder) + Brand().mainLibrary;
  if (!platform::PathExists(path)) return false;
  char version[64] = {};
  HelperGetFileVersion(path.c_str(), 4, false, false, false, version, sizeof version);
  return version[0] != '\0';
}

}  // namespace

AdminSettingsRecord AdminReadSettings(CConfig& config) {
  AdminSettingsRecord s;
  s.initChangePin = ReadFlag(config, "CSP", "InitChangePin", true);
  int32_t enable = 0;
  // A missing entry leaves moving on: only a value that is present and not 1, such as 0 or 2,
  // disables it.
  s.movingDisabled = config.GetInt("CSP", "Enable", &enable) == kConfigOk && enable != 1;
  s.disableNonRep = ReadFlag(config, "CSP", "DisableNonRep", true);
  s.keepCertificates = ReadFlag(config, "CSP", "KeepCertificates", false);
  // The default goes in first because the result of the call is not looked at. A negative value
  // wraps in the cast below: -1 becomes 0xFFFFFFFF.
  int32_t mode = 0xFFFF;
  config.GetInt("Admin Utility", "TaskbarMenuMode", &mode);
  s.taskbarMenuMode = static_cast<uint32_t>(mode);
  s.overWrite = ReadFlag(config, "CSP", "OverWrite", true);
  s.taskbarIcon = ReadFlag(config, "Admin Utility", "TaskbarIcon", true);
  // Sized for the longest value and kept on the heap, since a buffer this large could strain a
  // small thread stack.
  std::vector<char> link(kValueSize, '\0');
  if (config.GetString("Links", "Help", link.data(), link.size()) == kConfigOk)
    StringCopyN(s.helpLink, link.data(), sizeof s.helpLink - 1);
  s.netControlEnable = ReadFlag(config, "NetControl", "Enable", true);
  s.netControlAsk = ReadFlag(config, "NetControl", "Ask", true);
  s.dialogAdvanced = ReadFlag(config, "Dialog", "Advanced", false);
  config.GetInt("Admin Utility", "CheckCardExpire", &s.checkCardExpire);
  return s;
}

AdminSettingsRecord AdminSettings() {
  std::lock_guard<std::mutex> guard(SettingsLock());
  return TheSettings();
}

void AdminInitialize() {
  BrandInitialize();
  HelperInitTrace("admin");
  Trace("Admin - Initialize ...");
  Language().Reset();
  CConfig config;
  if (config.Open(false) == kConfigOk) {
    // The file is read before the lock is taken, so readers are not held up and see either the old
    // record or the new one, never a mix.
    AdminSettingsRecord settings = AdminReadSettings(config);
    config.Close();
    Trace("Admin - Config loaded");
    std::lock_guard<std::mutex> guard(SettingsLock());
    TheSettings() = settings;
  }
  Trace("Admin - Initialize ... done");
}

void AdminLoad() {
  AdminInitialize();
  // This comes after AdminInitialize, so values from a configuration extracted here reach the
  // settings record at the next AdminInitialize.
  if (!ConfigExists(ConfigFile::Machine, nullptr, 0) && MainLibraryInstalled())
    HelperExtractConfigResource(nullptr);
  const std::string own = platform::OwnFilePath();
  Trace("Admin - Calling application: '%s'", platform::ProgramFilePath().c_str());
  Trace("Admin - Loaded: '%s'", own.c_str());
  char version[128] = {};
  HelperGetFileVersion(own.c_str(), 4, false, true, true, version, sizeof version);
  Trace("Admin - Loaded version: %s", version);
  if (TraceIsOn()) MainInfoTrace();
  int32_t loadMyself = 0;
  // Any value but 0 turns this on, unlike the flags of the settings record, which need exactly 1.
  if (ConfigGetInt("Admin Utility", "LoadMyself", &loadMyself) == kConfigOk && loadMyself != 0) {
    // The library is linked never to be unloaded; the extra load keeps the
    // count as the setting asks all the same.
    platform::LibraryLoad(own);
    Trace("Admin - Load myself enabled (will not get unloaded)");
  }
}

void AdminResetForTest() {
  std::lock_guard<std::mutex> guard(SettingsLock());
  TheSettings() = AdminSettingsRecord{};
}
