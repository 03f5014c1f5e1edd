/*
 * Turns settings of the machine configuration into what the desktop shows and what the sibling
 * libraries register: SetupApplyConfig reads the switches and calls the step that puts the
 * matching part in or takes it out. Steps that belong to a sibling go through CallSibling, which
 * loads the library once its signature verified and passes a command text to its EntryAdmin; the
 * handles are kept in one table behind a lock. The start-menu and icon steps build their paths
 * from the brand's prefix, first reduced to a plain file name, and take their texts from the
 * string tables.
 */
#include "main/setup/setup_apply_config.h"

#include <unistd.h>

#include <mutex>
#include <string_view>
#include <vector>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/os.h"
#include "common/base/strings.h"
#include "common/base/taskbar_codes.h"
#include "common/base/trace.h"
#include "common/signature/signature.h"
#include "main/main_hooks.h"
#include "main/res/text_ids.h"
#include "main/setup/res/text_ids.h"
#include "main/setup/setup.h"
#include "main/taskbar/res/text_ids.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/process_walk.h"
#include "platform/resources.h"
#include "platform/shell.h"

namespace {

// The start-menu entries: text id (the entry's name), comment, file name,
// program (the administration program when it is installed), arguments
// (the second set when it is not). The file names stay plain ASCII in
// every language; the names are the texts.
struct ShortcutRow {
  uint32_t textId;
  uint32_t commentId;
  const char* fileName;
  bool admin;
  const char* arguments;
  // Also read for every row whose admin is false, so those rows carry the same text in both
  // argument columns.
  const char* withoutAdmin;
};
constexpr ShortcutRow kShortcuts[] = {
    {TaskbarText::kMenuAbout, SetupText::kAboutComment, "about", false, "-about", "-about"},
    {TaskbarText::kMenuHelp, SetupText::kHelpComment, "help", false, "-help", "-help"},
    {TaskbarText::kMenuAdministration, SetupText::kAdminComment, "admin", true, "", "-admin"},
    {MainText::kStartMover, SetupText::kStartComment, "start", false, "-start", "-start"},
};

// Counted in bytes: Utf8CutLength ends the cut on a whole character, so a name with accented
// letters can hold fewer than 63 letters.
constexpr size_t kShortcutNameLength = 63;

// Three locale codes share table 0x814, so one text is written under nn, nb and no, and a user
// with any of the three finds it.
constexpr SetupLocale kLocales[] = {{"de", 0x407}, {"en", 0x409}, {"fr", 0x40C}, {"nn", 0x814},
                                    {"nb", 0x814}, {"no", 0x814}, {"pl", 0x415}, {"pt", 0x816},
                                    {"sv", 0x41D}, {"tr", 0x41F}};

// How long setup waits for the plug-in's registration tool: 10 s.
constexpr int kToolWaitPolls = 200;
// 200 polls of 50000 microseconds make the 10 seconds.
constexpr useconds_t kToolWaitStepUs = 50000;

// The icon theme's sizes of the product's icon the setup folder carries.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The values index SiblingHandles::handles, so another sibling needs a larger array there and its
// name in SiblingName.
enum class Sibling { Csp, Plugin, Gina };

// Each sibling is loaded once per process and stays loaded.
struct SiblingHandles {
  // Held during the whole search and load, so two threads cannot load the same sibling twice.
  std::mutex lock;
  // Null means not loaded: a failed load leaves it null and the next call tries again.
  void* handles[3] = {};
};

SiblingHandles& Handles() {
  static SiblingHandles handles;
  return handles;
}

// The logon module leaves the switch and takes the return below it, so every path gives a name.
std::string SiblingName(Sibling sibling) {
  const BrandInfo brand = Brand();
  switch (sibling) {
    case Sibling::Csp:
      return brand.cspLibrary;
    case Sibling::Plugin:
      return brand.pluginLibrary;
    case Sibling::Gina:
      break;
  }
  return brand.logonModule;
}

// LoadSibling appends the file name directly, so this folder and InstallFolder have to end in
// their slash.
std::string OwnFolder() {
  char folder[kOSPathSize];
  OSGetModuleDirectory(folder, sizeof folder);
  return folder;
}

std::string InstallFolder() {
  char folder[kOSPathSize];
  OSGetInstallDirectory(folder, sizeof folder);
  return folder;
}

// The main library's folder first, then the install folder: the first file
// that verifies is loaded, from the descriptor it was verified on.
void* LoadSibling(Sibling sibling) {
  SiblingHandles& handles = Handles();
  std::lock_guard<std::mutex> guard(handles.lock);
  // A reference into the table: assigning it below is what keeps the library for later calls.
  void*& handle = handles.handles[static_cast<int>(sibling)];
  if (handle != nullptr) return handle;
  const std::string name = SiblingName(sibling);
  for (const std::string& folder : {OwnFolder(), InstallFolder()}) {
    // A path that does not start at the root would be looked up from the current directory, so
    // such a folder is passed over.
    if (folder.empty() || folder[0] != '/') continue;
    const std::string path = folder + name;
    if (!platform::PathExists(path)) continue;
    // A refused file does not end the search; the install folder still gets its turn.
    const int fd = SetupOpenVerified(path.c_str());
    if (fd < 0) continue;
    handle = platform::LibraryLoadDescriptor(fd);
    close(fd);
    if (handle != nullptr) break;
  }
  return handle;
}

// False covers three cases alike: no library could be loaded, it has no EntryAdmin, or EntryAdmin
// answered something other than 0. A null command is passed on as an empty text.
bool CallSibling(Sibling sibling, const char* command) {
  void* library = LoadSibling(sibling);
  if (library == nullptr) return false;
  using Entry = int (*)(void*, void*, const char*, int);
  auto entry = reinterpret_cast<Entry>(platform::LibrarySymbol(library, "EntryAdmin"));
  return entry != nullptr && entry(nullptr, library, command != nullptr ? command : "", 0) == 0;
}

// The browser plug-in starts its registration tool without waiting; the
// tool writes the classes' registry file. Setup waits for it (bounded), so
// what comes next (uninstall's removal of the classes, the judgement of
// what is left) sees its work done.
void WaitForRegistrationTool() {
  const std::string name = Brand().prefix + "xregsvr";
  const uid_t uid = geteuid();
  for (int poll = 0; poll < kToolWaitPolls; ++poll) {
    bool running = false;
    platform::ProcessWalk([&](const platform::ProcessEntry& entry) {
      // Assigned anew for each process, so the walk has to end at the first match (the false
      // returned below); a later process would otherwise overwrite the hit.
      running = entry.uid == uid && platform::FileNameOf(entry.program) == name;
      return !running;
    });
    // With no such tool running, because it was never started or has already ended, the first poll
    // returns without sleeping.
    if (!running) return;
    usleep(kToolWaitStepUs);
  }
  // Running out of time is only traced; the caller goes on as if the tool had ended.
  Trace("Setup - '%s' still runs", name.c_str());
}

// The value is preset to the fallback and GetInt's result is not looked at, so a key that is not
// there gives the fallback as long as GetInt leaves the value alone.
int ReadSetting(CConfig& config, const char* section, const char* key, int fallback) {
  int32_t value = fallback;
  config.GetInt(section, key, &value);
  return value;
}

// Where the icon of one size goes in the theme of the menu's data folder.
std::string IconPath(int size) {
  // For size 48 this gives 48x48/apps/<prefix>.png below the theme folder. The file's base name
  // has to equal SetupIconName, since the desktop entries find the icon by that name.
  return platform::IconThemeFolder(HelperIsAdministrator()) + std::to_string(size) + "x" +
         std::to_string(size) + "/apps/" + SetupDesktopName(Brand().prefix) + ".png";
}

}  // namespace

