// Applying the configuration: the [Admin Utility] and [Gina] settings of
// the machine file made real (tray icon, file-manager menu, start-menu
// entries, the CryptoAPI provider's card registration, the browser plug-in
// and the browsers' module lists, the logon module), and the calls of the
// sibling libraries' EntryAdmin that setup makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

// Always 0: the rows are applied whatever each one's result.
int SetupApplyConfig();

// The start-menu folder (<programs folder><prefix>/) with its four
// entries, about.desktop, help.desktop, admin.desktop and start.desktop
// (named by the texts, with a comment, the product's icon and the
// categories); empty when the prefix cannot name a folder: then nothing is
// made or removed.
std::string SetupStartMenuFolder();
// The suite's languages by the locale names a user's environment gives
// them (LANG's language part, as desktop entries name their locales), each
// with its string table.
struct SetupLocale {
  const char* code;
  uint16_t table;
};
std::span<const SetupLocale> SetupLocales();
// The text of the id in one string table, at most limit bytes (whole
// characters); empty when the table lacks it.
std::string SetupTextIn(uint16_t table, uint32_t id, size_t limit);
// The text in each language of SetupLocales, for a desktop entry's
// Name[<locale>]= and Comment[<locale>]= lines: every user's desktop then
// shows the entries in that user's language.
std::vector<platform::LocalizedValue> SetupLocalizedTexts(uint32_t id, size_t limit);
// The longest comment of a desktop entry that setup writes (bytes).
constexpr size_t kSetupCommentLength = 255;

// A text as a desktop file name: ASCII letters, digits, '-', '_' and '.'
// kept, every other byte '-'; empty for a name of dots alone (or none).
std::string SetupDesktopName(std::string_view text);
// The product's icon in the icon theme (the prefix's name), and the
// categories of the suite's desktop entries.
std::string SetupIconName();
std::string SetupDesktopCategories();
// Rebuilds the folder: the four entries (rewritten only when they change)
// and nothing else in it. True when the folder could be made.
bool SetupCreateStartMenu();
bool SetupRemoveStartMenu();
// The product's icon (<prefix>xicon<size>.png of the install folder) put
// into, or taken out of, the icon theme of the menu's data folder:
// hicolor/<size>x<size>/apps/<prefix>.png. A size the install folder lacks
// is left out. False when a file cannot be written or removed.
bool SetupInstallIcons(bool install);

// EntryAdmin(no window, the library, command, 0) of the CryptoAPI provider,
// the browser plug-in or the logon module, each loaded once per process
// from the main library's folder, else the install folder, after its
// signature verified on the file it is loaded from. True when it answers 0.
// The plug-in's call returns once the registration tool it starts has
// ended (10 s at most), so its registry writes are done.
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
