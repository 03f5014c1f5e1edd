// Applying the configuration: the [Admin Utility] and [Gina] settings of
// the machine file made real (tray icon, file-manager menu, start-menu
// entries, the CryptoAPI provider's card registration, the browser plug-in
// and the browsers' module lists, the logon module), and the calls of the
// sibling libraries' EntryAdmin that setup makes.
#pragma once

#include <string>
#include <string_view>

// Always 0: the rows are applied whatever each one's result.
int SetupApplyConfig();

// The start-menu folder (<programs folder><product name>/) with its four
// entries; empty when the product name cannot name a folder (empty, ".",
// "..", or holding "/"): then nothing is made or removed.
std::string SetupStartMenuFolder();
// Whether a name stands as one folder of a path.
bool SetupUsableFolderName(std::string_view name);
// Rebuilds the folder: the four entries (rewritten only when they change)
// and nothing else in it. True when the folder could be made.
bool SetupCreateStartMenu();
bool SetupRemoveStartMenu();

// EntryAdmin(no window, the library, command, 0) of the CryptoAPI provider,
// the browser plug-in or the logon module, each loaded once per process
// from the main library's folder, else the install folder, after its
// signature verified on the file it is loaded from. True when it answers 0.
bool SetupCallCspEntry(const char* command);
bool SetupCallPluginEntry(const char* command);
bool SetupCallGinaEntry(const char* command);
bool SetupAddCardsRegistry();
bool SetupRemoveCardsRegistry();

// Opens a library for loading: its descriptor once its signature verified
// with a built-in key, else -1 (traced). The caller closes it.
int SetupOpenVerified(const char* path);

// Forgets the loaded siblings (tests; the libraries stay mapped).
void SetupSiblingsResetForTest();