int SetupOpenVerified(const char* path) {
  const int fd = SignatureOpenLibrary(path);
  if (fd < 0) {
    Trace("Setup - Failed to open '%s'", path != nullptr ? path : "");
    SetupNoteFailure(SetupText::kFailRead, path != nullptr ? path : "");
    return -1;
  }
  // Checked on the open descriptor and not by path: a file put at the path afterwards is not the
  // one the caller gets.
  if (SignatureVerifyDescriptor(fd, path) != CKR_OK) {
    Trace("Setup - Library '%s' refused: its signature does not verify", path);
    SetupNoteFailure(SetupText::kFailSignature, path);
    close(fd);
    return -1;
  }
  return fd;
}

bool SetupCallCspEntry(const char* command) { return CallSibling(Sibling::Csp, command); }
bool SetupCallPluginEntry(const char* command) {
  const bool ok = CallSibling(Sibling::Plugin, command);
  // Waits even when the call failed, as the tool may have been started all the same.
  WaitForRegistrationTool();
  return ok;
}
bool SetupCallGinaEntry(const char* command) { return CallSibling(Sibling::Gina, command); }

// The provider's answer is dropped: a missing provider or a failed registration does not fail the
// caller.
bool SetupAddCardsRegistry() {
  SetupCallCspEntry("-addcardsregistry");
  return true;
}

