// Setup and uninstall: "-install" and "-uninstall" (also the plug-in's
// "Install" and "Uninstall") copy the suite from the setup folder (the
// folder of the running main library) into the install folder, register
// it, start it, and take it all away again. Every library and program is
// checked (library signature) before it is loaded, run or copied.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct MainHooks;
namespace platform {
struct FolderJudgement;
}

// Percent 0 to 100; none on the silent path.
using SetupProgress = void (*)(void* context, int percent);

// "-install" or "-uninstall" with -silent, -nouninstall, -directory
// <folder> and -language <name> (or "auto"); without -silent the wizard.
bool SetupMain(const char* commandLine);

bool SetupInstall(bool noUninstallEntry, const char* language, const char* folder, bool* restart,
                  SetupProgress progress, void* context);
bool SetupUninstall(bool* restart, SetupProgress progress, void* context);

// The main library, the host program, the setup folder's configuration
// (copied, or merged into the machine file) and the siblings:
// <prefix>p11.so, <prefix>csp.so, <prefix>plg.so and <prefix>x*, each by
// its kind: a library (*.so) through the component step, a program (a
// file with the exec bit) through the program step, any other file
// copied. Registry files are not imported: they carry no signature.
bool SetupCopyFiles(const char* folder, bool* restart);

// The component step for one library: verified, loaded from the file it
// was verified on, copied (install) and its EntryAdmin called with
// SetupComponentCommand; deleted on uninstall. folder: null for the
// install folder.
bool SetupInstallComponent(bool install, const char* path, const char* folder, bool* restart);
// The command text a component's EntryAdmin gets (the signature file
// beside a CryptoAPI provider read for its -signature).
std::string SetupComponentCommand(bool install, const char* path, const char* folder);

// The program step: verified, copied into the install folder and run with
// "-install" (install), or run with "-uninstall" and deleted (uninstall).
bool SetupExecutable(bool install, const char* path, const char* folder, bool* restart);

// Copies unless both files carry the same version text, or the target
// holds the same bytes already; written beside the target and renamed
// over it. restart: whether the file waits for a restart (never here).
bool SetupCopyIfNewer(const char* source, const char* target, bool* restart);
// -1 when either file has no version record, else the order of the two
// version texts with their SpecialBuild (VersionCompareTexts: the four
// numbers field by field, then the SpecialBuild).
int SetupCompareVersions(const char* a, const char* b);
// Makes the file writable by its owner.
bool SetupClearReadOnly(const char* path);
// Every key line of the source written into the target (keys only the
// target has stay). The target is rewritten only when a value changes.
bool SetupMergeConfig(const char* target, const char* source);

// [Install] Version and Directory and [Language] Current into the machine
// file, [Language] Current into the user file.
bool SetupSetConfig(const char* language, const char* folder);
// The uninstall key and the event source (install), or their removal with
// the card registration and the classes of the plug-in's control and of
// the file manager's menu (uninstall).
bool SetupUpdateRegistry(bool install, bool noUninstallEntry, const char* folder);
bool SetupDeleteFiles(bool* restart);
bool SetupDeleteConfig();

// Whether the library of that name (its extension made the platform's
// library extension) lies in the folder (null: the install folder) with a
// version text, the same version as version (mustEqual; compared as
// numbers, VersionCompareTexts) or not; any version when version is null.
bool SetupIsInstalled(const char* folder, const char* fileName, const char* version, bool mustEqual);

// Notes what failed for the line a silent setup run prints on standard
// error and sends to the system log when it fails: a failure text
// (SetupText::kFail...) and the path it names. The first note of the run
// counts; outside a silent run on this thread nothing is kept.
void SetupNoteFailure(uint32_t textId, const std::string& path, const std::string& detail = "");

// Runs setup's steps (install or uninstall) with their failures noted (as
// the wizard's worker does): when they fail, *line is the line a silent run
// prints, the error's text and what failed first, in the language given
// (the current one when empty).
bool SetupRunNoting(bool install, const std::string& language, const std::function<bool()>& steps,
                    std::string* line);

// Makes the folder's missing parts and holds it to the rule for what
// others must not change (platform/folder_rule.h): traced with the reason
// and noted for the failure line when refused. installFolder names it so
// in the trace.
bool SetupPrepareFolder(const std::string& folder, bool installFolder = false);
// The failure text of a refused folder (SetupText::kFailFolder...), noted.
void SetupNoteFolderRefusal(const platform::FolderJudgement& judged);

// Fills the setup, service, event-log and applying entries of the hooks.
void SetupInstallHooks(MainHooks* hooks);