bool SetupRemoveCardsRegistry() {
  SetupCallCspEntry("-removecardsregistry");
  return true;
}

std::span<const SetupLocale> SetupLocales() { return kLocales; }

std::string SetupTextIn(uint16_t table, uint32_t id, size_t limit) {
  const auto* data = platform::OwnResources().Find(platform::kResourceString, id, table);
  if (data == nullptr) return {};
  std::string text(data->begin(), data->end());
  // Cuts at the first zero byte; a terminator stored with the resource would otherwise count as
  // text and reach the desktop file.
  text.resize(StringLength(text.c_str()));
  return text.substr(0, Utf8CutLength(text.c_str(), limit));
}

std::vector<platform::LocalizedValue> SetupLocalizedTexts(uint32_t id, size_t limit) {
  std::vector<platform::LocalizedValue> values;
  for (const SetupLocale& locale : kLocales) {
    std::string text = SetupTextIn(locale.table, id, limit);
    // A language without the text gets no line of its own, and the desktop then shows the entry's
    // plain Name or Comment.
    if (!text.empty()) values.push_back({locale.code, std::move(text)});
  }
  return values;
}

// Works byte by byte: "My Suite" becomes "My-Suite", and a letter of two UTF-8 bytes becomes two
// dashes. A slash turns into a dash too, so the result is a single path part.
std::string SetupDesktopName(std::string_view text) {
  std::string name;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    name += plain ? c : '-';
  }
  // The search finds nothing in an empty name as well, so "", "." and ".." all come back empty;
  // the last two would name the folder itself or its parent.
  return name.find_first_not_of('.') == std::string::npos ? std::string() : name;
}

std::string SetupIconName() { return SetupDesktopName(Brand().prefix); }

std::string SetupDesktopCategories() { return "System;Security;"; }

// Reads from the install folder, so the icon files have to be copied there first. One size that
// fails makes the result false, but the remaining sizes are still handled.
bool SetupInstallIcons(bool install) {
  const std::string source = InstallFolder() + Brand().prefix + "xicon";
  bool ok = true;
  for (int size : kIconSizes) {
    const std::string target = IconPath(size);
    if (!install) {
      // The extra link test is for a link whose target is gone, which a check that follows links
      // reports as absent.
      if ((platform::PathExists(target) || platform::IsSymbolicLink(target)) && !platform::RemoveFile(target))
        ok = false;
      continue;
    }
    std::vector<uint8_t> bytes;
    // A missing size is no failure: the result stays as it was.
    if (!platform::ReadWholeFile(source + std::to_string(size) + ".png", bytes)) {
      Trace("Setup - No icon of %d pixels in the install folder", size);
      continue;
    }
    // The folder comes first: when it is refused, the write is not tried.
    if (!SetupPrepareFolder(platform::FolderOf(target)) ||
        !platform::ReplaceFileIfChanged(target, std::string(bytes.begin(), bytes.end()), 0644)) {
      Trace("Setup - Failed to write '%s' (%s)", target.c_str(), HelperGetLastErrorText(false));
      ok = false;
    }
  }
  return ok;
}

void SetupSiblingsResetForTest() {
  std::lock_guard<std::mutex> guard(Handles().lock);
  for (void*& handle : Handles().handles) handle = nullptr;
}

std::string SetupStartMenuFolder() {
  // The folder is removed with everything in it: a name that is no single
  // folder would take the whole menu folder or its parent.
  const std::string name = SetupDesktopName(Brand().prefix);
  char programs[kHelperPathSize] = {};
  // The programs folder has to be absolute as well. With "/menu" and the prefix "ab" the result is
  // "/menu/ab/"; the empty text tells the callers to leave everything alone.
  if (name.empty() || !HelperGetProgramsFolder(programs) || programs[0] != '/') return {};
  return platform::WithSeparator(programs) + name + "/";
}

bool SetupRemoveStartMenu() {
  const std::string folder = SetupStartMenuFolder();
  if (folder.empty()) {
    Trace("Setup - No start menu folder for the prefix '%s'", Brand().prefix.c_str());
    return false;
  }
  // A folder that is not there counts as removed.
  return !platform::PathExists(folder) || HelperDeletePath(folder.c_str());
}

bool SetupCreateStartMenu() {
  const std::string folder = SetupStartMenuFolder();
  if (folder.empty()) {
    Trace("Setup - No start menu folder for the prefix '%s'", Brand().prefix.c_str());
    return false;
  }
  if (!SetupPrepareFolder(folder)) return false;
  const BrandInfo brand = Brand();
  const std::string install = InstallFolder();
  const std::string host = install + brand.hostProgram;
  const std::string admin = install + brand.adminProgram;
  const bool haveAdmin = platform::PathExists(admin);
  std::vector<std::string> names;
  for (const ShortcutRow& row : kShortcuts) {
    const bool toAdmin = row.admin && haveAdmin;
    const std::string name = std::string(row.fileName) + ".desktop";
    // Listed before the write, so an entry that cannot be rewritten keeps its older file in the
    // clean-up below.
    names.push_back(name);
    platform::DesktopEntry entry;
    // At most 63 characters, as the entries' names always were.
    entry.name = LanguageText(row.textId);
    entry.name.resize(Utf8CutLength(entry.name.c_str(), kShortcutNameLength));
    entry.comment = LanguageText(row.commentId);
    entry.names = SetupLocalizedTexts(row.textId, kShortcutNameLength);
    entry.comments = SetupLocalizedTexts(row.commentId, kSetupCommentLength);
    entry.target = toAdmin ? admin : host;
    entry.arguments = platform::SplitCommandText(toAdmin ? row.arguments : row.withoutAdmin);
    entry.icon = SetupIconName();
    entry.categories = SetupDesktopCategories();
    if (!platform::DesktopEntryWrite(folder + name, entry))
      Trace("Setup - Failed to write '%s%s' (%s)", folder.c_str(), name.c_str(),
            HelperGetLastErrorText(false));
  }
  // The folder as if made anew: what else it holds goes, the entries that
  // read as they should stay as they are.
  std::vector<std::string> present;
  // Runs after the writes, so entries that stay are not missing from the menu in between.
  platform::FindNames(folder, "*", present);
  for (const std::string& entry : present) {
    bool ours = false;
    for (const std::string& name : names) ours = ours || entry == name;
    if (!ours) platform::RemoveTree(folder + entry);
  }
  return true;
}

// Without a readable machine file nothing is applied, not even the defaults. The settings default
// to on, except the logon module's, so a missing key installs its part.
int SetupApplyConfig() {
  CConfig config;
  if (config.OpenOne(false, ConfigFile::Machine) != kConfigOk) return 0;
  HelperPostTaskbarCommand(ReadSetting(config, "Admin Utility", "TaskbarIcon", 1) != 0 ? kTaskbarShowIcon
                                                                                       : kTaskbarHideIcon);
  const bool haveAdmin = HelperSiblingExists(Brand().adminProgram.c_str());
  // The file-manager menu needs both the setting and the administration program; without the
  // program it is unregistered.
  MainShellRegister(ReadSetting(config, "Admin Utility", "ExplorerMenu", 1) != 0 && haveAdmin);
  if (ReadSetting(config, "Admin Utility", "StartMenu", 1) != 0) {
    SetupCreateStartMenu();
  } else {
    SetupRemoveStartMenu();
  }
  if (ReadSetting(config, "Admin Utility", "EnableWinlogon", 1) != 0) {
    SetupAddCardsRegistry();
  } else {
    SetupRemoveCardsRegistry();
  }
  // One setting drives both the browser plug-in and the browsers' module lists, so the two stay in
  // step.
  const bool plugins = ReadSetting(config, "Admin Utility", "InstallPlugins", 1) != 0;
  SetupCallPluginEntry(plugins ? "-install" : "-uninstall");
  MainPkcs11Install(plugins);
  // Called only when the logon module is installed. Its setting defaults to 0, so a missing key
  // uninstalls it.
  if (HelperSiblingExists(Brand().logonModule.c_str()))
    SetupCallGinaEntry(ReadSetting(config, "Gina", "Enable", 0) != 0 ? "-install -silent"
                                                                     : "-uninstall -silent");
  config.Close();
  Language().Reset();
  return 0;
}
